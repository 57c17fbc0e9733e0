/*
 * Turns the data URL of a thumbnail back into pixels, so that tests can check its size and
 * colours. The text after the prefix is base64-decoded to JPEG bytes, which TurboJPEG then decodes
 * to four bytes a pixel. A failure at either step gives the same empty result as a wrong prefix,
 * so tests check the size before they read a pixel.
 */
#pragma once

#include <turbojpeg.h>

#include <openssl/evp.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kavri_host::testing {

// A "data:image/jpeg;base64,…" picture decoded back to BGRX; empty (0 x 0) when it is not one.
struct DecodedJpeg {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> pixels;

    // 0xRRGGBB of one pixel.
    uint32_t rgb(int x, int y) const {
        // x and y must lie inside the picture, as nothing here checks them.
        const uint8_t* p = &pixels[(static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)) * 4];
        return (uint32_t{p[2]} << 16) | (uint32_t{p[1]} << 8) | p[0];
    }
};

inline DecodedJpeg decodeDataUrl(const std::string& url) {
    DecodedJpeg decoded;
    const std::string prefix = "data:image/jpeg;base64,";
    if (url.rfind(prefix, 0) != 0) return decoded;
    const std::string text = url.substr(prefix.size());
    std::vector<uint8_t> jpeg(text.size());
    const int size = EVP_DecodeBlock(jpeg.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                     static_cast<int>(text.size()));
    // With "=" padding the size counts up to two extra zero bytes, which follow the end of the
    // JPEG data.
    if (size <= 0) return decoded;
    jpeg.resize(static_cast<size_t>(size));
    tjhandle decoder = tjInitDecompress();
    int width = 0, height = 0, subsampling = 0, colorspace = 0;
    if (tjDecompressHeader3(decoder, jpeg.data(), jpeg.size(), &width, &height, &subsampling, &colorspace) == 0) {
        std::vector<uint8_t> pixels(static_cast<size_t>(width) * static_cast<size_t>(height) * 4);
        if (tjDecompress2(decoder, jpeg.data(), jpeg.size(), pixels.data(), width, width * 4, height, TJPF_BGRX, 0) == 0)
            decoded = {width, height, std::move(pixels)};
    }
    tjDestroy(decoder);
    return decoded;
}

}  // namespace kavri_host::testing
