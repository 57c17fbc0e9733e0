/*
 * Implements the banner's screen and window with GTK on X11. The screen reports the work area and
 * density and makes windows; a window stores the layout and text it is given, paints from those
 * copies in its draw handler and passes primary-button releases to the click callback. place() and
 * setText() queue a redraw, so painting follows later from the main loop. An event filter on the
 * root window keeps the banner above windows mapped after it.
 */
#include "tray/gtk_banner.h"

#include "tray/gtk_session.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cmath>

namespace kavri_host {
namespace {

constexpr const char* kTextFamily = "Segoe UI, Cantarell, DejaVu Sans, sans-serif";
constexpr const char* kHintFamily = "Consolas, DejaVu Sans Mono, monospace";

// Two half circles: the first runs from the top down the right side, the second from the bottom up
// the left. Cairo joins the end of one arc to the start of the next with a straight line, which
// gives the long edges. The width must be at least the height, or the arcs cross.
void pillPath(cairo_t* cr, double x, double y, double width, double height) {
    const double radius = height / 2;
    cairo_new_sub_path(cr);
    cairo_arc(cr, x + width - radius, y + radius, radius, -M_PI / 2, M_PI / 2);
    cairo_arc(cr, x + radius, y + radius, radius, M_PI / 2, 3 * M_PI / 2);
    cairo_close_path(cr);
}

// One line in `box`, vertically centred; `centred` also centres it across, else it is cut with an
// ellipsis at the end when too long.
void drawLine(cairo_t* cr, const std::string& text, const char* family, PangoWeight weight, int pixels,
              const BannerBox& box, bool centred) {
    PangoLayout* layout = pango_cairo_create_layout(cr);
    PangoFontDescription* font = pango_font_description_from_string(family);
    pango_font_description_set_weight(font, weight);
    // An absolute size is in device units, so Pango does not apply its own DPI scaling on top of
    // the layout's pixels.
    pango_font_description_set_absolute_size(font, pixels * PANGO_SCALE);
    pango_layout_set_font_description(layout, font);
    pango_font_description_free(font);
    // The phone's name is plain text: no markup, and line breaks stay on the one line.
    pango_layout_set_single_paragraph_mode(layout, TRUE);
    pango_layout_set_text(layout, text.c_str(), -1);
    // Both the ellipsis and the alignment below work against this width.
    pango_layout_set_width(layout, box.width * PANGO_SCALE);
    pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_END);
    pango_layout_set_alignment(layout, centred ? PANGO_ALIGN_CENTER : PANGO_ALIGN_LEFT);
    int width = 0;
    int height = 0;
    pango_layout_get_pixel_size(layout, &width, &height);
    cairo_move_to(cr, box.x, box.y + (box.height - height) / 2.0);
    pango_cairo_show_layout(cr, layout);
    g_object_unref(layout);
}

class GtkBannerWindow final : public BannerWindow {
public:
    explicit GtkBannerWindow(std::function<void(int, int)> onClick) : onClick_(std::move(onClick)) {
        window_ = gtk_window_new(GTK_WINDOW_POPUP);
        // Our own reference beside GTK's: window_ stays valid until the destructor has destroyed
        // it and let this reference go.
        g_object_ref_sink(window_);
        gtk_window_set_title(GTK_WINDOW(window_), "Kavri Host");
        gtk_window_set_accept_focus(GTK_WINDOW(window_), FALSE);
        gtk_window_set_focus_on_map(GTK_WINDOW(window_), FALSE);
        gtk_window_set_keep_above(GTK_WINDOW(window_), TRUE);
        gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window_), TRUE);
        gtk_window_set_skip_pager_hint(GTK_WINDOW(window_), TRUE);
        // GTK paints no theme background on an app-paintable window; draw() fills the whole area
        // itself.
        gtk_widget_set_app_paintable(window_, TRUE);
        gtk_widget_add_events(window_, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK);
        g_signal_connect(window_, "draw", G_CALLBACK(&GtkBannerWindow::onDraw), this);
        g_signal_connect(window_, "button-release-event", G_CALLBACK(&GtkBannerWindow::onRelease), this);
        // The cursor is set on the GdkWindow, which does not exist until the widget is realized.
        g_signal_connect(window_, "realize", G_CALLBACK(&GtkBannerWindow::onRealize), this);

        root_ = gdk_get_default_root_window();
        // Added to the present mask, so that events already selected on the root window keep
        // coming. The substructure mask is what delivers MapNotify for the root's children.
        gdk_window_set_events(root_, GdkEventMask(gdk_window_get_events(root_) | GDK_SUBSTRUCTURE_MASK));
        gdk_window_add_filter(root_, &GtkBannerWindow::onRootEvent, this);
    }
    ~GtkBannerWindow() override {
        // The filter holds a raw pointer to this object, so it goes first; the function and data
        // must match those it was added with.
        gdk_window_remove_filter(root_, &GtkBannerWindow::onRootEvent, this);
        gtk_widget_destroy(window_);
        g_object_unref(window_);
    }
    GtkBannerWindow(const GtkBannerWindow&) = delete;
    GtkBannerWindow& operator=(const GtkBannerWindow&) = delete;

    void place(const BannerLayout& layout) override {
        layout_ = layout;
        gtk_window_move(GTK_WINDOW(window_), layout.window.x, layout.window.y);
        gtk_widget_set_size_request(window_, layout.window.width, layout.window.height);
        gtk_window_resize(GTK_WINDOW(window_), layout.window.width, layout.window.height);
        // The rows together make up the pill. Their union limits both what is seen and what takes
        // the pointer, so a click on a cut-off corner reaches the window below.
        cairo_region_t* shape = cairo_region_create();
        for (const BannerBox& row : pillShape(layout.window.width, layout.window.height)) {
            const cairo_rectangle_int_t rectangle{row.x, row.y, row.width, row.height};
            cairo_region_union_rectangle(shape, &rectangle);
        }
        gtk_widget_shape_combine_region(window_, shape);
        gtk_widget_input_shape_combine_region(window_, shape);
        cairo_region_destroy(shape);
        gtk_widget_queue_draw(window_);
    }

    void setText(const std::string& text) override {
        text_ = text;
        gtk_widget_queue_draw(window_);
    }

    void setVisible(bool visible) override {
        if (visible) {
            gtk_widget_show(window_);
            // gtk_widget_show does nothing for a window that is already visible, so the raise is a
            // step of its own.
            raise();
        } else {
            gtk_widget_hide(window_);
        }
    }

private:
    void raise() {
        if (GdkWindow* own = gtk_widget_get_window(window_)) gdk_window_raise(own);
    }

    static gboolean onDraw(GtkWidget*, cairo_t* cr, gpointer self) {
        static_cast<GtkBannerWindow*>(self)->draw(cr);
        return TRUE;
    }

    void draw(cairo_t* cr) const {
        const BannerLayout& l = layout_;
        // SOURCE replaces whatever the surface held; OVER then blends the smooth edges of the text
        // and the button onto the background.
        cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
        cairo_set_source_rgb(cr, 179 / 255.0, 47 / 255.0, 52 / 255.0);
        cairo_paint(cr);
        cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
        cairo_set_source_rgb(cr, 1, 1, 1);
        drawLine(cr, text_, kTextFamily, PANGO_WEIGHT_BOLD, l.textPixels, l.text, false);
        drawLine(cr, "Ctrl Alt F12", kHintFamily, PANGO_WEIGHT_NORMAL, l.hintPixels, l.hint, true);
        pillPath(cr, l.stop.x, l.stop.y, l.stop.width, l.stop.height);
        cairo_fill(cr);
        // The button was filled with white just above, so its label needs a dark colour.
        cairo_set_source_rgb(cr, 142 / 255.0, 32 / 255.0, 37 / 255.0);
        drawLine(cr, "Stop", kTextFamily, PANGO_WEIGHT_BOLD, l.textPixels, l.stop, true);
    }

    static gboolean onRelease(GtkWidget*, GdkEventButton* event, gpointer self) {
        // The coordinates count from the window's corner, as the layout's boxes do, so
        // ControlBanner can compare them with its stop box directly.
        if (event->button == GDK_BUTTON_PRIMARY)
            static_cast<GtkBannerWindow*>(self)->onClick_(static_cast<int>(event->x), static_cast<int>(event->y));
        return TRUE;
    }

    static void onRealize(GtkWidget* widget, gpointer) {
        GdkDisplay* display = gtk_widget_get_display(widget);
        GdkCursor* hand = gdk_cursor_new_from_name(display, "pointer");
        // A cursor theme may lack the named cursor; the standard X hand then takes its place.
        if (hand == nullptr) hand = gdk_cursor_new_for_display(display, GDK_HAND2);
        gdk_window_set_cursor(gtk_widget_get_window(widget), hand);
        if (hand != nullptr) g_object_unref(hand);
    }

    // Windows mapped after the banner would cover it; only maps count, so another always-on-top
    // window that restacks itself on every change never starts a raising contest with us.
    static GdkFilterReturn onRootEvent(GdkXEvent* raw, GdkEvent*, gpointer data) {
        auto* self = static_cast<GtkBannerWindow*>(data);
        const auto* event = static_cast<XEvent*>(raw);
        // Null until the banner has been realized. Its own map event arrives here as well and is
        // left out by the window id below.
        GdkWindow* own = gtk_widget_get_window(self->window_);
        if (event->type == MapNotify && own != nullptr && gtk_widget_get_visible(self->window_) &&
            event->xmap.window != gdk_x11_window_get_xid(own))
            self->raise();
        return GDK_FILTER_CONTINUE;
    }

    std::function<void(int, int)> onClick_;
    GtkWidget* window_ = nullptr;
    GdkWindow* root_ = nullptr;
    BannerLayout layout_;
    std::string text_;
};

class GtkBannerScreen final : public BannerScreen {
public:
    std::optional<BannerBox> primaryWorkArea() override {
        if (!gtkReady()) return std::nullopt;
        GdkDisplay* display = gdk_display_get_default();
        GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
        // A display may have no primary monitor set; the first one then stands in.
        if (monitor == nullptr) monitor = gdk_display_get_monitor(display, 0);
        if (monitor == nullptr) return std::nullopt;
        GdkRectangle area{};
        gdk_monitor_get_workarea(monitor, &area);
        return BannerBox{area.x, area.y, area.width, area.height};
    }

    // Read afresh from the root window: the copy Xlib took when it connected misses later changes.
    int dpi() override {
        if (!gtkReady()) return 96;
        GdkDisplay* display = gdk_display_get_default();
        if (!GDK_IS_X11_DISPLAY(display)) return 96;
        Display* x = gdk_x11_display_get_xdisplay(display);
        Atom type = None;
        int format = 0;
        unsigned long count = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        std::string resources;
        // The length counts 32-bit units, so up to 256 KiB are read. A missing property also
        // returns Success, but with no data.
        if (XGetWindowProperty(x, DefaultRootWindow(x), XA_RESOURCE_MANAGER, 0, 1 << 16, False, XA_STRING, &type,
                               &format, &count, &after, &data) == Success &&
            data != nullptr) {
            // count is a number of items, which equals the number of bytes only for format 8.
            if (format == 8) resources.assign(reinterpret_cast<const char*>(data), count);
            XFree(data);
        }
        return xftDpi(resources);
    }

    std::unique_ptr<BannerWindow> createWindow(std::function<void(int, int)> onClick) override {
        // The window's root filter reads raw X events, so another kind of display gets no window.
        // ControlBanner takes the nullptr as a failed try and asks again on a later update.
        if (!gtkReady() || !GDK_IS_X11_DISPLAY(gdk_display_get_default())) return nullptr;
        return std::make_unique<GtkBannerWindow>(std::move(onClick));
    }
};

}  // namespace

std::shared_ptr<BannerScreen> makeGtkBannerScreen() { return std::make_shared<GtkBannerScreen>(); }

}  // namespace kavri_host
