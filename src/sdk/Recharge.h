// The recharge call's pieces: the recharge data JSON, the amount in hundredths and the sign.
#pragma once

#include <string>
#include <string_view>

#include "lomvex/GameRecords.h"

namespace lomvex {

Json rechargeDataJson(const OrderInfo& order);
// The leading decimal number of `text` as a single-precision float, in every locale the
// same; 0 when the text does not begin with one (hexadecimal, "inf" and "nan" included).
float leadingDecimalNumber(std::string_view text);
// The amount text in hundredths, as the sign carries it: 6 → 600, 1.999 → 199, 19.99 → 1999.
long amountInHundredths(const OptString& amount);
// MD5 of "amount=…&app_id=…&cporder=…&timestamp=…&uid=…" followed by the client key.
std::string rechargeSign(long amount, const std::string& appId, const std::string& cpOrder,
                         const std::string& timestamp, const std::string& uid,
                         const std::string& clientKey);

}  // namespace lomvex
