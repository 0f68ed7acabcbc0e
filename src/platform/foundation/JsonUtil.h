// Reading dynamic values the way the SDK's callers expect, without ever throwing.
#pragma once

#include "platform/HostApi.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lomvex/Json.h"

namespace lomvex {

// The member `key` of an object, or nullptr when `value` is not an object or lacks it.
LOMVEX_HOST_API const Json* jsonMember(const Json& value, const char* key);
// The string member `key`, or nullopt when absent or not a string.
LOMVEX_HOST_API OptString jsonString(const Json& value, const char* key);

// The integer value of a number, a boolean or a string with a leading decimal integer
// (leading blanks and a sign allowed, as text-to-number conversion reads it); 0 otherwise.
LOMVEX_HOST_API int64_t jsonIntegerValue(const Json& value);
LOMVEX_HOST_API int jsonIntValue(const Json& value);

// The text of a string, or the decimal text of a number ("12345", "1.5") or a boolean ("1",
// "0"), as the platform describes such a value; nullopt for anything else.
OptString jsonDescriptionOfScalar(const Json& value);

// How deep the JSON that comes from outside (backend replies, pages, the C interface) may
// nest. Deeper text is not JSON to the SDK, so no later copy, print or comparison of a value
// it parsed recurses further than this.
inline constexpr std::size_t kJsonMaxDepth = 512;

// Parses JSON text nested at most `maxDepth` levels (arrays and objects); nullopt when the
// text is not JSON or nests deeper. Linear in the text, and never deeper than `maxDepth` on
// the stack.
LOMVEX_HOST_API std::optional<Json> parseJsonBounded(std::string_view text,
                                                     std::size_t maxDepth = kJsonMaxDepth);
// Parses JSON text with the bound above; a discarded value when the text is not JSON or nests
// too deeply (with a log line for the latter).
LOMVEX_HOST_API Json parseJson(std::string_view text);
// True when `value` nests at most `maxDepth` levels; walks the value without recursion, so a
// value built by other means can be checked before anything recursive touches it.
bool jsonNestingWithin(const Json& value, std::size_t maxDepth = kJsonMaxDepth);
// Compact JSON text; invalid UTF-8 in strings is replaced rather than thrown on.
LOMVEX_HOST_API std::string toJsonText(const Json& value);
// The text of a value for log lines: strings as they are, null as "(null)", others as JSON.
std::string describe(const Json& value);

}  // namespace lomvex
