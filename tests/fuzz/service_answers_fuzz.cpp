// The channel and account services' answers are read as they come: a broken or hostile service (or
// anyone in the middle of plain HTTP) may send anything. Reading must end in a result or the readers'
// own exception, never a crash, an endless walk or a deep recursion.
//
// Input: the first byte picks the answer being read (and the HTTP status of account answers); the rest
// is the body.
#include "cloud/account_client.h"
#include "cloud/channel_types.h"
#include "cloud/json_http_client.h"
#include "session/ice_configuration.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

using namespace kavri_host;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
    return 0;
}

namespace {

void readChannelAnswer(int which, nlohmann::json answer) {
    if (!answer.is_object() || !answer.contains("data")) return;
    nlohmann::json& data = answer["data"];
    try {
        if (which == 0) {
            const auto result = zolta::messaging::connectResultFromData(std::move(data));
            if (result.success == result.sessionId.empty()) std::abort();
            // What the host does with a join answer's relays.
            (void)makeIceConfiguration(result.iceServers, false);
        } else if (which == 1) {
            (void)zolta::messaging::pullResultFromData(data);
        } else if (data.is_array()) {
            for (const auto& element : data) (void)zolta::messaging::agentInfoFromJson(element);
        }
    } catch (const std::exception&) {
        // A member of the wrong type: the client reports the failure and reads nothing.
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const int which = data[0] % 8;
    const int32_t status = (data[0] & 0x80) != 0 ? 200 : 401;
    const std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (which) {
        case 0:
        case 1:
        case 2: readChannelAnswer(which, JsonHttpResponse{200, body, true}.json()); break;
        case 3: {
            const auto start = account_answers::signInStart(status, body);
            if (start.intervalSeconds < 1 || start.intervalSeconds > 3600) std::abort();
            break;
        }
        case 4: (void)account_answers::signInSession(status, body); break;
        case 5: {
            const auto grant = account_answers::channelGrant(status, body);
            if (grant.ok && (grant.channel.empty() || grant.apiKey.empty())) std::abort();
            break;
        }
        case 6: (void)account_answers::registration(status, body); break;
        default: {
            std::string user;
            AccountOutcome outcome;
            if (account_answers::ticketAdmitted(status, body, user, outcome) && !outcome.ok) std::abort();
        }
    }
    return 0;
}
