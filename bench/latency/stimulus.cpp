// The latency probe's stimulus: a large window that takes the colour it is told on standard input
// ("fill RRGGBB") and says, right after the X server has done it (XSync), the wall-clock time in
// milliseconds: "stimulus: filled RRGGBB <ms>". The viewer side compares that with the wall-clock time
// at which the new colour is first shown.
//
// With --animate it draws moving stripes 30 times a second instead, until standard input has data
// or closes (the CPU figures' busy screen).
//
//   kavri-latency-stimulus --geometry WxH+X+Y [--animate]

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/line_splitter.h"

namespace {

double wallClockMs() {
    using namespace std::chrono;
    return duration<double, std::milli>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

int main(int argc, char** argv) {
    int x = 0, y = 0;
    unsigned width = 0, height = 0;
    const bool animate = argc == 4 && std::string(argv[3]) == "--animate";
    if ((argc != 3 && !animate) || std::string(argv[1]) != "--geometry" ||
        std::sscanf(argv[2], "%ux%u+%d+%d", &width, &height, &x, &y) != 4) {
        std::fprintf(stderr, "usage: %s --geometry WxH+X+Y [--animate]\n", argv[0]);
        return 2;
    }
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        std::fprintf(stderr, "stimulus: cannot open the display\n");
        return 1;
    }
    XSetWindowAttributes attributes{};
    attributes.background_pixel = 0;
    // No window manager decides where it goes or puts a frame around it.
    attributes.override_redirect = True;
    attributes.event_mask = ExposureMask;
    const Window window = XCreateWindow(display, DefaultRootWindow(display), x, y, width, height, 0, CopyFromParent,
                                        InputOutput, CopyFromParent, CWBackPixel | CWOverrideRedirect | CWEventMask,
                                        &attributes);
    XMapRaised(display, window);
    XEvent event;
    do XNextEvent(display, &event);
    while (event.type != Expose);
    std::printf("stimulus: ready\n");
    std::fflush(stdout);

    if (animate) {
        // Moving diagonal stripes in changing colours, 30 pictures a second, until stdin closes.
        const GC gc = XCreateGC(display, window, 0, nullptr);
        for (unsigned frame = 0;; ++frame) {
            pollfd input{STDIN_FILENO, POLLIN, 0};
            if (::poll(&input, 1, 0) > 0) break;
            for (int stripe = -static_cast<int>(height); stripe < static_cast<int>(width); stripe += 40) {
                const unsigned shade = (frame * 7 + static_cast<unsigned>(stripe + 1000) * 3) & 0xff;
                XSetForeground(display, gc, (shade << 16) | ((255 - shade) << 8) | ((shade * 5) & 0xff));
                const int offset = static_cast<int>(frame % 40);
                XPoint points[4] = {{static_cast<short>(stripe + offset), 0},
                                    {static_cast<short>(stripe + offset + 20), 0},
                                    {static_cast<short>(stripe + offset + 20 + static_cast<int>(height)), static_cast<short>(height)},
                                    {static_cast<short>(stripe + offset + static_cast<int>(height)), static_cast<short>(height)}};
                XFillPolygon(display, window, gc, points, 4, Convex, CoordModeOrigin);
            }
            XSync(display, False);
            ::usleep(33333);
        }
        XFreeGC(display, gc);
        XCloseDisplay(display);
        return 0;
    }

    kavri_host::testing::LineSplitter input;
    char buffer[256];
    for (;;) {
        const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (got <= 0) break;
        input.feed(buffer, static_cast<std::size_t>(got), [&](const std::string& command) {
            if (command.rfind("fill ", 0) != 0) return;
            XSetWindowBackground(display, window, std::strtoul(command.c_str() + 5, nullptr, 16));
            XClearWindow(display, window);
            XSync(display, False);
            std::printf("stimulus: filled %s %.3f\n", command.c_str() + 5, wallClockMs());
            std::fflush(stdout);
        });
    }
    XDestroyWindow(display, window);
    XCloseDisplay(display);
    return 0;
}
