// Touch and alerts: buttons with a touch-up-inside action, pan gesture recognisers driven
// by the host as a sequence of touches, and alert controllers presented on a view
// controller (the host records presentations and chooses actions). Main thread only.
#pragma once

#include "platform/HostApi.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/Image.h"
#include "platform/ui/View.h"

namespace lomvex {

class LOMVEX_HOST_API Button : public View {
public:
    std::string className() const override { return "Button"; }
    int buttonType = 0;                            // custom
    std::shared_ptr<const Image> image;            // for the normal state
    std::shared_ptr<const Image> backgroundImage;  // for the normal state
    // The touch-up-inside action; receives the button.
    std::function<void(Button&)> onTouchUpInside;
    // A tap as the touch system delivers it.
    void sendTouchUpInside() {
        if (onTouchUpInside) onTouchUpInside(*this);
    }
};

enum class GestureState { Possible, Began, Changed, Ended, Cancelled, Failed };

class LOMVEX_HOST_API PanGestureRecognizer {
public:
    explicit PanGestureRecognizer(std::function<void(PanGestureRecognizer&)> action)
        : action_(std::move(action)) {}
    GestureState state() const { return state_; }
    // The movement since the gesture began or the translation was last set.
    Point translationInView(const View*) const { return translation_; }
    void setTranslation(Point translation, const View*) { translation_ = translation; }
    std::shared_ptr<View> view() const { return view_.lock(); }
    int minimumNumberOfTouches = 1;
    bool enabled = true;

    // The host's touches: one finger moved by `moveBy`; the recogniser calls its action.
    void touch(GestureState state, Point moveBy);

private:
    friend void addGestureRecognizer(const std::shared_ptr<View>&,
                                     std::shared_ptr<PanGestureRecognizer>);
    std::function<void(PanGestureRecognizer&)> action_;
    GestureState state_ = GestureState::Possible;
    Point translation_;
    std::weak_ptr<View> view_;
};

// Attaches `recognizer` to `view` (the view keeps it; the recogniser's action must not
// hold the view strongly).
void addGestureRecognizer(const std::shared_ptr<View>& view,
                          std::shared_ptr<PanGestureRecognizer> recognizer);

enum UIAlertControllerStyle {
    UIAlertControllerStyleActionSheet = 0,
    UIAlertControllerStyleAlert = 1
};
enum UIAlertActionStyle {
    UIAlertActionStyleDefault = 0,
    UIAlertActionStyleCancel = 1,
    UIAlertActionStyleDestructive = 2
};

struct AlertAction {
    std::string title;
    int style = UIAlertActionStyleDefault;
    std::function<void()> handler;
};

class LOMVEX_HOST_API AlertController : public ViewController {
public:
    std::string title;
    std::string message;
    int preferredStyle = UIAlertControllerStyleAlert;
    std::vector<AlertAction> actions;
    void addAction(AlertAction action) { actions.push_back(std::move(action)); }
};

}  // namespace lomvex
