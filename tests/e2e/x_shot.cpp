// Writes what the X display in $DISPLAY shows as a PNG file: the whole screen, or a window's area
// given as its X id (decimal or 0x hex), e.g. `kavri-e2e-xshot out.png [window]`.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    if (argc < 2 || !gtk_init_check(nullptr, nullptr)) {
        std::fprintf(stderr, "usage: kavri-e2e-xshot out.png [window] (with a display)\n");
        return 2;
    }
    GdkWindow* root = gdk_get_default_root_window();
    int x = 0;
    int y = 0;
    int width = gdk_window_get_width(root);
    int height = gdk_window_get_height(root);
    if (argc > 2) {
        // The window's place on the screen, read through the root so that the frame is left out.
        GdkWindow* window = gdk_x11_window_foreign_new_for_display(gdk_display_get_default(),
                                                                   std::strtoul(argv[2], nullptr, 0));
        if (window == nullptr) {
            std::fprintf(stderr, "no window %s\n", argv[2]);
            return 1;
        }
        gdk_window_get_origin(window, &x, &y);
        width = gdk_window_get_width(window);
        height = gdk_window_get_height(window);
    }
    GdkPixbuf* picture = gdk_pixbuf_get_from_window(root, x, y, width, height);
    GError* error = nullptr;
    if (picture == nullptr || !gdk_pixbuf_save(picture, argv[1], "png", &error, nullptr)) {
        std::fprintf(stderr, "could not write %s: %s\n", argv[1], error != nullptr ? error->message : "no picture");
        return 1;
    }
    g_object_unref(picture);
    return 0;
}
