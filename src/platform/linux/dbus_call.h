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

// One blocking method call on a fresh connection to `bus` (so a bus address set for tests is read
// each time). `parameters` may be floating; it is consumed. `type` is the expected reply type.
Reply call(GBusType bus, const char* service, const char* path, const char* interface, const char* method,
           GVariant* parameters, const char* type, int timeoutMs = 5000);
// A property's value (the inner variant of Properties.Get).
Reply property(GBusType bus, const char* service, const char* path, const char* interface, const char* name);

}  // namespace kavri_host::platform::dbus
