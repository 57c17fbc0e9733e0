/*
 * Encodes bytes through OpenSSL into a string sized beforehand.
 */
#include "app/base64.h"

#include <openssl/evp.h>

namespace kavri_host {

std::string base64Encode(const uint8_t* data, std::size_t size) {
    std::string text(4 * ((size + 2) / 3), '\0');
    if (size == 0) return text;
    // The encoder's closing NUL falls on the string's own terminator, so no extra byte is
    // reserved.
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), data, static_cast<int>(size));
    text.resize(written < 0 ? 0 : static_cast<std::size_t>(written));
    return text;
}

}  // namespace kavri_host
