#include "platform/linux/dbus_call.h"

#include <unistd.h>

#include <cstdlib>

namespace kavri_host::platform::dbus {
namespace {

std::string takeError(GError* error) {
    if (error == nullptr) return "unknown";
    gchar* remote = g_dbus_error_get_remote_error(error);
    std::string text = remote != nullptr ? std::string(remote) + ": " : std::string();
    text += error->message;
    g_free(remote);
    g_error_free(error);
    return text;
}

Reply innerValue(Reply reply) {
    if (reply) {
        GVariant* inner = nullptr;
        g_variant_get(reply.value.get(), "(v)", &inner);
        reply.value.reset(inner);
    }
    return reply;
}

}  // namespace

Bus::~Bus() {
    if (connection_ == nullptr) return;
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
}

Reply Bus::call(const char* service, const char* path, const char* interface, const char* method,
                GVariant* parameters, const char* type, int timeoutMs) {
    Reply reply;
    if (parameters != nullptr) g_variant_ref_sink(parameters);
    const Variant ownedParameters(parameters);
    if (connection_ != nullptr && g_dbus_connection_is_closed(connection_)) {
        g_object_unref(connection_);
        connection_ = nullptr;
    }
    GError* error = nullptr;
    if (connection_ == nullptr) {
        // The address is read at each opening, so a bus address set for tests counts.
        gchar* address = g_dbus_address_get_for_bus_sync(type_, nullptr, &error);
        if (address == nullptr) {
            reply.error = takeError(error);
            return reply;
        }
        const auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
        connection_ = g_dbus_connection_new_for_address_sync(address, flags, nullptr, nullptr, &error);
        g_free(address);
        if (connection_ == nullptr) {
            reply.error = takeError(error);
            return reply;
        }
        g_dbus_connection_set_exit_on_close(connection_, FALSE);
    }
    GVariant* value = g_dbus_connection_call_sync(connection_, service, path, interface, method, parameters,
                                                  type != nullptr ? G_VARIANT_TYPE(type) : nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, timeoutMs, nullptr, &error);
    if (value == nullptr) reply.error = takeError(error);
    reply.value.reset(value);
    return reply;
}

Reply Bus::property(const char* service, const char* path, const char* interface, const char* name) {
    return innerValue(call(service, path, "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", interface, name), "(v)"));
}

Reply logindSession(Bus& bus) {
    constexpr const char* kService = "org.freedesktop.login1";
    constexpr const char* kManagerPath = "/org/freedesktop/login1";
    constexpr const char* kManager = "org.freedesktop.login1.Manager";
    const char* id = std::getenv("XDG_SESSION_ID");
    if (id != nullptr && *id != '\0')
        return bus.call(kService, kManagerPath, kManager, "GetSession", g_variant_new("(s)", id), "(o)");
    return bus.call(kService, kManagerPath, kManager, "GetSessionByPID",
                    g_variant_new("(u)", static_cast<guint32>(::getpid())), "(o)");
}

Reply call(GBusType bus, const char* service, const char* path, const char* interface, const char* method,
           GVariant* parameters, const char* type, int timeoutMs) {
    Bus fresh(bus);
    return fresh.call(service, path, interface, method, parameters, type, timeoutMs);
}

Reply property(GBusType bus, const char* service, const char* path, const char* interface, const char* name) {
    Bus fresh(bus);
    return fresh.property(service, path, interface, name);
}

}  // namespace kavri_host::platform::dbus
