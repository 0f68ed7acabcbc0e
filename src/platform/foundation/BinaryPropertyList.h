// The binary property-list format ("bplist00"), read and written by our own code.
//
// The defaults store is rewritten on every change and read at every start, so both ways are
// kept fast and safe: the writer goes straight from the Json value (text that is not valid
// UTF-8 has its bad bytes replaced by U+FFFD, so what is written can always be read back);
// the reader checks every offset, length and reference against the data, refuses what the
// format does not allow, cycles and nesting deeper than kBinaryPlistMaxNesting, reads strings
// with their lengths, and gives up on a broken value without giving up on its neighbours.
//
// Objects may be shared by reference, so a small file can stand for a very large value. The
// reader first measures what the top object unfolds into (each object looked at once) and
// refuses a file that would decode to more than a fixed multiple of its size; then it reads
// each shared array or dictionary once and copies it where it is referenced again.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "lomvex/Json.h"

namespace lomvex {

// The deepest an object may lie below the top one (the top is at depth 0).
constexpr int kBinaryPlistMaxNesting = 256;

// Why a binary property list was not read whole: the first thing found against the format
// or the reader's bounds.
enum class BinaryPlistProblem {
    None,
    NotBinary,       // the header is not "bplist00", or the file is shorter than header and trailer
    BadTrailer,      // trailer sizes out of range, the offset table or the top object out of place
    BeyondBounds,    // the top object unfolds into more than the file's size allows
    BadReference,    // a reference or an offset outside the objects
    OffsetInHeader,  // an object's offset inside the header
    BadObject,       // an object's bytes do not fit, or its marker's size is not one of the format
    BadLength,       // a length that is not a 1, 2, 4 or 8-byte integer
    NotAValue,       // the null marker, the fill byte or a marker the format does not use
    Set,             // a set, which no property list holds
    NonAsciiText,    // a byte above 127 in an ASCII string
    WideUid,         // a UID beyond 32 bits
    BadKey,          // a dictionary key that is not a string
    DuplicateKey,    // a key a dictionary already holds (the first is kept)
    Cycle,           // a container inside itself
    TooDeep,         // an object deeper than kBinaryPlistMaxNesting
};

struct BinaryPlistRead {
    // nullopt when the header, the trailer or the top object cannot be read, or the file is
    // beyond the bounds; otherwise the value without the entries that could not be read.
    std::optional<Json> value;
    BinaryPlistProblem problem = BinaryPlistProblem::None;
    bool whole() const { return value && problem == BinaryPlistProblem::None; }
};

// The property list in `bytes`. Strings may hold U+0000. Integers are 64-bit: sixteen-byte
// ones read as unsigned when they are beyond the signed range; dates, UIDs and integers
// beyond 64 bits read as null, as values the SDK cannot use. Data reads as its Base64 text.
BinaryPlistRead readBinaryPropertyListReporting(std::string_view bytes);

// The same. With `complete`, a list that is not whole gives what could be read and sets
// `*complete` to false; without it, a list that is not whole gives nullopt.
std::optional<Json> readBinaryPropertyList(std::string_view bytes, bool* complete = nullptr);

// `value` in the binary format, into `out` (its capacity is kept). Nulls are left out, and
// so is whatever lies deeper than kBinaryPlistMaxNesting, which the reader would refuse:
// returns false when something was left out for that reason. Unsigned integers beyond the
// signed 64-bit range are written as sixteen-byte integers.
bool writeBinaryPropertyList(const Json& value, std::string& out);

}  // namespace lomvex
