/*
 * Percent-encodes text one byte at a time: ASCII letters, digits and a caller-chosen set of extra
 * characters are kept, and every other byte becomes %XX in upper-case hex. The two public encoders
 * differ only in that extra set. percentDecode reverses this, accepting either hex case, and
 * rejects any result that is not valid UTF-8.
 */
#include "platform/foundation/PercentEncoding.h"

#include <cctype>
#include <cstring>

#include "platform/foundation/Text.h"

namespace lomvex {
namespace {

std::string encode(std::string_view text, const char* extra) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() * 3);
    for (char c : text) {
        const unsigned char u = static_cast<unsigned char>(c);
        // The u < 0x80 test keeps bytes from 0x80 up out even where the locale's isalnum accepts
        // them.
        if (std::isalnum(u) && u < 0x80) {
            out += c;
        } else if (u < 0x80 && c != '\0' && std::strchr(extra, c)) {
            out += c;
        } else {
            out += '%';
            // High nibble first, so a space (0x20) becomes "%20".
            out += hex[u >> 4];
            out += hex[u & 0x0F];
        }
    }
    return out;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string percentEncodeUnreserved(std::string_view text) {
    return encode(text, "-._~");
}

std::string percentEncodeQuery(std::string_view text) {
    return encode(text, "-._~!$&'()*+,;=:@/?");
}

OptString percentDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // A '%' needs two characters after it, so "%4" or a trailing "%" fails.
        if (i + 2 >= text.size()) return std::nullopt;
        const int high = hexValue(text[i + 1]), low = hexValue(text[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        // Upper and lower hex are accepted alike, so "%2f" and "%2F" both give '/'.
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    // Checked after decoding, so "%FF" alone, a byte that cannot stand by itself in UTF-8, gives
    // nullopt.
    if (!isValidUTF8(out)) return std::nullopt;
    return out;
}

}  // namespace lomvex
