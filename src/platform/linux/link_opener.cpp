/*
 * Opens links by handing spawnDetached a two-item list, the program fixed at construction and the
 * link as an item of its own, and returns that call's result unchanged.
 */
#include "platform/pc_actions.h"
#include "platform/spawn.h"

namespace kavri_host::platform {
namespace {

class SpawnLinkOpener : public LinkOpener {
public:
    explicit SpawnLinkOpener(std::string program) : program_(std::move(program)) {}
    int open(const std::string& url) override { return spawnDetached({program_, url}); }

private:
    std::string program_;
};

}  // namespace

std::unique_ptr<LinkOpener> makeLinkOpener(std::string program) {
    return std::make_unique<SpawnLinkOpener>(std::move(program));
}

}  // namespace kavri_host::platform
