// A GTK 3 client for the end-to-end tests: one window with a text entry that reports, one line per
// change on standard output, what the entry holds (JSON-quoted UTF-8), its selection, the keys it is
// handed with their modifier state, and when its window gets the focus. Commands on standard input:
// "clear", "focus", "quit".
//
//   kavri-e2e-gtk-entry --geometry WxH+X+Y [--title TEXT]
//
// Run it with NO_AT_BRIDGE=1, GTK_A11Y=none and GSETTINGS_BACKEND=memory so that it needs no session
// bus, and with GTK_IM_MODULE=gtk-im-context-simple so that no input method server stands between
// the X server and the entry.

#include <gtk/gtk.h>

#include "json_quote.h"
#include "support/line_splitter.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

struct Arguments {
    int x = 0, y = 0, width = 400, height = 80;
    std::string title = "e2e entry";
};

void say(const std::string& line) {
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

struct Client {
    GtkWidget* window = nullptr;
    GtkWidget* entry = nullptr;
    bool ready = false;
    kavri_host::testing::LineSplitter input;
};

void onChanged(GtkEditable* editable, gpointer) {
    say("gtk: text " + kavri_e2e::jsonQuoted(gtk_entry_get_text(GTK_ENTRY(editable))));
}

void onSelection(GObject* object, GParamSpec*, gpointer) {
    int start = 0, end = 0;
    gtk_editable_get_selection_bounds(GTK_EDITABLE(object), &start, &end);
    say("gtk: selection " + std::to_string(start) + " " + std::to_string(end));
}

gboolean onKey(GtkWidget*, GdkEventKey* event, gpointer) {
    const char* name = gdk_keyval_name(event->keyval);
    say(std::string("gtk: ") + (event->type == GDK_KEY_PRESS ? "keydown " : "keyup ") + (name ? name : "none") +
        " state " + std::to_string(event->state & GDK_MODIFIER_MASK));
    return FALSE;
}

gboolean onFocus(GtkWidget*, GdkEvent*, gpointer) {
    say("gtk: focus");
    return FALSE;
}

gboolean onMapped(GtkWidget*, GdkEvent*, gpointer data) {
    auto* client = static_cast<Client*>(data);
    if (client->ready) return FALSE;
    client->ready = true;
    GtkAllocation entry{};
    gtk_widget_get_allocation(client->entry, &entry);
    int x = 0, y = 0;
    gdk_window_get_origin(gtk_widget_get_window(client->window), &x, &y);
    // Where the entry is on the screen, so that a test can aim at it.
    say("gtk: ready " + std::to_string(entry.width) + "x" + std::to_string(entry.height) + "+" +
        std::to_string(x + entry.x) + "+" + std::to_string(y + entry.y));
    return FALSE;
}

gboolean onInput(GIOChannel* channel, GIOCondition condition, gpointer data) {
    auto* client = static_cast<Client*>(data);
    char buffer[256];
    gsize got = 0;
    if ((condition & G_IO_IN) &&
        g_io_channel_read_chars(channel, buffer, sizeof buffer, &got, nullptr) == G_IO_STATUS_NORMAL && got > 0) {
        client->input.feed(buffer, got, [client](const std::string& command) {
            if (command == "clear") {
                gtk_entry_set_text(GTK_ENTRY(client->entry), "");
            } else if (command == "focus") {
                gtk_window_present(GTK_WINDOW(client->window));
                gtk_widget_grab_focus(client->entry);
            } else if (command == "quit") {
                gtk_main_quit();
            }
            say("gtk: did " + command);
        });
        return TRUE;
    }
    gtk_main_quit();  // standard input closed: the test is gone
    return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
    Arguments args;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--geometry") == 0 &&
            std::sscanf(argv[i + 1], "%dx%d+%d+%d", &args.width, &args.height, &args.x, &args.y) == 4)
            continue;
        if (std::strcmp(argv[i], "--title") == 0) {
            args.title = argv[i + 1];
            continue;
        }
        std::fprintf(stderr, "usage: %s --geometry WxH+X+Y [--title TEXT]\n", argv[0]);
        return 2;
    }
    if (!gtk_init_check(nullptr, nullptr)) {
        std::fprintf(stderr, "gtk: cannot open the display\n");
        return 1;
    }
    Client client;
    client.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(client.window), args.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(client.window), args.width, args.height);
    gtk_window_move(GTK_WINDOW(client.window), args.x, args.y);
    client.entry = gtk_entry_new();
    gtk_container_add(GTK_CONTAINER(client.window), client.entry);
    g_signal_connect(client.entry, "changed", G_CALLBACK(onChanged), nullptr);
    g_signal_connect(client.entry, "notify::selection-bound", G_CALLBACK(onSelection), nullptr);
    g_signal_connect(client.entry, "notify::cursor-position", G_CALLBACK(onSelection), nullptr);
    g_signal_connect(client.window, "key-press-event", G_CALLBACK(onKey), nullptr);
    g_signal_connect(client.window, "key-release-event", G_CALLBACK(onKey), nullptr);
    g_signal_connect(client.window, "map-event", G_CALLBACK(onMapped), &client);
    g_signal_connect(client.window, "focus-in-event", G_CALLBACK(onFocus), nullptr);
    g_signal_connect(client.window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    GIOChannel* input = g_io_channel_unix_new(0);
    g_io_channel_set_encoding(input, nullptr, nullptr);
    g_io_channel_set_buffered(input, FALSE);  // a read hands over what is there, not a full buffer
    g_io_add_watch(input, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), onInput, &client);
    gtk_widget_show_all(client.window);
    gtk_main();
    g_io_channel_unref(input);
    return 0;
}
