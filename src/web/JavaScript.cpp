/*
 * Prepares text for JavaScript source. jsSingleQuotedContent escapes whatever would end or alter a
 * single-quoted literal, and isJavaScriptIdentifierPath accepts dotted names such as a.b_1.
 */
#include "web/JavaScript.h"

#include <cctype>

namespace lomvex {

// A quote, a backslash, CR, LF and NUL are escaped. Double quotes and other bytes are copied
// unchanged, so the result fits only inside single quotes.
std::string jsSingleQuotedContent(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 8);
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\'': out += "\\'"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\0': out += "\\x00"; break;
            default:
                // U+2028 and U+2029 end a line inside a string literal too.
                if (static_cast<unsigned char>(c) == 0xE2 && i + 2 < text.size() &&
                    static_cast<unsigned char>(text[i + 1]) == 0x80 &&
                    (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
                     static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
                    out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
                    i += 2;
                } else {
                    out += c;
                }
        }
    }
    return out;
}

// Each dot-separated part must start with a letter, '_' or '$' and continue with letters or
// digits. "a..b", ".a", "a." and "1a" are refused, and so is the empty string.
bool isJavaScriptIdentifierPath(std::string_view name) {
    if (name.empty()) return false;
    bool atStart = true;
    for (char c : name) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (c == '.') {
            if (atStart) return false;
            atStart = true;
            continue;
        }
        const bool letter = std::isalpha(u) || c == '_' || c == '$';
        if (atStart && !letter) return false;
        if (!letter && !std::isdigit(u)) return false;
        atStart = false;
    }
    return !atStart;
}

}  // namespace lomvex
