// BGRA to NV12 and NV12 halving at 1920x1080: our kernels against libyuv in the same run.
#include <benchmark/benchmark.h>
#include <libyuv.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <vector>

#include "media/nv12_convert.h"

namespace {

using namespace kavri_host;

// Both sizes divide by 4, so the halved 960x540 picture and its 480x270 chroma pairs come out
// without rounding.
constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

// Filled once, on the first call, and then shared by the benchmarks. The fixed seed gives every
// run the same noise, so timings are taken on equal input.
const std::vector<uint8_t>& sourcePicture() {
    static const std::vector<uint8_t> bgra = [] {
        std::vector<uint8_t> b(static_cast<size_t>(kWidth) * kHeight * 4);
        std::mt19937 random(7);
        for (auto& byte : b) byte = static_cast<uint8_t>(random());
        return b;
    }();
    return bgra;
}

void convertWith(benchmark::State& state, const Nv12Kernels& kernels) {
    const auto& bgra = sourcePicture();
    // The kernels write through bare pointers, so the buffer must have its full size beforehand:
    // 2,073,600 luma bytes plus 1,036,800 of interleaved chroma, 3,110,400 in all.
    Nv12Frame out{kWidth, kHeight, std::vector<uint8_t>(kWidth * kHeight * 3 / 2)};
    for (auto _ : state) {
        kernels.bgraToNv12(bgra.data(), kWidth * 4, kWidth, kHeight, out.luma(), out.chroma());
        // Makes the compiler treat the written picture as observed, so that it can't drop the
        // conversion as unused work.
        benchmark::ClobberMemory();
    }
}

void BM_BgraToNv12_Avx2(benchmark::State& state) {
    // A null table means the kernels can't run here; the check must come before the dereference
    // below.
    if (avx2Nv12Kernels() == nullptr) return state.SkipWithError("no AVX2");
    convertWith(state, *avx2Nv12Kernels());
}
void BM_BgraToNv12_Portable(benchmark::State& state) { convertWith(state, portableNv12Kernels()); }

void BM_BgraToNv12_Libyuv(benchmark::State& state) {
    const auto& bgra = sourcePicture();
    Nv12Frame out{kWidth, kHeight, std::vector<uint8_t>(kWidth * kHeight * 3 / 2)};
    for (auto _ : state) {
        // libyuv names ARGB by the little-endian word, which is B, G, R, A in memory, so the
        // picture goes in as it is. The chroma stride equals the luma stride: 960 pairs of 2 bytes
        // are 1920.
        libyuv::ARGBToNV12(bgra.data(), kWidth * 4, out.luma(), kWidth, out.chroma(), kWidth, kWidth, kHeight);
        benchmark::ClobberMemory();
    }
}

Nv12Frame sourceNv12() {
    Nv12Frame f;
    // Made by the same call for each halving benchmark, outside their timed loops, so conversion
    // cost stays out of the figures.
    bgraToNv12(sourcePicture().data(), kWidth * 4, kWidth, kHeight, f);
    return f;
}

void halveWith(benchmark::State& state, const Nv12Kernels& kernels) {
    const Nv12Frame source = sourceNv12();
    // A quarter of the full frame's bytes: 960 * 540 * 3 / 2 = 777,600.
    Nv12Frame half{kWidth / 2, kHeight / 2, std::vector<uint8_t>(kWidth * kHeight * 3 / 8)};
    for (auto _ : state) {
        kernels.halve(source.luma(), source.chroma(), kWidth, kHeight, half.luma(), half.chroma(), half.width,
                      half.height);
        benchmark::ClobberMemory();
    }
}

void BM_HalveNv12_Avx2(benchmark::State& state) {
    if (avx2Nv12Kernels() == nullptr) return state.SkipWithError("no AVX2");
    halveWith(state, *avx2Nv12Kernels());
}
void BM_HalveNv12_Portable(benchmark::State& state) { halveWith(state, portableNv12Kernels()); }

void BM_HalveNv12_LibyuvBox(benchmark::State& state) {
    const Nv12Frame source = sourceNv12();
    Nv12Frame half{kWidth / 2, kHeight / 2, std::vector<uint8_t>(kWidth * kHeight * 3 / 8)};
    for (auto _ : state) {
        libyuv::ScalePlane(source.luma(), kWidth, kWidth, kHeight, half.luma(), half.width, half.width, half.height,
                           libyuv::kFilterBox);
        // UVScale counts sizes in UV pairs but strides in bytes: 960x540 pairs at 1920 bytes a row
        // become 480x270 pairs at 960.
        libyuv::UVScale(source.chroma(), kWidth, kWidth / 2, kHeight / 2, half.chroma(), half.width, half.width / 2,
                        half.height / 2, libyuv::kFilterBox);
        benchmark::ClobberMemory();
    }
}

// Both sides called alternately, picture after picture, each call timed on its own: under the load of
// a shared machine the medians and minimums of such pairs compare the two far better than separate runs.
template <typename Ours, typename Theirs>
void paired(benchmark::State& state, Ours ours, Theirs theirs) {
    std::vector<double> a, b;
    auto time = [](auto&& f) {
        const auto begin = std::chrono::steady_clock::now();
        f();
        benchmark::ClobberMemory();
        return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - begin).count();
    };
    for (auto _ : state) {
        for (int i = 0; i < 400; ++i) {
            // Swapping who goes first evens out what the first call leaves behind for the second,
            // such as warm caches.
            if (i % 2 == 0) {
                a.push_back(time(ours));
                b.push_back(time(theirs));
            } else {
                b.push_back(time(theirs));
                a.push_back(time(ours));
            }
        }
    }
    // Takes its own copy, so sorting leaves the samples in place. The index is rounded down: with
    // 400 samples, 0.5 gives 199 and 0 gives the minimum. It needs at least one sample.
    auto at = [](std::vector<double> v, double p) {
        std::sort(v.begin(), v.end());
        return v[static_cast<size_t>(p * (v.size() - 1))];
    };
    state.counters["ours_median_us"] = at(a, 0.5);
    state.counters["libyuv_median_us"] = at(b, 0.5);
    // Divides one median by the other, not pair by pair; below 1 means our side was faster.
    state.counters["ratio_median"] = at(a, 0.5) / at(b, 0.5);
    state.counters["ours_min_us"] = at(a, 0);
    state.counters["libyuv_min_us"] = at(b, 0);
    state.counters["ratio_min"] = at(a, 0) / at(b, 0);
}

void BM_PairedBgraToNv12(benchmark::State& state) {
    const auto& bgra = sourcePicture();
    Nv12Frame ours{kWidth, kHeight, std::vector<uint8_t>(kWidth * kHeight * 3 / 2)};
    Nv12Frame theirs = ours;
    paired(
        state, [&] { bgraToNv12(bgra.data(), kWidth * 4, kWidth, kHeight, ours); },
        [&] {
            libyuv::ARGBToNV12(bgra.data(), kWidth * 4, theirs.luma(), kWidth, theirs.chroma(), kWidth, kWidth, kHeight);
        });
}

void BM_PairedHalveNv12(benchmark::State& state) {
    const Nv12Frame source = sourceNv12();
    Nv12Frame ours;
    // Run once before the copy, so that theirs gets a filled-in size and a buffer of its own for
    // libyuv to write into.
    halveNv12(source, ours);
    Nv12Frame theirs = ours;
    paired(
        state, [&] { halveNv12(source, ours); },
        [&] {
            libyuv::ScalePlane(source.luma(), kWidth, kWidth, kHeight, theirs.luma(), theirs.width, theirs.width,
                               theirs.height, libyuv::kFilterBox);
            libyuv::UVScale(source.chroma(), kWidth, kWidth / 2, kHeight / 2, theirs.chroma(), theirs.width,
                            theirs.width / 2, theirs.height / 2, libyuv::kFilterBox);
        });
}

// One iteration already holds 400 pairs. The benchmark's own time covers both sides together; the
// comparison is in the counters.
BENCHMARK(BM_PairedBgraToNv12)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PairedHalveNv12)->Iterations(1)->Unit(benchmark::kMillisecond);

// Interleaved so that both sides of each comparison see the same machine load.
BENCHMARK(BM_BgraToNv12_Libyuv)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BgraToNv12_Avx2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BgraToNv12_Portable)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HalveNv12_LibyuvBox)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HalveNv12_Avx2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HalveNv12_Portable)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
