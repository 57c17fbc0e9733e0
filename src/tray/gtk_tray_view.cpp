/*
 * Runs the tray's user interface on GTK: a settings window and a flyout that each hold a web page,
 * plus the tray icon, notifications, the control banner and a file chooser. create() has to
 * succeed first. User actions, page messages and dropped files then leave through events_, while
 * post() and the show methods bring state in. The two page windows are hidden on closing and live
 * until the destructor. close() sets closed_, after which the settings window, flyout and chooser
 * no longer open.
 */
#include "tray/gtk_tray_view.h"

#include "app/log.h"
#include "tray/gtk_banner.h"
#include "tray/gtk_session.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace kavri_host::tray {

namespace {

constexpr const char* kTitle = "Kavri Host";
constexpr int kDefaultWidth = 1200;
constexpr int kDefaultHeight = 780;

GtkWidget* newWindow(GtkWindowType type) {
    GtkWidget* window = gtk_window_new(type);
    // Kept alive by us, not by GTK's list of toplevels, so that a close never frees it under us.
    g_object_ref_sink(window);
    gtk_window_set_title(GTK_WINDOW(window), kTitle);
    const GdkRGBA background{11 / 255.0, 13 / 255.0, 18 / 255.0, 1.0};
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_widget_override_background_color(window, GTK_STATE_FLAG_NORMAL, &background);
    G_GNUC_END_IGNORE_DEPRECATIONS
    return window;
}

// Nulls the caller's pointer, so a second call does nothing. The handlers are disconnected before
// the destroy, so that none of them reaches the owner during the teardown; the last step gives
// back the reference taken when the window was made.
void destroyWindow(GtkWidget*& window, void* owner) {
    if (window == nullptr) return;
    g_signal_handlers_disconnect_by_data(window, owner);
    gtk_widget_destroy(window);
    g_object_unref(window);
    window = nullptr;
}

// The pointer on the screen, for a flyout opened without a click position.
std::pair<int, int> pointerPosition() {
    // Without a display, a seat or a pointer device the result stays 0, 0.
    int x = 0;
    int y = 0;
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr) return {x, y};
    GdkSeat* seat = gdk_display_get_default_seat(display);
    if (seat != nullptr && gdk_seat_get_pointer(seat) != nullptr)
        gdk_device_get_position(gdk_seat_get_pointer(seat), nullptr, &x, &y);
    return {x, y};
}

}  // namespace

// Static callbacks that turn GTK's C signals into calls on the view passed as user data. Being
// nested in the class lets them use its private members.
struct GtkTrayView::Signals {
    static gboolean onMainDelete(GtkWidget* window, GdkEvent*, gpointer self) {
        gtk_widget_hide(window);
        auto* view = static_cast<GtkTrayView*>(self);
        if (view->events_.settingsClosed) view->events_.settingsClosed();
        // TRUE stops GTK's default handler, which would destroy the window.
        return TRUE;
    }
    static gboolean onFlyoutDelete(GtkWidget*, GdkEvent*, gpointer self) {
        static_cast<GtkTrayView*>(self)->hideFlyout();
        return TRUE;
    }
    static gboolean onFlyoutFocusOut(GtkWidget*, GdkEvent*, gpointer self) {
        static_cast<GtkTrayView*>(self)->flyoutLostFocus();
        return FALSE;
    }
    static void onDropped(GtkWidget*, GdkDragContext* context, int, int, GtkSelectionData* data, guint, guint time,
                          gpointer self) {
        std::vector<std::string> paths;
        gchar** uris = gtk_selection_data_get_uris(data);
        // uris is null when the data holds no URI list; the loop is then skipped and paths stays
        // empty.
        for (gchar** uri = uris; uri != nullptr && *uri != nullptr; ++uri) {
            // Only local files: a dragged web address has no file to send.
            gchar* path = g_filename_from_uri(*uri, nullptr, nullptr);
            if (path != nullptr) paths.emplace_back(path);
            g_free(path);
        }
        g_strfreev(uris);
        gtk_drag_finish(context, !paths.empty(), FALSE, time);
        if (!paths.empty()) static_cast<GtkTrayView*>(self)->filesDropped(std::move(paths));
    }
    static void onChooserResponse(GtkDialog*, int response, gpointer self) {
        static_cast<GtkTrayView*>(self)->chooserAnswered(response);
    }
};

GtkTrayView::GtkTrayView(std::shared_ptr<WebViewEnvironment> environment, Events events)
    : environment_(environment), events_(std::move(events)), mainView_(environment), flyoutView_(environment) {}

// The chooser goes before main_, its parent window. The banner and the icon go while the windows
// and events_ that their callbacks use still exist.
GtkTrayView::~GtkTrayView() {
    chosen_ = nullptr;
    destroyWindow(chooser_, this);
    banner_.reset();
    icon_.reset();
    destroyWindow(flyout_, this);
    destroyWindow(main_, this);
}

bool GtkTrayView::create() {
    if (!gtkReady()) return false;
    auto forward = [this](const nlohmann::json& message) {
        if (events_.message) events_.message(message);
    };

    main_ = newWindow(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(main_), kDefaultWidth, kDefaultHeight);
    GdkGeometry minimum{};
    minimum.min_width = kMinWidth;
    minimum.min_height = kMinHeight;
    gtk_window_set_geometry_hints(GTK_WINDOW(main_), nullptr, &minimum, GDK_HINT_MIN_SIZE);
    g_signal_connect(main_, "delete-event", G_CALLBACK(&Signals::onMainDelete), this);
    mainView_.create(main_, "index.html", forward);
    // Files dropped anywhere on the window are sent; the page view would only see their names.
    gtk_drag_dest_set(main_, GTK_DEST_DEFAULT_ALL, nullptr, 0, GDK_ACTION_COPY);
    // The destination was set up with no targets of its own; without this line no dragged file
    // would match.
    gtk_drag_dest_add_uri_targets(main_);
    // The page view is a drop target itself and would take the drag before the window does. Once
    // unset, the drag falls to the window around it.
    if (mainView_.view() != nullptr) gtk_drag_dest_unset(GTK_WIDGET(mainView_.view()));
    g_signal_connect(main_, "drag-data-received", G_CALLBACK(&Signals::onDropped), this);
    // Realised now so that the window is known (and left out of the sources) before it is first shown.
    gtk_widget_realize(main_);

    flyout_ = newWindow(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_decorated(GTK_WINDOW(flyout_), FALSE);
    gtk_window_set_resizable(GTK_WINDOW(flyout_), FALSE);
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(flyout_), TRUE);
    gtk_window_set_skip_pager_hint(GTK_WINDOW(flyout_), TRUE);
    gtk_window_set_keep_above(GTK_WINDOW(flyout_), TRUE);
    gtk_window_set_type_hint(GTK_WINDOW(flyout_), GDK_WINDOW_TYPE_HINT_UTILITY);
    g_signal_connect(flyout_, "delete-event", G_CALLBACK(&Signals::onFlyoutDelete), this);
    // A click elsewhere takes the focus away, which closes the flyout as it would a menu.
    g_signal_connect(flyout_, "focus-out-event", G_CALLBACK(&Signals::onFlyoutFocusOut), this);
    flyoutView_.create(flyout_, "flyout.html", forward);

    platform::TrayIconEvents iconEvents;
    iconEvents.activate = [this](int x, int y) { toggleFlyoutAt(x, y); };
    iconEvents.open = [this] { showSettingsWindow(); };
    iconEvents.toggleSharing = [this] {
        hideFlyout();
        if (events_.toggleSharing) events_.toggleSharing();
    };
    iconEvents.quit = [this] {
        if (events_.quit) events_.quit();
    };
    iconEvents.unavailable = [](const std::string& reason) {
        logLine("tray: no tray icon (" + reason + "); start kavri-host again to open its window");
    };
    icon_ = platform::makeTrayIcon(std::move(iconEvents));
    notifier_ = platform::makeNotifier();
    // The banner makes its native window on the first show(true), so a screen that cannot be
    // reached now does not fail create().
    banner_ = std::make_unique<ControlBanner>(
        [this] {
            if (events_.stopFromBanner) events_.stopFromBanner();
        },
        makeGtkBannerScreen());
    return true;
}

void GtkTrayView::post(Page page, const nlohmann::json& message) {
    (page == Page::Settings ? mainView_ : flyoutView_).postJson(message);
}

void GtkTrayView::showSettingsWindow() {
    if (main_ == nullptr || closed_) return;
    hideFlyout();
    // The window may be hidden, minimised or behind others: show maps it, deiconify restores it,
    // and present raises it and asks for the focus.
    gtk_widget_show(main_);
    gtk_window_deiconify(GTK_WINDOW(main_));
    gtk_window_present(GTK_WINDOW(main_));
    mainView_.focus();
    logLine("tray: settings window shown");
}

// Only a change from visible to hidden stamps the guard, so repeated calls do not prolong the
// quiet time. Hiding may itself cause a loss of focus that leads back here; the visibility check
// ends that second call.
void GtkTrayView::hideFlyout() {
    if (flyout_ == nullptr || !gtk_widget_get_visible(flyout_)) return;
    gtk_widget_hide(flyout_);
    flyoutGuard_.hidden(FlyoutToggleGuard::Clock::now());
}

void GtkTrayView::flyoutLostFocus() { hideFlyout(); }

void GtkTrayView::toggleFlyout() {
    const auto [x, y] = pointerPosition();
    toggleFlyoutAt(x, y);
}

void GtkTrayView::toggleFlyoutAt(int x, int y) {
    if (flyout_ == nullptr || closed_) return;
    if (gtk_widget_get_visible(flyout_)) {
        hideFlyout();
        return;
    }
    // With the flyout open, a click on the icon first takes its focus and hides it at 0 ms. If the
    // icon's activation follows at 80 ms, it is under the 300 ms limit and ignored; from 300 ms on
    // it opens the flyout.
    if (!flyoutGuard_.mayShow(FlyoutToggleGuard::Clock::now())) return;
    GdkDisplay* display = gdk_display_get_default();
    GdkMonitor* monitor = display == nullptr ? nullptr : gdk_display_get_monitor_at_point(display, x, y);
    if (monitor == nullptr) return;
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    // GTK already counts in the monitor's logical pixels.
    const platform::Rect place = placeFlyout({area.x, area.y, area.width, area.height}, x, y, 1.0);
    // A window that the user cannot resize takes its size from its request, not from a resize.
    gtk_widget_set_size_request(flyout_, place.width, place.height);
    gtk_window_resize(GTK_WINDOW(flyout_), place.width, place.height);
    gtk_window_move(GTK_WINDOW(flyout_), place.x, place.y);
    gtk_widget_show(flyout_);
    gtk_window_present(GTK_WINDOW(flyout_));
    flyoutView_.focus();
    // The page stays in place while the flyout is hidden, so this message marks each new opening
    // for it.
    flyoutView_.postJson({{"type", "shown"}});
}

void GtkTrayView::setTrayIcon(int index, const std::string& tooltip) {
    if (icon_) icon_->update(index, tooltip, index != 0);
    if (main_ != nullptr) {
        // The window's own icon follows the tray's, as the task bar shows it.
        const auto pixels = platform::trayIconPixels(index, 48);
        std::vector<guchar> rgba;
        rgba.reserve(pixels.size() * 4);
        // The shifts pick red, green, blue and alpha in the byte order GdkPixbuf expects:
        // 0x80FF4000 becomes FF 40 00 80.
        for (const uint32_t p : pixels)
            for (const int shift : {16, 8, 0, 24}) rgba.push_back(static_cast<guchar>((p >> shift) & 0xFF));
        GdkPixbuf* picture = gdk_pixbuf_new_from_data(rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, 48, 48, 48 * 4,
                                                      nullptr, nullptr);
        // The first pixbuf only points into rgba, which ends with this block, while the window
        // keeps a reference to its icon. The copy has memory of its own.
        GdkPixbuf* owned = gdk_pixbuf_copy(picture);
        gtk_window_set_icon(GTK_WINDOW(main_), owned);
        g_object_unref(owned);
        g_object_unref(picture);
    }
}

void GtkTrayView::notify(const std::string& text) {
    logLine("tray: notification " + forLog(text));
    if (notifier_ && !notifier_->show(kTitle, text)) logLine("tray: no notification service took it");
}

void GtkTrayView::showBanner(bool controlled, const std::string& viewer) {
    if (banner_) banner_->show(controlled, viewer);
}

void GtkTrayView::copyText(const std::string& text) {
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    if (clipboard != nullptr) gtk_clipboard_set_text(clipboard, text.c_str(), static_cast<int>(text.size()));
}

void GtkTrayView::chooseFiles(std::function<void(std::vector<std::string>)> chosen) {
    if (main_ == nullptr || closed_) return;
    // Stored before the check for an open dialog: a second request brings that dialog forward, and
    // its answer goes to the newest callback.
    chosen_ = std::move(chosen);
    if (chooser_ != nullptr) {
        gtk_window_present(GTK_WINDOW(chooser_));
        return;
    }
    chooser_ = gtk_file_chooser_dialog_new("Send to your phone", GTK_WINDOW(main_), GTK_FILE_CHOOSER_ACTION_OPEN,
                                           "_Cancel", GTK_RESPONSE_CANCEL, "_Send", GTK_RESPONSE_ACCEPT, nullptr);
    g_object_ref_sink(chooser_);
    // The settings window and the tray stay usable while it is open.
    gtk_window_set_modal(GTK_WINDOW(chooser_), FALSE);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser_), TRUE);
    gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(chooser_), TRUE);
    gtk_dialog_set_default_response(GTK_DIALOG(chooser_), GTK_RESPONSE_ACCEPT);
    g_signal_connect(chooser_, "response", G_CALLBACK(&Signals::onChooserResponse), this);
    gtk_widget_show(chooser_);
    gtk_window_present(GTK_WINDOW(chooser_));
}

// Any response but accept leaves paths empty; the dialog is then destroyed and the callback
// dropped without being called.
void GtkTrayView::chooserAnswered(int response) {
    std::vector<std::string> paths;
    if (response == GTK_RESPONSE_ACCEPT) {
        // The caller owns both the list and the names in it, so each name is freed after its copy
        // and the list at the end.
        GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(chooser_));
        for (GSList* name = names; name != nullptr; name = name->next) {
            paths.emplace_back(static_cast<const char*>(name->data));
            g_free(name->data);
        }
        g_slist_free(names);
    }
    logLine("tray: files chosen to send: " + std::to_string(paths.size()));
    destroyWindow(chooser_, this);
    // Moved out before the call, so that the callback may itself call chooseFiles() and store a
    // new one without replacing the function that is running.
    auto chosen = std::move(chosen_);
    chosen_ = nullptr;
    if (!paths.empty() && chosen) chosen(std::move(paths));
}

void GtkTrayView::filesDropped(std::vector<std::string> paths) {
    // Dropped files take the same way out as commands from the pages, as a JSON message.
    nlohmann::json message = {{"cmd", "sendDropped"}, {"files", paths}};
    if (events_.message) events_.message(message);
}

// The result is 0 before create() has made the window, and on a display other than X11, where
// there is no X window id.
platform::WindowHandle GtkTrayView::settingsWindow() const {
    if (main_ == nullptr) return 0;
    GdkWindow* window = gtk_widget_get_window(main_);
    return window != nullptr && GDK_IS_X11_WINDOW(window) ? gdk_x11_window_get_xid(window) : 0;
}

void GtkTrayView::close() {
    if (closed_) return;
    // Set before the teardown, so that a callback running during it cannot open a window again and
    // a repeated close() returns at once.
    closed_ = true;
    chosen_ = nullptr;
    destroyWindow(chooser_, this);
    if (banner_) banner_->show(false, "");
    icon_.reset();
    if (flyout_ != nullptr) gtk_widget_hide(flyout_);
    if (main_ != nullptr) gtk_widget_hide(main_);
    // Reported last, when the icon is gone and the windows are hidden.
    if (events_.closed) events_.closed();
}

}  // namespace kavri_host::tray
