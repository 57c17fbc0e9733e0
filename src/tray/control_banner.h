#pragma once

#include "tray/banner_layout.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kavri_host {

// One native banner window; lives hidden or shown until it is destroyed.
class BannerWindow {
public:
    virtual ~BannerWindow() = default;
    virtual void place(const BannerLayout& layout) = 0;
    virtual void setText(const std::string& text) = 0;
    // Shown without ever taking the keyboard focus.
    virtual void setVisible(bool visible) = 0;
};

// The screen the banner shows on and how its windows are made.
class BannerScreen {
public:
    virtual ~BannerScreen() = default;
    // The primary monitor's work area in screen pixels; nothing while no screen can be reached.
    virtual std::optional<BannerBox> primaryWorkArea() = 0;
    virtual int dpi() = 0;
    // A hidden window whose primary-button clicks (window pixels) reach `onClick`; nullptr when no
    // window can be made now.
    virtual std::unique_ptr<BannerWindow> createWindow(std::function<void(int x, int y)> onClick) = 0;
};

// The strip at the top of the primary monitor while the phone controls this PC, with a Stop button.
// Main thread only.
class ControlBanner {
public:
    // `stop`: what a click on Stop does. Nothing is shown yet.
    ControlBanner(std::function<void()> stop, std::shared_ptr<BannerScreen> screen);
    ~ControlBanner();
    ControlBanner(const ControlBanner&) = delete;
    ControlBanner& operator=(const ControlBanner&) = delete;

    // Shows or hides the banner and names the phone. Called on every status update: while the
    // banner should be visible and its window could not be made, each call tries again.
    void show(bool visible, const std::string& viewerName);

    bool visible() const { return visible_; }
    // Whether a window shows the banner now.
    bool showing() const { return shown_; }
    const BannerLayout& layout() const { return layout_; }

private:
    void click(int x, int y);

    std::function<void()> stop_;
    std::shared_ptr<BannerScreen> screen_;
    std::unique_ptr<BannerWindow> window_;
    bool visible_ = false;
    bool shown_ = false;  // a window shows the banner
    std::string viewerName_;
    BannerLayout layout_;
    bool creationFailed_ = false;  // reported once until a window is made
};

}  // namespace kavri_host
