#pragma once

#include "platform/linux/dbus_call.h"

#include <string>

namespace kavri_host::testing {

// The methods a dbusmock object has seen, space-separated; with `firstArgument` each name is
// followed by its first argument in GVariant text form, as in Inhibit('Kavri Host').
inline std::string mockCalls(GBusType bus, const char* name, const char* path, bool firstArgument = false) {
    const auto reply = platform::dbus::call(bus, name, path, "org.freedesktop.DBus.Mock", "GetCalls", nullptr,
                                            "(a(tsav))");
    std::string text;
    if (!reply) return text;
    GVariantIter* iter = nullptr;
    g_variant_get(reply.value.get(), "(a(tsav))", &iter);
    guint64 time = 0;
    const gchar* method = nullptr;
    GVariantIter* args = nullptr;
    while (g_variant_iter_loop(iter, "(t&sav)", &time, &method, &args)) {
        text += method;
        GVariant* first = nullptr;
        if (firstArgument && g_variant_iter_next(args, "v", &first)) {
            gchar* printed = g_variant_print(first, FALSE);
            text += std::string("(") + printed + ")";
            g_free(printed);
            g_variant_unref(first);
        }
        text += " ";
    }
    g_variant_iter_free(iter);
    return text;
}

}  // namespace kavri_host::testing
