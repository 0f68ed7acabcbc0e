// Property lists (XML and binary) as Json values. XML is read and written with libplist;
// the binary format by our own reader and writer (BinaryPropertyList.h): the defaults store
// is rewritten on every change, building the library's tree first cost more than the write
// itself, and the library's getters abort on text holding a NUL.
//
// Dictionaries, arrays, strings, booleans, integers and reals map both ways; data is read
// as its Base64 text, dates as null, and nulls are not written. Text that is not valid UTF-8
// is written with U+FFFD in place of each bad byte, and nothing deeper than the binary
// reader reads is written: what is written can always be read back.
#pragma once

#include <optional>
#include <string>

#include "lomvex/Json.h"

namespace lomvex {

enum class PlistFormat { Xml, Binary };

// The property list in `bytes` (either format), or nullopt when it is not one. When given,
// `*complete` tells whether every value could be read (a binary list with a broken entry
// gives the rest); without it, a binary list that is not whole is no property list.
std::optional<Json> parsePropertyList(std::string_view bytes, bool* complete = nullptr);
std::string serializePropertyList(const Json& value, PlistFormat format);
// The binary form into `out` (replacing its contents, keeping its capacity). False when a
// part nested deeper than the reader reads was left out.
bool serializeBinaryPropertyList(const Json& value, std::string& out);

}  // namespace lomvex
