/*
 * Lists the desktop's monitors and windows as shareable sources, finds a chosen or saved one again
 * and makes the target for it. Nothing is cached: each lookup lists afresh, so a monitor id means
 * a position at that moment. targetAtStart builds on findSavedTarget, which in turn uses the find
 * functions. The thumbnail functions check that a source can be shown before they grab it.
 */
#include "media/share_listing.h"

#include "media/jpeg.h"

#include <algorithm>
#include <cctype>

namespace kavri_host {

std::vector<MonitorSource> listMonitors(platform::Desktop& desktop) {
    std::vector<platform::Monitor> monitors = desktop.monitors();
    // Stable, so the other monitors keep the desktop's order: A, B (primary), C becomes B, A, C
    // with the ids screen, screen:2 and screen:3.
    std::stable_partition(monitors.begin(), monitors.end(), [](const platform::Monitor& m) { return m.primary; });
    std::vector<MonitorSource> sources;
    const size_t count = monitors.size();
    for (size_t i = 0; i < count; ++i) {
        MonitorSource source;
        source.monitor = monitors[i];
        source.id = i == 0 ? "screen" : "screen:" + std::to_string(i + 1);
        // The "(main)" mark goes by position, so the first monitor gets it even when none is
        // flagged as primary.
        source.label = count == 1 ? "Entire screen" : "Screen " + std::to_string(i + 1) + (i == 0 ? " (main)" : "");
        source.detail = std::to_string(monitors[i].rect.width) + " × " + std::to_string(monitors[i].rect.height);
        source.device = monitors[i].name;
        sources.push_back(std::move(source));
    }
    return sources;
}

std::optional<MonitorSource> findMonitorById(platform::Desktop& desktop, const std::string& id) {
    for (auto& source : listMonitors(desktop))
        if (source.id == id) return source;
    return std::nullopt;
}

std::optional<MonitorSource> findMonitorByDevice(platform::Desktop& desktop, const std::string& device) {
    if (device.empty()) return std::nullopt;
    for (auto& source : listMonitors(desktop))
        if (source.device == device) return source;
    return std::nullopt;
}

ShareTarget monitorTarget(const MonitorSource& source) {
    ShareTarget target;
    target.monitor = source.monitor;
    target.displayName = source.label;
    // The device name lets a later lookup find the same monitor after positions, and so ids, have
    // changed.
    target.monitorDevice = source.device;
    return target;
}

namespace {

bool sameIgnoringCase(const std::string& a, const std::string& b) {
    // Sizes are compared first, which keeps std::equal from running past the end of b. The casts
    // are needed because tolower is undefined for negative char values.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace

std::vector<WindowSource> listWindows(platform::Desktop& desktop, platform::WindowHandle excluded) {
    std::vector<WindowSource> sources;
    for (const auto& info : desktop.windows()) {
        // One of these is enough to leave a window out; being minimised is not, and is passed on
        // as a flag instead.
        if (info.handle == excluded || info.owned || info.tool || info.title.empty() || info.cloaked) continue;
        sources.push_back({info.handle, info.title, info.executable, info.minimized});
    }
    return sources;
}

std::optional<WindowSource> findWindow(platform::Desktop& desktop, const std::string& title,
                                       const std::string& executable, platform::WindowHandle excluded) {
    // Listed once, so that all passes see the same windows. Each pass goes through the whole list
    // before a weaker match is tried: for "Notes" of edit.exe, a later "Notes" of EDIT.EXE wins
    // over an earlier "Notes" of another program. An empty title matches nothing, since untitled
    // windows are not listed.
    const auto windows = listWindows(desktop, excluded);
    for (const auto& window : windows)
        if (window.title == title && sameIgnoringCase(window.executable, executable)) return window;
    for (const auto& window : windows)
        if (window.title == title) return window;
    // An empty name would match windows whose own program name is empty.
    if (!executable.empty())
        for (const auto& window : windows)
            if (sameIgnoringCase(window.executable, executable)) return window;
    return std::nullopt;
}

ShareTarget windowTarget(const WindowSource& source) {
    ShareTarget target;
    target.window = source.handle;
    target.displayName = source.title;
    target.windowTitle = source.title;
    target.windowExe = source.executable;
    return target;
}

std::optional<ShareTarget> findSavedTarget(platform::Desktop& desktop, const Settings& settings,
                                           platform::WindowHandle excluded) {
    if (settings.shareScreen) {
        auto monitor = findMonitorByDevice(desktop, settings.monitorDevice);
        // Also covers settings with no device name, so a screen share finds nothing only when no
        // monitor is listed.
        if (!monitor) monitor = findMonitorById(desktop, "screen");
        if (!monitor) return std::nullopt;
        return monitorTarget(*monitor);
    }
    const auto window = findWindow(desktop, settings.windowTitle, settings.windowExe, excluded);
    if (!window) return std::nullopt;
    // The handle and the display name come from the window found; the two fields below are then
    // put back to the saved values.
    ShareTarget target = windowTarget(*window);
    // What was saved stays what is saved, even when another window of the program was found.
    target.windowTitle = settings.windowTitle;
    target.windowExe = settings.windowExe;
    return target;
}

std::optional<ShareTarget> targetAtStart(platform::Desktop& desktop, const Settings& settings,
                                         platform::WindowHandle excluded) {
    if (auto saved = findSavedTarget(desktop, settings, excluded)) return saved;
    // Either saved field is enough to count as a saved window. The target returned has no window
    // handle and no monitor, so the screen isn't shared in place of a window that is gone.
    if (!settings.shareScreen && (!settings.windowTitle.empty() || !settings.windowExe.empty())) {
        ShareTarget missing;
        missing.windowTitle = settings.windowTitle;
        missing.windowExe = settings.windowExe;
        return missing;
    }
    const auto monitors = listMonitors(desktop);
    if (monitors.empty()) return std::nullopt;
    return monitorTarget(monitors.front());
}

std::string pickWindowHint(const std::string& savedTitle) {
    if (savedTitle.empty()) return "Pick a window to share.";
    return "Can't find \u201c" + savedTitle + "\u201d. Pick a window to share.";
}

namespace {

constexpr int kSmallestThumbnailSide = 8;
constexpr float kThumbnailQuality = 0.7f;

// Owns the grabber, which is released on return. Each failure gives an empty string, which callers
// treat as no picture.
std::string thumbnailOf(std::unique_ptr<platform::ScreenGrabber> grabber, int maxWidth) {
    if (!grabber) return {};
    const auto size = grabber->sourceSize();
    if (!size || size->width < kSmallestThumbnailSide || size->height < kSmallestThumbnailSide) return {};
    // Grabbed at full size; maxWidth is applied only by jpegDataUrl.
    const auto picture = grabber->grab(size->width, size->height);
    if (!picture) return {};
    return jpegDataUrl(picture->pixels, picture->rowPitch, picture->width, picture->height, maxWidth,
                       kThumbnailQuality);
}

}  // namespace

std::string monitorThumbnail(platform::ScreenGrabberFactory& grabbers, const platform::Monitor& monitor, int maxWidth) {
    // Checked here before a grabber is made; thumbnailOf then checks the size that the grabber
    // itself reports.
    if (monitor.rect.width < kSmallestThumbnailSide || monitor.rect.height < kSmallestThumbnailSide) return {};
    return thumbnailOf(grabbers.forMonitor(monitor), maxWidth);
}

std::string windowThumbnail(platform::Desktop& desktop, platform::ScreenGrabberFactory& grabbers,
                            platform::WindowHandle window, int maxWidth) {
    // A minimised window shows nothing worth a picture, and a closed one nothing at all.
    if (!desktop.windowRect(window) || desktop.isMinimized(window)) return {};
    return thumbnailOf(grabbers.forWindow(window), maxWidth);
}

}  // namespace kavri_host
