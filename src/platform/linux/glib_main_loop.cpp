#include "platform/main_loop.h"

#include "platform/linux/wake_fd.h"

#include <glib-unix.h>
#include <glib.h>

#include <csignal>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

namespace kavri_host::platform {
namespace {

// Closures wait in the loop's own queue and an eventfd wakes the loop for them. Other threads touch
// nothing of GLib: a context that nobody owns at the moment (before run(), after it) would otherwise
// run an invoked closure on the caller's own thread, and a quit could land between run()'s check and
// the loop's start and be lost.
class GlibMainLoop final : public MainLoop {
public:
    GlibMainLoop()
        : loop_(g_main_loop_new(nullptr, FALSE)),
          wakeSource_(g_unix_fd_add(wake_.fd(), G_IO_IN, &GlibMainLoop::onWake, this)) {}
    ~GlibMainLoop() override {
        // Closures still waiting are dropped with the queue, without running.
        g_source_remove(wakeSource_);
        for (const guint source : sources_) g_source_remove(source);
        g_main_loop_unref(loop_);
    }
    GlibMainLoop(const GlibMainLoop&) = delete;
    GlibMainLoop& operator=(const GlibMainLoop&) = delete;

    void post(std::function<void()> work) override {
        {
            std::lock_guard lock(mutex_);
            waiting_.push_back(std::move(work));
        }
        wake_.signal();
    }

    void onTermination(std::function<void()> handler) override {
        terminationHandler_ = std::move(handler);
        for (const int signal : {SIGTERM, SIGINT, SIGHUP})
            sources_.push_back(g_unix_signal_add(signal, &GlibMainLoop::onSignal, this));
    }

    void run() override {
        {
            // A quit that came before run() ends this run at once, and only this one.
            std::lock_guard lock(mutex_);
            if (std::exchange(quitRequested_, false)) return;
        }
        g_main_loop_run(loop_);
    }

    void quit() override {
        {
            std::lock_guard lock(mutex_);
            quitRequested_ = true;
        }
        wake_.signal();
    }

private:
    static gboolean onWake(gint, GIOCondition, gpointer self) {
        auto* loop = static_cast<GlibMainLoop*>(self);
        loop->wake_.clear();
        loop->runWaiting();
        return G_SOURCE_CONTINUE;
    }

    // Closures posted while these run wait for the next wake, so none runs inside another.
    void runWaiting() {
        std::deque<std::function<void()>> batch;
        bool quit = false;
        {
            std::lock_guard lock(mutex_);
            batch.swap(waiting_);
            quit = std::exchange(quitRequested_, false);
        }
        for (auto& work : batch)
            if (work) work();
        if (quit) g_main_loop_quit(loop_);
    }

    static gboolean onSignal(gpointer self) {
        auto* loop = static_cast<GlibMainLoop*>(self);
        if (loop->terminationHandler_) loop->terminationHandler_();
        return G_SOURCE_CONTINUE;
    }

    GMainLoop* loop_;
    WakeFd wake_;
    guint wakeSource_;
    std::mutex mutex_;
    std::deque<std::function<void()>> waiting_;  // guarded by mutex_
    bool quitRequested_ = false;                 // guarded by mutex_
    std::function<void()> terminationHandler_;
    std::vector<guint> sources_;
};

}  // namespace

std::unique_ptr<MainLoop> makeMainLoop() { return std::make_unique<GlibMainLoop>(); }

}  // namespace kavri_host::platform
