#include "host/headless_sharing.h"

#include "app/log.h"
#include "app/settings.h"
#include "host/host_controller.h"
#include "platform/files.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace kavri_host {
namespace {

class HeadlessSharing final : public AppContent {
public:
    HeadlessSharing(std::string channelName, std::string channelPassword)
        : controller_(defaultHostDependencies()) {
        HostController::Hooks hooks;
        hooks.prepare = [channelName, channelPassword](Options& options, std::string&) {
            options.channelName = channelName;
            options.channelPassword = channelPassword;
            return true;
        };
        controller_.setHooks(std::move(hooks));
    }
    ~HeadlessSharing() override { controller_.stop(); }

    bool start() {
        auto desktop = platform::openDesktop();
        if (!desktop) {
            logLine("host: no display to share");
            return false;
        }
        auto monitors = desktop->monitors();
        if (monitors.empty()) {
            logLine("host: no monitor to share");
            return false;
        }
        std::stable_partition(monitors.begin(), monitors.end(), [](const platform::Monitor& m) { return m.primary; });
        ShareTarget target;
        target.monitor = monitors.front();
        target.monitorDevice = monitors.front().name;
        target.displayName = monitors.size() == 1 ? "Entire screen" : "Screen 1 (main)";
        Settings settings = loadSettings();
        Options options;
        options.sessionId = settings.sessionId;
        options.allowControl = settings.allowControl;
        controller_.start(options, target);
        return true;
    }

private:
    HostController controller_;
};

}  // namespace

std::unique_ptr<AppContent> startHeadlessSharing() {
    const std::string path = dataFolder() + "/dev-channel.json";
    const auto config = nlohmann::json::parse(platform::readFile(path).value_or(""), nullptr, false);
    const auto text = [&config](const char* key) {
        if (!config.is_object()) return std::string();
        const auto member = config.find(key);
        return member != config.end() && member->is_string() ? member->get<std::string>() : std::string();
    };
    const std::string name = text("channelName");
    const std::string password = text("channelPassword");
    if (name.empty() || password.empty()) {
        logLine("host: no channel to share on (" + path + " names none)");
        return nullptr;
    }
    auto sharing = std::make_unique<HeadlessSharing>(name, password);
    if (!sharing->start()) return nullptr;
    return sharing;
}

}  // namespace kavri_host
