// Small views: labels, the platform activity indicator, blur views and image views.
#pragma once

#include "platform/HostApi.h"

#include <memory>
#include <string>

#include "lomvex/Json.h"
#include "platform/ui/Image.h"
#include "platform/ui/Layer.h"
#include "platform/ui/View.h"

namespace lomvex {

enum NSTextAlignment {
    NSTextAlignmentLeft = 0,
    NSTextAlignmentCenter = 1,
    NSTextAlignmentRight = 2
};

// A label. Text is measured by a fixed metric, so sizes are the same on every machine:
// an ASCII character advances 0.6 × the font size, any other character 1.0 × the font
// size; a line is 1.2 × the font size tall (rounded up); text wraps between characters
// at the available width.
class LOMVEX_HOST_API Label : public View {
public:
    std::string className() const override { return "Label"; }
    const OptString& text() const { return text_; }
    void setText(OptString text) { text_ = std::move(text); }
    std::string fontName = "System";
    double fontSize = 17;
    bool bold = false;
    Color textColor = Color::black();
    int numberOfLines = 1;  // 0: as many as needed
    int textAlignment = NSTextAlignmentLeft;

    // The size of the text on one line; zero without text.
    Size intrinsicContentSize() const override;
    // The size of the text wrapped at `width`.
    Size sizeThatFits(double width) const;
    // The text's lines when wrapped at `width` (as sizeThatFits counts them), at most
    // numberOfLines of them.
    std::vector<std::string> wrappedLines(double width) const;
    // The width of `text` in this label's font, by the label's metric.
    double measure(const std::string& text) const;
    std::string treeDetail() const override;

private:
    OptString text_;
};

enum UIActivityIndicatorViewStyle {
    UIActivityIndicatorViewStyleWhiteLarge = 0,
    UIActivityIndicatorViewStyleWhite = 1
};

class LOMVEX_HOST_API ActivityIndicatorView : public View {
public:
    explicit ActivityIndicatorView(int style = UIActivityIndicatorViewStyleWhiteLarge)
        : style_(style) {
        setFrame(makeRect(0, 0, intrinsicContentSize().width, intrinsicContentSize().height));
    }
    std::string className() const override { return "ActivityIndicatorView"; }
    int style() const { return style_; }
    void startAnimating() { animating_ = true; }
    void stopAnimating() { animating_ = false; }
    bool isAnimating() const { return animating_; }
    Size intrinsicContentSize() const override {
        return style_ == UIActivityIndicatorViewStyleWhiteLarge ? Size{37, 37} : Size{20, 20};
    }

private:
    int style_;
    bool animating_ = false;
};

enum UIBlurEffectStyle {
    UIBlurEffectStyleExtraLight = 0,
    UIBlurEffectStyleLight = 1,
    UIBlurEffectStyleDark = 2
};

class LOMVEX_HOST_API VisualEffectView : public View {
public:
    explicit VisualEffectView(int blurStyle) : blurStyle_(blurStyle) {}
    std::string className() const override { return "VisualEffectView"; }
    int blurStyle() const { return blurStyle_; }

private:
    int blurStyle_;
};

enum UIViewContentMode { UIViewContentModeScaleToFill = 0, UIViewContentModeScaleAspectFit = 1 };

// Shows a still image, or plays an animated one (from the moment it is set, endlessly).
class LOMVEX_HOST_API ImageView : public View {
public:
    std::string className() const override { return "ImageView"; }
    std::shared_ptr<const Image> image() const { return image_; }
    void setImage(std::shared_ptr<const Image> image);
    // When the image was set, on the main run loop's clock: an animation plays from then.
    double imageSetTime() const { return imageSetTime_; }
    bool isAnimating() const { return image_ && image_->isAnimated(); }
    int contentMode = UIViewContentModeScaleToFill;
    Size intrinsicContentSize() const override { return image_ ? image_->size() : Size{-1, -1}; }

private:
    std::shared_ptr<const Image> image_;
    double imageSetTime_ = 0;
};

}  // namespace lomvex
