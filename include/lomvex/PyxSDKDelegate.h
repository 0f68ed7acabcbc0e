// The protocol a game adopts to hear the SDK's results.
//
// The SDK holds the delegate strongly and calls every method, so the seven On... methods
// are required; OnPaymentResult is optional (its default does nothing).
// In the default delivery, initialisation results arrive on the network session's
// background thread; every other call, the App Store payment success included (once the
// order's end is on storage), arrives on the main thread.
#pragma once

#include <optional>

#include "lomvex/Json.h"
#include "lomvex/PaymentResult.h"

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

    // Optional: where each payment the SDK handled stands, on the thread and in the order
    // of the other callbacks (after OnPaySuccess where both come). Each order gets exactly
    // one terminal outcome in a run of the game, with Waiting or Refused before it where
    // they apply. A paid order whose record was not yet told when the game was killed is
    // told as PaidLater at the next start: grant goods once per `orderId`.
    virtual void OnPaymentResult(const PaymentResult& result) { (void)result; }
};

}  // namespace lomvex
