/*
 * Calls a handler when logind announces that the PC is about to shut down. watchSessionEnd opens
 * the system bus and gives the connection to a watcher, which stays subscribed for as long as it
 * lives; the caller therefore has to keep the returned object.
 */
#include "platform/session_end.h"

#include "platform/linux/dbus_call.h"

namespace kavri_host::platform {
namespace {

class LogindSessionEnd final : public SessionEndWatcher {
public:
    LogindSessionEnd(dbus::Connection bus, std::function<void()> endingSoon)
        : bus_(std::move(bus)), endingSoon_(std::move(endingSoon)) {
        // Delivered in the main context, where this is made.
        subscription_ = g_dbus_connection_signal_subscribe(
            bus_.get(), "org.freedesktop.login1", "org.freedesktop.login1.Manager", "PrepareForShutdown",
            "/org/freedesktop/login1", nullptr, G_DBUS_SIGNAL_FLAGS_NONE, &LogindSessionEnd::signal, this, nullptr);
    }
    // The subscription holds a bare pointer to this object, so it has to end before the members
    // go, and bus_ is still needed to end it.
    ~LogindSessionEnd() override { g_dbus_connection_signal_unsubscribe(bus_.get(), subscription_); }

private:
    static void signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                       gpointer self) {
        // g_variant_get requires a matching type, so a signal with other contents is passed over
        // first.
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return;
        gboolean starting = FALSE;
        g_variant_get(parameters, "(b)", &starting);
        // The signal comes again with false when a shutdown was called off.
        if (starting) static_cast<LogindSessionEnd*>(self)->endingSoon_();
    }

    dbus::Connection bus_;
    std::function<void()> endingSoon_;
    guint subscription_ = 0;
};

}  // namespace

std::unique_ptr<SessionEndWatcher> watchSessionEnd(std::function<void()> endingSoon, std::string& error) {
    dbus::Connection bus = dbus::connect(G_BUS_TYPE_SYSTEM, &error);
    // Null means that nothing is being watched; connect() was given error for the reason.
    if (!bus) return nullptr;
    return std::make_unique<LogindSessionEnd>(std::move(bus), std::move(endingSoon));
}

}  // namespace kavri_host::platform
