// The binary property-list format ("bplist00"), read and written by our own code.
//
// The defaults store is rewritten on every change and read at every start, so both ways are
// kept fast and safe: the writer goes straight from the Json value (text that is not valid
// UTF-8 has its bad bytes replaced by U+FFFD, so what is written can always be read back);
// the reader checks every offset, length and reference against the data, refuses cycles and
// nesting deeper than 256, reads strings with their lengths, and gives up on a broken value
// without giving up on its neighbours.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "lomvex/Json.h"

namespace lomvex {

// The property list in `bytes`, or nullopt when its header, trailer or top object cannot be
// read. A dictionary entry or array element that cannot be read is left out, and
// `*complete` (when given) is set to false. Strings holding a NUL, dates and UIDs read as
// null, as values the SDK cannot use.
std::optional<Json> readBinaryPropertyList(std::string_view bytes, bool* complete = nullptr);

// `value` in the binary format, into `out` (its capacity is kept).
void writeBinaryPropertyList(const Json& value, std::string& out);

}  // namespace lomvex
