/*
 * Reports whether the user's session is locked, inactive or in normal use, from the properties
 * logind keeps for it. The session's path is looked up on the first read and kept in path_ until a
 * call fails. A failed lookup or call reads as Ok, so trouble with logind is not taken for a
 * locked screen.
 */
#include "platform/linux/dbus_call.h"
#include "platform/screen_state.h"

#include <string>

namespace kavri_host::platform {
namespace {

constexpr const char* kService = "org.freedesktop.login1";
constexpr const char* kSession = "org.freedesktop.login1.Session";

class LogindScreenStateReader : public ScreenStateReader {
public:
    ScreenState read() override {
        if (path_.empty()) {
            const auto session = dbus::logindSession(bus_);
            if (!session) return ScreenState::Ok;
            const gchar* path = nullptr;
            g_variant_get(session.value.get(), "(&o)", &path);
            path_ = path;
        }
        const auto properties = bus_.call(kService, path_.c_str(), "org.freedesktop.DBus.Properties", "GetAll",
                                          g_variant_new("(s)", kSession), "(a{sv})", 2000);
        if (!properties) {
            // The session may be gone, or logind restarted: look it up afresh next time.
            path_.clear();
            return ScreenState::Ok;
        }
        GVariant* all = g_variant_get_child_value(properties.value.get(), 0);
        // g_variant_lookup leaves these values alone when a property is absent or of another type,
        // so such a session reads as Ok.
        gboolean active = TRUE;
        gboolean locked = FALSE;
        g_variant_lookup(all, "Active", "b", &active);
        g_variant_lookup(all, "LockedHint", "b", &locked);
        g_variant_unref(all);
        // Tested before the lock: a session that is both inactive and locked reads as
        // Disconnected.
        if (!active) return ScreenState::Disconnected;
        return locked ? ScreenState::Locked : ScreenState::Ok;
    }

private:
    dbus::Bus bus_{G_BUS_TYPE_SYSTEM};
    std::string path_;
};

}  // namespace

std::unique_ptr<ScreenStateReader> makeLogindScreenStateReader() { return std::make_unique<LogindScreenStateReader>(); }

}  // namespace kavri_host::platform
