#include "media/jpeg.h"

#include "app/base64.h"
#include "media/cpu_features.h"

#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <memory>

namespace kavri_host {
namespace {

// Weights are fixed-point with 12 fraction bits: a whole source pixel's share of an output pixel
// is at most 1, the two passes together fit 32 bits, and rounding errors stay far below one step.
constexpr int kWeightBits = 12;
constexpr uint32_t kWeightOne = 1u << kWeightBits;

// Which source pixels one output pixel covers along one axis, and by how much of each.
struct Span {
    int first = 0;
    std::vector<uint32_t> weights;  // sum to kWeightOne
};

std::vector<Span> spans(int in, int out) {
    std::vector<Span> result(static_cast<size_t>(out));
    const double scale = double(in) / double(out);
    for (int o = 0; o < out; ++o) {
        const double begin = o * scale;
        const double end = std::min(double(in), (o + 1) * scale);
        Span& span = result[static_cast<size_t>(o)];
        span.first = static_cast<int>(std::floor(begin));
        uint32_t sum = 0;
        size_t largest = 0;
        for (int i = span.first; i < in && i < end; ++i) {
            const double covered = std::min(end, double(i + 1)) - std::max(begin, double(i));
            if (covered <= 0) continue;
            const auto weight = static_cast<uint32_t>(std::lround(covered / scale * kWeightOne));
            span.weights.push_back(weight);
            sum += weight;
            if (weight > span.weights[largest]) largest = span.weights.size() - 1;
        }
        // Rounding may leave the sum a step off: the biggest share absorbs it.
        if (span.weights.empty()) span.weights.push_back(0);
        span.weights[largest] += kWeightOne - sum;
    }
    return result;
}

// out[i] += row[i] * weight over n bytes: the bulk of the work.
[[gnu::always_inline]] inline void accumulateRowBody(uint32_t* __restrict out, const uint8_t* __restrict row, size_t n,
                                                     uint32_t weight) {
    // Blocks of a fixed length are what the optimiser turns into vector code.
    constexpr size_t kBlock = 32;
    size_t i = 0;
    for (; i + kBlock <= n; i += kBlock)
        for (size_t j = 0; j < kBlock; ++j) out[i + j] += row[i + j] * weight;
    for (; i < n; ++i) out[i] += row[i] * weight;
}

// One output row from a row of weighted sums: each pixel's four bytes at once. The largest sum,
// 255 x 2^24 plus the rounding half, still fits 32 bits.
[[gnu::always_inline]] inline void blendColumnsBody(uint8_t* __restrict out, const uint32_t* __restrict blended,
                                                    const std::vector<Span>& columns) {
    for (const Span& span : columns) {
        uint32_t sums[4] = {0, 0, 0, 0};
        const uint32_t* in = blended + static_cast<size_t>(span.first) * 4;
        for (const uint32_t weight : span.weights) {
            for (int c = 0; c < 4; ++c) sums[c] += in[c] * weight;
            in += 4;
        }
        for (int c = 0; c < 3; ++c) out[c] = static_cast<uint8_t>((sums[c] + (1u << (2 * kWeightBits - 1))) >> (2 * kWeightBits));
        out += 4;
    }
}

// The same code once more for CPUs with AVX2, chosen at run time. (Not with ifunc clones: their
// resolvers run before the sanitizers' runtimes are ready.)
#if defined(__x86_64__)
[[gnu::target("avx2")]] void accumulateRowAvx2(uint32_t* out, const uint8_t* row, size_t n, uint32_t weight) {
    accumulateRowBody(out, row, n, weight);
}
[[gnu::target("avx2")]] void blendColumnsAvx2(uint8_t* out, const uint32_t* blended, const std::vector<Span>& columns) {
    blendColumnsBody(out, blended, columns);
}
#endif

void accumulateRow(uint32_t* out, const uint8_t* row, size_t n, uint32_t weight) {
#if defined(__x86_64__)
    if (cpuHasAvx2()) return accumulateRowAvx2(out, row, n, weight);
#endif
    accumulateRowBody(out, row, n, weight);
}

void blendColumns(uint8_t* out, const uint32_t* blended, const std::vector<Span>& columns) {
#if defined(__x86_64__)
    if (cpuHasAvx2()) return blendColumnsAvx2(out, blended, columns);
#endif
    blendColumnsBody(out, blended, columns);
}

}  // namespace

std::vector<uint8_t> areaAverage(const uint8_t* pixels, int rowPitch, int width, int height, int outWidth,
                                 int outHeight) {
    const auto columns = spans(width, outWidth);
    const auto rows = spans(height, outHeight);
    const size_t rowBytes = static_cast<size_t>(width) * 4;
    std::vector<uint32_t> blended(rowBytes);
    std::vector<uint8_t> result(static_cast<size_t>(outWidth) * static_cast<size_t>(outHeight) * 4, 255);
    for (int y = 0; y < outHeight; ++y) {
        // Rows first: one straight pass over whole source rows, which the compiler vectorises.
        const Span& rowSpan = rows[static_cast<size_t>(y)];
        std::fill(blended.begin(), blended.end(), 0u);
        for (size_t k = 0; k < rowSpan.weights.size(); ++k) {
            const uint8_t* row = pixels + static_cast<ptrdiff_t>(rowSpan.first + static_cast<int>(k)) * rowPitch;
            accumulateRow(blended.data(), row, rowBytes, rowSpan.weights[k]);
        }
        blendColumns(result.data() + static_cast<size_t>(y) * static_cast<size_t>(outWidth) * 4, blended.data(), columns);
    }
    return result;
}

std::string jpegDataUrl(const uint8_t* pixels, int rowPitch, int width, int height, int maxWidth, float quality) {
    if (pixels == nullptr || width <= 1 || height <= 1 || maxWidth < 1 || rowPitch < width * 4) return {};
    const int outWidth = std::min(maxWidth, width);
    const int outHeight = std::max(1, static_cast<int>(int64_t{height} * outWidth / width));
    std::vector<uint8_t> scaled;
    const uint8_t* source = pixels;
    int pitch = rowPitch;
    if (outWidth != width || outHeight != height) {
        scaled = areaAverage(pixels, rowPitch, width, height, outWidth, outHeight);
        source = scaled.data();
        pitch = outWidth * 4;
    }
    const std::unique_ptr<void, int (*)(tjhandle)> compressor(tjInitCompress(), tjDestroy);
    if (!compressor) return {};
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    const int q = std::clamp(static_cast<int>(std::lround(quality * 100.0f)), 1, 100);
    if (tjCompress2(compressor.get(), source, outWidth, pitch, outHeight, TJPF_BGRX, &jpeg, &size, TJSAMP_420, q,
                    TJFLAG_FASTDCT) != 0) {
        tjFree(jpeg);
        return {};
    }
    std::string url = "data:image/jpeg;base64," + base64Encode(jpeg, size);
    tjFree(jpeg);
    return url;
}

}  // namespace kavri_host
