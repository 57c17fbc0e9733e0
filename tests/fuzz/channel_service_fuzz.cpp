// Every channel endpoint's body through ChannelService::handle with a real hub: whatever the body,
// the answer is a status with data or an error, never a crash. The first byte picks the endpoint;
// "$S" and "$C" in the body become a live session id and channel id.
#include "channel_hub.h"
#include "channel_service.h"
#include "fuzz_substitute.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

constexpr std::array<const char*, 8> kEndpoints{"create-channel", "connect",    "pull",
                                                "push",           "disconnect", "list-agents",
                                                "list-system-agents", "no-such-endpoint"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    using namespace kavri_platform;
    ChannelHub hub{ChannelHubConfig{}};
    ChannelService service(hub);
    const Caller caller{"", "192.0.2.1"};
    const std::string password(64, 'a');
    const HubReply created =
        service.handle("create-channel", R"({"channelName":"fz","channelPassword":")" + password + "\"}", caller);
    const HubReply connected = service.handle(
        "connect", R"({"agentName":"host","channelName":"fz","channelPassword":")" + password + "\"}", caller);
    if (created.status != 200 || connected.status != 200) std::abort();
    const std::string body = kavri_fuzz::substitute(
        std::string(reinterpret_cast<const char*>(data) + 1, size - 1),
        {{"$S", connected.data.value("sessionId", "")}, {"$C", created.data.value("channelId", "")}});
    const HubReply reply = service.handle(kEndpoints[data[0] % kEndpoints.size()], body, caller);
    HttpResponse response;
    writeReply(reply, response);
    if (reply.status < 200 || reply.status > 599 || response.body.empty()) std::abort();
    if ((reply.status == 200) != reply.error.empty()) std::abort();
    return 0;
}
