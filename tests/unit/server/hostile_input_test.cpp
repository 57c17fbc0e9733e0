// kavri-platform under hostile traffic: deep JSON, dripping and flooding clients, cross-site posts,
// escaping paths. For each: the server stays up, refuses cleanly and an honest client keeps its answer.
#include "json_body.h"
#include "platform_server.h"
#include "support/child_process.h"
#include "support/raw_connection.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <fstream>
#include <memory>
#include <vector>

namespace kavri_platform {
namespace {

using namespace std::chrono_literals;
using kavri_host::testing::eventually;
using kavri_host::testing::RawConnection;
using kavri_host::testing::TempDir;

const std::string kChannelApi = std::string(ChannelService::kPathPrefix) + "/";
const std::string kViewer = "/messaging-platform/apps/kavri-host/viewer/";
const std::string kPassword(64, 'a');  // a well-formed derived channel password

// Reads the resident size from a line such as "VmRSS:   2048 kB": substr(6) drops the label, stoul
// skips the blanks and stops at the unit, and 2048 * 1024 gives 2097152 bytes. Returns 0 if the
// file or the line is missing.
size_t residentBytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6)) * 1024;
    }
    return 0;
}

// Brackets are balanced, so the result is valid JSON at any depth above zero: nested(2) is "[[]]".
std::string nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Each test runs against a new server with deliberately tight limits and a small web root on disk.
// Requests go through httplib where a well-formed exchange is enough, and through RawConnection
// where the bytes or the timing must be controlled exactly.
class HostileInput : public ::testing::Test {
protected:
    HostileInput() {
        std::filesystem::create_directories(web_ / "viewer");
        // The secret lies inside the web root but beside the viewer directory, so one step up from
        // the served directory is enough to reach it.
        std::ofstream(web_ / "secret.txt") << "root:secret";
        std::ofstream(web_ / "viewer/index.html") << "<!doctype html><title>viewer</title>";
        std::ofstream(web_ / "viewer/app.js") << "export const a = 1;";
        std::ofstream(web_ / "viewer/data.xyz") << "<html><script>alert(1)</script>";
        // A relative link target is resolved from the directory of the link, so this one points to
        // web_/secret.txt, outside viewer.
        std::filesystem::create_symlink("../secret.txt", web_ / "viewer/out-link.txt");
        std::filesystem::create_symlink("app.js", web_ / "viewer/in-link.js");
        // The server is created only now, through a pointer, so that the files are in place before
        // it starts.
        server_ = std::make_unique<PlatformServer>(options());
        std::string error;
        if (!server_->bind(error)) throw std::runtime_error(error);
        server_->start();
    }

    ServerOptions options() const {
        ServerOptions o;
        o.port = 0;
        // Few threads on purpose: four stalled requests would occupy all of them if each held one.
        o.threads = 4;
        // The dripping test depends on this number: 64 connections over four addresses make
        // exactly 16 for each. The cap test opens the same 16 by hand, so change them together.
        o.connectionsPerAddress = 16;
        o.requestDeadline = 1500ms;
        o.webRoot = web_.path();
        return o;
    }

    httplib::Result post(const std::string& path, const std::string& body, const httplib::Headers& headers = {},
                         const char* contentType = "application/json") {
        httplib::Client http(server_->baseUrl());
        http.set_read_timeout(20s);
        return http.Post(path.c_str(), headers, body, contentType);
    }
    // Returns the HTTP status, or -1 when no answer came, so a dropped connection can't be
    // mistaken for a refusal.
    int createChannel(const std::string& name, const httplib::Headers& headers = {},
                      const char* contentType = "application/json") {
        const auto answer = post(kChannelApi + "create-channel",
                                 nlohmann::json{{"channelName", name}, {"channelPassword", kPassword}}.dump(), headers,
                                 contentType);
        return answer ? answer->status : -1;
    }
    // Connecting never creates the channel here; an unknown name gets 403. Since createChannel
    // uses the same password, a 403 means that the channel does not exist, not that the password
    // was wrong.
    int connectByName(const std::string& name) {
        const auto answer = post(kChannelApi + "connect", nlohmann::json{{"agentName", "probe"},
                                                                          {"channelName", name},
                                                                          {"channelPassword", kPassword}}
                                                              .dump());
        return answer ? answer->status : -1;
    }
    // An honest request answers, and soon (the bound is slack for a loaded sanitizer build).
    bool honestClientServed() {
        const auto started = std::chrono::steady_clock::now();
        // Tests call this repeatedly on one server, so it relies on creating the same channel
        // again with the same password also answering 200.
        const bool answered = createChannel("honest") == 200;
        return answered && std::chrono::steady_clock::now() - started < 5s;
    }
    // A raw GET, for paths an HTTP library would clean up first: the status line and headers.
    std::string rawGet(const std::string& path) {
        RawConnection connection(server_->port());
        // "Connection: close" makes the server end the connection after its answer; with
        // keep-alive the read below would wait for more. The returned text includes the body,
        // which the static path test searches.
        connection.send("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
        return connection.readUntilClosed(10s);
    }

    // Declared before server_, and so destroyed after it: the directory outlives the server that
    // reads from it.
    TempDir web_;
    std::unique_ptr<PlatformServer> server_;
};

TEST(JsonDepth, CountsBracketsOutsideStringsOnly) {
    // The limit itself is allowed; one level more is not.
    EXPECT_TRUE(jsonDepthWithin(nested(kMaxJsonDepth), kMaxJsonDepth));
    EXPECT_FALSE(jsonDepthWithin(nested(kMaxJsonDepth + 1), kMaxJsonDepth));
    // The hundred brackets are text inside a string, so the real depth is 1, within the limit of
    // 2.
    EXPECT_TRUE(jsonDepthWithin("{\"a\":\"" + std::string(100, '[') + "\"}", 2));
    EXPECT_TRUE(jsonDepthWithin("{\"a\":\"\\\"[[[[\"}", 2));   // an escaped quote does not end the string
    // The object and three arrays make depth 4, over the limit of 3. If the second backslash were
    // taken to escape the quote, the arrays would seem to be part of the key and the depth would
    // come out as 1.
    EXPECT_FALSE(jsonDepthWithin("{\"a\\\\\":[[[1]]]}", 3));  // an escaped backslash does not hide the quote
}

TEST_F(HostileInput, DeeplyNestedBodiesGet400AndTheServerStaysUp) {
    // 100000 levels are enough to exhaust the stack of code that recurses once per level. The
    // brackets balance, so depth is the only thing wrong with them.
    const std::string deep = nested(100000);
    const std::vector<std::pair<std::string, std::string>> cases{
        {kChannelApi + "connect", "{\"agentName\":\"a\",\"channelId\":\"x\",\"agentContext\":{\"x\":" + deep + "}}"},
        {kChannelApi + "pull", "{\"sessionId\":\"s\",\"receiveConfig\":{\"x\":" + deep + "}}"},
        {std::string(AccountService::kPathPrefix) + "/auth/login", "{\"email\":" + deep + "}"},
    };
    for (const auto& [path, body] : cases) {
        const auto answer = post(path, body);
        // A missing answer would mean a dropped connection or a dead server, and answer is
        // dereferenced next.
        ASSERT_TRUE(answer) << path;
        EXPECT_EQ(answer->status, 400) << path;
        // Malformed JSON gets 400 as well, so the text is what shows that the depth check refused
        // the body.
        EXPECT_NE(answer->body.find("nests deeper than 32 levels"), std::string::npos) << answer->body;
    }
    EXPECT_TRUE(honestClientServed());
}

TEST_F(HostileInput, DrippingClientsAreCutOffAndDoNotHoldTheServer) {
    // Four drips equal the number of server threads; 64 go far beyond it.
    for (const size_t count : {4u, 64u}) {
        // Spread over four addresses, so that the per-address cap does not turn them away first.
        std::vector<std::unique_ptr<RawConnection>> drips;
        for (size_t i = 0; i < count; ++i) {
            const std::string from = "127.0.0." + std::to_string(2 + i % 4);
            drips.push_back(std::make_unique<RawConnection>(server_->port(), from.c_str()));
            ASSERT_TRUE(drips.back()->connected());
            // The blank line that ends the headers is never sent, so the request stays incomplete.
            drips.back()->send("POST " + kChannelApi + "create-channel HTTP/1.1\r\nHost: x\r\n");
        }
        // Each keeps sending a byte well within any idle timeout; only the whole-request deadline ends them.
        const auto started = std::chrono::steady_clock::now();
        // Counted anew on every pass; starting at count only gets the loop going.
        size_t open = count;
        while (open > 0 && std::chrono::steady_clock::now() - started < 20s) {
            open = 0;
            for (auto& drip : drips) {
                // A send can succeed although the server has already closed, so a 1 ms read
                // follows to notice the close. The comma expression discards what was read, and a
                // drip counts as open only if it still is after that.
                if (!drip->closed() && drip->send("X") && (drip->readUntilClosed(1ms), !drip->closed())) ++open;
            }
            // Checked on every pass, while drips are still open, not just once they have all been
            // cut off.
            ASSERT_TRUE(honestClientServed()) << count << " drips";
            std::this_thread::sleep_for(200ms);
        }
        EXPECT_EQ(open, 0u) << count << " dripping connections still open after 20 s";
    }
}

TEST_F(HostileInput, AnAddressBeyondItsConnectionCapIsTurnedAwayAndOthersAreServed) {
    std::vector<std::unique_ptr<RawConnection>> idle;
    for (int i = 0; i < 16; ++i) idle.push_back(std::make_unique<RawConnection>(server_->port(), "127.0.0.9"));
    RawConnection extra(server_->port(), "127.0.0.9");
    // An empty answer could also come from a read that timed out, hence the separate check that
    // the connection is closed.
    EXPECT_EQ(extra.readUntilClosed(10s), "");
    EXPECT_TRUE(extra.closed());
    EXPECT_TRUE(honestClientServed());
    idle.clear();  // their places come back
    // The server notices closed connections in its own time, so this polls. Every try opens a new
    // connection, since one that was turned away can't be used again.
    EXPECT_TRUE(eventually([&] {
        RawConnection again(server_->port(), "127.0.0.9");
        again.send("GET " + kViewer + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        return again.readUntilClosed(5s).starts_with("HTTP/1.1 200");
    }));
}

TEST_F(HostileInput, HeaderFloodsAreRefusedWithBoundedMemory) {
    // The server runs inside the test process, so this figure covers both sides.
    const size_t before = residentBytes();
    {
        // The inner block frees the request text, a little under 4 MB, before memory is measured
        // again.
        RawConnection flood(server_->port(), "127.0.0.3");
        std::string lines = "GET " + kViewer + " HTTP/1.1\r\nHost: x\r\n";
        for (int i = 0; i < 200000; ++i) lines += "X-Flood-" + std::to_string(i) + ": v\r\n";
        flood.send(lines);  // the server stops taking bytes once it refused
        const std::string answer = flood.readUntilClosed(10s);
        // Closing a socket with unread input can reset the connection and lose the 431 on its way,
        // so an empty answer is accepted too.
        EXPECT_TRUE(answer.empty() || answer.starts_with("HTTP/1.1 431")) << answer.substr(0, 80);
    }
    EXPECT_LT(residentBytes(), before + 32 * 1024 * 1024) << "RSS grew from " << before;
    // Few bytes but too many fields.
    RawConnection many(server_->port());
    std::string request = "GET " + kViewer + " HTTP/1.1\r\nHost: x\r\n";
    // 150 fields come to little more than a kilobyte, so it is their number that must trigger the
    // 431. This request is complete and small, so here the answer has to arrive.
    for (int i = 0; i < 150; ++i) request += "X" + std::to_string(i) + ": v\r\n";
    many.send(request + "\r\n");
    EXPECT_TRUE(many.readUntilClosed(10s).starts_with("HTTP/1.1 431"));
    EXPECT_TRUE(honestClientServed());
}

TEST_F(HostileInput, CrossSitePostsAreRefusedAndChangeNothing) {
    const std::string own = server_->baseUrl();
    struct Case {
        std::string origin;
        const char* contentType;
        int status;
    };
    // An empty origin means that no Origin header is sent. The row that appends to the server's
    // own origin would pass a mere prefix comparison, so it shows that the whole value must match.
    const std::vector<Case> cases{
        {"", "application/json", 200},
        {own, "application/json; charset=utf-8", 200},
        {"http://evil.example", "application/json", 403},
        {"null", "application/json", 403},
        {own + ".evil.example", "application/json", 403},
        {"", "text/plain", 415},  // what a cross-site form or a "simple" fetch can send
        {"", "application/x-www-form-urlencoded", 415},
    };
    int n = 0;
    for (const Case& c : cases) {
        // A new name for every case, so that the connect after a refusal can't find a channel that
        // an accepted case created.
        const std::string name = "channel-" + std::to_string(++n);
        httplib::Headers headers;
        if (!c.origin.empty()) headers.emplace("Origin", c.origin);
        EXPECT_EQ(createChannel(name, headers, c.contentType), c.status) << c.origin << " " << c.contentType;
        // A refused creation leaves no channel behind: connecting to it is refused as to any unknown one.
        if (c.status != 200) {
            EXPECT_EQ(connectByName(name), 403) << c.origin << " " << c.contentType;
        }
    }
    // This endpoint is sent a form, the content type the channel API refuses with 415. The 403
    // therefore comes from the foreign origin.
    const auto form = post(std::string(AccountService::kPathPrefix) + "/auth/browser", "ticket=t&decision=deny",
                           {{"Origin", "http://evil.example"}}, "application/x-www-form-urlencoded");
    ASSERT_TRUE(form);
    EXPECT_EQ(form->status, 403);
}

TEST_F(HostileInput, StaticPathsStayInTheRootAndKeepTheirType) {
    struct Case {
        std::string path;
        std::string statusLine;
        std::string contentType;  // checked when not empty
    };
    // The refused rows try to leave the viewer directory or to blur a file name: encoded dots,
    // slashes and backslashes, an absolute path, a link leading out, NUL and newline bytes, and a
    // broken percent escape. All get a plain 404.
    const std::vector<Case> cases{
        {"app.js", "HTTP/1.1 200", "text/javascript; charset=utf-8"},
        {"in-link.js", "HTTP/1.1 200", "text/javascript; charset=utf-8"},  // a link within the root is fine
        {"data.xyz", "HTTP/1.1 200", "application/octet-stream"},           // unknown types are never sniffed as HTML
        {"app.js%00.html", "HTTP/1.1 404", ""},
        {"app.js%00", "HTTP/1.1 404", ""},
        {"index.html%0a", "HTTP/1.1 404", ""},
        {"out-link.txt", "HTTP/1.1 404", ""},
        {"../secret.txt", "HTTP/1.1 404", ""},
        {"..%2fsecret.txt", "HTTP/1.1 404", ""},
        {"%2e%2e/secret.txt", "HTTP/1.1 404", ""},
        {"..%5csecret.txt", "HTTP/1.1 404", ""},
        {"%2fetc%2fpasswd", "HTTP/1.1 404", ""},
        {"app.js%zz", "HTTP/1.1 404", ""},
    };
    for (const Case& c : cases) {
        const std::string answer = rawGet(kViewer + c.path);
        EXPECT_TRUE(answer.starts_with(c.statusLine)) << c.path << ": " << answer.substr(0, 60);
        if (!c.contentType.empty()) {
            EXPECT_NE(answer.find("Content-Type: " + c.contentType + "\r\n"), std::string::npos) << c.path;
        }
        // Checked for every row whatever its status, so the file's content may not leak through an
        // error page either.
        EXPECT_EQ(answer.find("root:secret"), std::string::npos) << c.path;
    }
    // The bare directory path serves index.html.
    const std::string page = rawGet(kViewer);
    EXPECT_TRUE(page.starts_with("HTTP/1.1 200")) << page.substr(0, 60);
    for (const char* header : {"Content-Type: text/html; charset=utf-8", "X-Content-Type-Options: nosniff",
                               "X-Frame-Options: DENY"}) {
        // The line ending is part of the search, so a header with anything added after the
        // expected value fails.
        EXPECT_NE(page.find(std::string(header) + "\r\n"), std::string::npos) << header;
    }
    EXPECT_NE(page.find("frame-ancestors 'none'"), std::string::npos);
    EXPECT_NE(page.find("script-src 'self';"), std::string::npos);
}

}  // namespace
}  // namespace kavri_platform

namespace kavri_platform {
namespace {

// Behind a proxy every client comes from the proxy's address: the limits per address must count the
// client the proxy names, and only the proxy may name one.
TEST(TrustedProxy, LimitsCountTheClientItNamesAndNoOneElseNamesClients) {
    // Each call starts its own server, so misses counted in one scenario don't carry into the
    // other. It uses up the allowance, then returns the statuses for two named clients: 404 means
    // the lookup was still made, 429 that the limit stopped it.
    const auto misses = [](const std::string& trustedProxy) {
        ServerOptions options;
        options.port = 0;
        options.trustedProxy = trustedProxy;
        PlatformServer server(options);
        std::string error;
        if (!server.bind(error)) throw std::runtime_error(error);
        server.start();
        httplib::Client http(server.baseUrl());
        const auto connect = [&](const std::string& client) {
            const auto answer = http.Post(kChannelApi + "connect", {{"X-Forwarded-For", client}},
                                          R"({"agentName":"a","channelId":"nosuchchannel"})", "application/json");
            return answer ? answer->status : 0;
        };
        for (int i = 0; i < ChannelHubConfig{}.failedLookupsAllowed; ++i) connect("10.0.0." + std::to_string(i) + ", 192.0.2.1");
        return std::make_pair(connect("192.0.2.1"), connect("192.0.2.2"));
    };
    // From the trusted proxy: 192.0.2.1 used up its misses, 192.0.2.2 did not.
    EXPECT_EQ(misses("127.0.0.1"), std::make_pair(429, 404));
    // From anyone else the header counts for nothing: the misses were the sender's own.
    EXPECT_EQ(misses("192.0.2.9"), std::make_pair(429, 429));
}

}  // namespace
}  // namespace kavri_platform
