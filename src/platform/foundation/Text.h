// Small text helpers shared across the SDK.
#pragma once

#include <string>
#include <string_view>

#include "lomvex/Json.h"

namespace lomvex {

// True when `bytes` is well-formed UTF-8 (no overlongs, surrogates or values past U+10FFFF).
bool isValidUTF8(std::string_view bytes);
bool hasPrefix(std::string_view text, std::string_view prefix);
// True for an absolute http or https URL with a host.
bool isHttpURL(const std::string& text);
// The platform's error description: Error Domain=D Code=C "description".
std::string describe(const Error& error);

}  // namespace lomvex
