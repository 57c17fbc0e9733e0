// The latency probe's stimulus: a large window that takes the colour it is told on standard input
// ("fill RRGGBB") and says, right after the X server has done it (XSync), the wall-clock time in
// milliseconds: "stimulus: filled RRGGBB <ms>". The viewer side compares that with the wall-clock time
// at which the new colour is first shown.
//
//   kavri-latency-stimulus --geometry WxH+X+Y

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

double wallClockMs() {
    using namespace std::chrono;
    return duration<double, std::milli>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

int main(int argc, char** argv) {
    int x = 0, y = 0;
    unsigned width = 0, height = 0;
    if (argc != 3 || std::string(argv[1]) != "--geometry" ||
        std::sscanf(argv[2], "%ux%u+%d+%d", &width, &height, &x, &y) != 4) {
        std::fprintf(stderr, "usage: %s --geometry WxH+X+Y\n", argv[0]);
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

    std::string pending;
    char buffer[256];
    for (;;) {
        const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (got <= 0) break;
        pending.append(buffer, static_cast<std::size_t>(got));
        for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
            const std::string command = pending.substr(0, end);
            pending.erase(0, end + 1);
            if (command.rfind("fill ", 0) != 0) continue;
            XSetWindowBackground(display, window, std::strtoul(command.c_str() + 5, nullptr, 16));
            XClearWindow(display, window);
            XSync(display, False);
            std::printf("stimulus: filled %s %.3f\n", command.c_str() + 5, wallClockMs());
            std::fflush(stdout);
        }
    }
    XDestroyWindow(display, window);
    XCloseDisplay(display);
    return 0;
}
