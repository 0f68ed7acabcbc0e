// The percent encoders and the decoder against their rules: an encoding holds only the
// characters its set keeps and upper-case %XX escapes, and decodes back to the input.
#include <cstring>

#include "FuzzSupport.h"
#include "platform/foundation/PercentEncoding.h"

namespace {

using namespace lomvex;

// True only for well-formed UTF-8: a bad lead byte, a truncated sequence, a stray continuation
// byte, an overlong form, a value above U+10FFFF or a surrogate each make it false.
bool isUtf8(std::string_view text) {
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // The lead byte's top bits give the sequence length, so 0xE2 (top four bits 1110) gives 3.
        // A continuation byte or 0xF8 and above gives 0, which fails.
        const int length = c < 0x80         ? 1
                           : (c >> 5) == 6  ? 2
                           : (c >> 4) == 14 ? 3
                           : (c >> 3) == 30 ? 4
                                            : 0;
        if (!length || i + size_t(length) > text.size()) return false;
        // The mask keeps only the lead byte's payload bits: for length 3, 0x7F >> 3 is 0x0F.
        uint32_t code = length == 1 ? c : c & (0x7F >> length);
        for (int k = 1; k < length; ++k) {
            const unsigned char d = static_cast<unsigned char>(text[i + size_t(k)]);
            if ((d & 0xC0) != 0x80) return false;
            code = (code << 6) | (d & 0x3F);
        }
        // Indexed by length, this is the smallest value each length may encode, so C0 80 (U+0000
        // in two bytes) is rejected as overlong.
        static const uint32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
        if (code < kMinimum[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
            return false;
        i += size_t(length);
    }
    return true;
}

void check(std::string_view input, const std::string& encoded, const char* kept) {
    for (size_t i = 0; i < encoded.size(); ++i) {
        const char c = encoded[i];
        if (c == '%') {
            if (i + 2 >= encoded.size()) fuzz::finding("an escape cut short in " + encoded);
            for (int k = 1; k <= 2; ++k) {
                const char h = encoded[i + size_t(k)];
                // Only upper-case hex digits pass, so "%2f" is a finding.
                if (!((h >= '0' && h <= '9') || (h >= 'A' && h <= 'F')))
                    fuzz::finding("a bad escape in " + encoded);
            }
            // This skips the two digits so they are not checked against the kept set.
            i += 2;
            continue;
        }
        const bool alnum =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        // strchr also finds the terminating NUL, so a '\0' would pass here. Inputs holding one are
        // dropped before they reach check.
        if (!alnum && !std::strchr(kept, c))
            fuzz::finding(std::string("a character outside the set: ") + c);
    }
    const OptString decoded = percentDecode(encoded);
    // The decoder must give a value exactly when the original bytes were valid UTF-8.
    if (isUtf8(input) != decoded.has_value()) fuzz::finding("the decoder disagrees on UTF-8");
    if (decoded && *decoded != input) fuzz::finding("the encoding does not decode back");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input = fuzz::text(data, size);
    if (input.find('\0') != std::string_view::npos) return 0;
    check(input, percentEncodeUnreserved(input), "-._~");
    check(input, percentEncodeQuery(input), "-._~!$&'()*+,;=:@/?");
    (void)percentDecode(input);
    return 0;
}
