#pragma once

#include <cstdint>

#include "media/nv12_frame.h"

namespace kavri_host {

// BGRA (top-down, any row pitch, alpha ignored) to NV12 with BT.601 studio-range integer formulas.
// An odd last column or row is dropped. The frame's buffer is reused when its size already fits.
void bgraToNv12(const uint8_t* pixels, int rowPitch, int width, int height, Nv12Frame& out);

// The picture at half size (each dimension halved and rounded down to even); every sample is the
// rounded mean of the 2x2 samples it covers. `out` must not be `source`.
void halveNv12(const Nv12Frame& source, Nv12Frame& out);

// The kernels behind both operations, exposed so that each can be checked and measured on its own.
// Sizes passed to them are already even and the output planes already sized.
struct Nv12Kernels {
    const char* name;
    void (*bgraToNv12)(const uint8_t* pixels, int rowPitch, int width, int height, uint8_t* luma,
                       uint8_t* chroma);
    // Source planes of width x height, destination planes of halfWidth x halfHeight, where
    // 2 * halfWidth <= width and 2 * halfHeight <= height.
    void (*halve)(const uint8_t* luma, const uint8_t* chroma, int width, int height, uint8_t* halfLuma,
                  uint8_t* halfChroma, int halfWidth, int halfHeight);
};

const Nv12Kernels& portableNv12Kernels();
// Null when this processor lacks AVX2.
const Nv12Kernels* avx2Nv12Kernels();
// What bgraToNv12 and halveNv12 use: the fastest this processor runs.
const Nv12Kernels& bestNv12Kernels();

}  // namespace kavri_host
