// Two page views on a private X server, on a temporary ui folder: messages both ways (early ones
// in order), what the host drops, links, the folder's edges, the background and a crashed page.
#include <gtest/gtest.h>

#include "tray/web_view_host.h"
#include "tray/gtk_session.h"

#include "support/library_caches_lsan.h"
#include "support/quiet_gtk.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/web_processes.h"
#include "support/xvfb.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

namespace kavri_host {
namespace {

using nlohmann::json;

// Turns GLib's default context by hand until the condition holds, as page loads and messages are
// delivered through it. Returns false once the timeout has passed. The condition is tested first,
// so one that already holds returns without turning the loop.
template <typename Condition>
bool pumpUntil(Condition condition, std::chrono::seconds timeout = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        // FALSE keeps the call from blocking: it dispatches what is ready and returns false when
        // nothing was, which ends this inner loop. The short sleep then gives the page processes
        // time to work.
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

struct StubOpener : platform::LinkOpener {
    int open(const std::string& url) override {
        opened.push_back(url);
        return 0;
    }
    std::vector<std::string> opened;
};

// A template: SetUp() writes it once for each page, with %PAGE% replaced by the page's name. The
// script is deferred, so document.body exists when it reads data-page. Tests click the two links
// by their ids.
constexpr const char* kPageHtml = R"(<!doctype html>
<html><head><meta charset="utf-8"><script src="page.js" defer></script>
<link rel="stylesheet" href="page.css"></head>
<body data-page="%PAGE%"><div id="mark"></div>
<a id="out" href="https://example.com/x?y=1" target="_blank">out</a>
<a id="file" href="file:///etc/passwd">file</a>
</body></html>
)";

// Posts three messages the host must drop, an object, an array and broken JSON, and then a proper
// "hello". The hello names a file of its own, which must not get through. It is sent on each load,
// so counting hellos counts page loads. After that the script answers the test's echo, click,
// fetch and image requests, and post() adds the page's name to each answer.
constexpr const char* kPageJs = R"JS('use strict';
const page = document.body.dataset.page;
const post = (m) => window.kavriHost.postMessage(JSON.stringify({ page, ...m }));
window.kavriHost.postMessage({ cmd: 'object' });
window.kavriHost.postMessage('[1,2]');
window.kavriHost.postMessage('not json');
post({ cmd: 'hello', files: ['/etc/shadow'] });
window.kavriHost.addEventListener('message', async (e) => {
  const m = e.data;
  if (m.type === 'echo') post({ cmd: 'echo', n: m.n });
  else if (m.type === 'click') document.getElementById(m.id).click();
  else if (m.type === 'fetch') {
    const results = {};
    for (const p of m.paths) {
      try { const r = await fetch(p); results[p] = r.ok ? await r.text() : 'status ' + r.status; } catch (err) { results[p] = 'failed'; }
    }
    post({ cmd: 'fetched', results });
  } else if (m.type === 'image') {
    const img = new Image();
    img.onload = () => post({ cmd: 'image', src: m.src.slice(0, 10), width: img.naturalWidth });
    img.onerror = () => post({ cmd: 'image', src: m.src.slice(0, 10), width: -1 });
    img.src = m.src;
  }
});
)JS";

class WebViewHostTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Runs before the X server and GTK are set up, so they start with the prepared
        // environment.
        testing::quietGtkEnvironment();
        // One X server serves the whole suite. This class does not delete it, so it stays up for
        // later tests.
        xvfb_ = new testing::Xvfb("1280x720x24");
    }

    void SetUp() override {
        // The server has to be up first, since GTK needs a display to connect to.
        ASSERT_TRUE(xvfb_->ready());
        ASSERT_TRUE(gtkReady());
        std::filesystem::create_directories(dir_ / "ui");
        // Lies one level above the served ui folder, as bait for the requests that try to climb
        // out of it.
        std::ofstream(dir_ / "secret.txt") << "the secret";
        for (const char* page : {"index", "flyout"}) {
            std::string html = kPageHtml;
            // 6 is the length of "%PAGE%". Only the first occurrence is replaced, and the template
            // has just one.
            html.replace(html.find("%PAGE%"), 6, page);
            std::ofstream(dir_ / ("ui/" + std::string(page) + ".html")) << html;
        }
        std::ofstream(dir_ / "ui/page.js") << kPageJs;
        std::ofstream(dir_ / "ui/page.css") << "body { margin: 0; } #mark { width: 100px; height: 100px; background: #ff8000; }";
        opener_ = std::make_shared<StubOpener>();
        // One environment is shared by the views a test opens, so both pages use the same ui
        // folder, data folder and opener.
        environment_ = std::make_shared<WebViewEnvironment>(
            WebViewEnvironment::Config{dir_ / "ui", dir_ / "data/KavriHost/WebKit", opener_});
    }

    struct View {
        GtkWidget* window = nullptr;
        std::unique_ptr<WebViewHost> host;
        std::vector<json> got;
        ~View() {
            // The host goes before the window: destroying a GTK window destroys the widgets inside
            // it, and the host's view is one of them.
            host.reset();
            if (window != nullptr) gtk_widget_destroy(window);
        }
        // The messages with that cmd.
        std::vector<json> with(const std::string& cmd) const {
            std::vector<json> result;
            // value() throws when called on anything but an object, so this relies on the host
            // passing on objects only.
            for (const json& m : got)
                if (m.value("cmd", "") == cmd) result.push_back(m);
            return result;
        }
    };

    std::unique_ptr<View> open(const std::string& page, int x) {
        auto view = std::make_unique<View>();
        view->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_default_size(GTK_WINDOW(view->window), 400, 300);
        // The windows are 400 wide and opened at x = 0 and x = 600, so neither covers the other
        // when pixels are read from the screen.
        gtk_window_move(GTK_WINDOW(view->window), x, 50);
        view->host = std::make_unique<WebViewHost>(environment_);
        // The callback takes the plain pointer because the unique_ptr is moved out on return. The
        // View itself stays where it is, and its destructor ends the host before got goes away.
        View* raw = view.get();
        view->host->create(view->window, page, [raw](const json& message) { raw->got.push_back(message); });
        gtk_widget_show_all(view->window);
        return view;
    }

    static inline testing::Xvfb* xvfb_ = nullptr;
    testing::TempDir dir_;
    testing::LogCapture log_;
    std::shared_ptr<StubOpener> opener_;
    std::shared_ptr<WebViewEnvironment> environment_;
};

TEST_F(WebViewHostTest, CarriesMessagesBothWaysAndDropsWhatIsNotTheUiPagesString) {
    auto index = open("index.html", 0);
    auto flyout = open("flyout.html", 600);
    // Posted before either page exists.
    for (int n = 1; n <= 3; ++n) index->host->postJson({{"type", "echo"}, {"n", n}});
    // Sent to the other page with its own number, so a message delivered to the wrong view would
    // show up.
    flyout->host->postJson({{"type", "echo"}, {"n", 7}});

    ASSERT_TRUE(pumpUntil([&] { return index->with("echo").size() == 3 && flyout->with("echo").size() == 1; }))
        << log_.text();
    for (int n = 1; n <= 3; ++n) EXPECT_EQ(index->with("echo")[n - 1]["n"], n);
    // Compares the whole object: the host adds an empty "files" list even though the page's echo
    // sent none.
    EXPECT_EQ(flyout->with("echo")[0], (json{{"cmd", "echo"}, {"n", 7}, {"page", "flyout"}, {"files", json::array()}}));
    ASSERT_EQ(index->with("hello").size(), 1u);
    // The page claimed "/etc/shadow" in this message; the host replaced the list with an empty
    // one.
    EXPECT_EQ(index->with("hello")[0]["files"], json::array());
    EXPECT_TRUE(std::filesystem::is_directory(dir_ / "data/KavriHost/WebKit"));

    // The page's non-strings, arrays and broken text never arrived.
    for (const json& m : index->got) {
        const std::string cmd = m.value("cmd", "");
        // page.js posts its three bad messages before "hello" and the echoes, so by now they would
        // have arrived had they been let through.
        EXPECT_TRUE(cmd == "hello" || cmd == "echo") << m.dump();
    }

    // Addresses that would leave the ui folder are not served.
    index->host->postJson({{"type", "fetch"},
                           {"paths", {"page.js", "..%2Fsecret.txt", "%2e%2e/secret.txt", "../secret.txt",
                                      "sub/..%2F..%2Fsecret.txt", "%2E%2E%2Fsecret.txt", "/etc/passwd"}}});
    ASSERT_TRUE(pumpUntil([&] { return !index->with("fetched").empty(); }));
    const json results = index->with("fetched")[0]["results"];
    // Proves that fetching works at all; without it, the failures checked below would mean little.
    EXPECT_NE(results["page.js"].get<std::string>().find("kavriHost"), std::string::npos);
    for (const auto& [path, result] : results.items()) {
        if (path == "page.js") continue;
        // A refusal may reach the page as a rejected fetch or as an error status, and either
        // counts as not served.
        EXPECT_TRUE(result == "failed" || result.get<std::string>().starts_with("status ")) << path << ": " << result;
    }
    EXPECT_TRUE(log_.has("webview: not served: kavri-ui://app/..%2Fsecret.txt")) << log_.text();

    // A file: link is cancelled and the page stays; a web link for a new window goes to the opener.
    index->host->postJson({{"type", "click"}, {"id", "file"}});
    // The answer to this echo, the fourth after the first three, shows that the page survived the
    // cancelled file: link.
    index->host->postJson({{"type", "echo"}, {"n", 10}});
    ASSERT_TRUE(pumpUntil([&] { return index->with("echo").size() == 4; }));
    index->host->postJson({{"type", "click"}, {"id", "out"}});
    ASSERT_TRUE(pumpUntil([&] { return !opener_->opened.empty(); }));
    // Compares the full list, so it also shows that the file: link was not handed to the opener.
    EXPECT_EQ(opener_->opened, std::vector<std::string>{"https://example.com/x?y=1"});
    index->host->postJson({{"type", "echo"}, {"n", 11}});
    ASSERT_TRUE(pumpUntil([&] { return index->with("echo").size() == 5; }));
    EXPECT_STREQ(webkit_web_view_get_uri(index->host->view()), "kavri-ui://app/index.html");
    // A second hello would mean that the page had been loaded again.
    EXPECT_EQ(index->with("hello").size(), 1u);

    // The background shows where the page draws nothing, under Xvfb without a GPU.
    gint x = 0, y = 0;
    // Finds the window's place on the screen, because the pixels below are read from the root
    // window and need screen coordinates.
    gdk_window_get_origin(gtk_widget_get_window(flyout->window), &x, &y);
    Display* display = XOpenDisplay(nullptr);
    const auto pixel = [&](int px, int py) {
        XImage* image = XGetImage(display, DefaultRootWindow(display), x + px, y + py, 1, 1, AllPlanes, ZPixmap);
        const unsigned long value = XGetPixel(image, 0, 0);
        XDestroyImage(image);
        // Keeps the 24 colour bits and drops anything above them, so the value compares directly
        // with 0xRRGGBB.
        return value & 0xffffff;
    };
    // The point (50, 50) lies inside the 100 × 100 orange #mark. The point (300, 250) lies outside
    // it but within the 400 × 300 window, where the host's background must show. The check is
    // repeated because painting may come after the page's messages.
    EXPECT_TRUE(pumpUntil([&] { return pixel(50, 50) == 0xff8000 && pixel(300, 250) == 0x0b0d12; }, std::chrono::seconds(10)))
        << std::hex << pixel(50, 50) << " " << pixel(300, 250);
    XCloseDisplay(display);

    // Content of another origin never gets into the view, not even when the program itself loads it,
    // so it never speaks to the host: the address goes out like a link and the page stays.
    webkit_web_view_load_html(flyout->host->view(), "<script>kavriHost.postMessage('{\"cmd\":\"foreign\"}')</script>",
                              "https://foreign.example/");
    flyout->host->postJson({{"type", "echo"}, {"n", 8}});
    // The second echo, after the one with 7, comes from the original page. Its arrival shows that
    // the foreign content did not replace it.
    ASSERT_TRUE(pumpUntil([&] { return flyout->with("echo").size() == 2; }));
    EXPECT_EQ(opener_->opened.back(), "https://foreign.example/");
    EXPECT_STREQ(webkit_web_view_get_uri(flyout->host->view()), "kavri-ui://app/flyout.html");
    EXPECT_TRUE(flyout->with("foreign").empty());
}

// The previews and thumbnails the host sends are data: pictures; only pictures of the UI origin and
// those may show.
TEST_F(WebViewHostTest, DataPicturesShowAndOtherOriginsDoNot) {
    auto index = open("index.html", 0);
    // One white pixel as a GIF.
    const std::string pixel = "data:image/gif;base64,R0lGODlhAQABAIAAAP///wAAACH5BAEAAAAALAAAAAABAAEAAAICRAEAOw==";
    index->host->postJson({{"type", "image"}, {"src", pixel}});
    index->host->postJson({{"type", "image"}, {"src", "https://example.com/x.png"}});
    ASSERT_TRUE(pumpUntil([&] { return index->with("image").size() == 2; })) << log_.text();
    const auto answers = index->with("image");
    // The two answers may come in either order, so each is told apart by its address. A width of 1
    // means the GIF was decoded, and -1 means loading failed.
    for (const json& answer : answers) {
        if (answer["src"] == "data:image") EXPECT_EQ(answer["width"], 1) << answer.dump();
        else EXPECT_EQ(answer["width"], -1) << answer.dump();
    }
}

TEST_F(WebViewHostTest, ACrashedPageIsReloaded) {
    auto index = open("index.html", 0);
    // Waits until the page is up, so that there is a running page process to kill.
    ASSERT_TRUE(pumpUntil([&] { return index->with("hello").size() == 1; }));
    for (int crash = 1; crash <= 2; ++crash) {
        // Looked up again in each round, because the reloaded page runs in a new process.
        const auto processes = testing::webProcesses();
        ASSERT_FALSE(processes.empty());
        for (const pid_t pid : processes) ::kill(pid, SIGKILL);
        if (crash == 1) {
            ASSERT_TRUE(pumpUntil([&] { return index->with("hello").size() == 2; })) << log_.text();
            EXPECT_TRUE(log_.has("webview: page process crashed; reloading index.html")) << log_.text();
            // Messages posted meanwhile reach the reloaded page.
            index->host->postJson({{"type", "echo"}, {"n", 1}});
            // The answer shows that the reloaded page is working before the second kill.
            ASSERT_TRUE(pumpUntil([&] { return index->with("echo").size() == 1; }));
        }
    }
    // The second crash came after the reloaded page was up: it is reloaded again.
    ASSERT_TRUE(pumpUntil([&] { return index->with("hello").size() == 3; })) << log_.text();
}

}  // namespace
}  // namespace kavri_host
