#pragma once

#include <gio/gio.h>

#include <memory>
#include <string>

namespace kavri_host::platform::dbus {

struct VariantUnref {
    void operator()(GVariant* value) const { g_variant_unref(value); }
};
using Variant = std::unique_ptr<GVariant, VariantUnref>;

// A method's answer: its values, or the D-Bus error name and message.
struct Reply {
    Variant value;
    std::string error;
    explicit operator bool() const { return value != nullptr; }
};

struct ObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
using Connection = std::unique_ptr<GDBusConnection, ObjectUnref>;

// A private connection to `bus`, for what lives as long as the connection does (a screen-saver
// inhibition, signal subscriptions, exported objects); null, with `error` filled, when it fails.
Connection connect(GBusType bus, std::string* error = nullptr);

// One blocking call on `connection`; like the call below otherwise.
Reply call(GDBusConnection* connection, const char* service, const char* path, const char* interface,
           const char* method, GVariant* parameters, const char* type, int timeoutMs = 5000);
// A call whose reply hands over a file descriptor (a logind inhibitor): `fd` receives the first one,
// owned by the caller, or -1.
Reply callForDescriptor(GDBusConnection* connection, const char* service, const char* path, const char* interface,
                        const char* method, GVariant* parameters, const char* type, int& fd);
// A connection for several blocking calls, opened on first use and again after it broke.
class Bus {
public:
    explicit Bus(GBusType type) : type_(type) {}
    ~Bus();
    Bus(const Bus&) = delete;
    Bus& operator=(const Bus&) = delete;

    // `parameters` may be floating; it is consumed. `type` is the expected reply type.
    Reply call(const char* service, const char* path, const char* interface, const char* method,
               GVariant* parameters, const char* type, int timeoutMs = 5000);
    // A property's value (the inner variant of Properties.Get).
    Reply property(const char* service, const char* path, const char* interface, const char* name);

private:
    GBusType type_;
    GDBusConnection* connection_ = nullptr;
};

// logind's object path of this process's session ($XDG_SESSION_ID, else the session of this
// process), as an "(o)" reply.
Reply logindSession(Bus& bus);

// One blocking method call on a fresh connection to `bus` (so a bus address set for tests is read
// each time). `parameters` may be floating; it is consumed. `type` is the expected reply type.
Reply call(GBusType bus, const char* service, const char* path, const char* interface, const char* method,
           GVariant* parameters, const char* type, int timeoutMs = 5000);
// A property's value (the inner variant of Properties.Get).
Reply property(GBusType bus, const char* service, const char* path, const char* interface, const char* name);

}  // namespace kavri_host::platform::dbus
