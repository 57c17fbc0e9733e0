#pragma once

#include "platform/notifier.h"
#include "platform/tray_icon.h"
#include "tray/control_banner.h"
#include "tray/flyout_placement.h"
#include "tray/tray_ports.h"
#include "tray/web_view_host.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

typedef struct _GtkWidget GtkWidget;

namespace kavri_host::tray {

// The tray's windows on GTK: the settings window and the flyout around their page views, the icon in
// the notification area, the banner, the file chooser and the desktop's notifications. Main thread only.
class GtkTrayView final : public TrayView {
public:
    static constexpr int kMinWidth = 900;
    static constexpr int kMinHeight = 620;

    struct Events {
        std::function<void(const nlohmann::json&)> message;  // a command from either page
        std::function<void()> settingsClosed;                // the settings window's close button
        std::function<void()> toggleSharing;                 // the icon's menu
        std::function<void()> quit;                          // the icon's menu
        std::function<void()> stopFromBanner;
        std::function<void()> closed;  // after close(): the program may end
    };

    GtkTrayView(std::shared_ptr<WebViewEnvironment> environment, Events events);
    ~GtkTrayView() override;
    GtkTrayView(const GtkTrayView&) = delete;
    GtkTrayView& operator=(const GtkTrayView&) = delete;

    // Makes the windows (hidden), their pages and the tray icon; false when GTK has no display.
    bool create();

    void post(Page page, const nlohmann::json& message) override;
    void showSettingsWindow() override;
    void hideFlyout() override;
    void toggleFlyout() override;
    void setTrayIcon(int index, const std::string& tooltip) override;
    void notify(const std::string& text) override;
    void showBanner(bool controlled, const std::string& viewer) override;
    void copyText(const std::string& text) override;
    void chooseFiles(std::function<void(std::vector<std::string>)> chosen) override;
    platform::WindowHandle settingsWindow() const override;
    void close() override;

    // The flyout beside the point the user clicked (screen pixels).
    void toggleFlyoutAt(int x, int y);

private:
    struct Signals;
    void filesDropped(std::vector<std::string> paths);
    void chooserAnswered(int response);
    void flyoutLostFocus();

    std::shared_ptr<WebViewEnvironment> environment_;
    Events events_;
    GtkWidget* main_ = nullptr;
    GtkWidget* flyout_ = nullptr;
    GtkWidget* chooser_ = nullptr;
    std::function<void(std::vector<std::string>)> chosen_;
    WebViewHost mainView_;
    WebViewHost flyoutView_;
    std::unique_ptr<platform::TrayIcon> icon_;
    std::unique_ptr<platform::Notifier> notifier_;
    std::unique_ptr<ControlBanner> banner_;
    FlyoutToggleGuard flyoutGuard_;
    bool closed_ = false;
};

}  // namespace kavri_host::tray
