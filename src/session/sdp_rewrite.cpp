/*
 * Rewrites an SDP offer line by line so that its video and audio sections carry fixed format
 * parameters, stream and track names and the playout delay extension. Lines before the first "m="
 * and in other sections pass through. Within the two media sections, lines that would clash are
 * dropped, and replacements are written after the rtpmap, mid and ssrc lines they belong to.
 */
#include "session/gst_peer.h"

#include <sstream>
#include <vector>

namespace kavri_host {
namespace {

constexpr const char* kVideoFmtp = "a=fmtp:96 profile-level-id=42e01f;packetization-mode=1;level-asymmetry-allowed=1";
constexpr const char* kAudioFmtp = "a=fmtp:111 minptime=10;maxaveragebitrate=96000;stereo=1;sprop-stereo=1;useinbandfec=1";
constexpr const char* kStreamId = "kavri-host";

// Accepts both CRLF and bare LF endings and drops empty lines, so whoever joins the lines again
// has to add "\r\n" to each.
std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) lines.push_back(line);
    }
    return lines;
}

}  // namespace

// The SSRCs are already the tracks' own (the payloaders and codec preferences set them).
std::string rewriteOffer(const std::string& sdp) {
    std::string out;
    enum class Section { Session, Video, Audio, Other } section = Section::Session;
    for (const auto& line : splitLines(sdp)) {
        if (line.starts_with("m=")) {
            section = line.starts_with("m=video") ? Section::Video
                      : line.starts_with("m=audio") ? Section::Audio
                                                   : Section::Other;
        }
        if (section != Section::Video && section != Section::Audio) {
            out += line + "\r\n";
            continue;
        }
        const bool video = section == Section::Video;
        const std::string track = video ? "kavri-host-video" : "kavri-host-audio";
        const std::string payload = video ? "96" : "111";
        // The space after the payload number keeps a longer number with the same first digits from
        // matching. What is dropped here comes back only behind this payload's rtpmap line and the
        // section's mid line.
        if (line.starts_with("a=fmtp:" + payload + " ") || line.starts_with("a=msid:")) continue;
        // The id is ours: every video packet carries the extension under it.
        if (video && line.starts_with("a=extmap:" + std::to_string(kPlayoutDelayExtensionId) + " ")) continue;
        if (line.starts_with("a=ssrc:")) {
            const auto space = line.find(' ');
            if (space == std::string::npos) continue;
            // The number starts after the 7 characters of "a=ssrc:"; in "a=ssrc:1234 cname:x" the
            // space is at 11, so 4 characters are taken.
            const std::string ssrc = line.substr(7, space - 7);
            const std::string attribute = line.substr(space + 1);
            // The cname line alone triggers the output, so an SSRC with several attribute lines
            // still gets its pair of lines once.
            if (!attribute.starts_with("cname:")) continue;  // msid, mslabel, label: written below
            out += "a=ssrc:" + ssrc + " cname:" + track + "\r\n";
            out += "a=ssrc:" + ssrc + " msid:" + kStreamId + " " + track + "\r\n";
            continue;
        }
        out += line + "\r\n";
        if (line.starts_with("a=rtpmap:" + payload + " ")) out += std::string(video ? kVideoFmtp : kAudioFmtp) + "\r\n";
        if (line.starts_with("a=mid:")) {
            out += std::string("a=msid:") + kStreamId + " " + track + "\r\n";
            if (video)
                out += "a=extmap:" + std::to_string(kPlayoutDelayExtensionId) + " " + kPlayoutDelayExtensionUri + "\r\n";
        }
    }
    return out;
}

}  // namespace kavri_host
