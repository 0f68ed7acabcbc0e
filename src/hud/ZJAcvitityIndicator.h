// ZJAcvitityIndicatorView: the HUD's ring indicator. A 50 × 50 view drawing a spinning arc
// that grows from 5 % of the ring to the whole ring and shrinks again, and on request a
// closed ring with a success, information or failure glyph. Main thread only.
#pragma once

#include <functional>
#include <memory>

#include "platform/ui/Layer.h"
#include "platform/ui/View.h"

namespace lomvex {

class ZJAcvitityIndicatorView : public View, public AnimationDelegate {
public:
    ZJAcvitityIndicatorView();
    static std::shared_ptr<ZJAcvitityIndicatorView> create() {
        return std::make_shared<ZJAcvitityIndicatorView>();
    }
    std::string className() const override { return "ZJAcvitityIndicator"; }

    void startAnimating();
    void stopAnimate() {}
    void updateToSuccess(bool animated);
    void updateToFail(bool animated);
    void updateToInfo(bool animated);
    // The arcs' and the glyph's colours; none (nil) strokes nothing.
    void setSpinnerColor(std::optional<Color> color);
    void setInfoColor(std::optional<Color> color);
    // Used by glyphs drawn later; the arcs keep their creation geometry.
    void setPadding(double padding) { padding_ = padding; }
    Size intrinsicContentSize() const override { return {50, 50}; }
    std::vector<std::shared_ptr<ShapeLayer>> shapeLayers() const override {
        return {layerFirst_, thridLayer_, layerSecond_};
    }
    void animationDidStop(const std::shared_ptr<BasicAnimation>& animation, bool finished) override;

    bool shouldStop() const { return shouldStop_; }
    double padding() const { return padding_; }
    std::optional<Color> spinnerColor() const { return spinnerColor_; }
    std::optional<Color> infoColor() const { return infoColor_; }
    const std::shared_ptr<ShapeLayer>& layerFirst() const { return layerFirst_; }
    const std::shared_ptr<ShapeLayer>& layerSecond() const { return layerSecond_; }
    const std::shared_ptr<ShapeLayer>& thridLayer() const { return thridLayer_; }

    Path successPath() const;
    Path failurePath() const;
    Path infoPath() const;

    void animateStrokeStart();
    void animateStrokeEnd();
    void animateRotate();
    void animateSecondLayer();
    static void transactionUpdate(const std::function<void()>& block);

private:
    void setUpLayers();
    void showResult(const Path& glyph, bool animated);
    Path ringPath() const;
    Point center() const { return {bounds().size.width / 2, bounds().size.height / 2}; }
    double radius() const;
    std::shared_ptr<AnimationDelegate> self();

    bool shouldStop_ = false;
    double padding_ = 6;
    std::optional<Color> spinnerColor_ = Color::white();
    std::optional<Color> infoColor_ = Color::white();
    std::shared_ptr<ShapeLayer> layerFirst_ = std::make_shared<ShapeLayer>();
    std::shared_ptr<ShapeLayer> layerSecond_ = std::make_shared<ShapeLayer>();
    std::shared_ptr<ShapeLayer> thridLayer_ = std::make_shared<ShapeLayer>();
};

}  // namespace lomvex
