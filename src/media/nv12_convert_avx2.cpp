#include <immintrin.h>

#include "media/cpu_features.h"
#include "media/nv12_convert.h"
#include "media/nv12_scalar.h"

// AVX2 kernels, bit-identical to the scalar formulas. The 256-bit pack and horizontal-add
// instructions work within 128-bit lanes, so results come out with 4-byte groups interleaved across
// the lanes; one vpermd per store puts them back in order.

namespace kavri_host {

namespace {

#define KAVRI_AVX2 __attribute__((target("avx2")))

KAVRI_AVX2 inline __m256i load(const uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
KAVRI_AVX2 inline void store(uint8_t* p, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }

struct LumaConstants {
    __m256i coefficients;  // unsigned bytes 25, 129, 66, 0 against (pixel - 128) as signed bytes
    __m256i flip;          // 0x80: pixel - 128 as a signed byte
    // 128 * (25 + 129 + 66) undoes the shift by 128, 128 rounds and 16 << 8 adds the black level, so
    // one logical shift finishes the formula: the sums are then in 4224..60324.
    __m256i offset;
    __m256i order;
};

KAVRI_AVX2 inline LumaConstants lumaConstants() {
    return {_mm256_set1_epi32(0x00428119), _mm256_set1_epi8(static_cast<char>(0x80)), _mm256_set1_epi16(32384),
            _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7)};
}

// Luma sums of 8 pixels before the offset, one 32-bit value per pixel.
KAVRI_AVX2 inline __m256i lumaProducts(__m256i pixels, const LumaConstants& c) {
    return _mm256_madd_epi16(_mm256_maddubs_epi16(c.coefficients, _mm256_xor_si256(pixels, c.flip)),
                             _mm256_set1_epi16(1));
}

// 32 luma bytes of 32 pixels.
KAVRI_AVX2 inline void luma32(const uint8_t* row, uint8_t* out, const LumaConstants& c) {
    const __m256i a = _mm256_packs_epi32(lumaProducts(load(row), c), lumaProducts(load(row + 32), c));
    const __m256i b = _mm256_packs_epi32(lumaProducts(load(row + 64), c), lumaProducts(load(row + 96), c));
    const __m256i ya = _mm256_srli_epi16(_mm256_add_epi16(a, c.offset), 8);
    const __m256i yb = _mm256_srli_epi16(_mm256_add_epi16(b, c.offset), 8);
    store(out, _mm256_permutevar8x32_epi32(_mm256_packus_epi16(ya, yb), c.order));
}

struct ChromaConstants {
    __m256i pairs;  // B0 B1 G0 G1 R0 R1 A0 A1 for each two pixels
    __m256i ones;
    __m256i coefficients;  // U: 112, -74, -38, 0 and V: -18, -94, 112, 0 against B, G, R, A
    // 128 rounds and 128 << 8 adds the zero level: the sums are then in 4336..61456 and one logical
    // shift gives what an arithmetic shift and the addition of 128 would.
    __m256i offset;
};

KAVRI_AVX2 inline ChromaConstants chromaConstants() {
    const __m128i pairs = _mm_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15);
    const __m128i coefficients = _mm_setr_epi8(112, -74, -38, 0, -18, -94, 112, 0, 112, -74, -38, 0, -18, -94, 112, 0);
    return {_mm256_broadcastsi128_si256(pairs), _mm256_set1_epi8(1), _mm256_broadcastsi128_si256(coefficients),
            _mm256_set1_epi16(static_cast<short>(32896))};
}

// Floor means of B, G, R, A over four 2x2 blocks (8 pixels of two rows), as 16-bit values.
KAVRI_AVX2 inline __m256i blockMeans(const uint8_t* top, const uint8_t* bottom, const ChromaConstants& c) {
    const __m256i t = _mm256_maddubs_epi16(_mm256_shuffle_epi8(load(top), c.pairs), c.ones);
    const __m256i b = _mm256_maddubs_epi16(_mm256_shuffle_epi8(load(bottom), c.pairs), c.ones);
    return _mm256_srli_epi16(_mm256_add_epi16(t, b), 2);
}

// U and V (16-bit, interleaved) of eight blocks given as means packed to bytes, B G R A per block.
KAVRI_AVX2 inline __m256i chromaOfMeans(__m256i means, const ChromaConstants& c) {
    const __m256i low = _mm256_maddubs_epi16(_mm256_unpacklo_epi32(means, means), c.coefficients);
    const __m256i high = _mm256_maddubs_epi16(_mm256_unpackhi_epi32(means, means), c.coefficients);
    const __m256i sums = _mm256_hadd_epi16(low, high);
    return _mm256_srli_epi16(_mm256_add_epi16(sums, c.offset), 8);
}

// 16 U/V pairs (32 bytes) of 32 pixels of two rows.
KAVRI_AVX2 inline void chroma32(const uint8_t* top, const uint8_t* bottom, uint8_t* out, const ChromaConstants& c,
                                __m256i order) {
    const __m256i first = _mm256_packus_epi16(blockMeans(top, bottom, c), blockMeans(top + 32, bottom + 32, c));
    const __m256i second =
        _mm256_packus_epi16(blockMeans(top + 64, bottom + 64, c), blockMeans(top + 96, bottom + 96, c));
    const __m256i uv = _mm256_packus_epi16(chromaOfMeans(first, c), chromaOfMeans(second, c));
    store(out, _mm256_permutevar8x32_epi32(uv, order));
}

KAVRI_AVX2 void avx2BgraToNv12(const uint8_t* pixels, int rowPitch, int width, int height, uint8_t* luma,
                               uint8_t* chroma) {
    const LumaConstants lc = lumaConstants();
    const ChromaConstants cc = chromaConstants();
    const int vectorWidth = width & ~31;
    for (int y = 0; y < height; y += 2) {
        const uint8_t* top = pixels + static_cast<size_t>(y) * rowPitch;
        const uint8_t* bottom = top + rowPitch;
        uint8_t* lumaTop = luma + static_cast<size_t>(y) * width;
        uint8_t* lumaBottom = lumaTop + width;
        uint8_t* uv = chroma + static_cast<size_t>(y / 2) * width;
        for (int x = 0; x < vectorWidth; x += 32) {
            luma32(top + 4 * x, lumaTop + x, lc);
            luma32(bottom + 4 * x, lumaBottom + x, lc);
            chroma32(top + 4 * x, bottom + 4 * x, uv + x, cc, lc.order);
        }
        nv12_scalar::lumaRow(top, lumaTop, vectorWidth, width);
        nv12_scalar::lumaRow(bottom, lumaBottom, vectorWidth, width);
        nv12_scalar::chromaRow(top, bottom, uv, vectorWidth, width);
    }
}

// 32 rounded 2x2 means from 64 bytes of two rows; `pairs` brings the two samples of each mean side by
// side (identity order for luma, U U V V for interleaved chroma).
KAVRI_AVX2 inline __m256i pairSums(const uint8_t* top, const uint8_t* bottom, __m256i pairs, __m256i ones) {
    const __m256i t = _mm256_maddubs_epi16(_mm256_shuffle_epi8(load(top), pairs), ones);
    const __m256i b = _mm256_maddubs_epi16(_mm256_shuffle_epi8(load(bottom), pairs), ones);
    return _mm256_add_epi16(t, b);
}

KAVRI_AVX2 void halvePlane(const uint8_t* plane, int width, uint8_t* half, int halfWidth, int rows, bool interleaved) {
    const __m256i pairs = interleaved
        ? _mm256_broadcastsi128_si256(_mm_setr_epi8(0, 2, 1, 3, 4, 6, 5, 7, 8, 10, 9, 11, 12, 14, 13, 15))
        : _mm256_broadcastsi128_si256(_mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
    const __m256i ones = _mm256_set1_epi8(1);
    const __m256i two = _mm256_set1_epi16(2);
    const int vectorWidth = halfWidth & ~31;
    for (int y = 0; y < rows; ++y) {
        const uint8_t* top = plane + static_cast<size_t>(2 * y) * width;
        const uint8_t* bottom = top + width;
        uint8_t* out = half + static_cast<size_t>(y) * halfWidth;
        for (int x = 0; x < vectorWidth; x += 32) {
            const __m256i a = _mm256_srli_epi16(_mm256_add_epi16(pairSums(top + 2 * x, bottom + 2 * x, pairs, ones), two), 2);
            const __m256i b =
                _mm256_srli_epi16(_mm256_add_epi16(pairSums(top + 2 * x + 32, bottom + 2 * x + 32, pairs, ones), two), 2);
            store(out + x, _mm256_permute4x64_epi64(_mm256_packus_epi16(a, b), 0xD8));
        }
        nv12_scalar::halveRow(top, bottom, out, vectorWidth, halfWidth, interleaved);
    }
}

KAVRI_AVX2 void avx2Halve(const uint8_t* luma, const uint8_t* chroma, int width, int height, uint8_t* halfLuma,
                          uint8_t* halfChroma, int halfWidth, int halfHeight) {
    (void)height;
    halvePlane(luma, width, halfLuma, halfWidth, halfHeight, false);
    halvePlane(chroma, width, halfChroma, halfWidth, halfHeight / 2, true);
}

const Nv12Kernels kAvx2{"avx2", avx2BgraToNv12, avx2Halve};

}  // namespace

const Nv12Kernels* avx2Nv12Kernels() {
    return cpuHasAvx2() ? &kAvx2 : nullptr;
}

}  // namespace kavri_host
