/*
 * Ties a running share to the control banner. A GLib timer reads the sharing status every 500 ms
 * and shows or hides the banner from it, while the banner's stop button and account changes go the
 * other way, into the sharing object. Both of those hide the banner first instead of waiting for
 * the next tick.
 */
#include "tray/headless_shell.h"

#include "host/headless_sharing.h"
#include "tray/control_banner.h"
#include "tray/gtk_banner.h"

#include <glib.h>

namespace kavri_host {
namespace {

class HeadlessShell final : public AppContent {
public:
    explicit HeadlessShell(platform::MainLoop& loop)
        : sharing_(startHeadlessSharing(loop)),
          banner_([this] { stopSharing(); }, makeGtkBannerScreen()),
          timer_(g_timeout_add(500, &HeadlessShell::onTick, this)) {}
    // The timer holds a raw this, so its source is removed before the members it uses are
    // destroyed.
    ~HeadlessShell() override { g_source_remove(timer_); }
    HeadlessShell(const HeadlessShell&) = delete;
    HeadlessShell& operator=(const HeadlessShell&) = delete;

    void show() override { sharing_->show(); }
    void setControlAllowed(bool allowed) override { sharing_->setControlAllowed(allowed); }
    void accountChanged() override {
        banner_.show(false, {});
        sharing_->accountChanged();
    }

private:
    static gboolean onTick(gpointer self) {
        auto* shell = static_cast<HeadlessShell*>(self);
        const HostStatus status = shell->sharing_->status();
        shell->banner_.show(status.controlled, status.viewerDevice);
        return G_SOURCE_CONTINUE;
    }

    void stopSharing() {
        banner_.show(false, {});
        sharing_->stopSharing();
    }

    std::unique_ptr<HeadlessSharing> sharing_;
    ControlBanner banner_;
    guint timer_;
};

}  // namespace

std::unique_ptr<AppContent> startHeadlessShell(platform::MainLoop& loop) {
    return std::make_unique<HeadlessShell>(loop);
}

}  // namespace kavri_host
