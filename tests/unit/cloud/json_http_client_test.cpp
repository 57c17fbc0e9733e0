// JsonHttpClient against a scripted loopback server.
#include "cloud/json_http_client.h"
#include "cloud/request_canceller.h"
#include "scripted_http_stub.h"
#include "support/silent_port.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace kavri_host {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedHttpStub;
using testing::SilentPort;

// The request may wait 60 seconds and the cancel comes after about 200 ms, so the 5 second bound
// tells a cancel from a timeout. The canceller is shared: the client watches the same object that
// the second thread cancels.
TEST(JsonHttpClient, CancelEndsAWaitingRequestAtOnceAndLaterOnesGetAMomentOnly) {
    SilentPort silent;
    const auto canceller = std::make_shared<RequestCanceller>();
    JsonHttpClient client(silent.url(), canceller);
    // The thread uses canceller by reference and must be joined before the test ends. The checks
    // up to the join cannot return early, so the join is always reached.
    std::thread stopper([&] {
        std::this_thread::sleep_for(200ms);
        canceller->cancel();
    });
    const auto started = std::chrono::steady_clock::now();
    const JsonHttpResponse waited = client.post("/pull", nlohmann::json::object(), 60000);
    const auto waitedFor = std::chrono::steady_clock::now() - started;
    stopper.join();
    EXPECT_FALSE(waited.ok);
    EXPECT_EQ(waited.status, 0);
    EXPECT_LT(waitedFor, 5s) << "ended by the cancel, not by its minute";

    // No reset has happened yet, so this request starts with the canceller already cancelled. It
    // too must come back within 5 seconds instead of using its 60.
    const auto goodbyeStarted = std::chrono::steady_clock::now();
    EXPECT_FALSE(client.post("/disconnect", nlohmann::json::object(), 60000).ok);
    EXPECT_LT(std::chrono::steady_clock::now() - goodbyeStarted, 5s);

    // After a reset the client works again.
    ScriptedHttpStub stub;
    // The new client shares the old canceller, so without this reset its request would start out
    // cancelled. The stub has no script for the path and answers 200.
    canceller->reset();
    JsonHttpClient next(stub.url(), canceller);
    EXPECT_EQ(next.post("/x", nlohmann::json::object(), 5000).status, 200);
}

TEST(RequestCanceller, SleepEndsWithTheCancel) {
    RequestCanceller canceller;
    // False means the time ran out, true means the sleep was cancelled.
    EXPECT_FALSE(canceller.sleepFor(1ms));
    // There is no delay here, so the cancel can land before the sleep starts or during it. Both
    // orders must give true.
    std::thread stopper([&] { canceller.cancel(); });
    EXPECT_TRUE(canceller.sleepFor(60s));
    stopper.join();
    EXPECT_TRUE(canceller.sleepFor(60s)) << "stays cancelled until reset";
}

// A nudge ends one sleep early, the one under way or else the next, and does not cancel.
TEST(RequestCanceller, NudgeEndsOneSleepWithoutCancelling) {
    RequestCanceller canceller;
    // Nobody sleeps yet, so the nudge has to be kept for the next sleep. That sleep returns false,
    // as a sleep that ran its full time would.
    canceller.nudge();
    EXPECT_FALSE(canceller.sleepFor(60s));
    std::thread nudger([&] {
        // The short wait makes it likely that the sleep below is already under way. If it is not,
        // the nudge is kept and the test still passes.
        std::this_thread::sleep_for(5ms);
        canceller.nudge();
    });
    const auto before = std::chrono::steady_clock::now();
    EXPECT_FALSE(canceller.sleepFor(60s));
    nudger.join();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 30s);
    EXPECT_FALSE(canceller.cancelled());
}

TEST(JsonHttpClient, AnswersPastTheLimitEndTheTransferAndDeepNestingReadsAsEmpty) {
    ScriptedHttpStub stub;
    // The body is 5000 letters and two quotes, 5002 bytes against a limit of 4096. It is valid
    // JSON, so only its size can make it fail.
    stub.answer("/svc/big", 200, "\"" + std::string(5000, 'a') + "\"");
    JsonHttpClient client(stub.url());
    client.setMaxAnswerBytes(4096);
    const JsonHttpResponse big = client.post("/big", nlohmann::json::object(), 5000);
    EXPECT_FALSE(big.ok);
    // The bytes that arrived before the limit was hit are not handed out.
    EXPECT_EQ(big.body, "");
    EXPECT_EQ(client.post("/small", nlohmann::json::object(), 5000).status, 200) << "the client stays usable";

    // These sit on either side of the nesting limit: 33 levels read as an empty object, 32 are
    // still parsed.
    const std::string deep = std::string(33, '[') + std::string(33, ']');
    const std::string shallow = std::string(32, '[') + std::string(32, ']');
    EXPECT_EQ((JsonHttpResponse{200, deep, true}.json()), nlohmann::json::object());
    EXPECT_TRUE((JsonHttpResponse{200, shallow, true}.json()).is_array());
    // Brackets inside strings are text, not nesting.
    const std::string quoted = R"({"a":")" + std::string(100, '[') + R"(\"{"})";
    // The 100 brackets would be far past 32 levels if they counted. The escaped quote after them
    // must not end the string either, or the brace behind it would be taken for structure.
    EXPECT_EQ((JsonHttpResponse{200, quoted, true}.json())["a"], std::string(100, '[') + "\"{");
}

TEST(JsonHttpClient, JoinsPathsSendsJsonAndReadsTheAnswer) {
    ScriptedHttpStub stub;
    stub.answer("/svc/a", 201, R"({"x":1})");
    JsonHttpClient client(stub.url());
    client.setHeader("X-Api-Key", "old");
    client.setHeader("X-Api-Key", "k1");
    client.setHeader("A-First", "v");

    // The members are given as b, then a, and the body is expected with a first, because
    // nlohmann::json keeps object members sorted by name.
    const JsonHttpResponse withSlash = client.post("/a", nlohmann::json{{"b", 2}, {"a", "ü"}}, 5000);
    // The path has no leading slash and must still arrive as /svc/b, so the client puts in the
    // separator itself.
    const JsonHttpResponse withoutSlash = client.post("b", nullptr, 5000);

    EXPECT_TRUE(withSlash.ok);
    EXPECT_EQ(withSlash.status, 201);
    EXPECT_EQ(withSlash.json(), (nlohmann::json{{"x", 1}}));
    EXPECT_EQ(withoutSlash.status, 200);
    const auto requests = stub.requests();
    // This has to be an ASSERT, since the checks below index into the list.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].path, "/svc/a");
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].body, "{\"a\":\"ü\",\"b\":2}");  // compact, members by name, UTF-8 as is
    EXPECT_EQ(requests[0].headers.at("Content-Type"), "application/json");
    EXPECT_EQ(requests[0].headers.at("X-Api-Key"), "k1");
    EXPECT_EQ(requests[0].headers.at("A-First"), "v");
    EXPECT_EQ(requests[1].path, "/svc/b");
    EXPECT_EQ(requests[1].body, "");  // a POST without a body sends an empty one
}

// The handle is reused, so a method of one request must not stick to the next.
TEST(JsonHttpClient, EachRequestUsesItsOwnMethodOnTheReusedHandle) {
    ScriptedHttpStub stub;
    JsonHttpClient client(stub.url());
    // The order puts requests without a body right after one with a body, and a POST after a GET,
    // so a leftover method or body would show in the record.
    client.request("PUT", "/p", nlohmann::json{{"k", 1}}, 5000);
    client.request("POST", "/p", nlohmann::json{{"k", 2}}, 5000);
    client.request("DELETE", "/p", nullptr, 5000);
    client.request("GET", "/p", nullptr, 5000);
    client.request("POST", "/p", nlohmann::json{{"k", 3}}, 5000);

    const auto requests = stub.requests();
    ASSERT_EQ(requests.size(), 5u);
    const std::vector<std::pair<std::string, std::string>> expected{
        {"PUT", "{\"k\":1}"}, {"POST", "{\"k\":2}"}, {"DELETE", ""}, {"GET", ""}, {"POST", "{\"k\":3}"}};
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(requests[i].method, expected[i].first) << i;
        EXPECT_EQ(requests[i].body, expected[i].second) << i;
    }
}

TEST(JsonHttpClient, ReusesOneConnectionForItsRequests) {
    ScriptedHttpStub stub;
    JsonHttpClient client(stub.url());
    for (int i = 0; i < 3; ++i) client.post("/x", nlohmann::json::object(), 5000);
    const auto requests = stub.requests();
    ASSERT_EQ(requests.size(), 3u);
    // The remote port is the client's end of the connection. The same port on each request shows
    // that no new connection was opened.
    EXPECT_EQ(requests[1].remotePort, requests[0].remotePort);
    EXPECT_EQ(requests[2].remotePort, requests[0].remotePort);
}

// Header order is lost by HTTP libraries on the receiving side, so this reads the raw request.
TEST(JsonHttpClient, SendsContentTypeFirstThenItsHeadersInNameOrder) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // The port stays 0 from the zeroed struct, so the system picks a free one. getsockname then
    // writes the real port back into address for the client's URL.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    std::string raw;
    // Only this thread touches raw until the join, so no lock is needed. The ASSERTs on the socket
    // calls come before it starts, because an early return with an unjoined thread would end the
    // process.
    std::thread server([&] {
        const int connection = ::accept(listener, nullptr, nullptr);
        char buffer[4096];
        // Read the whole request (its body is "{}"): closing with unread bytes would reset the connection.
        while (raw.find("\r\n\r\n{}") == std::string::npos) {
            // One read may bring only part of the request, so the pieces are collected until the
            // blank line and the body are there. Zero or a negative result ends the loop.
            const ssize_t got = ::read(connection, buffer, sizeof buffer);
            if (got <= 0) break;
            raw.append(buffer, static_cast<size_t>(got));
        }
        const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
        (void)!::write(connection, answer.data(), answer.size());
        ::close(connection);
    });

    JsonHttpClient client("http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)));
    client.setHeader("content-type", "text/plain");  // the JSON type stays, once
    client.setHeader("X-Api-Key", "k");
    client.setHeader("Authorization", "Bearer t");
    client.setHeader("B-Middle", "m");
    const JsonHttpResponse response = client.post("/x", nlohmann::json::object(), 5000);
    server.join();
    ::close(listener);

    EXPECT_EQ(response.status, 200);
    const size_t contentType = raw.find("\r\nContent-Type: application/json\r\n");
    const size_t authorization = raw.find("\r\nAuthorization: Bearer t\r\n");
    const size_t middle = raw.find("\r\nB-Middle: m\r\n");
    const size_t apiKey = raw.find("\r\nX-Api-Key: k\r\n");
    // Checking the last position is enough. npos is the largest size_t, so if an earlier header
    // were missing, one of the comparisons below would fail.
    ASSERT_NE(apiKey, std::string::npos) << raw;
    // The headers were set as X-Api-Key, Authorization, B-Middle, so sending them in the order of
    // the calls would fail here.
    EXPECT_LT(contentType, authorization) << raw;
    EXPECT_LT(authorization, middle) << raw;
    EXPECT_LT(middle, apiKey) << raw;
    // Lower case catches a second header in another spelling, such as the content-type set above.
    // First and last match being equal means there is one.
    std::string lower = raw;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(lower.find("content-type"), lower.rfind("content-type")) << "sent once: " << raw;
}

TEST(JsonHttpClient, BodiesThatAreNotJsonReadAsAnEmptyObject) {
    for (const std::string body : {"", "not json", "{\"open\":"}) {
        JsonHttpResponse response{200, body, true};
        EXPECT_EQ(response.json(), nlohmann::json::object()) << body;
    }
    // Valid JSON that is not an object is returned as it is. Only unreadable text becomes the
    // empty object.
    EXPECT_EQ((JsonHttpResponse{200, "[1]", true}.json()), nlohmann::json::array({1}));
}

TEST(JsonHttpClient, TransferErrorsGiveStatusZero) {
    int port = 0;
    {
        ScriptedHttpStub closed;  // a port that was just in use and is now closed
        // With an empty base the URL ends in the port, so cutting the prefix leaves just the
        // digits. The stub stops at the end of this block, before the client connects.
        port = std::stoi(closed.url("").substr(std::string("http://127.0.0.1:").size()));
    }
    JsonHttpClient client("http://127.0.0.1:" + std::to_string(port));
    const JsonHttpResponse response = client.post("/x", nlohmann::json::object(), 2000);
    EXPECT_FALSE(response.ok);
    EXPECT_EQ(response.status, 0);
    EXPECT_EQ(response.body, "");
}

TEST(JsonHttpClient, AfterReleaseNothingIsSent) {
    ScriptedHttpStub stub;
    JsonHttpClient client(stub.url());
    client.releaseHandle();
    const JsonHttpResponse response = client.post("/x", nlohmann::json::object(), 5000);
    EXPECT_FALSE(response.ok);
    EXPECT_EQ(response.status, 0);
    EXPECT_TRUE(stub.requests().empty());
}

TEST(JsonHttpClient, InvalidUtf8IsRefusedBeforeAnythingIsSent) {
    ScriptedHttpStub stub;
    JsonHttpClient client(stub.url());
    // The bad bytes are accepted into the json value and rejected when it is turned into text.
    // Callers see an exception here, not a response with ok false.
    EXPECT_THROW(client.post("/x", nlohmann::json{{"bad", "\xff\xfe"}}, 5000), nlohmann::json::type_error);
    EXPECT_TRUE(stub.requests().empty());
    EXPECT_EQ(client.post("/x", nlohmann::json::object(), 5000).status, 200);  // the handle is still usable
}

}  // namespace
}  // namespace kavri_host
