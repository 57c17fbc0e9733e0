/*
 * Wraps GLib's blocking D-Bus calls so that callers get a Reply holding either a value or an error
 * text. A Bus opens a private connection on its first call, keeps it for later ones and replaces
 * it once it has closed; the free functions taking a bus type use a Bus that lasts for one call.
 * Parameters are sunk on entry everywhere, so a floating variant is released on every path,
 * including a failed connection.
 */
#include "platform/linux/dbus_call.h"

#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <cstdlib>

namespace kavri_host::platform::dbus {
namespace {

// Takes ownership of `error` and frees it. An error sent by the other side is prefixed with its
// D-Bus name, as in "name: message"; a local one, such as a failure to connect, has the message
// alone.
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
        // Unpacking "v" gives a new reference to the inner value, so it outlives the outer tuple
        // that the reset releases. A failed reply skips this and keeps its error.
        g_variant_get(reply.value.get(), "(v)", &inner);
        reply.value.reset(inner);
    }
    return reply;
}

}  // namespace

// Looks up the bus address and opens a connection of its own instead of GLib's shared one, so
// closing it disturbs nobody else in the process.
Connection connect(GBusType bus, std::string* error) {
    GError* failure = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(bus, nullptr, &failure);
    if (address == nullptr) {
        if (error) *error = takeError(failure);
        else g_clear_error(&failure);
        return nullptr;
    }
    // The second flag makes GLib register with the bus daemon and obtain a unique name; without
    // it, messages could not be routed to services.
    const auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                         G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    Connection connection(g_dbus_connection_new_for_address_sync(address, flags, nullptr, nullptr, &failure));
    g_free(address);
    if (!connection) {
        if (error) *error = takeError(failure);
        else g_clear_error(&failure);
        return nullptr;
    }
    // Nobody's process should end because a bus went away.
    g_dbus_connection_set_exit_on_close(connection.get(), FALSE);
    return connection;
}

Reply call(GDBusConnection* connection, const char* service, const char* path, const char* interface,
           const char* method, GVariant* parameters, const char* type, int timeoutMs) {
    Reply reply;
    // Turns a floating reference into an owned one, or adds a reference to a variant that is
    // already owned. Either way ownedParameters drops exactly one, and GLib does not consume the
    // variant itself.
    if (parameters != nullptr) g_variant_ref_sink(parameters);
    const Variant ownedParameters(parameters);
    GError* error = nullptr;
    GVariant* value = g_dbus_connection_call_sync(connection, service, path, interface, method, parameters,
                                                  type != nullptr ? G_VARIANT_TYPE(type) : nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, timeoutMs, nullptr, &error);
    if (value == nullptr) reply.error = takeError(error);
    reply.value.reset(value);
    return reply;
}

Reply callForDescriptor(GDBusConnection* connection, const char* service, const char* path, const char* interface,
                        const char* method, GVariant* parameters, const char* type, int& fd) {
    // Set first, so the caller sees -1 when the call fails or the reply carries no descriptor.
    fd = -1;
    Reply reply;
    if (parameters != nullptr) g_variant_ref_sink(parameters);
    const Variant ownedParameters(parameters);
    GError* error = nullptr;
    GUnixFDList* descriptors = nullptr;
    GVariant* value = g_dbus_connection_call_with_unix_fd_list_sync(
        connection, service, path, interface, method, parameters, type != nullptr ? G_VARIANT_TYPE(type) : nullptr,
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &descriptors, nullptr, &error);
    if (value == nullptr) reply.error = takeError(error);
    reply.value.reset(value);
    if (descriptors != nullptr) {
        // g_unix_fd_list_get returns a duplicate, which stays open after the list is released and
        // closes its own copies. The caller has to close it.
        if (g_unix_fd_list_get_length(descriptors) > 0) fd = g_unix_fd_list_get(descriptors, 0, nullptr);
        g_object_unref(descriptors);
    }
    return reply;
}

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
    // A connection that broke since the last call is dropped here, so the next block opens
    // another. One that breaks during a call makes that call fail, with no retry.
    if (connection_ != nullptr && g_dbus_connection_is_closed(connection_)) {
        g_object_unref(connection_);
        connection_ = nullptr;
    }
    if (connection_ == nullptr) {
        // The address is read at each opening, so a bus address set for tests counts.
        connection_ = connect(type_, &reply.error).release();
        // connect has already put its reason into reply.error.
        if (connection_ == nullptr) return reply;
    }
    // The variant is no longer floating, so the callee takes and drops a reference of its own.
    return dbus::call(connection_, service, path, interface, method, ownedParameters.get(), type, timeoutMs);
}

Reply Bus::property(const char* service, const char* path, const char* interface, const char* name) {
    // Asking for "(v)" makes GLib turn any other reply shape into an error, so innerValue can rely
    // on that type.
    return innerValue(call(service, path, "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", interface, name), "(v)"));
}

Reply logindSession(Bus& bus) {
    constexpr const char* kService = "org.freedesktop.login1";
    constexpr const char* kManagerPath = "/org/freedesktop/login1";
    constexpr const char* kManager = "org.freedesktop.login1.Manager";
    const char* id = std::getenv("XDG_SESSION_ID");
    // An empty variable counts as unset and leads to the lookup by process id.
    if (id != nullptr && *id != '\0')
        return bus.call(kService, kManagerPath, kManager, "GetSession", g_variant_new("(s)", id), "(o)");
    return bus.call(kService, kManagerPath, kManager, "GetSessionByPID",
                    g_variant_new("(u)", static_cast<guint32>(::getpid())), "(o)");
}

Reply call(GBusType bus, const char* service, const char* path, const char* interface, const char* method,
           GVariant* parameters, const char* type, int timeoutMs) {
    // The connection closes on return, so nothing tied to its lifetime, such as an inhibition, can
    // be obtained this way. The reply holds its own reference and remains valid.
    Bus fresh(bus);
    return fresh.call(service, path, interface, method, parameters, type, timeoutMs);
}

Reply property(GBusType bus, const char* service, const char* path, const char* interface, const char* name) {
    Bus fresh(bus);
    return fresh.property(service, path, interface, name);
}

}  // namespace kavri_host::platform::dbus
