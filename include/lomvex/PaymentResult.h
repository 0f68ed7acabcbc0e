// How one payment the SDK handled ended, or where it stands: the record a game may hear
// besides OnPaySuccess (PyxSDKDelegate::OnPaymentResult).
#pragma once

#include <string>

#include "lomvex/Export.h"

namespace lomvex {

// A payment result record (PyxSDKDelegate::OnPaymentResult).
struct PaymentResult {
    // Which way the player paid.
    enum class Route {
        AppStore,    // an in-app purchase
        WebCashier,  // the operator's recharge page and the payment apps it hands over to
    };
    // Where the payment stands.
    enum class Outcome {
        // Terminal: exactly one of these per order.
        Paid,       // paid while the player waited (OnPaySuccess came just before)
        PaidLater,  // paid later: a receipt sent again, or a purchase of an earlier run
        Cancelled,  // the player cancelled the payment or closed the recharge page
        Failed,     // the payment failed; `message` says why
        Declined,   // the approval it waited for was declined
        // Not terminal: a terminal outcome may follow.
        Waiting,  // the payment waits for someone's approval (a parent's), maybe for days
        Refused,  // the backend refused the receipt; it is kept and sent again later, and
                  // PaidLater follows if it is accepted then
    };

    std::string cpOrderID;              // the game's own order id (OrderInfo's), "" when not known
    std::string orderId;                // the operator's order id, "" when no order was created
    std::string product;                // the App Store product identifier, "" for the web cashier
    std::string amount;                 // the amount where known, else ""
    Route route = Route::AppStore;      // which way the player paid
    Outcome outcome = Outcome::Failed;  // how it ended, or where it stands
    std::string message;                // the text the player was shown, or the page's message

    // Whether no other outcome follows for this order.
    bool terminal() const { return outcome != Outcome::Waiting && outcome != Outcome::Refused; }
};

// "paid", "paid later", "cancelled", "failed", "declined", "waiting", "refused".
LOMVEX_EXPORT const char* paymentOutcomeName(PaymentResult::Outcome outcome);
// "app store" or "web cashier".
LOMVEX_EXPORT const char* paymentRouteName(PaymentResult::Route route);

}  // namespace lomvex
