/*
 * Draws the tray icon and offers it on the session bus as a StatusNotifierItem, with its menu
 * served by libdbusmenu. The constructor sets up the object, the menu and a bus name, then watches
 * for the notification area's watcher and registers with it whenever it appears. Hosts read the
 * icon and tooltip through property(), while clicks come back through method() or the menu
 * callbacks to the handlers in TrayIconEvents. update() stores new values and signals hosts to
 * read them again. All of this depends on GLib's main context being run.
 */
#include "platform/tray_icon.h"

#include <cairo.h>
#include <gio/gio.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>

#include <array>

namespace kavri_host::platform {

// Returns size * size pixels, row by row from the top, as 0xAARRGGBB with straight alpha. A state
// outside 0 to 3 is drawn as state 0.
std::vector<uint32_t> trayIconPixels(int state, int size) {
    static constexpr std::array<uint32_t, 4> kColours = {0x6E7687, 0x2459D8, 0x1E9650, 0xC42828};
    const uint32_t colour = kColours[static_cast<std::size_t>(state < 0 || state > 3 ? 0 : state)];
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
    cairo_t* cr = cairo_create(surface);
    const double n = size;
    const double radius = n / 6;
    cairo_new_sub_path(cr);
    // Four quarter circles, clockwise from the top right, make a rounded square; cairo_arc draws
    // the straight edge from the end of the previous one. At size 24 the radius is 4.
    cairo_arc(cr, n - radius, radius, radius, -G_PI / 2, 0);
    cairo_arc(cr, n - radius, n - radius, radius, 0, G_PI / 2);
    cairo_arc(cr, radius, n - radius, radius, G_PI / 2, G_PI);
    cairo_arc(cr, radius, radius, radius, G_PI, 3 * G_PI / 2);
    cairo_close_path(cr);
    cairo_set_source_rgb(cr, ((colour >> 16) & 0xFF) / 255.0, ((colour >> 8) & 0xFF) / 255.0, (colour & 0xFF) / 255.0);
    cairo_fill(cr);

    cairo_select_font_face(cr, "Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
    cairo_set_font_size(cr, size * 3 / 4);
    cairo_text_extents_t extents;
    cairo_text_extents(cr, "K", &extents);
    // Centres the ink of the letter, not its advance box, by taking off the bearings. At size 24,
    // a glyph 12 wide with a bearing of 1 starts at x = 5, so its ink covers 6 to 18.
    cairo_move_to(cr, (n - extents.width) / 2 - extents.x_bearing, (n - extents.height) / 2 - extents.y_bearing);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_show_text(cr, "K");
    cairo_destroy(cr);
    // Cairo may hold back drawing, so it must be flushed before the pixels are read directly.
    cairo_surface_flush(surface);

    std::vector<uint32_t> pixels(static_cast<std::size_t>(size) * size);
    const unsigned char* data = cairo_image_surface_get_data(surface);
    // Rows can be padded, so each one is found by the stride and not by size * 4.
    const int stride = cairo_image_surface_get_stride(surface);
    for (int y = 0; y < size; ++y) {
        const auto* row = reinterpret_cast<const uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
        for (int x = 0; x < size; ++x) {
            // Cairo keeps colours premultiplied by alpha; the tray wants them straight.
            const uint32_t p = row[x];
            const uint32_t a = p >> 24;
            // Adding a / 2 rounds to the nearest value: with alpha 128, a stored 64 becomes (16320
            // + 64) / 128 = 128. Alpha 0 is handled apart to avoid dividing by zero, and the cap
            // keeps a channel from spilling into its neighbour.
            const auto straight = [a](uint32_t c) { return a == 0 ? 0u : std::min(255u, (c * 255 + a / 2) / a); };
            pixels[static_cast<std::size_t>(y) * size + x] =
                (a << 24) | (straight((p >> 16) & 0xFF) << 16) | (straight((p >> 8) & 0xFF) << 8) | straight(p & 0xFF);
        }
    }
    // The pixel data belongs to the surface, so it is destroyed only after the copy.
    cairo_surface_destroy(surface);
    return pixels;
}

namespace {

constexpr const char* kItemPath = "/StatusNotifierItem";
// The menu server is published at this path and the Menu property announces it, so both must use
// the same constant.
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";
// GDBus parses this description and passes on only the properties and methods it lists. The names
// must match the strings compared in property() and method(), and a property added here needs a
// branch there as well.
constexpr const char* kItemXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

// The sizes hosts ask for most; each picks the one that fits its panel.
constexpr std::array<int, 6> kSizes = {16, 22, 24, 32, 48, 64};

// Builds one (width, height, bytes) entry per size. The result is a floating reference, which the
// caller must sink or hand on.
GVariant* pixmaps(int state) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
    for (const int size : kSizes) {
        const std::vector<uint32_t> pixels = trayIconPixels(state, size);
        std::vector<guint8> bytes;
        bytes.reserve(pixels.size() * 4);
        // Shifting from the top byte down gives the same order on any machine: 0xFF1E9650 becomes
        // FF 1E 96 50.
        for (const uint32_t p : pixels)  // network byte order
            for (const int shift : {24, 16, 8, 0}) bytes.push_back(static_cast<guint8>(p >> shift));
        GVariant* data = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, bytes.data(), bytes.size(), 1);
        // The array holds its own copy of the bytes, so the vector may go at the end of the round.
        // The @ takes the finished variant as it is, along with its floating reference.
        g_variant_builder_add(&builder, "(ii@ay)", size, size, data);
    }
    return g_variant_builder_end(&builder);
}

class SniTrayIcon final : public TrayIcon {
public:
    explicit SniTrayIcon(TrayIconEvents events) : events_(std::move(events)) {
        icons_.fill(nullptr);
        bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        // Without a bus the remaining handles stay null or zero, which update() and the destructor
        // test for.
        if (bus_ == nullptr) {
            unavailable("no session bus");
            return;
        }
        node_ = g_dbus_node_info_new_for_xml(kItemXml, nullptr);
        static const GDBusInterfaceVTable vtable = {&SniTrayIcon::method, &SniTrayIcon::property, nullptr, {}};
        registration_ = g_dbus_connection_register_object(bus_, kItemPath, node_->interfaces[0], &vtable, this,
                                                          nullptr, nullptr);
        // The object and menu are in place before the name is requested and the watcher is told,
        // so a host that hears of the item can query it straight away.
        buildMenu();
        // The process ID keeps the names of several running processes apart.
        name_ = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1";
        ownerId_ = g_bus_own_name_on_connection(bus_, name_.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE, nullptr, nullptr,
                                                nullptr, nullptr);
        // GDBus reports the starting situation too, so a session with no watcher leads to
        // watcherVanished() even though none was ever there.
        watcherId_ = g_bus_watch_name_on_connection(bus_, kWatcher, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                    &SniTrayIcon::watcherAppeared, &SniTrayIcon::watcherVanished,
                                                    this, nullptr);
    }

    ~SniTrayIcon() override {
        // The callbacks hold a plain pointer to this object, so the watch and the registration end
        // before the data they use is released. The bus goes last because the earlier steps need
        // it.
        if (watcherId_ != 0) g_bus_unwatch_name(watcherId_);
        if (ownerId_ != 0) g_bus_unown_name(ownerId_);
        if (registration_ != 0) g_dbus_connection_unregister_object(bus_, registration_);
        if (menu_ != nullptr) g_object_unref(menu_);
        if (root_ != nullptr) g_object_unref(root_);
        if (node_ != nullptr) g_dbus_node_info_unref(node_);
        for (GVariant* icon : icons_)
            if (icon != nullptr) g_variant_unref(icon);
        if (bus_ != nullptr) g_object_unref(bus_);
    }

    void update(int state, const std::string& tooltip, bool sharing) override {
        if (bus_ == nullptr) return;
        const bool newIcon = state != state_;
        // Compared with the text as the caller gave it. The repaired copy in tooltip_ can differ
        // from it, and comparing with that would signal a change on every call.
        const bool newTip = tooltip != shownTooltip_;
        shownTooltip_ = tooltip;
        state_ = state;
        // D-Bus strings must be UTF-8; a window title or phone name may not be.
        gchar* valid = g_utf8_make_valid(tooltip.c_str(), static_cast<gssize>(tooltip.size()));
        tooltip_ = valid;
        g_free(valid);
        // The label names what a click will do, so it is the opposite of the current state.
        dbusmenu_menuitem_property_set(toggle_, DBUSMENU_MENUITEM_PROP_LABEL, sharing ? "Stop sharing" : "Start sharing");
        // Hosts answer these signals by reading the properties, so the new values are stored
        // before they are sent.
        if (newIcon) emit("NewIcon");
        if (newTip) emit("NewToolTip");
    }

private:
    // Reports a reason once in the icon's life, even if the watcher comes and goes. It can run
    // inside the constructor, so the handler must not rely on the icon having been returned yet.
    void unavailable(const std::string& reason) {
        if (told_) return;
        told_ = true;
        if (events_.unavailable) events_.unavailable(reason);
    }

    void emit(const char* signal) {
        g_dbus_connection_emit_signal(bus_, nullptr, kItemPath, "org.kde.StatusNotifierItem", signal, nullptr, nullptr);
    }

    // A null label makes a separator and ignores the handler. The root must exist already, as the
    // item is appended to it. Once appended, the root's reference keeps the item alive, so the
    // returned pointer is borrowed and must not be released.
    DbusmenuMenuitem* addItem(const char* label, void (*activated)(DbusmenuMenuitem*, guint, gpointer)) {
        DbusmenuMenuitem* item = dbusmenu_menuitem_new();
        if (label == nullptr) {
            dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_TYPE, "separator");
        } else {
            dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL, label);
            g_signal_connect(item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(activated), this);
        }
        dbusmenu_menuitem_child_append(root_, item);
        g_object_unref(item);
        return item;
    }

    void buildMenu() {
        root_ = dbusmenu_menuitem_new();
        // A lambda that captures nothing converts to the plain function pointer the signal needs;
        // the object travels as the last argument.
        addItem("Open Kavri Host", [](DbusmenuMenuitem*, guint, gpointer self) { call(self, &TrayIconEvents::open); });
        toggle_ = addItem("Start sharing",
                          [](DbusmenuMenuitem*, guint, gpointer self) { call(self, &TrayIconEvents::toggleSharing); });
        addItem(nullptr, nullptr);
        addItem("Quit", [](DbusmenuMenuitem*, guint, gpointer self) { call(self, &TrayIconEvents::quit); });
        menu_ = dbusmenu_server_new(kMenuPath);
        dbusmenu_server_set_root(menu_, root_);
    }

    // The member pointer picks which handler to run, and one that was left unset is skipped.
    static void call(gpointer self, std::function<void()> TrayIconEvents::*handler) {
        const auto& function = static_cast<SniTrayIcon*>(self)->events_.*handler;
        if (function) function();
    }

    static void watcherAppeared(GDBusConnection* bus, const gchar*, const gchar*, gpointer self) {
        // Also when the notification area restarts: the new watcher knows nothing of us.
        auto* icon = static_cast<SniTrayIcon*>(self);
        // Sent without waiting, and no callback takes the reply, so a refused registration goes
        // unnoticed here.
        g_dbus_connection_call(bus, kWatcher, "/StatusNotifierWatcher", kWatcher, "RegisterStatusNotifierItem",
                               g_variant_new("(s)", icon->name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                               nullptr, nullptr);
    }

    static void watcherVanished(GDBusConnection*, const gchar*, gpointer self) {
        static_cast<SniTrayIcon*>(self)->unavailable("no StatusNotifierWatcher on the session bus");
    }

    static void method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                       GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
        auto* icon = static_cast<SniTrayIcon*>(self);
        if (g_str_equal(name, "Activate") && icon->events_.activate) {
            gint32 x = 0;
            gint32 y = 0;
            g_variant_get(parameters, "(ii)", &x, &y);
            // Replies before running the handler so that a slow one does not keep the host
            // waiting. The coordinates are read first because the reply uses up the invocation
            // that holds the parameters.
            g_dbus_method_invocation_return_value(invocation, nullptr);
            icon->events_.activate(x, y);
            return;
        }
        // The other methods do nothing, but still get an empty reply so that the caller does not
        // wait for a timeout.
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }

    static GVariant* property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                              GError**, gpointer self) {
        auto* icon = static_cast<SniTrayIcon*>(self);
        if (g_str_equal(name, "Category")) return g_variant_new_string("ApplicationStatus");
        if (g_str_equal(name, "Id")) return g_variant_new_string("kavri-host");
        if (g_str_equal(name, "Title")) return g_variant_new_string("Kavri Host");
        if (g_str_equal(name, "Status")) return g_variant_new_string("Active");
        if (g_str_equal(name, "WindowId")) return g_variant_new_int32(0);
        if (g_str_equal(name, "IconName")) return g_variant_new_string("");
        // GDBus releases the value it is given, so it gets a reference of its own and the cached
        // one stays valid.
        if (g_str_equal(name, "IconPixmap")) return g_variant_ref(icon->pixmapsFor(icon->state_));
        if (g_str_equal(name, "ToolTip")) {
            // The conditional produces a temporary string, which the reference keeps alive until
            // the function returns; the variant copies the text.
            const std::string& tip = icon->tooltip_.empty() ? std::string("Kavri Host") : icon->tooltip_;
            GVariant* empty = g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
            return g_variant_new("(s@a(iiay)ss)", "", empty, "Kavri Host", tip.c_str());
        }
        if (g_str_equal(name, "ItemIsMenu")) return g_variant_new_boolean(FALSE);
        if (g_str_equal(name, "Menu")) return g_variant_new_object_path(kMenuPath);
        return nullptr;
    }

    // Draws a state's icons on first request and keeps them for later reads. An unknown state such
    // as 7 shares slot 0, which holds the right picture because trayIconPixels() falls back to
    // state 0 too. Sinking the floating reference makes the cache its owner.
    GVariant* pixmapsFor(int state) {
        const auto index = static_cast<std::size_t>(state < 0 || state > 3 ? 0 : state);
        if (icons_[index] == nullptr) icons_[index] = g_variant_ref_sink(pixmaps(state));
        return icons_[index];
    }

    TrayIconEvents events_;
    GDBusConnection* bus_ = nullptr;
    GDBusNodeInfo* node_ = nullptr;
    guint registration_ = 0;
    guint ownerId_ = 0;
    guint watcherId_ = 0;
    std::string name_;
    DbusmenuServer* menu_ = nullptr;
    DbusmenuMenuitem* root_ = nullptr;
    // Borrowed from root_, which keeps it alive; update() changes its label.
    DbusmenuMenuitem* toggle_ = nullptr;
    std::array<GVariant*, 4> icons_{};
    int state_ = 0;
    // The valid UTF-8 form, which is what hosts receive.
    std::string tooltip_;
    // The last text passed to update(), unrepaired and kept only for comparison.
    std::string shownTooltip_;
    bool told_ = false;
};

}  // namespace

std::unique_ptr<TrayIcon> makeTrayIcon(TrayIconEvents events) { return std::make_unique<SniTrayIcon>(std::move(events)); }

}  // namespace kavri_host::platform
