// Pictures of sources: the phone's thumbnails and the tray's preview from a 1920x1080 desktop, and
// how soon the phone gets the source list after asking.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <mutex>
#include <random>
#include <vector>

#include "fakes/fake_desktop.h"
#include "fakes/fake_screen_grabber.h"
#include "media/jpeg.h"
#include "media/share_sources.h"

namespace {

using namespace kavri_host;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

// A desktop-like picture: flat areas with some noise, the way windows and text look to JPEG.
const std::vector<uint8_t>& desktopPicture() {
    static const std::vector<uint8_t> bgra = [] {
        std::vector<uint8_t> b(static_cast<size_t>(kWidth) * kHeight * 4);
        std::mt19937 random(7);
        for (int y = 0; y < kHeight; ++y)
            for (int x = 0; x < kWidth; ++x) {
                uint8_t* p = &b[(static_cast<size_t>(y) * kWidth + x) * 4];
                const bool text = (x / 7 + y / 11) % 5 == 0 && random() % 3 == 0;
                p[0] = text ? 30 : static_cast<uint8_t>(200 + (x * 40) / kWidth);
                p[1] = text ? 30 : static_cast<uint8_t>(190 + (y * 50) / kHeight);
                p[2] = text ? 40 : 180;
                p[3] = 255;
            }
        return b;
    }();
    return bgra;
}

// The phone's thumbnail (arg 240, quality 0.7) and the preview (arg 640, quality 0.75).
void BM_JpegDataUrl(benchmark::State& state) {
    const auto& bgra = desktopPicture();
    const int width = static_cast<int>(state.range(0));
    const float quality = width == 240 ? 0.7f : 0.75f;
    size_t bytes = 0;
    for (auto _ : state) {
        const std::string url = jpegDataUrl(bgra.data(), kWidth * 4, kWidth, kHeight, width, quality);
        bytes = url.size();
        benchmark::DoNotOptimize(url.data());
    }
    state.counters["url_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_JpegDataUrl)->Arg(240)->Arg(640)->Unit(benchmark::kMillisecond);

// From the phone's "windows" to the list leaving the host, with 2 monitors and 30 windows whose
// thumbnails follow on the listing thread (each request also stops the one before).
void BM_ListForViewerUntilTheList(benchmark::State& state) {
    auto desktop = std::make_unique<fakes::FakeDesktop>();
    for (int i = 0; i < 2; ++i) {
        platform::Monitor monitor;
        monitor.name = "M" + std::to_string(i);
        monitor.rect = {i * 1920, 0, 1920, 1080};
        monitor.primary = i == 0;
        monitor.id = static_cast<uint64_t>(i + 1);
        desktop->monitorList.push_back(monitor);
    }
    auto grabbers = std::make_shared<testing::FakeScreenGrabberFactory>();
    for (int i = 0; i < 30; ++i) {
        platform::WindowInfo window;
        window.handle = static_cast<platform::WindowHandle>(100 + i);
        window.title = "Window " + std::to_string(i);
        window.executable = "program.bin";
        desktop->windowList.push_back(window);
        grabbers->addWindow(window.handle, std::make_shared<testing::FakeScreenSource>(platform::PictureSize{800, 600}));
    }
    ShareSources sources([](const uint8_t*, int, int, int) {}, grabbers, std::move(desktop), 0, {});
    std::mutex mutex;
    std::condition_variable listed;
    bool got = false;
    for (auto _ : state) {
        {
            std::lock_guard lock(mutex);
            got = false;
        }
        sources.listForViewer([&](const nlohmann::json& message) {
            if (message["t"] == "windows") {
                std::lock_guard lock(mutex);
                got = true;
                listed.notify_all();
            }
            return true;
        });
        std::unique_lock lock(mutex);
        listed.wait(lock, [&] { return got; });
    }
}
BENCHMARK(BM_ListForViewerUntilTheList)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
