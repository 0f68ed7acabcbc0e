// PurchaseScreens: what the player sees of an App Store purchase over the game: the loading
// HUD while the purchase waits for the store and the backend, and a toast with a failure's
// text. Callable from any thread: the views change on the main queue, in call order.
#pragma once

#include <memory>
#include <string>

namespace lomvex {

class ZJProgressHUDView;

class PurchaseScreens : public std::enable_shared_from_this<PurchaseScreens> {
public:
    // Shows "Loading..." with the activity indicator over the host view; one loading HUD
    // at a time.
    void showLoading();
    void hideLoading();
    // Shows `message`, text only, for 2 s.
    void showToast(const std::string& message);

private:
    std::shared_ptr<ZJProgressHUDView> loading_;  // main thread only
};

}  // namespace lomvex
