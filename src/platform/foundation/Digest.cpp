#include "platform/foundation/Digest.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

namespace lomvex {

std::string md5(std::string_view text) {
    // The digest covers the text as a C string: the bytes before the first NUL.
    const size_t length = std::min(text.size(), std::strlen(std::string(text).c_str()));
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    EVP_Digest(text.data(), length, digest, &digestLength, EVP_md5(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string out;
    out.reserve(32);
    for (unsigned int i = 0; i < digestLength; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 0x0F];
    }
    return out;
}

void prepareDigests() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest("", 0, digest, &length, EVP_md5(), nullptr);
}

}  // namespace lomvex
