// Shape layers and basic animations, as small as the HUD's ring needs.
//
// Animations run on the main run loop's clock. Adding one schedules its end; when its
// duration has passed (times its repeat count) its delegate hears animationDidStop with
// the very animation object the layer held, finished = true; an animation removed before
// its end is reported with finished = false. Main thread only.
#pragma once

#include "platform/HostApi.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lomvex/Color.h"
#include "platform/foundation/RunLoop.h"
#include "platform/ui/Geometry.h"

namespace lomvex {

// A path of arcs and line segments.
struct Path {
    struct Element {
        enum Kind { MoveTo, LineTo, Arc } kind;
        Point point;        // MoveTo, LineTo
        Point center;       // Arc
        double radius = 0;  // Arc
        double startAngle = 0, endAngle = 0;
        bool clockwise = true;
        bool operator==(const Element&) const = default;
    };
    std::vector<Element> elements;

    void moveTo(Point p) { elements.push_back({Element::MoveTo, p, {}, 0, 0, 0, true}); }
    void lineTo(Point p) { elements.push_back({Element::LineTo, p, {}, 0, 0, 0, true}); }
    void addArc(Point center, double radius, double start, double end, bool clockwise) {
        elements.push_back({Element::Arc, {}, center, radius, start, end, clockwise});
    }
    // The points of the path's line elements, in order.
    std::vector<Point> points() const;
    bool operator==(const Path&) const = default;
};

class BasicAnimation;

class AnimationDelegate {
public:
    virtual ~AnimationDelegate() = default;
    virtual void animationDidStop(const std::shared_ptr<BasicAnimation>& animation,
                                  bool finished) = 0;
};

class LOMVEX_HOST_API BasicAnimation {
public:
    explicit BasicAnimation(std::string keyPath) : keyPath(std::move(keyPath)) {}
    std::string keyPath;
    double fromValue = 0, toValue = 0;
    double duration = 0.25;
    std::string timingFunction = "default";  // "linear", "easeInEaseOut", ...
    float repeatCount = 0;                   // 0 plays once
    bool removedOnCompletion = true;
    std::string fillMode = "removed";  // "forwards" keeps the end value
    std::weak_ptr<AnimationDelegate> delegate;
    // The time one play takes, times its repeats (infinite for an endless repeat count).
    double activeDuration() const;
};

class LOMVEX_HOST_API ShapeLayer : public std::enable_shared_from_this<ShapeLayer> {
public:
    Path path;
    double strokeStart = 0, strokeEnd = 1;
    double lineWidth = 1;
    std::string lineCap = "butt", lineJoin = "miter";
    // No stroke colour (nil) strokes nothing; no fill colour fills nothing.
    std::optional<Color> strokeColor, fillColor = Color::black();
    bool hidden = false;
    Point anchorPoint{0.5, 0.5};
    Point position;
    Rect bounds;

    // Adds `animation` under `key`, replacing (and stopping) any animation held there.
    void addAnimation(std::shared_ptr<BasicAnimation> animation, const std::string& key);
    std::shared_ptr<BasicAnimation> animationForKey(const std::string& key) const;
    // When the animation under `key` began, on the main run loop's clock.
    std::optional<double> animationBeginTime(const std::string& key) const;
    std::vector<std::string> animationKeys() const;
    void removeAnimationForKey(const std::string& key);
    void removeAllAnimations();

    ~ShapeLayer();

private:
    struct Running {
        std::shared_ptr<BasicAnimation> animation;
        std::shared_ptr<Timer> end;
        bool done = false;
        double begin = 0;
    };
    void stop(Running& running, bool finished);
    std::map<std::string, Running> animations_;
};

// Groups model changes; with actions disabled, changes made in the block do not animate.
// (Layers here never animate implicitly; the transaction keeps the structure of the code
// that relies on it and counts its use.)
class Transaction {
public:
    static void begin();
    static void setDisableActions(bool disable);
    static void commit();
    static bool actionsDisabled();
};

}  // namespace lomvex
