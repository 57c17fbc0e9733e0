/*
 * Converts BGRA pictures to NV12 and halves NV12 pictures. The public functions round sizes to
 * even, size the output, then hand the planes to a kernel table chosen once: AVX2 where the
 * processor has it, otherwise the portable row loops. Kernels do not check sizes, so callers must.
 */
#include "media/nv12_convert.h"

#include "media/nv12_scalar.h"

namespace kavri_host {

namespace {

void portableBgraToNv12(const uint8_t* pixels, int rowPitch, int width, int height, uint8_t* luma,
                        uint8_t* chroma) {
    // Two rows per step, because one chroma row serves two luma rows; an odd height would read
    // past the picture.
    for (int y = 0; y < height; y += 2) {
        const uint8_t* top = pixels + static_cast<size_t>(y) * rowPitch;
        const uint8_t* bottom = top + rowPitch;
        nv12_scalar::lumaRow(top, luma + static_cast<size_t>(y) * width, 0, width);
        nv12_scalar::lumaRow(bottom, luma + static_cast<size_t>(y + 1) * width, 0, width);
        nv12_scalar::chromaRow(top, bottom, chroma + static_cast<size_t>(y / 2) * width, 0, width);
    }
}

void portableHalve(const uint8_t* luma, const uint8_t* chroma, int width, int height, uint8_t* halfLuma,
                   uint8_t* halfChroma, int halfWidth, int halfHeight) {
    for (int y = 0; y < halfHeight; ++y) {
        const uint8_t* top = luma + static_cast<size_t>(2 * y) * width;
        nv12_scalar::halveRow(top, top + width, halfLuma + static_cast<size_t>(y) * halfWidth, 0, halfWidth, false);
    }
    (void)height;
    // Chroma has half as many rows as luma but the same bytes per row, so its stride is also the
    // width.
    for (int y = 0; y < halfHeight / 2; ++y) {
        const uint8_t* top = chroma + static_cast<size_t>(2 * y) * width;
        nv12_scalar::halveRow(top, top + width, halfChroma + static_cast<size_t>(y) * halfWidth, 0, halfWidth, true);
    }
}

const Nv12Kernels kPortable{"portable", portableBgraToNv12, portableHalve};

void resize(Nv12Frame& frame, int width, int height) {
    frame.width = width;
    frame.height = height;
    // Luma takes width x height bytes and chroma half that: 4x2 gives 8 + 4 = 12.
    frame.bytes.resize(static_cast<size_t>(width) * height * 3 / 2);
}

}  // namespace

const Nv12Kernels& portableNv12Kernels() { return kPortable; }

const Nv12Kernels& bestNv12Kernels() {
    static const Nv12Kernels* const best = [] {
        const Nv12Kernels* avx2 = avx2Nv12Kernels();
        return avx2 != nullptr ? avx2 : &kPortable;
    }();
    return *best;
}

void bgraToNv12(const uint8_t* pixels, int rowPitch, int width, int height, Nv12Frame& out) {
    width &= ~1;
    height &= ~1;
    if (pixels == nullptr || width <= 0 || height <= 0) {
        resize(out, 0, 0);
        return;
    }
    resize(out, width, height);
    bestNv12Kernels().bgraToNv12(pixels, rowPitch, width, height, out.luma(), out.chroma());
}

void halveNv12(const Nv12Frame& source, Nv12Frame& out) {
    // Rounding after halving keeps the result even: 6 becomes 2, and a side below 4 yields an
    // empty frame.
    const int halfWidth = (source.width / 2) & ~1;
    const int halfHeight = (source.height / 2) & ~1;
    if (halfWidth <= 0 || halfHeight <= 0) {
        resize(out, 0, 0);
        return;
    }
    // Were both the same frame, this would overwrite the source's size before the kernel reads it.
    resize(out, halfWidth, halfHeight);
    bestNv12Kernels().halve(source.luma(), source.chroma(), source.width, source.height, out.luma(),
                            out.chroma(), halfWidth, halfHeight);
}

}  // namespace kavri_host
