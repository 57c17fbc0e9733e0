/*
 * Checks the tray icon at two levels. The first test looks at the drawn pixels alone. The second
 * follows one icon through its life on a mock session bus: it reports that no watcher is there,
 * registers once one appears, then answers property reads, a click and menu events as a panel
 * would send them. The icon is served by this thread's main loop, so blocking queries go through a
 * helper that runs them on another thread while this one keeps the loop turning.
 */
#include "platform/tray_icon.h"

#include "support/library_caches_lsan.h"
#include "support/session_bus_mock.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <future>


namespace kavri_host {
namespace {

constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";

TEST(TrayIconPixels, RoundedSquareInTheStateColourWithAWhiteLetter) {
    // Indexed by state, as 0xAARRGGBB. State 2 is the green that the bus test below finds again as
    // the bytes FF 1E 96 50.
    const uint32_t colours[] = {0xFF6E7687, 0xFF2459D8, 0xFF1E9650, 0xFFC42828};
    for (const int size : {16, 22, 48}) {
        for (int state = 0; state < 4; ++state) {
            const auto pixels = platform::trayIconPixels(state, size);
            ASSERT_EQ(pixels.size(), static_cast<std::size_t>(size * size));
            const auto at = [&](int x, int y) { return pixels[static_cast<std::size_t>(y * size + x)]; };
            // The top byte is the alpha: a corner must be less than a quarter opaque, which leaves
            // room for a softened edge.
            EXPECT_LT(at(0, 0) >> 24, 0x40u) << "rounded corner, size " << size;
            EXPECT_LT(at(size - 1, size - 1) >> 24, 0x40u);
            // Column 1 of the middle row lies inside the square but left of the letter, so it must
            // be the exact state colour, with no blending.
            EXPECT_EQ(at(1, size / 2), colours[state]) << "edge, size " << size;
            int white = 0;
            // The comparison adds 0 or 1 for each pixel. At size 16 the bound is 256 / 20 = 12, so
            // at least 13 pixels must be pure white.
            for (const uint32_t p : pixels) white += p == 0xFFFFFFFF;
            EXPECT_GT(white, size * size / 20) << "the letter, size " << size;
        }
    }
}

// Runs a blocking D-Bus query on another thread while this one serves the icon.
template <typename Query>
auto serving(Query query) {
    // The query needs a thread of its own: made here, it would block the very loop that has to
    // answer it, and neither side would go on.
    auto result = std::async(std::launch::async, query);
    while (result.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready)
        g_main_context_iteration(nullptr, FALSE);
    return result.get();
}

bool serveUntil(const std::function<bool()>& condition) {
    // Pending bus events are drained before each look at the condition, since the callbacks that
    // change it run from this loop.
    return testing::eventually([&] {
        while (g_main_context_iteration(nullptr, FALSE)) {}
        return condition();
    });
}

// The whole life of the icon on one bus: the session connection is per process.
TEST(SniTrayIcon, RegistersWhenTheWatcherComesAndServesItsStateAndMenu) {
    testing::SessionBusMock session;
    ASSERT_TRUE(session.ready());
    std::vector<std::string> unavailable;
    std::vector<std::pair<int, int>> clicks;
    int quits = 0;
    int toggles = 0;
    platform::TrayIconEvents events;
    events.activate = [&](int x, int y) { clicks.emplace_back(x, y); };
    events.quit = [&] { ++quits; };
    events.toggleSharing = [&] { ++toggles; };
    events.unavailable = [&](const std::string& reason) { unavailable.push_back(reason); };
    // The callbacks hold references to the locals above. The icon is declared after them and after
    // the bus, so it is destroyed first.
    auto icon = platform::makeTrayIcon(events);
    ASSERT_TRUE(serveUntil([&] { return !unavailable.empty(); }));
    EXPECT_EQ(unavailable, std::vector<std::string>{"no StatusNotifierWatcher on the session bus"});

    // A notification area that starts later gets the icon.
    ASSERT_TRUE(session.addObject(kWatcher, kWatcherPath, kWatcher));
    ASSERT_TRUE(session.method(kWatcher, kWatcherPath, kWatcher, "RegisterStatusNotifierItem", "s", "", ""));
    // For process 4242 this is org.kde.StatusNotifierItem-4242-1. The icon must register under
    // this name, and the queries below use it as the bus name to talk to.
    const std::string item = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1";
    ASSERT_TRUE(serveUntil([&] {
        return serving([&] { return session.calls(kWatcher, kWatcherPath); }) ==
               "RegisterStatusNotifierItem('" + item + "') ";
    }));

    icon->update(2, "Kavri Host: Pixel is viewing Screen 1", true);
    const auto property = [&](const char* name) {
        return serving([&] {
            auto reply = platform::dbus::property(G_BUS_TYPE_SESSION, item.c_str(), "/StatusNotifierItem",
                                                  "org.kde.StatusNotifierItem", name);
            if (!reply) return std::string("error: ") + reply.error;
            // FALSE leaves out type annotations, so the expected strings below are plain GVariant
            // text. The printed text is allocated by GLib and is copied before it is freed.
            gchar* text = g_variant_print(reply.value.get(), FALSE);
            std::string printed = text;
            g_free(text);
            return printed;
        });
    };
    EXPECT_EQ(property("ToolTip"), "('', [], 'Kavri Host', 'Kavri Host: Pixel is viewing Screen 1')");
    EXPECT_EQ(property("Menu"), "'/MenuBar'");
    // D-Bus strings must be valid UTF-8, so the stray byte has to be replaced before sending; EF
    // BF BD is U+FFFD.
    icon->update(2, "Kavri Host: \xffPixel is viewing", true);  // not UTF-8: shown with a replacement
    EXPECT_EQ(property("ToolTip"), "('', [], 'Kavri Host', 'Kavri Host: \xef\xbf\xbdPixel is viewing')");
    const std::string pixmap = property("IconPixmap");
    for (const char* size : {"(16, 16, ", "(22, 22, ", "(24, 24, ", "(32, 32, ", "(48, 48, ", "(64, 64, "})
        EXPECT_NE(pixmap.find(size), std::string::npos) << size;
    // The green of a viewed PC, opaque, in network order, at the left edge of the middle row.
    const auto green = serving([&] {
        auto reply = platform::dbus::property(G_BUS_TYPE_SESSION, item.c_str(), "/StatusNotifierItem",
                                              "org.kde.StatusNotifierItem", "IconPixmap");
        GVariant* first = g_variant_get_child_value(reply.value.get(), 0);
        GVariant* bytes = g_variant_get_child_value(first, 2);
        gsize length = 0;
        const auto* data = static_cast<const guint8*>(g_variant_get_fixed_array(bytes, &length, 1));
        // Row 8, column 1 of the 16-pixel picture at four bytes a pixel: (8 * 16 + 1) * 4 = 516.
        const std::size_t at = (8 * 16 + 1) * 4;
        // Copied out because the data belongs to the variant released next.
        std::vector<int> argb(data + at, data + at + 4);
        g_variant_unref(bytes);
        g_variant_unref(first);
        return argb;
    });
    EXPECT_EQ(green, (std::vector<int>{0xFF, 0x1E, 0x96, 0x50}));

    serving([&] {
        return platform::dbus::call(G_BUS_TYPE_SESSION, item.c_str(), "/StatusNotifierItem",
                                    "org.kde.StatusNotifierItem", "Activate", g_variant_new("(ii)", 1800, 10), nullptr);
    });
    ASSERT_TRUE(serveUntil([&] { return !clicks.empty(); }));
    EXPECT_EQ(clicks[0], std::make_pair(1800, 10));

    // The menu: find the items by label and click them as a panel would.
    const auto layout = serving([&] {
        // Asks from the root item 0, to any depth (-1), with no filter on the properties.
        auto reply = platform::dbus::call(G_BUS_TYPE_SESSION, item.c_str(), "/MenuBar", "com.canonical.dbusmenu",
                                          "GetLayout", g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)),
                                          "(u(ia{sv}av))");
        std::map<std::string, int> ids;
        if (!reply) return ids;
        GVariant* root = g_variant_get_child_value(reply.value.get(), 1);
        GVariant* children = g_variant_get_child_value(root, 2);
        for (gsize i = 0; i < g_variant_n_children(children); ++i) {
            GVariant* boxed = g_variant_get_child_value(children, i);
            GVariant* child = g_variant_get_variant(boxed);
            gint32 id = 0;
            GVariant* properties = nullptr;
            g_variant_get_child(child, 0, "i", &id);
            properties = g_variant_get_child_value(child, 1);
            const gchar* label = nullptr;
            // The label is borrowed from the properties, so it becomes a map key before they are
            // released. An item without a label is left out.
            if (g_variant_lookup(properties, "label", "&s", &label)) ids[label] = id;
            g_variant_unref(properties);
            g_variant_unref(child);
            g_variant_unref(boxed);
        }
        g_variant_unref(children);
        g_variant_unref(root);
        return ids;
    });
    EXPECT_EQ(layout.count("Open Kavri Host"), 1u);
    ASSERT_EQ(layout.count("Stop sharing"), 1u);  // the label follows the sharing state
    ASSERT_EQ(layout.count("Quit"), 1u);
    const auto click = [&](int id) {
        serving([&] {
            return platform::dbus::call(G_BUS_TYPE_SESSION, item.c_str(), "/MenuBar", "com.canonical.dbusmenu",
                                        "Event", g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u),
                                        nullptr);
        });
    };
    click(layout.at("Stop sharing"));
    // Quit is clicked last, so once it has arrived the toggle is expected to have been counted
    // too.
    click(layout.at("Quit"));
    ASSERT_TRUE(serveUntil([&] { return quits == 1; }));
    EXPECT_EQ(toggles, 1);
    EXPECT_EQ(unavailable.size(), 1u);
}

}  // namespace
}  // namespace kavri_host
