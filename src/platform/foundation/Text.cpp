/*
 * Validates UTF-8, checks and reduces URLs with libcurl's URL parser, and shortens text for log
 * lines. isHttpURL and parsedOrigin each make a fresh curl URL handle, read the parts they need
 * and free every string and the handle before returning. urlOrigin puts a small per-thread memo of
 * recent answers in front of parsedOrigin. shortened builds its result through appendShortened.
 */
#include "platform/foundation/Text.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <utility>

namespace lomvex {

bool isValidUTF8(std::string_view bytes) {
    size_t i = 0;
    const size_t n = bytes.size();
    while (i < n) {
        // Bytes below 0x80 are single-byte ASCII characters.
        unsigned char c = static_cast<unsigned char>(bytes[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t length;
        unsigned min;
        unsigned code;
        // The lead byte's high bits pick the sequence length, the smallest code point that length
        // may encode, and its payload bits; a stray continuation byte (10xxxxxx) or F8..FF as a
        // lead falls to the else branch.
        if ((c & 0xE0) == 0xC0) {
            length = 2, min = 0x80, code = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            length = 3, min = 0x800, code = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            length = 4, min = 0x10000, code = c & 0x07;
        } else {
            return false;
        }
        // A sequence cut off by the end of the input is invalid.
        if (i + length > n) return false;
        for (size_t k = 1; k < length; ++k) {
            unsigned char next = static_cast<unsigned char>(bytes[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            code = (code << 6) | (next & 0x3F);
        }
        // E.g. C3 A9 gives 0x03 then (0x03 << 6) | 0x29 = 0xE9, valid; the overlong C0 80 gives 0
        // < 0x80 and fails; ED A0 80 gives 0xD800, a surrogate, and fails.
        if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
        i += length;
    }
    return true;
}

bool hasPrefix(std::string_view text, std::string_view prefix) {
    // substr clamps to the text's size, so a prefix longer than the text compares unequal, and an
    // empty prefix always matches.
    return text.substr(0, prefix.size()) == prefix;
}

bool isHttpURL(const std::string& text) {
    CURLU* handle = curl_url();
    bool ok = false;
    // With flags 0 the parser rejects schemes curl does not support, so a failed parse leaves `ok`
    // false; the handle is cleaned up either way.
    if (curl_url_set(handle, CURLUPART_URL, text.c_str(), 0) == CURLUE_OK) {
        char* scheme = nullptr;
        char* host = nullptr;
        curl_url_get(handle, CURLUPART_SCHEME, &scheme, 0);
        curl_url_get(handle, CURLUPART_HOST, &host, 0);
        // The scheme is compared case-insensitively and the host must be present and non-empty.
        std::string s = scheme ? scheme : "";
        std::transform(s.begin(), s.end(), s.begin(),
                       [](unsigned char c) { return std::tolower(c); });
        ok = (s == "http" || s == "https") && host && *host;
        curl_free(scheme);
        curl_free(host);
    }
    curl_url_cleanup(handle);
    return ok;
}

namespace {

std::string parsedOrigin(const std::string& url) {
    CURLU* handle = curl_url();
    std::string origin;
    // CURLU_NON_SUPPORT_SCHEME lets addresses with schemes curl does not know still parse, so they
    // get an origin when they have a host.
    if (curl_url_set(handle, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
        char* scheme = nullptr;
        char* host = nullptr;
        char* port = nullptr;
        curl_url_get(handle, CURLUPART_SCHEME, &scheme, 0);
        curl_url_get(handle, CURLUPART_HOST, &host, CURLU_PUNYCODE);
        curl_url_get(handle, CURLUPART_PORT, &port, CURLU_NO_DEFAULT_PORT);
        if (scheme && host && *host) {
            origin = std::string(scheme) + "://" + host + (port ? std::string(":") + port : "");
            std::transform(origin.begin(), origin.end(), origin.begin(),
                           [](unsigned char c) { return std::tolower(c); });
        }
        curl_free(scheme);
        curl_free(host);
        curl_free(port);
    }
    curl_url_cleanup(handle);
    return origin;
}

// The last few addresses asked about on this thread and their origins: the same few (a
// page's address, the backend's, the origin a page speaks from) come again for every message
// a page posts, and parsing an address costs more than the rest of the message's checks.
struct OriginMemo {
    static constexpr size_t kEntries = 4;
    std::pair<std::string, std::string> entries[kEntries];
    size_t next = 0;
};

}  // namespace

std::string urlOrigin(const std::string& url) {
    thread_local OriginMemo memo;
    // Empty slots are skipped; a hit returns the stored origin, which may itself be empty.
    for (const auto& [address, origin] : memo.entries)
        if (!address.empty() && address == url) return origin;
    std::string origin = parsedOrigin(url);
    // Long addresses are not kept: a page's query can be large, and comparing it costs too.
    if (!url.empty() && url.size() <= 2048) {
        // Slots are overwritten round-robin: the fifth distinct address replaces the first.
        memo.entries[memo.next] = {url, origin};
        memo.next = (memo.next + 1) % OriginMemo::kEntries;
    }
    return origin;
}

std::string shortened(std::string_view text, size_t limit) {
    std::string out;
    appendShortened(out, text, limit);
    return out;
}

void appendShortened(std::string& out, std::string_view text, size_t limit) {
    if (text.size() <= limit) {
        out += text;
        return;
    }
    size_t cut = limit;
    // Back to the start of a character (past UTF-8 continuation bytes).
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    out += text.substr(0, cut);
    // The suffix comes after the kept bytes, so the result can be longer than `limit`.
    out += "\u2026 (" + std::to_string(text.size()) + " bytes)";
}

std::string describe(const Error& error) {
    return "Error Domain=" + error.domain + " Code=" + std::to_string(error.code) + " \"" +
           error.description + "\"";
}

}  // namespace lomvex
