// The protocol a game adopts to hear the SDK's results.
//
// The SDK holds the delegate strongly and calls every method, so all seven are required.
// Initialisation results and the App Store payment success arrive on the network
// session's background thread; every other call arrives on the main thread.
#pragma once

#include <optional>

#include "lomvex/Json.h"

namespace lomvex {

// What the game implements to hear the SDK's results (see the README for the threads).
class PyxSDKDelegate {
public:
    virtual ~PyxSDKDelegate() = default;

    // An initialisation reply with status 1 was handled.
    virtual void OnInitSuccess() = 0;
    // Any other initialisation reply: the reply (backend reply or error dictionary) and the
    // transport error, if there was one. The SDK retries by itself 3 seconds later.
    virtual void OnInitFailed(const Json& reply, const std::optional<Error>& error) = 0;
    // The login page reported success; the argument is the page's whole bridge message.
    virtual void OnLoginSuccess(const Json& message) = 0;
    // The login page reported failure; the argument is the page's whole bridge message.
    virtual void OnLoginFailed(const Json& message) = 0;
    // A payment succeeded: the recharge page's bridge message, or the string "支付成功"
    // after an App Store purchase.
    virtual void OnPaySuccess(const Json& result) = 0;
    // The player was logged out (by sdkLogout or an account change).
    virtual void OnLogoutSuccess() = 0;
    // The player asked to change account; a logout and a new login page follow.
    virtual void OnChangeAccount() = 0;
};

}  // namespace lomvex
