/*
 * Shows desktop notifications through the session bus. The number the service returned for the
 * last one is sent with the next, which then takes its place instead of piling up beside it. A
 * failed call returns false and leaves that number as it was.
 */
#include "platform/notifier.h"

#include "platform/linux/dbus_call.h"

namespace kavri_host::platform {
namespace {

class DesktopNotifier final : public Notifier {
public:
    bool show(const std::string& title, const std::string& text) override {
        // D-Bus strings must be UTF-8; a window title or phone name may not be.
        gchar* validTitle = g_utf8_make_valid(title.c_str(), static_cast<gssize>(title.size()));
        gchar* validText = g_utf8_make_valid(text.c_str(), static_cast<gssize>(text.size()));
        GVariantBuilder hints;
        g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
        const auto reply =
            dbus::call(G_BUS_TYPE_SESSION, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                       "org.freedesktop.Notifications", "Notify",
                       g_variant_new("(susssasa{sv}i)", "Kavri Host", last_, "", validTitle, validText, nullptr,
                                     &hints, -1),
                       "(u)");
        // The message got its own copies of both strings when it was built, so these can go
        // whatever the reply was.
        g_free(validTitle);
        g_free(validText);
        if (!reply) return false;
        g_variant_get(reply.value.get(), "(u)", &last_);
        return true;
    }

private:
    // Zero, as on the first call, replaces nothing.
    guint32 last_ = 0;
};

}  // namespace

std::unique_ptr<Notifier> makeNotifier() { return std::make_unique<DesktopNotifier>(); }

}  // namespace kavri_host::platform
