#include "media/jpeg.h"

#include "app/base64.h"

#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <memory>

namespace kavri_host {
namespace {

// Which source pixels one output pixel covers along one axis, and by how much of each.
struct Span {
    int first = 0;
    std::vector<double> weights;  // sum to 1
};

std::vector<Span> spans(int in, int out) {
    std::vector<Span> result(static_cast<size_t>(out));
    const double scale = double(in) / double(out);
    for (int o = 0; o < out; ++o) {
        const double begin = o * scale;
        const double end = std::min(double(in), (o + 1) * scale);
        Span& span = result[static_cast<size_t>(o)];
        span.first = static_cast<int>(std::floor(begin));
        for (int i = span.first; i < in && i < end; ++i) {
            const double covered = std::min(end, double(i + 1)) - std::max(begin, double(i));
            if (covered > 0) span.weights.push_back(covered / scale);
        }
    }
    return result;
}

}  // namespace

std::vector<uint8_t> areaAverage(const uint8_t* pixels, int rowPitch, int width, int height, int outWidth,
                                 int outHeight) {
    const auto columns = spans(width, outWidth);
    const auto rows = spans(height, outHeight);
    // Columns first, into one row of sums per source row, then rows.
    std::vector<double> narrow(static_cast<size_t>(height) * static_cast<size_t>(outWidth) * 3);
    for (int y = 0; y < height; ++y) {
        const uint8_t* row = pixels + static_cast<ptrdiff_t>(y) * rowPitch;
        double* out = narrow.data() + static_cast<size_t>(y) * static_cast<size_t>(outWidth) * 3;
        for (int x = 0; x < outWidth; ++x) {
            const Span& span = columns[static_cast<size_t>(x)];
            double sums[3] = {0, 0, 0};
            for (size_t k = 0; k < span.weights.size(); ++k) {
                const uint8_t* pixel = row + static_cast<ptrdiff_t>(span.first + static_cast<int>(k)) * 4;
                for (int c = 0; c < 3; ++c) sums[c] += pixel[c] * span.weights[k];
            }
            for (int c = 0; c < 3; ++c) out[x * 3 + c] = sums[c];
        }
    }
    std::vector<uint8_t> result(static_cast<size_t>(outWidth) * static_cast<size_t>(outHeight) * 4, 255);
    for (int y = 0; y < outHeight; ++y) {
        const Span& span = rows[static_cast<size_t>(y)];
        for (int x = 0; x < outWidth; ++x) {
            double sums[3] = {0, 0, 0};
            for (size_t k = 0; k < span.weights.size(); ++k) {
                const double* in = narrow.data() +
                                   (static_cast<size_t>(span.first) + k) * static_cast<size_t>(outWidth) * 3 +
                                   static_cast<size_t>(x) * 3;
                for (int c = 0; c < 3; ++c) sums[c] += in[c] * span.weights[k];
            }
            uint8_t* out = result.data() + (static_cast<size_t>(y) * static_cast<size_t>(outWidth) + static_cast<size_t>(x)) * 4;
            for (int c = 0; c < 3; ++c) out[c] = static_cast<uint8_t>(std::clamp(std::lround(sums[c]), 0L, 255L));
        }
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
