// The hot path of every picture on a private Xvfb at 1920x1080: grab (MIT-SHM, pointer drawn in),
// BGRA to NV12 and x264 encode, one picture after the other on this thread; and what a still screen
// costs the running capture and pipeline.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <new>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include "media/capture.h"
#include "media/h264_encoder.h"
#include "media/nv12_convert.h"
#include "media/video_pipeline.h"
#include "platform/screen_grabber.h"
#include "support/xvfb.h"

// Counts allocations of picture size (256 KiB or more) to show that the steady state makes none.
namespace {
std::atomic<uint64_t> largeAllocations{0};
constexpr size_t kLarge = 256 * 1024;
}  // namespace

void* operator new(size_t size) {
    if (size >= kLarge) ++largeAllocations;
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

using namespace kavri_host;
using Clock = std::chrono::steady_clock;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

// A desktop: a static sidebar and title bar, and a page of text lines that scrolls by 3 rows per
// picture, drawn into a full-screen window.
class ScrollingDesktop {
public:
    ScrollingDesktop() : display_(XOpenDisplay(nullptr)) {
        const int screen = DefaultScreen(display_);
        XSetWindowAttributes attributes{};
        attributes.override_redirect = True;
        attributes.background_pixel = 0xf0f0f0;
        window_ = XCreateWindow(display_, RootWindow(display_, screen), 0, 0, kWidth, kHeight, 0, CopyFromParent,
                                InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &attributes);
        XMapRaised(display_, window_);
        gc_ = XCreateGC(display_, window_, 0, nullptr);
        page_.resize(static_cast<size_t>(kPageWidth) * kPageHeight * 4);
        std::mt19937 random(3);
        for (int line = 0; line * 18 < kPageHeight; ++line) {
            int x = 20;
            while (x < kPageWidth - 40) {
                const int word = 12 + static_cast<int>(random() % 60);
                for (int y = line * 18 + 4; y < line * 18 + 15 && y < kPageHeight; ++y)
                    for (int dx = 0; dx < word && x + dx < kPageWidth; ++dx)
                        if ((random() % 3) != 0) setPixel(x + dx, y, 0x202020);
                x += word + 7;
            }
        }
        image_.resize(static_cast<size_t>(kPageWidth) * kViewHeight * 4);
        XFillRectangle(display_, window_, gc_, 0, 0, kWidth, kHeight);
        XSync(display_, False);
    }
    ~ScrollingDesktop() {
        XFreeGC(display_, gc_);
        XDestroyWindow(display_, window_);
        XCloseDisplay(display_);
    }

    // Scrolls the page by 3 rows and puts the visible part on the screen.
    void scroll() {
        offset_ = (offset_ + 3) % (kPageHeight - kViewHeight);
        std::copy_n(page_.begin() + static_cast<ptrdiff_t>(offset_) * kPageWidth * 4, image_.size(), image_.begin());
        XImage* image = XCreateImage(display_, DefaultVisual(display_, 0), 24, ZPixmap, 0,
                                     reinterpret_cast<char*>(image_.data()), kPageWidth, kViewHeight, 32, 0);
        XPutImage(display_, window_, gc_, image, 0, 0, 300, 80, kPageWidth, kViewHeight);
        image->data = nullptr;
        XDestroyImage(image);
        XSync(display_, False);
    }

private:
    static constexpr int kPageWidth = 1400;
    static constexpr int kPageHeight = 3000;
    static constexpr int kViewHeight = 960;

    void setPixel(int x, int y, uint32_t rgb) {
        uint8_t* p = &page_[(static_cast<size_t>(y) * kPageWidth + x) * 4];
        p[0] = rgb & 0xff;
        p[1] = (rgb >> 8) & 0xff;
        p[2] = (rgb >> 16) & 0xff;
    }

    Display* display_;
    ::Window window_ = 0;
    GC gc_ = nullptr;
    std::vector<uint8_t> page_;
    std::vector<uint8_t> image_;
    int offset_ = 0;
};

long minorFaults() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_minflt;
}

double cpuSeconds(int who) {
    rusage usage{};
    getrusage(who, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double processCpuSeconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string skip;
    for (int i = 0; i < 11; ++i) fields >> skip;
    long user = 0, system = 0;
    fields >> user >> system;
    return double(user + system) / double(sysconf(_SC_CLK_TCK));
}

double threadCpuMillis() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    return values[static_cast<size_t>(p * (values.size() - 1))];
}

// 10 s of pictures at 30 fps, 2500 kbps, one after the other on this thread (x264 with `threads`
// slice threads, each of its own slice). PSNR comes from a second encoder of the same tuning fed the
// same pictures outside the timed part, so that its cost does not show in the times.
void captureConvertEncode(benchmark::State& state, const char* preset, int threads = 1) {
    testing::Xvfb xvfb("1920x1080x24");
    if (!xvfb.ready()) return state.SkipWithError("no Xvfb");
    ScrollingDesktop desktop;
    auto grabber = platform::makeScreenGrabberFactory()->forMonitor({"screen", {0, 0, kWidth, kHeight}, true});
    H264Encoder encoder(H264Encoder::Tuning{preset, threads});
    const int fps = 30, kbps = 2500;
    encoder.open(kWidth, kHeight, fps, kbps);
    H264Encoder measured(H264Encoder::Tuning{preset, threads, true});
    measured.open(kWidth, kHeight, fps, kbps);
    std::vector<uint8_t> measuredUnit;
    double psnrSum = 0;
    Nv12Frame nv12;
    std::vector<uint8_t> unit;
    std::vector<double> millis;
    std::vector<double> cpuMillis;
    size_t bytes = 0;
    double serverCpu = 0;
    int frame = 0;
    uint64_t allocations = 0;
    long faults = 0;
    const int warmUp = 10;
    for (auto _ : state) {
        for (int i = 0; i < 10 * fps + warmUp; ++i, ++frame) {
            desktop.scroll();
            if (i == warmUp) {
                allocations = largeAllocations;
                faults = minorFaults();
            }
            const double serverBefore = processCpuSeconds(xvfb.pid());
            const double cpuBegin = threadCpuMillis();
            const auto begin = Clock::now();
            const auto size = grabber->sourceSize();
            const auto picture = grabber->grab(size->width, size->height);
            bgraToNv12(picture->pixels, picture->rowPitch, picture->width, picture->height, nv12);
            encoder.encode(nv12, frame * 10'000'000LL / fps, false, unit);
            const auto end = Clock::now();
            const double cpuEnd = threadCpuMillis();
            measured.encode(nv12, frame * 10'000'000LL / fps, false, measuredUnit);
            if (i >= warmUp) {
                millis.push_back(std::chrono::duration<double, std::milli>(end - begin).count());
                cpuMillis.push_back(cpuEnd - cpuBegin);
                serverCpu += processCpuSeconds(xvfb.pid()) - serverBefore;
                bytes += unit.size();
                psnrSum += measured.lastPsnr();
            }
        }
    }
    const double frames = static_cast<double>(millis.size());
    state.counters["median_ms"] = percentile(millis, 0.5);
    state.counters["p95_ms"] = percentile(millis, 0.95);
    // CPU time of this thread alone: what the picture costs one core, whatever else the machine runs.
    state.counters["cpu_median_ms"] = percentile(cpuMillis, 0.5);
    state.counters["cpu_p95_ms"] = percentile(cpuMillis, 0.95);
    state.counters["xserver_cpu_ms_per_frame"] = serverCpu * 1000 / frames;
    state.counters["kbps"] = bytes * 8.0 / 1000.0 / (frames / fps);
    state.counters["kbps_vs_target"] = bytes * 8.0 / 1000.0 / (frames / fps) / kbps;
    state.counters["large_allocs_per_frame"] = double(largeAllocations - allocations) / frames;
    state.counters["page_faults_per_frame"] = double(minorFaults() - faults) / frames;
    state.counters["psnr_db"] = psnrSum / frames;
}

void BM_CaptureConvertEncode_Ultrafast(benchmark::State& state) { captureConvertEncode(state, "ultrafast"); }
void BM_CaptureConvertEncode_Superfast(benchmark::State& state) { captureConvertEncode(state, "superfast"); }
void BM_CaptureConvertEncode_UltrafastTwoSlices(benchmark::State& state) {
    captureConvertEncode(state, "ultrafast", 2);
}

// The real capture and pipeline for 5 s on a still screen: CPU per second of this process (capture
// and encoding threads) and of the X server.
void BM_StillScreenCost(benchmark::State& state) {
    testing::Xvfb xvfb("1920x1080x24");
    if (!xvfb.ready()) return state.SkipWithError("no Xvfb");
    ScrollingDesktop desktop;
    std::atomic<int> units{0};
    VideoPipeline pipeline(30, 2500, [&](const std::vector<uint8_t>&, double, bool) { ++units; });
    Capture capture;
    for (auto _ : state) {
        pipeline.start();
        capture.startMonitor({"screen", {0, 0, kWidth, kHeight}, true},
                             [&](const uint8_t* p, int pitch, int w, int h) { pipeline.submit(p, pitch, w, h); });
        std::this_thread::sleep_for(std::chrono::seconds(1));  // first key frame, buffers made
        const double ownBefore = cpuSeconds(RUSAGE_SELF);
        const double serverBefore = processCpuSeconds(xvfb.pid());
        const int unitsBefore = units;
        std::this_thread::sleep_for(std::chrono::seconds(5));
        state.counters["host_cpu_ms_per_s"] = (cpuSeconds(RUSAGE_SELF) - ownBefore) * 1000 / 5;
        state.counters["xserver_cpu_ms_per_s"] = (processCpuSeconds(xvfb.pid()) - serverBefore) * 1000 / 5;
        state.counters["units_per_s"] = (units - unitsBefore) / 5.0;
        capture.stop();
        pipeline.stop();
    }
}

BENCHMARK(BM_CaptureConvertEncode_Ultrafast)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_CaptureConvertEncode_Superfast)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_CaptureConvertEncode_UltrafastTwoSlices)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_StillScreenCost)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
