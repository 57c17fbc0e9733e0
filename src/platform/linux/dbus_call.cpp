#include "platform/linux/dbus_call.h"

namespace kavri_host::platform::dbus {
namespace {

struct ObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};

std::string takeError(GError* error) {
    if (error == nullptr) return "unknown";
    gchar* remote = g_dbus_error_get_remote_error(error);
    std::string text = remote != nullptr ? std::string(remote) + ": " : std::string();
    text += error->message;
    g_free(remote);
    g_error_free(error);
    return text;
}

}  // namespace

Reply call(GBusType bus, const char* service, const char* path, const char* interface, const char* method,
           GVariant* parameters, const char* type, int timeoutMs) {
    Reply reply;
    if (parameters != nullptr) g_variant_ref_sink(parameters);
    const Variant ownedParameters(parameters);
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(bus, nullptr, &error);
    if (address == nullptr) {
        reply.error = takeError(error);
        return reply;
    }
    const auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                         G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    std::unique_ptr<GDBusConnection, ObjectUnref> connection(
        g_dbus_connection_new_for_address_sync(address, flags, nullptr, nullptr, &error));
    g_free(address);
    if (!connection) {
        reply.error = takeError(error);
        return reply;
    }
    GVariant* value = g_dbus_connection_call_sync(connection.get(), service, path, interface, method, parameters,
                                                  type != nullptr ? G_VARIANT_TYPE(type) : nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, timeoutMs, nullptr, &error);
    if (value == nullptr) reply.error = takeError(error);
    reply.value.reset(value);
    g_dbus_connection_close_sync(connection.get(), nullptr, nullptr);
    return reply;
}

Reply property(GBusType bus, const char* service, const char* path, const char* interface, const char* name) {
    Reply reply = call(bus, service, path, "org.freedesktop.DBus.Properties", "Get",
                       g_variant_new("(ss)", interface, name), "(v)");
    if (reply) {
        GVariant* inner = nullptr;
        g_variant_get(reply.value.get(), "(v)", &inner);
        reply.value.reset(inner);
    }
    return reply;
}

}  // namespace kavri_host::platform::dbus
