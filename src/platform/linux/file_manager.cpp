/*
 * Asks the desktop's file manager over D-Bus to select a file, and falls back to launching an
 * opener on the containing folder.
 */
#include "platform/files.h"

#include "platform/linux/dbus_call.h"
#include "platform/spawn.h"

namespace kavri_host::platform {

bool showInFileManager(const std::string& path, const std::string& opener) {
    // Null for a relative path, which goes straight to the fallback.
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    if (uri != nullptr) {
        GVariantBuilder items;
        g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
        g_variant_builder_add(&items, "s", uri);
        g_free(uri);
        const auto reply = dbus::call(G_BUS_TYPE_SESSION, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                      "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &items, ""),
                                      nullptr, 3000);
        if (reply) return true;
    }
    // "/home/a/b.txt" gives "/home/a", "/b.txt" gives "/", and a bare "b.txt" gives the current
    // folder.
    const auto slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    return spawnDetached({opener, folder}) == 0;
}

}  // namespace kavri_host::platform
