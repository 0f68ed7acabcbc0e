// Property lists (XML and binary) read and written with libplist, as Json values.
//
// Dictionaries, arrays, strings, booleans, integers and reals map both ways; data and
// dates are read as strings (data as Base64) and nulls are not written.
#pragma once

#include <optional>
#include <string>

#include "lomvex/Json.h"

namespace lomvex {

enum class PlistFormat { Xml, Binary };

// The property list in `bytes` (either format), or nullopt when it is not one.
std::optional<Json> parsePropertyList(std::string_view bytes);
std::string serializePropertyList(const Json& value, PlistFormat format);

}  // namespace lomvex
