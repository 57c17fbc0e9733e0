#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>

#include "session/peer_connection.h"

namespace kavri_host {

// The fields of one RTCP report block about the video stream that the link figures come from.
struct ReportBlock {
    int32_t cumulativeLost = 0;    // packets lost since the stream began (repaired ones not counted)
    uint32_t highestSequence = 0;  // extended highest sequence number received
    uint32_t lastSenderReport = 0; // LSR: the middle 32 bits of our last sender report's NTP time
    uint32_t delaySinceLastSenderReport = 0;  // DLSR, in 1/65536 s
};

// Turns the viewer's report blocks into one link report a second. A browser reports several times a
// second, each over a handful of packets, where one lost packet reads as a tenth lost: the loss
// goes by the packets of a whole second instead. The round trip of each block comes from the
// sender report it answers, timed here as it left, so that it is as fresh as the block; the
// largest of the second is reported, since a queue that fills and drains within it still shows the
// link's limit.
class LinkMeter {
public:
    static constexpr std::chrono::nanoseconds kWindow = std::chrono::seconds(1);

    // A sender report about the video went out at `sentAt` with this NTP time (64-bit, 32.32).
    void noteSenderReport(uint64_t ntpTime, std::chrono::nanoseconds sentAt);
    // A block arrived at `now`; a report once a window's worth of blocks has come.
    std::optional<ReceiverReport> onBlock(std::chrono::nanoseconds now, const ReportBlock& block);

private:
    struct Sent {
        uint32_t middle = 0;
        std::chrono::nanoseconds at{0};
    };
    std::optional<std::chrono::milliseconds> roundTrip(std::chrono::nanoseconds now, const ReportBlock& block) const;

    std::array<Sent, 16> sent_{};
    std::size_t nextSent_ = 0;
    std::optional<std::chrono::nanoseconds> windowStart_;
    ReportBlock windowFirst_;
    int worstRoundTripMs_ = -1;
};

}  // namespace kavri_host
