/*
 * Shows the local ui pages in WebKit views and carries JSON messages between them and the program.
 * A WebViewEnvironment builds one web context on first use and serves the ui folder through its
 * own scheme; a WebViewHost puts one view of that context into a GTK container. Messages from a
 * page travel as DOM events to a bridge script in a separate script world, and from there to the
 * host's message function. Messages to a page wait in a queue until the bridge reports ready, and
 * wait again after a new load starts or the page process ends.
 */
#include "tray/web_view_host.h"

#include "app/log.h"
#include "app/served_files.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "tray/gtk_session.h"
#include "tray/web_view_rules.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <utility>

namespace kavri_host {
namespace {

// The bridge script, its message handlers and the calls in deliver() must all use this name, as a
// world sees only the globals and handlers set up in it.
constexpr const char* kBridgeWorld = "kavri-host";

// The pages' message API, in the page's own world. It reaches the host only through DOM events that
// the bridge below (in a world of its own, which page scripts cannot enter) forwards.
constexpr const char* kPageScript = R"JS((() => {
  'use strict';
  if (window.kavriHost) return;
  const listeners = [];
  const early = [];
  let handler = null;
  let listening = false;
  const dispatch = (text) => {
    let data;
    try { data = JSON.parse(text); } catch (e) { return; }
    const event = new MessageEvent('message', { data });
    for (const fn of [...listeners, ...(handler ? [handler] : [])]) {
      try { fn.call(api, event); } catch (e) { setTimeout(() => { throw e; }); }
    }
  };
  const flush = () => { while (early.length) dispatch(early.shift()); };
  const listen = () => { if (!listening) { listening = true; setTimeout(flush, 0); } };
  const api = Object.freeze({
    postMessage(message) { document.dispatchEvent(new CustomEvent('kavri-host-out', { detail: message })); },
    addEventListener(type, fn) {
      if (type === 'message' && typeof fn === 'function' && !listeners.includes(fn)) { listeners.push(fn); listen(); }
    },
    removeEventListener(type, fn) { const i = listeners.indexOf(fn); if (i >= 0) listeners.splice(i, 1); },
    get onmessage() { return handler; },
    set onmessage(fn) { handler = typeof fn === 'function' ? fn : null; if (handler) listen(); },
  });
  Object.defineProperty(window, 'kavriHost', { value: api, enumerable: false, configurable: false, writable: false });
  document.addEventListener('kavri-host-in', (e) => {
    const text = e.detail;
    if (typeof text !== 'string') return;
    if (listening && early.length === 0) dispatch(text); else early.push(text);
  });
})();)JS";

// The two scripts share the page's DOM but not their globals, hence the event pair kavri-host-out
// and kavri-host-in. The ready message comes last, when kavriHostDeliver exists, because the host
// starts delivering as soon as it arrives. If the page has no listener by then, the page script
// keeps the texts in its early list, in order.
constexpr const char* kBridgeScript = R"JS((() => {
  const handlers = window.webkit.messageHandlers;
  document.addEventListener('kavri-host-out', (e) => handlers.kavriHost.postMessage(e.detail));
  window.kavriHostDeliver = (text) => document.dispatchEvent(new CustomEvent('kavri-host-in', { detail: text }));
  handlers.kavriHostReady.postMessage('');
})();)JS";

// The developer switch: a port number turns the inspector and the context menus on.
int devtoolsPort() {
    // 0 stands for switched off and -1 for an unusable value, which context() logs and turns into
    // 0. "9222" gives 9222; "92x" stops at the x and "70000" is past 65535, so both give -1.
    const char* value = std::getenv("KAVRI_HOST_DEVTOOLS_PORT");
    if (value == nullptr || *value == '\0') return 0;
    char* end = nullptr;
    const long port = std::strtol(value, &end, 10);
    return *end == '\0' && port > 0 && port < 65536 ? static_cast<int>(port) : -1;
}

// Answers one request for a ui file; data points to the root path inside the environment's
// Context. An address that does not resolve and a file that cannot be read end alike, with a log
// line and a not-found error.
void serveUiRequest(WebKitURISchemeRequest* request, gpointer data) {
    const auto* root = static_cast<const std::filesystem::path*>(data);
    const std::string uri = webkit_uri_scheme_request_get_uri(request);
    const auto file = resolveUiRequest(*root, uri);
    const auto content = file ? platform::readFile(file->string()) : std::nullopt;
    if (!content) {
        logLine("webview: not served: " + forLog(uri));
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    // g_bytes_new copies the content, since WebKit may read the stream after this function has
    // returned and content is gone.
    GBytes* bytes = g_bytes_new(content->data(), content->size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(content->size()));
    const std::string type = mimeTypeFor(*file);
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", type.c_str());
    // With nosniff WebKit refuses a script or style sheet of the wrong type, so mimeTypeFor() has
    // to know the types of those the pages load.
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    soup_message_headers_append(headers, "Cache-Control", "no-cache");
    if (type.starts_with("text/html"))
        soup_message_headers_append(headers, "Content-Security-Policy", std::string(kUiPagePolicy).c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

}  // namespace

struct WebViewEnvironment::Context {
    WebKitWebContext* web = nullptr;
    std::filesystem::path root;  // canonical ui folder; empty when missing (nothing is served)
    int devtools = 0;            // the inspector's port, 0 when off
    // The scheme handler holds the address of root, so a Context must stay where it was allocated;
    // only the pointer to it is moved. Our reference to the web context is dropped here, before
    // root is destroyed.
    ~Context() {
        if (web != nullptr) g_object_unref(web);
    }
};

WebViewEnvironment::WebViewEnvironment(Config config) : config_(std::move(config)) {
    if (config_.uiFolder.empty()) {
        const std::string program = platform::executablePath();
        // The + 1 keeps the slash, so /opt/app/host gives /opt/app/ui. Without a slash npos + 1
        // wraps to 0, and the folder becomes the relative path ui.
        config_.uiFolder = program.substr(0, program.rfind('/') + 1) + "ui";
    }
    if (config_.dataFolder.empty()) {
        const std::string data = platform::dataHome();
        // Without a data home the field stays empty, and context() then picks a data manager that
        // writes nothing to disk.
        if (!data.empty()) config_.dataFolder = data + "/KavriHost/WebKit";
    }
    if (!config_.links) config_.links = platform::makeLinkOpener();
}

WebViewEnvironment::~WebViewEnvironment() = default;

// Built on the first call and shared by the views of this environment; the environment keeps
// ownership of the pointer. Null means there is no display. That failure is not remembered, so a
// later call tries again. A missing ui folder is only logged, and the context is made all the
// same.
WebViewEnvironment::Context* WebViewEnvironment::context() {
    if (context_) return context_.get();
    if (!gtkReady()) {
        logLine("webview: could not start WebKit (no display)");
        return nullptr;
    }
    auto context = std::make_unique<Context>();
    std::error_code error;
    context->root = std::filesystem::canonical(config_.uiFolder, error);
    if (error) {
        context->root.clear();
        logLine("webview: no ui folder at " + forLog(config_.uiFolder));
    }
    context->devtools = devtoolsPort();
    if (context->devtools < 0) {
        logLine("webview: KAVRI_HOST_DEVTOOLS_PORT is not a port number; developer tools stay off");
        context->devtools = 0;
    }
    if (context->devtools > 0) {
        // WebKit reads this when the context starts; only the loopback address is ever offered.
        const std::string address = "127.0.0.1:" + std::to_string(context->devtools);
        ::setenv("WEBKIT_INSPECTOR_HTTP_SERVER", address.c_str(), 1);
        logLine("webview: developer tools on " + address);
    }
    WebKitWebsiteDataManager* data = nullptr;
    if (!config_.dataFolder.empty()) {
        platform::ensureDirectory(config_.dataFolder, 0700);
        const std::string stored = config_.dataFolder + "/data";
        const std::string cache = config_.dataFolder + "/cache";
        data = webkit_website_data_manager_new("base-data-directory", stored.c_str(), "base-cache-directory",
                                               cache.c_str(), nullptr);
    } else {
        data = webkit_website_data_manager_new_ephemeral();
    }
    context->web = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    webkit_web_context_set_cache_model(context->web, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    const std::string scheme(kUiScheme);
    webkit_web_context_register_uri_scheme(context->web, scheme.c_str(), &serveUiRequest, &context->root, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context->web),
                                                          scheme.c_str());
    context_ = std::move(context);
    return context_.get();
}

// The view's signal handlers, connected with the host as their data; all run on the main thread.
struct WebViewHost::Signals {
    static void onMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
        auto* host = static_cast<WebViewHost*>(data);
        const char* uri = webkit_web_view_get_uri(host->view_);
        // The address the view shows at this moment decides, so a message is dropped when that is
        // not a ui page.
        if (uri == nullptr || !std::string_view(uri).starts_with(kUiOrigin)) return;
        JSCValue* value = webkit_javascript_result_get_js_value(result);
        // Pages have to send their JSON as text: an object given to postMessage is no string and
        // is dropped here without a log line.
        if (!jsc_value_is_string(value)) return;
        gchar* text = jsc_value_to_string(value);
        auto message = pageMessage(text);
        g_free(text);
        if (message && host->onMessage_) host->onMessage_(*message);
    }

    static void onReady(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer data) {
        static_cast<WebViewHost*>(data)->pageReady();
    }

    static void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
        auto* host = static_cast<WebViewHost*>(data);
        // Messages wait for the new page, which announces itself once its script side is up.
        if (event == WEBKIT_LOAD_STARTED) host->ready_ = false;
    }

    static gboolean onLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer data) {
        auto* host = static_cast<WebViewHost*>(data);
        // Navigations we cancel end here too, and so does a page that is left for another.
        if (!g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) &&
            !g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE))
            logLine("webview: could not load " + forLog(host->page_) + " (" + forLog(error->message) + ")");
        (void)uri;
        return FALSE;
    }

    static gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data) {
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
            return FALSE;
        auto* host = static_cast<WebViewHost*>(data);
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        const Navigation verdict = navigationFor(uri);
        // Only a navigation inside the view may go ahead. A request for a new window is ignored
        // even for an allowed address, and an address meant for outside goes to the link opener in
        // both cases. TRUE tells WebKit that the decision was made here, while the FALSE above
        // leaves other kinds to its defaults.
        if (verdict == Navigation::Allow && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
            webkit_policy_decision_use(decision);
            return TRUE;
        }
        webkit_policy_decision_ignore(decision);
        if (verdict == Navigation::OpenOutside) host->environment_->config().links->open(uri);
        return TRUE;
    }

    static GtkWidget* onCreate(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

    static gboolean onContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer data) {
        auto* host = static_cast<WebViewHost*>(data);
        // TRUE keeps the menu from showing, so it appears only with the developer switch on. The
        // context exists by now, as no view is made without it.
        return host->environment_->context()->devtools == 0;
    }

    static void onProcessEnded(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
        static_cast<WebViewHost*>(data)->processEnded(static_cast<int>(reason));
    }
};

WebViewHost::WebViewHost(std::shared_ptr<WebViewEnvironment> environment) : environment_(std::move(environment)) {}

// The container can keep the view alive past our reference, so the handlers that carry this object
// as their data are first cut from both the view and its content manager.
WebViewHost::~WebViewHost() {
    if (view_ == nullptr) return;
    g_signal_handlers_disconnect_by_data(view_, this);
    g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(view_), this);
    g_object_unref(view_);
}

// Makes the view, connects it and starts loading the page; a host takes one view in its life. If
// none can be made, view_ stays null and postJson() merely queues.
void WebViewHost::create(GtkWidget* container, const std::string& page, MessageFunction onMessage) {
    page_ = page;
    onMessage_ = std::move(onMessage);
    WebViewEnvironment::Context* context = environment_->context();
    if (context == nullptr) return;
    if (view_ != nullptr || container == nullptr || !GTK_IS_CONTAINER(container)) {
        logLine("webview: could not create the view (" + forLog(page) + ")");
        return;
    }
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // A null world means the page's own. Both scripts go in at document start, before the page's
    // scripts run, and into the top frame only, so a nested frame gets neither the API nor the
    // bridge.
    for (const auto& [source, world] : {std::pair{kPageScript, static_cast<const char*>(nullptr)}, std::pair{kBridgeScript, kBridgeWorld}}) {
        WebKitUserScript* script = world == nullptr
            ? webkit_user_script_new(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                                     nullptr, nullptr)
            : webkit_user_script_new_for_world(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, script);
        webkit_user_script_unref(script);
    }
    // Registered in the bridge's world only, so page scripts do not find these handlers. The part
    // after the double colon in the signal names below must repeat the handler's name.
    webkit_user_content_manager_register_script_message_handler_in_world(content, "kavriHost", kBridgeWorld);
    webkit_user_content_manager_register_script_message_handler_in_world(content, "kavriHostReady", kBridgeWorld);
    g_signal_connect(content, "script-message-received::kavriHost", G_CALLBACK(&Signals::onMessage), this);
    g_signal_connect(content, "script-message-received::kavriHostReady", G_CALLBACK(&Signals::onReady), this);

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, context->devtools > 0);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);

    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context->web, "user-content-manager",
                                         content, "settings", settings, nullptr));
    // A new widget's reference is floating. Sinking it makes it ours, to be given back in the
    // destructor, while the container takes one of its own.
    g_object_ref_sink(view_);
    g_object_unref(settings);
    g_object_unref(content);
    const GdkRGBA background{11 / 255.0, 13 / 255.0, 18 / 255.0, 1.0};
    webkit_web_view_set_background_color(view_, &background);
    // The handlers are connected before the load below, so the first page passes through
    // onDecidePolicy too.
    g_signal_connect(view_, "decide-policy", G_CALLBACK(&Signals::onDecidePolicy), this);
    g_signal_connect(view_, "create", G_CALLBACK(&Signals::onCreate), this);
    g_signal_connect(view_, "context-menu", G_CALLBACK(&Signals::onContextMenu), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(&Signals::onLoadChanged), this);
    g_signal_connect(view_, "load-failed", G_CALLBACK(&Signals::onLoadFailed), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(&Signals::onProcessEnded), this);

    gtk_container_add(GTK_CONTAINER(container), GTK_WIDGET(view_));
    gtk_widget_show(GTK_WIDGET(view_));
    webkit_web_view_load_uri(view_, (std::string(kUiOrigin) + page).c_str());
}

// ready_ turns true only in pageReady(), which a view's signal calls, so deliver() is not reached
// without a view. Until then the texts are kept in the order they came.
void WebViewHost::postJson(const nlohmann::json& message) {
    std::string text = hostMessageText(message);
    if (!ready_) {
        outgoing_.push_back(std::move(text));
        return;
    }
    deliver(text);
}

void WebViewHost::focus() {
    if (view_ != nullptr) gtk_widget_grab_focus(GTK_WIDGET(view_));
}

void WebViewHost::pageReady() {
    const char* uri = webkit_web_view_get_uri(view_);
    if (uri == nullptr || !std::string_view(uri).starts_with(kUiOrigin)) return;
    ready_ = true;
    reloadedAfterCrash_ = false;
    logLine("webview: " + forLog(page_) + " is up");
    // Oldest first, so the page sees the order of the postJson() calls. deliver() copies the text
    // into a GVariant, which is why the entry can be dropped right after.
    while (!outgoing_.empty()) {
        deliver(outgoing_.front());
        outgoing_.pop_front();
    }
}

// The text travels as a call argument, never as script source.
void WebViewHost::deliver(const std::string& text) {
    // The key "text" becomes the name of a variable in the called script. The call runs in the
    // bridge's world, the one where kavriHostDeliver is defined. No callback is given, so a failed
    // call goes unnoticed here.
    GVariantBuilder arguments;
    g_variant_builder_init(&arguments, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&arguments, "{sv}", "text", g_variant_new_string(text.c_str()));
    webkit_web_view_call_async_javascript_function(view_, "kavriHostDeliver(text);", -1,
                                                   g_variant_builder_end(&arguments), kBridgeWorld, nullptr, nullptr,
                                                   nullptr, nullptr);
}

void WebViewHost::processEnded(int reason) {
    // Cleared before the returns below, so new messages wait for the next page instead of going to
    // a process that is gone.
    ready_ = false;
    const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED                    ? "crashed"
                      : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT   ? "out of memory"
                                                                             : "ended";
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
    // exchange sets the flag and returns its old value. The first crash finds false and reloads; a
    // second one before pageReady() has cleared the flag finds true and gives up, which prevents
    // an endless loop of reloads. A page that comes up and crashes later is reloaded again.
    if (std::exchange(reloadedAfterCrash_, true)) {
        logLine("webview: page process " + std::string(why) + " again; " + forLog(page_) + " stays empty");
        return;
    }
    logLine("webview: page process " + std::string(why) + "; reloading " + forLog(page_));
    webkit_web_view_load_uri(view_, (std::string(kUiOrigin) + page_).c_str());
}

}  // namespace kavri_host
