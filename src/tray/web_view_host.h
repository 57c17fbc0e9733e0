#pragma once

#include "platform/pc_actions.h"

#include <nlohmann/json.hpp>

#include <deque>
#include <functional>
#include <memory>
#include <string>

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;

namespace kavri_host {

// What every page view of the process shares: one WebKit context, made on first use, with the ui
// folder served under the UI origin (web_view_rules.h) and the browser data under the data folder.
// The tray makes one and hands it to each WebViewHost. Main thread only.
class WebViewEnvironment {
public:
    struct Config {
        std::string uiFolder;    // default: "ui" beside the program
        std::string dataFolder;  // default: <XDG data>/KavriHost/WebKit
        // Opens web addresses the pages lead to; default: xdg-open, one argument, never a shell.
        std::shared_ptr<platform::LinkOpener> links;
    };
    explicit WebViewEnvironment(Config config = {});
    ~WebViewEnvironment();
    WebViewEnvironment(const WebViewEnvironment&) = delete;
    WebViewEnvironment& operator=(const WebViewEnvironment&) = delete;

    struct Context;
    // The context, made now when it is not there yet; nullptr when WebKit cannot start (no display).
    Context* context();
    const Config& config() const { return config_; }

private:
    Config config_;
    std::unique_ptr<Context> context_;
};

// One page of the ui folder in a WebKit view that fills a GTK container, and the pipe between that
// page and the program. Main thread only.
//
// The page's side (injected before any of its scripts, top frame only):
//   window.kavriHost.postMessage(text)        sends a string of JSON to the host; only strings count
//   window.kavriHost.addEventListener("message", e => e.data)   e.data is the host's message, parsed
//   window.kavriHost.onmessage = e => …        the same, one handler
// Messages from the host wait in the page until it first listens, then arrive in order.
//
// Navigation: the view stays on the UI origin. http and https links (also with a new-window target)
// go to the environment's link opener; every other address is cancelled; no new window is ever made.
// KAVRI_HOST_DEVTOOLS_PORT set to a port: the web inspector serves on 127.0.0.1 at that port and the
// pages get their context menus; otherwise neither. A crashed page process is logged and the page
// reloaded; when it crashes again before the reloaded page is up, the view stays empty.
class WebViewHost {
public:
    using MessageFunction = std::function<void(const nlohmann::json&)>;

    explicit WebViewHost(std::shared_ptr<WebViewEnvironment> environment);
    ~WebViewHost();
    WebViewHost(const WebViewHost&) = delete;
    WebViewHost& operator=(const WebViewHost&) = delete;

    // Puts a view of `page` (a file name in the ui folder, e.g. "index.html") into `container` (a
    // GtkContainer; the view fills it and follows its size) and starts loading it. Each page message
    // — a JSON object, with `files` set by the host — goes to `onMessage`. Returns at once.
    void create(GtkWidget* container, const std::string& page, MessageFunction onMessage);
    // Sends a message to the page: at once when the page is up, else queued and sent in order when it is.
    void postJson(const nlohmann::json& message);
    // Moves the keyboard focus into the view.
    void focus();

    // The view; nullptr before create or when it could not be made.
    WebKitWebView* view() const { return view_; }

private:
    struct Signals;
    void pageReady();
    void deliver(const std::string& text);
    void processEnded(int reason);

    std::shared_ptr<WebViewEnvironment> environment_;
    std::string page_;
    MessageFunction onMessage_;
    WebKitWebView* view_ = nullptr;
    bool ready_ = false;               // the page's script side is up
    bool reloadedAfterCrash_ = false;  // a reload after a crash is under way
    std::deque<std::string> outgoing_;
};

}  // namespace kavri_host
