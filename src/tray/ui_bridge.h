#pragma once

#include "media/share_listing.h"
#include "tray/status_model.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kavri_host::tray {

class TrayApp;

// The pages' side of the tray: runs their commands, and sends them the state, the preview and the
// sources to pick from. Lives on the main thread; its one worker lists the sources' thumbnails.
class UiBridge {
public:
    static constexpr auto kPreviewInterval = std::chrono::milliseconds(900);
    static constexpr int kThumbnailWidth = 360;

    explicit UiBridge(TrayApp& app);
    ~UiBridge();
    UiBridge(const UiBridge&) = delete;
    UiBridge& operator=(const UiBridge&) = delete;

    // One message a page posted; anything but a known command is ignored.
    void handle(const nlohmann::json& message);
    // Every refresh: the state to both pages, and the preview when it changed.
    void push(const HostStatus& status);
    // The viewer link is encoded again at the next push.
    void forgetLink();
    // Sends the files to the connected phone; folders and missing paths are left out.
    void sendFiles(const std::vector<std::string>& paths);
    // Stops the thumbnail worker; nothing reaches the pages from it afterwards.
    void stopWorker();
    // Waits until the thumbnail worker has made and posted all its pictures.
    void finishWorker();

private:
    bool dispatch(const std::string& command, const nlohmann::json& message);
    void postBoth(const nlohmann::json& message);
    void listSources();
    void pick(const std::string& id);
    void pushPreview(const HostStatus& status);

    TrayApp& app_;
    std::string rememberedLink_;
    std::vector<std::string> qr_;
    std::map<std::string, WindowSource> windows_;
    std::string lastPreview_;
    std::optional<std::chrono::steady_clock::time_point> previewCheckedAt_;
    std::thread worker_;
    std::shared_ptr<std::atomic<bool>> workerCancel_;
};

}  // namespace kavri_host::tray
