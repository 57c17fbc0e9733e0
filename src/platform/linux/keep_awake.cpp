/*
 * Keeps the PC awake and its display on with two separate holds taken over D-Bus, one from the
 * screen saver on the session bus and one from the login manager on the system bus. set() compares
 * what is wanted with cookie_ and inhibitor_, which record what is held, and takes or gives back
 * only the difference. The destructor goes through the same path to give back what is left.
 */
#include "platform/keep_awake.h"

#include "platform/linux/dbus_call.h"

#include <unistd.h>

#include <optional>

namespace kavri_host::platform {
namespace {

constexpr const char* kWho = "Kavri Host";

// The screen-saver hold lives as long as the connection that asked for it, so that connection is
// kept for as long as the hold; the login manager's hold is a descriptor it hands out.
class DesktopKeepAwake final : public KeepAwake {
public:
    ~DesktopKeepAwake() override { set(false, false); }

    // A hold that was refused leaves its field unset, so the next call with the same wish tries
    // again. Both refusals can end up in the one returned text; it is empty when no hold was
    // refused.
    std::string set(bool system, bool display) override {
        std::string failures;
        if (display && !cookie_) failures += holdDisplay();
        if (!display && cookie_) releaseDisplay();
        if (system && inhibitor_ < 0) failures += holdSystem();
        if (!system && inhibitor_ >= 0) {
            ::close(inhibitor_);
            // The number is forgotten along with the close, or a later call would close it again
            // when it may already belong to another file.
            inhibitor_ = -1;
        }
        return failures;
    }

private:
    std::string holdDisplay() {
        std::string error;
        session_ = dbus::connect(G_BUS_TYPE_SESSION, &error);
        dbus::Reply reply;
        if (session_) {
            reply = dbus::call(session_.get(), "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
                               "org.freedesktop.ScreenSaver", "Inhibit",
                               g_variant_new("(ss)", kWho, "A phone is viewing this PC"), "(u)");
            error = reply.error;
        }
        // When the connection itself failed, reply is still empty and error holds the reason from
        // connect().
        if (!reply) {
            session_.reset();
            return "the screen saver (" + error + ") ";
        }
        guint32 cookie = 0;
        g_variant_get(reply.value.get(), "(u)", &cookie);
        cookie_ = cookie;
        return "";
    }

    void releaseDisplay() {
        dbus::call(session_.get(), "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
                   "org.freedesktop.ScreenSaver", "UnInhibit", g_variant_new("(u)", *cookie_), nullptr);
        cookie_.reset();
        session_.reset();
    }

    std::string holdSystem() {
        std::string error;
        const dbus::Connection bus = dbus::connect(G_BUS_TYPE_SYSTEM, &error);
        int fd = -1;
        if (bus) {
            const dbus::Reply reply = dbus::callForDescriptor(
                bus.get(), "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                "Inhibit", g_variant_new("(ssss)", "sleep:idle", kWho, "Sharing this PC", "block"), "(h)", fd);
            error = reply.error;
            // A call can succeed and still bring no descriptor, and without one there is nothing
            // that keeps the hold.
            if (reply && fd < 0) error = "no descriptor";
        }
        if (fd < 0) return "the login manager (" + error + ") ";
        inhibitor_ = fd;
        return "";
    }

    dbus::Connection session_;
    // The presence of a value, not its number, tells that the display is held.
    std::optional<guint32> cookie_;
    int inhibitor_ = -1;
};

}  // namespace

std::unique_ptr<KeepAwake> makeKeepAwake() { return std::make_unique<DesktopKeepAwake>(); }

}  // namespace kavri_host::platform
