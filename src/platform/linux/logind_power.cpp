/*
 * Carries out the lock, sleep, restart and power-off actions through logind on the system bus. The
 * power actions are a single manager call whose reply decides the result. Locking takes more
 * steps: it finds the session, asks it to lock and then polls until the session says it is locked.
 * An empty string means success; otherwise the text is the error.
 */
#include "platform/linux/dbus_call.h"
#include "platform/pc_actions.h"

#include <chrono>
#include <thread>

namespace kavri_host::platform {
namespace {

constexpr const char* kService = "org.freedesktop.login1";
constexpr const char* kManagerPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";
constexpr const char* kSession = "org.freedesktop.login1.Session";

class LogindPowerControl : public PowerControl {
public:
    std::string perform(const std::string& action) override {
        if (action == "lock") return lock();
        const char* method = action == "sleep" ? "Suspend" : action == "restart" ? "Reboot" : "PowerOff";
        // false: no interactive authorisation prompt; a refusal comes back as an error.
        const auto reply = dbus::call(G_BUS_TYPE_SYSTEM, kService, kManagerPath, kManager, method,
                                      g_variant_new("(b)", FALSE), nullptr);
        return reply ? std::string() : reply.error;
    }

private:
    static std::string lock() {
        dbus::Bus bus(G_BUS_TYPE_SYSTEM);
        const auto session = dbus::logindSession(bus);
        if (!session) return session.error;
        const gchar* path = nullptr;
        // The path is borrowed from session.value, so session has to stay alive until the last
        // poll has used it.
        g_variant_get(session.value.get(), "(&o)", &path);
        const auto locked = bus.call(kService, path, kSession, "Lock", nullptr, nullptr);
        if (!locked) return locked.error;
        // Logind only asks the screen locker; on a session without one nothing locks.
        for (int poll = 0; poll < 20; ++poll) {
            // Twenty polls with 100 ms between them give the locker about two seconds, plus the
            // time the calls take. A property that cannot be read, or is no boolean, counts as not
            // locked yet.
            const auto hint = bus.property(kService, path, kSession, "LockedHint");
            if (hint && g_variant_is_of_type(hint.value.get(), G_VARIANT_TYPE_BOOLEAN) &&
                g_variant_get_boolean(hint.value.get()))
                return {};
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return "the session did not report itself locked";
    }
};

}  // namespace

std::unique_ptr<PowerControl> makeLogindPowerControl() { return std::make_unique<LogindPowerControl>(); }

}  // namespace kavri_host::platform
