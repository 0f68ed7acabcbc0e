/*
 * Gives each payment outcome and each route a fixed lowercase name; the two functions keep no
 * state and can be called in any order.
 */
#include "lomvex/PaymentResult.h"

namespace lomvex {

const char* paymentOutcomeName(PaymentResult::Outcome outcome) {
    switch (outcome) {
        case PaymentResult::Outcome::Paid:
            return "paid";
        case PaymentResult::Outcome::PaidLater:
            return "paid later";
        case PaymentResult::Outcome::Cancelled:
            return "cancelled";
        case PaymentResult::Outcome::Failed:
            return "failed";
        case PaymentResult::Outcome::Declined:
            return "declined";
        case PaymentResult::Outcome::Waiting:
            return "waiting";
        case PaymentResult::Outcome::Refused:
            return "refused";
    }
    // Reached only when the value matches no listed outcome, such as one cast from an out-of-range
    // integer.
    return "unknown";
}

const char* paymentRouteName(PaymentResult::Route route) {
    // Every route other than WebCashier, an out-of-range value included, is named the app store.
    return route == PaymentResult::Route::WebCashier ? "web cashier" : "app store";
}

}  // namespace lomvex
