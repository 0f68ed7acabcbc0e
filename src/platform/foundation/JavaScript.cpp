#include "platform/foundation/JavaScript.h"

#include <cctype>

namespace lomvex {

std::string jsSingleQuotedContent(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 8);
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\'':
                out += "\\'";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\0':
                // A raw NUL would end the text for C-string consumers, so it is written as a hex
                // escape.
                out += "\\x00";
                break;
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

bool isJavaScriptIdentifierPath(std::string_view name) {
    if (name.empty()) return false;
    bool atStart = true;
    for (char c : name) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (c == '.') {
            // A dot at the start or right after another dot would be an empty segment.
            if (atStart) return false;
            atStart = true;
            continue;
        }
        const bool letter = std::isalpha(u) || c == '_' || c == '$';
        if (atStart && !letter) return false;
        // After a segment's first character, digits are allowed too: "a1.b" passes, "1a" does not.
        if (!letter && !std::isdigit(u)) return false;
        atStart = false;
    }
    // Rejects a trailing dot, as in "a.".
    return !atStart;
}

bool parsePageCall(std::string_view script, std::string& name,
                   std::vector<std::string>& arguments) {
    const size_t open = script.find('(');
    // The script must end with ')', so end below is the index of the closing parenthesis.
    if (open == std::string_view::npos || script.empty() || script.back() != ')') return false;
    name = std::string(script.substr(0, open));
    if (!isJavaScriptIdentifierPath(name)) return false;
    arguments.clear();
    size_t i = open + 1;
    const size_t end = script.size() - 1;
    auto hex = [&](size_t at, size_t digits, unsigned& value) {
        // Escape digits must lie before the closing parenthesis.
        if (at + digits > end) return false;
        value = 0;
        for (size_t k = 0; k < digits; ++k) {
            const char c = script[at + k];
            if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
            // OR-ing 0x20 lowercases a letter: 'F' becomes 'f', which gives 15.
            value = value * 16 + unsigned(std::isdigit(static_cast<unsigned char>(c))
                                              ? c - '0'
                                              : (c | 0x20) - 'a' + 10);
        }
        return true;
    };
    while (i < end) {
        // Each argument must open with a quote; "f()" skips the loop and yields no arguments.
        if (script[i] != '\'') return false;
        std::string argument;
        for (++i; i < end && script[i] != '\''; ++i) {
            if (script[i] != '\\') {
                argument += script[i];
                continue;
            }
            if (++i >= end) return false;
            unsigned value = 0;
            switch (script[i]) {
                case 'n':
                    argument += '\n';
                    break;
                case 'r':
                    argument += '\r';
                    break;
                case 'x':
                    if (!hex(i + 1, 2, value)) return false;
                    argument += char(value);
                    i += 2;
                    break;
                case 'u':
                    if (!hex(i + 1, 4, value)) return false;
                    if (value < 0x80) {
                        argument += char(value);
                    } else if (value < 0x800) {
                        argument += char(0xC0 | (value >> 6));
                        argument += char(0x80 | (value & 0x3F));
                    } else {
                        argument += char(0xE0 | (value >> 12));
                        argument += char(0x80 | ((value >> 6) & 0x3F));
                        argument += char(0x80 | (value & 0x3F));
                    }
                    i += 4;
                    break;
                default:
                    // A backslash before any other character stands for that character, so an
                    // escaped backslash or quote gives the character itself.
                    argument += script[i];
            }
        }
        // Reaching ')' without a closing quote leaves the argument unterminated.
        if (i >= end) return false;
        arguments.push_back(std::move(argument));
        ++i;
        // A comma after the closing quote is skipped before the next argument.
        if (i < end && script[i] == ',') ++i;
    }
    return true;
}

}  // namespace lomvex
