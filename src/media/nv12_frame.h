#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kavri_host {

// One picture in NV12 form: the luma plane (width bytes per row, height rows) followed by the
// interleaved chroma plane (U then V for each 2x2 block, width bytes per row, height / 2 rows).
// Width and height are even; bytes holds exactly width * height * 3 / 2 bytes.
struct Nv12Frame {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> bytes;

    bool empty() const { return width <= 0 || height <= 0; }
    uint8_t* luma() { return bytes.data(); }
    const uint8_t* luma() const { return bytes.data(); }
    uint8_t* chroma() { return bytes.data() + static_cast<size_t>(width) * height; }
    const uint8_t* chroma() const { return bytes.data() + static_cast<size_t>(width) * height; }
};

}  // namespace kavri_host
