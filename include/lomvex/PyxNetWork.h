// PyxNetWork: the SDK's client of the operator backend for native requests.
//
// Two POST methods that differ in how they read the reply, and two request builders
// (initialisation, App Store receipt validation). Every reply and every failure reaches
// the completion exactly once as one dictionary, on the URL session's background thread:
// a failure is an error dictionary {"code", "reason"}, "1000" for transport failures, "500"
// for unreadable replies, and "200" for an accepted receipt (second method only).
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "lomvex/Export.h"
#include "lomvex/Json.h"

namespace lomvex {

// Text encodings (only UTF-8 is used).
enum StringEncoding { NSUTF8StringEncoding = 4 };

// Receives a request's parsed reply (or the error dictionary) and the transport error.
using FinishBlock = std::function<void(const Json& reply, const std::optional<Error>& error)>;

// The backend client: JSON POSTs to the operator's backend and the network status.
class LOMVEX_EXPORT PyxNetWork {
public:
    // The parameters as compact JSON text (the name notwithstanding, not a form encoding).
    static std::string encodeHttpParams(const Json& params, StringEncoding encoding);
    // POSTs `params` and delivers the parsed JSON reply (an object or an array), whatever
    // the HTTP status.
    static void postWithUrlString(const std::string& url, const std::string& params,
                                  const std::string& contentType, FinishBlock finish);
    // POSTs `params` and reads the reply as text: exactly "success", "订单已支付" or
    // "订单已发货" gives {"code": "200", "reason": text}; anything else code "500".
    static void postWithUrlString2(const std::string& url, const std::string& params,
                                   const std::string& contentType, FinishBlock finish);

    // The initialisation request: "app_id", "alliance" and, when set, "pyxsdk_fingerprint".
    static void buildInitParams(const OptString& appId, FinishBlock finish);
    // The receipt validation request.
    static void validateReceipt(const OptString& appId, const OptString& orderId,
                                const OptString& receiptData, const OptString& totalAmount,
                                FinishBlock finish);

    // The network status now, from one synchronous probe: "NO", "WIFI" or "4G".
    static std::string networkingStatus();
    // Starts the shared network status monitor with a block that logs each status, and
    // stops it.
    // @{
    static void startNetWorkMonitor();
    static void stopMonitoring();
    // @}

    // The error dictionary for a code and a reason.
    static Json errorDictionary(const std::string& code, const std::string& reason);
};

}  // namespace lomvex
