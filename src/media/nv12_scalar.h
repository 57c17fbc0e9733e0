#pragma once

// Per-sample arithmetic shared by every conversion kernel; the vector kernels use it for the columns
// left over after their last full vector.

#include <cstddef>
#include <cstdint>

namespace kavri_host::nv12_scalar {

inline uint8_t luma(const uint8_t* bgra) {
    return static_cast<uint8_t>(((66 * bgra[2] + 129 * bgra[1] + 25 * bgra[0] + 128) >> 8) + 16);
}

// U and V of the 2x2 block whose top-left pixel is `top` (the row below starts at `bottom`).
inline void chroma(const uint8_t* top, const uint8_t* bottom, uint8_t* uv) {
    const int b = (top[0] + top[4] + bottom[0] + bottom[4]) >> 2;
    const int g = (top[1] + top[5] + bottom[1] + bottom[5]) >> 2;
    const int r = (top[2] + top[6] + bottom[2] + bottom[6]) >> 2;
    uv[0] = static_cast<uint8_t>(((112 * b - 74 * g - 38 * r + 128) >> 8) + 128);
    uv[1] = static_cast<uint8_t>(((112 * r - 94 * g - 18 * b + 128) >> 8) + 128);
}

// Rounded mean of the samples at a, a + step and the same two in the next row.
inline uint8_t mean4(const uint8_t* top, const uint8_t* bottom, int step) {
    return static_cast<uint8_t>((top[0] + top[step] + bottom[0] + bottom[step] + 2) >> 2);
}

// One row of BGRA pixels [from, to) into luma, and their 2x2 chroma when `bottom` is given.
inline void lumaRow(const uint8_t* row, uint8_t* luma, int from, int to) {
    for (int x = from; x < to; ++x) luma[x] = nv12_scalar::luma(row + 4 * x);
}

inline void chromaRow(const uint8_t* top, const uint8_t* bottom, uint8_t* uv, int from, int to) {
    for (int x = from; x < to; x += 2) chroma(top + 4 * x, bottom + 4 * x, uv + x);
}

// One half-size luma row [from, to) from two source rows; chroma rows use step 2 (U and V apart).
inline void halveRow(const uint8_t* top, const uint8_t* bottom, uint8_t* out, int from, int to, bool interleaved) {
    if (interleaved) {
        for (int x = from; x < to; x += 2) {
            out[x] = mean4(top + 2 * x, bottom + 2 * x, 2);
            out[x + 1] = mean4(top + 2 * x + 1, bottom + 2 * x + 1, 2);
        }
    } else {
        for (int x = from; x < to; ++x) out[x] = mean4(top + 2 * x, bottom + 2 * x, 1);
    }
}

}  // namespace kavri_host::nv12_scalar
