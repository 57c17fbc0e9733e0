// Viewers' signals arrive through the channel from anyone holding its password. Whatever they send, in
// whatever order, with peers changing state in between, the session must hold together: at most one
// viewer, signals only to agents that spoke, and no crash.
//
// Input: records separated by NUL bytes. A record's first byte picks the sender, its second the event
// ('s' a signal of the usual type, 'o' of the older type, 'g' the peer finished gathering, 'c' it
// connected, 'f' it failed, 't' two seconds pass); the rest is the signal's text.
#include "fakes/fake_peer.h"
#include "session/signalling.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

using namespace kavri_host;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Every log line also goes to standard output; the fuzzer reports on standard error.
    if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const char* const kSenders[] = {"viewer-a", "viewer-b", "kavri-host", "", "viewer-\n-c"};
    testing::FakeClock clock;
    auto factory = std::make_shared<testing::FakePeerFactory>();
    HostSession session(factory, IceConfiguration{}, "kavri-host-7", HostSession::Callbacks{}, clock.clock());
    std::set<std::string> senders;
    Signalling signalling(session, "kavri-host", [](const std::string& agent, const nlohmann::json& hello) {
        return agent != "viewer-b" || hello.contains("ticket");
    });

    std::string_view input(reinterpret_cast<const char*>(data), size);
    while (!input.empty()) {
        const std::size_t end = std::min(input.find('\0'), input.size());
        const std::string_view record = input.substr(0, end);
        input.remove_prefix(std::min(end + 1, input.size()));
        if (record.size() < 2) continue;
        const std::string from = kSenders[static_cast<unsigned char>(record[0]) % std::size(kSenders)];
        const std::string content(record.substr(2));
        switch (record[1]) {
            case 's': signalling.handle("webrtc-signaling", from, content); senders.insert(from); break;
            case 'o': signalling.handle("CHAT_WEBRTC_SIGNAL", from, content); senders.insert(from); break;
            case 'g': if (!factory->peers.empty()) factory->last().events.onGatheringComplete(); break;
            case 'c': if (!factory->peers.empty()) factory->last().become(PeerState::Connected); break;
            case 'f': if (!factory->peers.empty()) factory->last().become(PeerState::Failed); break;
            case 't': clock.advance(std::chrono::seconds(2)); break;
            default: break;
        }
        session.checkRebuild();
    }
    Signalling::flush(session, [&](const std::string& to, const std::string& text) {
        // Only agents that spoke are ever answered, and never the host itself.
        if (!senders.contains(to) || to == "kavri-host") std::abort();
        if (nlohmann::json::parse(text, nullptr, false).is_discarded()) std::abort();
        return true;
    });
    if (!session.viewer().empty() && !senders.contains(session.viewer())) std::abort();
    return 0;
}
