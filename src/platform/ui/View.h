// The view tree: views with a frame in their superview's coordinates and ordered
// subviews (back to front). Views belong to the main thread.
#pragma once

#include "platform/HostApi.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/Geometry.h"
#include "platform/ui/Layer.h"

namespace lomvex {

class ViewController;
class PanGestureRecognizer;

class LOMVEX_HOST_API View : public std::enable_shared_from_this<View> {
public:
    View() = default;
    explicit View(Rect frame) : frame_(frame) {}
    virtual ~View() = default;
    View(const View&) = delete;
    View& operator=(const View&) = delete;

    // The class name shown in view-tree printouts, and any detail worth showing there.
    virtual std::string className() const { return "View"; }
    virtual std::string treeDetail() const { return {}; }
    // The shape layers the view draws over its background, back to front.
    virtual std::vector<std::shared_ptr<ShapeLayer>> shapeLayers() const { return {}; }
    // The size the content wants, or -1 in a direction without one.
    virtual Size intrinsicContentSize() const { return {-1, -1}; }

    Rect frame() const { return frame_; }
    // Sets the frame; subviews that follow their superview's size grow and shrink with it.
    virtual void setFrame(Rect frame);
    enum AutoresizingMask { FlexibleWidth = 1 << 1, FlexibleHeight = 1 << 4 };
    int autoresizingMask() const { return autoresizingMask_; }
    void setAutoresizingMask(int mask) { autoresizingMask_ = mask; }
    bool translatesAutoresizingMaskIntoConstraints = true;
    Color backgroundColor = Color::clear();
    Rect bounds() const { return Rect{{0, 0}, frame_.size}; }
    Point center() const { return {frame_.midX(), frame_.midY()}; }
    void setCenter(Point center) {
        Rect f = frame_;
        f.origin = {center.x - f.size.width / 2, center.y - f.size.height / 2};
        setFrame(f);
    }
    double alpha() const { return alpha_; }
    void setAlpha(double alpha) { alpha_ = std::clamp(alpha, 0.0, 1.0); }
    bool isHidden() const { return hidden_; }
    void setHidden(bool hidden) { hidden_ = hidden; }
    double cornerRadius() const { return cornerRadius_; }
    void setCornerRadius(double radius) { cornerRadius_ = radius; }
    bool clipsToBounds() const { return clipsToBounds_; }
    void setClipsToBounds(bool clips) { clipsToBounds_ = clips; }

    const std::vector<std::shared_ptr<View>>& subviews() const { return subviews_; }
    std::shared_ptr<View> superview() const { return superview_.lock(); }
    // Adds `view` on top of the subviews, taking it from its previous superview.
    void addSubview(const std::shared_ptr<View>& view);
    // Inserts `view` at `index` among the subviews (0 is the back-most).
    void insertSubview(const std::shared_ptr<View>& view, size_t index);
    void removeFromSuperview();
    void bringSubviewToFront(const std::shared_ptr<View>& view);
    bool isDescendantOf(const View& ancestor) const;

    // Gesture recognisers attached to the view (kept by it).
    std::vector<std::shared_ptr<PanGestureRecognizer>> gestureRecognizers;

    // The controller whose root view this is, if any (the view's next responder).
    std::shared_ptr<ViewController> viewController() const { return viewController_.lock(); }

protected:
    virtual void didMoveToSuperview() {}

private:
    friend class ViewController;
    Rect frame_;
    double alpha_ = 1.0;
    bool hidden_ = false;
    double cornerRadius_ = 0;
    int autoresizingMask_ = 0;
    bool clipsToBounds_ = false;
    std::vector<std::shared_ptr<View>> subviews_;
    std::weak_ptr<View> superview_;
    std::weak_ptr<ViewController> viewController_;
};

// A view controller owning a root view.
class LOMVEX_HOST_API ViewController : public std::enable_shared_from_this<ViewController> {
public:
    virtual ~ViewController() = default;
    static std::shared_ptr<ViewController> create(std::shared_ptr<View> view = nullptr);
    std::shared_ptr<View> view() const { return view_; }
    void setView(std::shared_ptr<View> view);

private:
    std::shared_ptr<View> view_;
};

// Window levels.
inline constexpr double UIWindowLevelNormal = 0;
inline constexpr double UIWindowLevelStatusBar = 1000;
inline constexpr double UIWindowLevelAlert = 2000;

// Cross-dissolve and other transitions, and animated changes of views: the new values are
// applied to the model at once, and the completion runs on the main queue once `duration`
// has passed, as a reader of the model sees the platform's animations.
void transitionWithView(const std::shared_ptr<View>& view, double duration,
                        const std::function<void()>& animations,
                        std::function<void(bool finished)> completion);
void animateWithDuration(double duration, const std::function<void()>& animations,
                         std::function<void(bool finished)> completion = nullptr);
// The durations of the animations started so far on this thread, oldest first (the
// platform animates what the model already shows; a reader sees how long it took).
std::vector<double>& animationRecord();

class LOMVEX_HOST_API Window : public View {
public:
    using View::View;
    std::string className() const override { return "Window"; }
    double windowLevel() const { return windowLevel_; }
    void setWindowLevel(double level) { windowLevel_ = level; }
    std::shared_ptr<ViewController> rootViewController() const { return rootViewController_; }
    // Sets the root controller and puts its view in the window, behind everything else.
    void setRootViewController(std::shared_ptr<ViewController> controller);

private:
    double windowLevel_ = UIWindowLevelNormal;
    std::shared_ptr<ViewController> rootViewController_;
};

}  // namespace lomvex
