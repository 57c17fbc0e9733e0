/*
 * Keeps one banner window in step with the wanted state. show() takes each status update, makes
 * the window on first need and reuses it from then on; click() turns a hit on the layout's stop
 * box into the stop callback. visible_ holds what was asked for and shown_ what was reached, so
 * they differ while no window can be made.
 */
#include "tray/control_banner.h"

#include "app/log.h"

#include <utility>

namespace kavri_host {

ControlBanner::ControlBanner(std::function<void()> stop, std::shared_ptr<BannerScreen> screen)
    : stop_(std::move(stop)), screen_(std::move(screen)) {}

ControlBanner::~ControlBanner() = default;

void ControlBanner::show(bool visible, const std::string& viewerName) {
    if (viewerName != viewerName_) {
        viewerName_ = viewerName;
        if (window_) window_->setText(bannerText(viewerName_));
        if (shown_ && visible) logLine("tray: control banner shows " + forLog(bannerText(viewerName_)));
    }
    // After a failed try visible_ is true but shown_ is false, so a repeated show(true) passes
    // this check and tries again.
    if (visible == visible_ && visible == shown_) return;
    visible_ = visible;
    if (!visible) {
        if (window_) window_->setVisible(false);
        shown_ = false;
        return;
    }
    // The work area and the density may have changed while the banner was hidden.
    const auto workArea = screen_->primaryWorkArea();
    if (!workArea) {
        // exchange returns the old flag, so a run of failed tries logs one line.
        if (!window_ && !std::exchange(creationFailed_, true)) logLine("tray: could not create the control banner");
        return;
    }
    const BannerLayout layout = bannerLayout(*workArea, screen_->dpi());
    if (!window_) {
        window_ = screen_->createWindow([this](int x, int y) { click(x, y); });
        if (!window_) {
            if (!std::exchange(creationFailed_, true)) logLine("tray: could not create the control banner");
            return;
        }
        creationFailed_ = false;
    }
    layout_ = layout;
    window_->place(layout_);
    window_->setText(bannerText(viewerName_));
    window_->setVisible(true);
    shown_ = true;
    logLine("tray: control banner shows " + forLog(bannerText(viewerName_)));
}

void ControlBanner::click(int x, int y) {
    if (visible_ && layout_.stop.contains(x, y) && stop_) stop_();
}

}  // namespace kavri_host
