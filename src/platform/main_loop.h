#pragma once

#include <functional>
#include <memory>

namespace kavri_host::platform {

// The main thread's loop. Other threads never touch main-thread objects directly: they post
// closures here, which run one at a time on the thread that called run().
class MainLoop {
public:
    virtual ~MainLoop() = default;
    // Safe from any thread, also before run() and after quit(); the closure always runs later, never
    // inside the call. A closure still waiting when the loop is destroyed is dropped without running.
    virtual void post(std::function<void()> work) = 0;
    // Runs posted work until quit() is called.
    virtual void run() = 0;
    // Safe from any thread; run() returns after the closure being executed (if any) finishes.
    virtual void quit() = 0;
    // Runs the handler on the loop when the process is asked to end (SIGTERM, SIGINT, SIGHUP).
    virtual void onTermination(std::function<void()> handler) = 0;
};

// The loop of the process's default GLib context, which the GTK tray will share.
std::unique_ptr<MainLoop> makeMainLoop();

}  // namespace kavri_host::platform
