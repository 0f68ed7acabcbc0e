// Our binary property-list reader against libplist's: what both read whole, they read the
// same; what libplist refuses, ours does not read whole (but an empty UTF-16 string, which
// only libplist refuses); what ours refuses, libplist refuses too, but where libplist is
// known to allow what the format does not (below).
//
// libplist unfolds shared objects without a bound and takes trailers our reader refuses: it
// is given only files whose trailer our reader took and measured within its bounds, or that
// it refuses from their first bytes.
#include <openssl/evp.h>
#include <plist/plist.h>

#include <cmath>
#include <cstring>
#include <map>
#include <vector>

#include "FuzzSupport.h"
#include "platform/foundation/BinaryPropertyList.h"

namespace {

using namespace lomvex;
using P = BinaryPlistProblem;

struct PlistFree {
    void operator()(plist_t node) const { plist_free(node); }
};
using Plist = std::unique_ptr<void, PlistFree>;

Plist libplistRead(std::string_view bytes) {
    plist_t node = nullptr;
    plist_from_bin(bytes.data(), uint32_t(bytes.size()), &node);
    return Plist(node);
}

// libplist's text ends at the first NUL (its ASCII strings and keys are C strings).
std::string_view cString(std::string_view text) {
    return text.substr(0, text.find('\0'));
}

// libplist drops lone UTF-16 surrogates where ours reads U+FFFD.
bool holdsReplacement(std::string_view text) {
    return text.find("\xEF\xBF\xBD") != std::string_view::npos;
}

std::string base64(const char* data, size_t length) {
    std::string out(4 * ((length + 2) / 3), '\0');
    const int written =
        length == 0 ? 0
                    : EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                      reinterpret_cast<const unsigned char*>(data), int(length));
    out.resize(size_t(std::max(written, 0)));
    return out;
}

bool agree(const Json& ours, plist_t theirs) {
    switch (plist_get_node_type(theirs)) {
        case PLIST_BOOLEAN: {
            uint8_t b = 0;
            plist_get_bool_val(theirs, &b);
            return ours.is_boolean() && ours.get<bool>() == bool(b);
        }
        case PLIST_UINT: {
            // libplist keeps the bits (of the low 64 of a sixteen-byte integer); ours reads
            // a sixteen-byte one beyond 64 bits as null.
            uint64_t u = 0;
            plist_get_uint_val(theirs, &u);
            if (ours.is_number_unsigned()) return ours.get<uint64_t>() == u;
            return ours.is_null() ||
                   (ours.is_number_integer() && uint64_t(ours.get<int64_t>()) == u);
        }
        case PLIST_REAL: {
            double d = 0;
            plist_get_real_val(theirs, &d);
            if (!ours.is_number_float()) return false;
            const double mine = ours.get<double>();
            return std::memcmp(&mine, &d, sizeof d) == 0 || (std::isnan(mine) && std::isnan(d));
        }
        case PLIST_STRING: {
            uint64_t length = 0;
            const char* text = plist_get_string_ptr(theirs, &length);
            if (!ours.is_string()) return false;
            const auto& mine = ours.get_ref<const std::string&>();
            return holdsReplacement(mine) ||
                   cString(mine) == cString(std::string_view(text, size_t(length)));
        }
        case PLIST_DATA: {
            char* data = nullptr;
            uint64_t length = 0;
            plist_get_data_val(theirs, &data, &length);
            const std::string text = base64(data, size_t(length));
            free(data);
            return ours == text;
        }
        case PLIST_DATE:
        case PLIST_UID:
            return ours.is_null();
        case PLIST_ARRAY: {
            if (!ours.is_array() || ours.size() != plist_array_get_size(theirs)) return false;
            for (uint32_t i = 0; i < ours.size(); ++i)
                if (!agree(ours[i], plist_array_get_item(theirs, i))) return false;
            return true;
        }
        case PLIST_DICT: {
            if (!ours.is_object() || ours.size() != plist_dict_get_size(theirs)) return false;
            // Keys compared as libplist has them (its getter asserts on a key holding a NUL,
            // so they are only compared); those that then collide are only counted.
            std::map<std::string, std::vector<const Json*>> mine;
            for (auto it = ours.begin(); it != ours.end(); ++it) {
                if (holdsReplacement(it.key())) return true;
                mine[std::string(cString(it.key()))].push_back(&it.value());
            }
            std::vector<plist_t> entries;
            plist_dict_iter iter = nullptr;
            plist_dict_new_iter(theirs, &iter);
            for (plist_t value = nullptr;;) {
                plist_dict_next_item(theirs, iter, nullptr, &value);
                if (!value) break;
                entries.push_back(value);
            }
            free(iter);
            for (const auto& [key, values] : mine) {
                std::vector<plist_t> same;
                for (plist_t value : entries)
                    if (plist_key_val_compare(plist_dict_item_get_key(value), key.c_str()) == 0)
                        same.push_back(value);
                if (same.size() != values.size()) return false;
                if (values.size() == 1 && !agree(*values[0], same[0])) return false;
            }
            return true;
        }
        default:
            return false;
    }
}

int depthOf(plist_t node) {
    int deepest = 0;
    if (plist_get_node_type(node) == PLIST_ARRAY) {
        for (uint32_t i = 0, n = plist_array_get_size(node); i < n; ++i)
            deepest = std::max(deepest, 1 + depthOf(plist_array_get_item(node, i)));
    } else if (plist_get_node_type(node) == PLIST_DICT) {
        plist_dict_iter iter = nullptr;
        plist_dict_new_iter(node, &iter);
        for (plist_t value = nullptr;;) {
            plist_dict_next_item(node, iter, nullptr, &value);
            if (!value) break;
            deepest = std::max(deepest, 1 + depthOf(value));
        }
        free(iter);
    }
    return deepest;
}

uint64_t bigEndian(const uint8_t* p, size_t bytes) {
    uint64_t value = 0;
    for (size_t i = 0; i < bytes; ++i) value = (value << 8) | p[i];
    return value;
}

// libplist refuses an empty UTF-16 string, which the format allows: the same file with each
// written as an empty ASCII string (0x60 as 0x50, 0x6F 0x1n <zero> as 0x5F 0x1n <zero>).
std::string emptyUtf16AsAscii(std::string_view bytes) {
    std::string out(bytes);
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
    const uint8_t* trailer = p + bytes.size() - 32;
    const size_t offsetSize = trailer[6], count = bigEndian(trailer + 8, 8),
                 table = bigEndian(trailer + 24, 8);
    for (size_t id = 0; id < count; ++id) {
        const size_t at = bigEndian(p + table + id * offsetSize, offsetSize);
        if (at >= table) continue;
        if (p[at] == 0x60) out[at] = char(0x50);
        if (p[at] == 0x6F && at + 1 < table && (p[at + 1] & 0xF0) == 0x10) {
            const size_t width = size_t(1) << (p[at + 1] & 0x0F);
            if (width <= 8 && at + 2 + width <= table && bigEndian(p + at + 2, width) == 0)
                out[at] = char(0x5F);
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes = fuzz::text(data, size);
    const auto ours = readBinaryPropertyListReporting(bytes);
    if (ours.problem == P::BeyondBounds || ours.problem == P::BadTrailer) return 0;
    Plist theirs = libplistRead(bytes);
    if (ours.whole()) {
        if (!theirs) {
            // An empty UTF-16 string libplist refuses: both read the file with empty ASCII
            // strings in their place (when the change leaves it whole: the byte changed may
            // have been part of another object).
            const std::string patched = emptyUtf16AsAscii(bytes);
            const auto again = readBinaryPropertyListReporting(patched);
            if (patched != bytes && !again.whole()) return 0;
            theirs = libplistRead(patched);
            if (!theirs) fuzz::finding("ours reads whole what libplist refuses");
            if (!agree(*again.value, theirs.get()))
                fuzz::finding("ours and libplist read different values");
            return 0;
        }
        if (!agree(*ours.value, theirs.get()))
            fuzz::finding("ours and libplist read different values");
        return 0;
    }
    if (!theirs) return 0;
    // libplist reads what the format does not allow in these ways; every other problem ours
    // finds, it refuses too.
    switch (ours.problem) {
        case P::TooDeep:
            if (depthOf(theirs.get()) <= kBinaryPlistMaxNesting)
                fuzz::finding("ours finds a list too deep that libplist reads within the bound");
            return 0;
        case P::Set:           // read as an array
        case P::NonAsciiText:  // read byte for byte
        case P::DuplicateKey:  // kept twice
        case P::OffsetInHeader:
        case P::WideUid:    // reads the low 64 bits
        case P::BadLength:  // any width, its low 64 bits
            return 0;
        default:
            fuzz::finding("ours refuses what libplist reads");
    }
    return 0;
}
