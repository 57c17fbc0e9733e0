#pragma once

#include <cstdint>
#include <vector>

#include "media/nv12_convert.h"

namespace kavri_host::testing {

// Desktop-like BGRA content: a light background, dark "text" strokes and a band that scrolls by
// `frame` rows, so that successive pictures differ the way a scrolled page does.
inline std::vector<uint8_t> desktopPicture(int width, int height, int frame) {
    std::vector<uint8_t> bgra(static_cast<size_t>(width) * height * 4);
    for (int y = 0; y < height; ++y) {
        const int row = (y + 3 * frame) % height;
        for (int x = 0; x < width; ++x) {
            uint8_t* p = &bgra[(static_cast<size_t>(y) * width + x) * 4];
            const bool stroke = ((row / 2) % 9 < 6) && ((x * 7 + row * 13) % 23 < 4) && (x % 97 < 80);
            const uint8_t shade = stroke ? 30 : static_cast<uint8_t>(230 - (x * 20) / width);
            p[0] = shade;
            p[1] = stroke ? 30 : static_cast<uint8_t>(shade - 10);
            p[2] = stroke ? 90 : static_cast<uint8_t>(shade - 25);
            p[3] = 255;
        }
    }
    return bgra;
}

inline Nv12Frame desktopNv12(int width, int height, int frame) {
    Nv12Frame nv12;
    const auto bgra = desktopPicture(width, height, frame);
    bgraToNv12(bgra.data(), width * 4, width, height, nv12);
    return nv12;
}

}  // namespace kavri_host::testing
