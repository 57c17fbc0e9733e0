// Whatever a phone sends on the control channel, in whatever order and with control switched on and
// off between messages, the router and the input injector must neither crash nor leave input held:
// every record sent aims inside the desktop, after one release-all a second has nothing to let go, and
// screen marks stay on the shared monitor and within their point limit.
// Input: one JSON message per line; a line "!" switches control.
#include "control/clipboard_sync.h"
#include "control/input_injector.h"
#include "fakes/fake_clipboard.h"
#include "fakes/fake_input_device.h"
#include "host/control_router.h"
#include "host/screen_marks.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

using kavri_host::platform::InputRecord;

void check(bool condition) {
    if (!condition) std::abort();
}

void checkRecords(const kavri_host::fakes::FakeInputDevice& device) {
    for (const auto& call : device.calls) {
        check(!call.empty());
        for (const InputRecord& record : call) {
            if (record.kind == InputRecord::Kind::Mouse) {
                check(record.mouse.x >= 0 && record.mouse.x <= 65535);
                check(record.mouse.y >= 0 && record.mouse.y <= 65535);
            } else if (record.key.flags & kavri_host::platform::kKeyUnicode) {
                check(record.key.vk == 0);
            } else {
                check(record.key.vk != 0);
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The log writes every line to standard output; the fuzzer reports on standard error.
    check(std::freopen("/dev/null", "w", stdout) != nullptr);
    return 0;
}

// One injector for the whole run: its worker thread would otherwise be started and joined for every
// input. Each input ends with everything let go, so none inherits held input from the one before.
struct Fixture {
    Fixture() {
        device.monitors[1] = {-1920, 0, 1920, 1080};
        device.desk = {-1920, 0, 3840, 1080};
        device.cursor = kavri_host::platform::ScreenPoint{-100, 500};
        injector.setTargetMonitor(1);
        parts.injector = &injector;
        parts.clipboard = &sync;
        parts.marks = &marks;
    }
    kavri_host::fakes::FakeInputDevice device;
    kavri_host::fakes::FakeClipboard clipboard;
    std::atomic<bool> allowed{true};
    kavri_host::InputInjector injector{device, &allowed};
    kavri_host::ClipboardSync sync{&clipboard};
    kavri_host::ScreenMarks marks{{}, [this](double x, double y) { return injector.screenPoint(x, y); }};
    kavri_host::HostParts parts;
};

void checkMarks(kavri_host::ScreenMarks& marks) {
    const auto scene = marks.refresh(true);
    check(scene.has_value());
    size_t points = 0;
    const auto onMonitor = [](const kavri_host::platform::ScreenPoint& p) {
        return p.x >= -1920 && p.x < 0 && p.y >= 0 && p.y < 1080;
    };
    for (const auto& stroke : scene->strokes) {
        check(!stroke.empty());
        for (const auto& point : stroke) check(onMonitor(point));
        points += stroke.size();
    }
    check(points <= kavri_host::ScreenMarks::kMaxPoints);
    if (scene->dot) check(onMonitor(*scene->dot));
    marks.handle({{"t", "mark"}, {"kind", "clear"}});
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kavri_host;
    static Fixture* fixture = new Fixture;  // never destroyed: its worker runs until the process ends
    auto& device = fixture->device;
    auto& injector = fixture->injector;
    fixture->allowed = true;
    fixture->clipboard.sets.clear();
    device.calls.clear();
    size_t sent = 0;
    ControlRouter router(
        fixture->parts, fixture->allowed, [&](const nlohmann::json&) { return ++sent > 0; }, [] { return "Screen"; },
        [] { return "pc"; });

    const std::string_view input(reinterpret_cast<const char*>(data), size);
    for (size_t start = 0; start <= input.size();) {
        size_t end = input.find('\n', start);
        if (end == std::string_view::npos) end = input.size();
        const std::string_view line = input.substr(start, end - start);
        start = end + 1;
        if (line == "!") {
            fixture->allowed = !fixture->allowed;
            continue;
        }
        const auto message = nlohmann::json::parse(line, nullptr, false);
        if (!message.is_discarded()) router.route(message);
    }

    router.route({{"t", "release-all"}});
    injector.waitIdle();
    checkRecords(device);
    checkMarks(fixture->marks);
    const size_t afterRelease = device.calls.size();
    router.route({{"t", "release-all"}});
    injector.waitIdle();
    check(device.calls.size() == afterRelease);
    return 0;
}
