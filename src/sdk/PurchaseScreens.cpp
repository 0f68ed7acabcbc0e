/*
 * Turns each call into a block on the main run loop, so the HUDs change there in call order
 * whatever thread calls. showLoading and hideLoading share loading_, which holds the latest
 * loading HUD; a toast keeps no reference and hides itself after its delay.
 */
#include "sdk/PurchaseScreens.h"

#include "hud/ZJProgressHUD.h"
#include "platform/ProcessContext.h"

namespace lomvex {

void PurchaseScreens::showLoading() {
    // The block holds a shared_ptr to this object, which keeps it alive until the block runs;
    // shared_from_this requires that the object is already owned by a shared_ptr.
    ProcessContext::current().mainLoop().async([self = shared_from_this()] {
        auto host = findHostViewController(ProcessContext::current().application());
        // With no host view controller nothing shows, and loading_ keeps the HUD it held before.
        if (!host) return;
        // One loading HUD at a time: one that a newer purchase replaces would stay forever.
        if (self->loading_ && self->loading_->superview()) self->loading_->hide();
        auto hud = ZJProgressHUDView::showAddedToView(host->view());
        hud->setMode(ZJProgressHUDModeActivity);
        hud->textLabel()->setText(std::string("Loading..."));
        self->loading_ = hud;
    });
}

void PurchaseScreens::hideLoading() {
    ProcessContext::current().mainLoop().async([self = shared_from_this()] {
        // Only the latest HUD is hidden; loading_ keeps pointing at it.
        if (self->loading_) self->loading_->hide();
    });
}

void PurchaseScreens::showToast(const std::string& message) {
    ProcessContext::current().mainLoop().async([message] {
        auto host = findHostViewController(ProcessContext::current().application());
        if (!host) return;
        auto hud = ZJProgressHUDView::showAddedToView(host->view());
        hud->setMode(ZJProgressHUDModeText);
        hud->textLabel()->setText(message);
        hud->hideAfterDelay(2.0);
    });
}

}  // namespace lomvex
