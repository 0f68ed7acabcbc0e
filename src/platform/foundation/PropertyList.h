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

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "lomvex/Json.h"

namespace lomvex {

enum class PlistFormat { Xml, Binary };

// The property list in `bytes` (either format), or nullopt when it is not one. When given,
// `*complete` tells whether every value could be read (a binary list with a broken entry
// gives the rest, as does an XML list with values nested too deep); without it, a list that
// is not whole is no property list.
std::optional<Json> parsePropertyList(std::string_view bytes, bool* complete = nullptr);
std::string serializePropertyList(const Json& value, PlistFormat format);

// How deep the arrays and dictionaries of the XML list in `text` nest as the library's
// reader builds them (an empty top container takes what follows it as its content),
// found without building anything. The text is gone through as that reader does:
// processing instructions, comments and the document type are skipped, and so is the text
// of keys, strings, numbers, data and dates with its comments and character-data sections.
// Nullopt for text where readers could part ways (a quoted '>' inside a tag, an unknown
// tag, a '<' in text, a close that matches no open, an internal document type): the
// number of tags that start with "<array" or "<dict" bounds such text instead. A list
// nested deeper than four times kBinaryPlistMaxNesting is not handed to the library at all;
// values below kBinaryPlistMaxNesting are left out, as the binary reader leaves them out.
std::optional<size_t> xmlPropertyListNesting(std::string_view text);
// The binary form into `out` (replacing its contents, keeping its capacity). False when a
// part nested deeper than the reader reads was left out.
bool serializeBinaryPropertyList(const Json& value, std::string& out);

}  // namespace lomvex
