// Reading dynamic values the way the SDK's callers expect, without ever throwing.
#pragma once

#include <cstdint>
#include <string>

#include "lomvex/Json.h"

namespace lomvex {

// The member `key` of an object, or nullptr when `value` is not an object or lacks it.
const Json* jsonMember(const Json& value, const char* key);
// The string member `key`, or nullopt when absent or not a string.
OptString jsonString(const Json& value, const char* key);

// The integer value of a number, a boolean or a string with a leading decimal integer
// (leading blanks and a sign allowed, as text-to-number conversion reads it); 0 otherwise.
int64_t jsonIntegerValue(const Json& value);
int jsonIntValue(const Json& value);

// The text of a string, or the decimal text of a number ("12345", "1.5") or a boolean ("1",
// "0"), as the platform describes such a value; nullopt for anything else.
OptString jsonDescriptionOfScalar(const Json& value);

// Parses JSON text; a discarded value when the text is not JSON.
Json parseJson(std::string_view text);
// Compact JSON text; invalid UTF-8 in strings is replaced rather than thrown on.
std::string toJsonText(const Json& value);
// The text of a value for log lines: strings as they are, null as "(null)", others as JSON.
std::string describe(const Json& value);

}  // namespace lomvex
