#include "platform/main_loop.h"

#include <glib-unix.h>
#include <glib.h>

#include <csignal>

#include <atomic>
#include <vector>

namespace kavri_host::platform {
namespace {

class GlibMainLoop final : public MainLoop {
public:
    GlibMainLoop() : loop_(g_main_loop_new(nullptr, FALSE)) {}
    ~GlibMainLoop() override {
        for (const guint source : sources_) g_source_remove(source);
        g_main_loop_unref(loop_);
    }
    GlibMainLoop(const GlibMainLoop&) = delete;
    GlibMainLoop& operator=(const GlibMainLoop&) = delete;

    void post(std::function<void()> work) override {
        auto* heap = new Posted{std::move(work)};
        g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, &GlibMainLoop::runPosted, heap,
                                   &GlibMainLoop::freePosted);
    }

    void onTermination(std::function<void()> handler) override {
        terminationHandler_ = std::move(handler);
        for (const int signal : {SIGTERM, SIGINT, SIGHUP})
            sources_.push_back(g_unix_signal_add(signal, &GlibMainLoop::onSignal, this));
    }

    void run() override {
        // A quit that came before run() must still end the loop at once.
        if (quitRequested_.exchange(false)) return;
        g_main_loop_run(loop_);
        quitRequested_ = false;
    }

    void quit() override {
        quitRequested_ = true;
        // Through the context, so that a quit from another thread reaches a loop that is only about
        // to start running.
        g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, &GlibMainLoop::quitLoop, g_main_loop_ref(loop_),
                                   reinterpret_cast<GDestroyNotify>(g_main_loop_unref));
    }

private:
    struct Posted {
        std::function<void()> work;
    };

    static gboolean runPosted(gpointer data) {
        auto* posted = static_cast<Posted*>(data);
        if (posted->work) posted->work();
        return G_SOURCE_REMOVE;
    }
    static gboolean quitLoop(gpointer loop) {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
    }
    static gboolean onSignal(gpointer self) {
        auto* loop = static_cast<GlibMainLoop*>(self);
        if (loop->terminationHandler_) loop->terminationHandler_();
        return G_SOURCE_CONTINUE;
    }
    static void freePosted(gpointer data) { delete static_cast<Posted*>(data); }

    GMainLoop* loop_;
    std::atomic<bool> quitRequested_{false};
    std::function<void()> terminationHandler_;
    std::vector<guint> sources_;
};

}  // namespace

std::unique_ptr<MainLoop> makeMainLoop() { return std::make_unique<GlibMainLoop>(); }

}  // namespace kavri_host::platform
