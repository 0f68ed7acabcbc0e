// ZJBackgroundView: the HUD's backdrop and its centre box. Style 0 is black at alpha 0.8;
// styles 1 to 3 install a blur (extra light, light, dark) filling the view.
#pragma once

#include <memory>

#include "platform/ui/Controls.h"

namespace lomvex {

class ZJBackgroundView : public View {
public:
    explicit ZJBackgroundView(Rect frame = {});
    std::string className() const override { return "ZJBackgroundView"; }
    int blurStyle() const { return blurStyle_; }
    void setBlurStyle(int style);
    void updateViews();
    std::shared_ptr<VisualEffectView> effectView() const { return effectView_; }
    Size intrinsicContentSize() const override { return {0, 0}; }
    bool groupOpacity = true;

private:
    int blurStyle_ = 0;
    std::shared_ptr<VisualEffectView> effectView_;
};

}  // namespace lomvex
