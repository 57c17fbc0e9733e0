// For each page of the ui folder, several times over with a fresh context (so a fresh web process):
// the time from WebViewHost::create to the page's first message delivered to the host, and the
// resident and proportional memory of the page's web process once that message arrived.
//
//   web_view_bench [ui folder] [runs]
#include "tray/gtk_session.h"
#include "tray/web_view_host.h"

#include "support/temp_dir.h"
#include "support/web_processes.h"
#include "support/xvfb.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

template <typename Condition>
bool pumpUntil(Condition condition) {
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (!condition()) {
        if (Clock::now() > deadline) return false;
        // Never blocks: a wait for time alone must not hang on a quiet loop.
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Kilobytes of the web processes this program started: resident and proportional sets.
struct Memory {
    long rssKb = 0;
    long pssKb = 0;
    int processes = 0;
};

Memory webProcessMemory() {
    Memory memory;
    for (const pid_t pid : kavri_host::testing::webProcesses()) {
        std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
        for (std::string line; std::getline(rollup, line);) {
            long kb = 0;
            if (std::sscanf(line.c_str(), "Rss: %ld kB", &kb) == 1) memory.rssKb += kb;
            if (std::sscanf(line.c_str(), "Pss: %ld kB", &kb) == 1) memory.pssKb += kb;
        }
        ++memory.processes;
    }
    return memory;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const std::string ui = argc > 1 ? argv[1] : KAVRI_UI_FOLDER;
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ::setenv("GTK_A11Y", "none", 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent", 1);
    kavri_host::testing::Xvfb xvfb("1280x720x24");
    if (!xvfb.ready() || !kavri_host::gtkReady()) {
        std::fprintf(stderr, "web_view_bench: no X server\n");
        return 1;
    }
    for (const std::string page : {"index.html", "flyout.html"}) {
        std::vector<double> firstMessageMs;
        std::vector<double> rssMb;
        std::vector<double> pssMb;
        for (int run = 0; run < runs; ++run) {
            kavri_host::testing::TempDir data;
            auto environment = std::make_shared<kavri_host::WebViewEnvironment>(
                kavri_host::WebViewEnvironment::Config{ui, data.path(), nullptr});
            GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
            gtk_window_set_default_size(GTK_WINDOW(window), 480, 640);
            bool delivered = false;
            {
                kavri_host::WebViewHost host(environment);
                const auto start = Clock::now();
                host.create(window, page, [&](const nlohmann::json&) { delivered = true; });
                gtk_widget_show_all(window);
                if (!pumpUntil([&] { return delivered; })) {
                    std::fprintf(stderr, "web_view_bench: %s sent nothing\n", page.c_str());
                    return 1;
                }
                firstMessageMs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
                // Let the first paint settle before the memory is read.
                const auto settle = Clock::now() + std::chrono::milliseconds(500);
                pumpUntil([&] { return Clock::now() > settle; });
                const Memory memory = webProcessMemory();
                rssMb.push_back(memory.rssKb / 1024.0);
                pssMb.push_back(memory.pssKb / 1024.0);
            }
            gtk_widget_destroy(window);
            environment.reset();
            pumpUntil([] { return webProcessMemory().processes == 0; });
        }
        std::printf("%-12s create -> first message: median %.0f ms (min %.0f, max %.0f); web process: RSS %.1f MB, PSS %.1f MB (medians of %d)\n",
                    page.c_str(), median(firstMessageMs), *std::min_element(firstMessageMs.begin(), firstMessageMs.end()),
                    *std::max_element(firstMessageMs.begin(), firstMessageMs.end()), median(rssMb), median(pssMb), runs);
    }
    return 0;
}
