// Percent encoders of the SDK's page addresses and page calls.
#pragma once

#include "platform/HostApi.h"

#include <string>
#include <string_view>

#include "lomvex/Json.h"

namespace lomvex {

// Every byte except ASCII letters, digits and "-", ".", "_", "~" as %XX (upper-case hex).
std::string percentEncodeUnreserved(std::string_view text);
// Every byte outside the URL query character set (letters, digits and
// "-._~!$&'()*+,;=:@/?") as %XX (upper-case hex).
std::string percentEncodeQuery(std::string_view text);
// Every %XX escape replaced by its byte; nullopt when an escape is invalid or the result
// is not UTF-8. "+" stays "+".
LOMVEX_HOST_API OptString percentDecode(std::string_view text);

}  // namespace lomvex
