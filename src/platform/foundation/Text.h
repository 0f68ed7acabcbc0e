// Small text helpers shared across the SDK.
#pragma once

#include "platform/HostApi.h"

#include <string>
#include <string_view>

#include "lomvex/Json.h"

namespace lomvex {

// True when `bytes` is well-formed UTF-8 (no overlongs, surrogates or values past U+10FFFF).
LOMVEX_HOST_API bool isValidUTF8(std::string_view bytes);
bool hasPrefix(std::string_view text, std::string_view prefix);
// True for an absolute http or https URL with a host.
bool isHttpURL(const std::string& text);
// The origin of an absolute URL with a host, as the web writes it: lower-case scheme and
// host, and the port only where it is not the scheme's default ("https://example.com",
// "http://127.0.0.1:8080"). Empty for anything else (about:blank, data:, "null").
LOMVEX_HOST_API std::string urlOrigin(const std::string& url);
// `text` cut to at most `limit` bytes at a character boundary, for a log line; a cut text
// ends with "… (N bytes)", N being the whole text's size.
LOMVEX_HOST_API std::string shortened(std::string_view text, size_t limit = 1024);
// Appends shortened(text, limit) to `out`.
LOMVEX_HOST_API void appendShortened(std::string& out, std::string_view text, size_t limit = 1024);
// The platform's error description: Error Domain=D Code=C "description".
std::string describe(const Error& error);

}  // namespace lomvex
