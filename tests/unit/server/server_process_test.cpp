// kavri-platform as a user starts it: command line, listening, HTTPS.
#include "support/child_process.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <regex>
#include <sstream>

namespace kavri_platform {
namespace {

using namespace std::chrono_literals;
using kavri_host::testing::ChildProcess;
using kavri_host::testing::eventually;
using kavri_host::testing::TempDir;

std::string readFile(const std::string& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

class ServerProcess : public ::testing::Test {
protected:
    std::unique_ptr<ChildProcess> start(std::vector<std::string> args) {
        args.insert(args.begin(), KAVRI_PLATFORM_BINARY);
        output_ = dir_ / ("out-" + std::to_string(++started_));
        return std::make_unique<ChildProcess>(args, std::vector<std::string>{}, output_);
    }
    // Runs to the end and returns the exit code and the output.
    std::pair<int, std::string> runToEnd(std::vector<std::string> args) {
        auto process = start(std::move(args));
        const auto code = process->waitExit(10s);
        return {code.value_or(-1), readFile(output_)};
    }
    // Waits for the "listening" line and returns the URL it names.
    std::string listeningUrl() {
        std::smatch match;
        std::string text;
        const std::regex line("platform: listening on (https?://127\\.0\\.0\\.1:[0-9]+)\n");
        eventually([&] {
            text = readFile(output_);
            return std::regex_search(text, match, line);
        });
        return match.empty() ? std::string() : match[1].str();
    }

    TempDir dir_;
    std::string output_;
    int started_ = 0;
};

TEST_F(ServerProcess, HelpDocumentsEveryOption) {
    const auto [code, text] = runToEnd({"--help"});
    EXPECT_EQ(code, 0);
    for (const char* option : {"--listen ADDR", "--port N", "--cert FILE", "--key FILE", "--ice-servers JSON",
                               "--web-root DIR", "--session-timeout S", "--backlog N", "--max-body BYTES",
                               "--threads N", "--help"}) {
        EXPECT_NE(text.find(option), std::string::npos) << option;
    }
}

TEST_F(ServerProcess, BadCommandLinesEndWithCode2AndSayWhy) {
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases{
        {{"--bogus"}, "unknown option --bogus"},
        {{"--port"}, "option --port needs a value"},
        {{"--port", "70000"}, "--port takes a number from 0 to 65535"},
        {{"--port", "8x"}, "--port takes a number from 0 to 65535"},
        {{"--ice-servers", "{\"urls\":1}"}, "--ice-servers takes a JSON array"},
        {{"--cert", "c.pem"}, "--cert and --key go together"},
    };
    for (const auto& [args, message] : cases) {
        const auto [code, text] = runToEnd(args);
        EXPECT_EQ(code, 2) << args[0];
        EXPECT_NE(text.find("kavri-platform: " + message), std::string::npos) << text;
    }
}

TEST_F(ServerProcess, ServesTheChannelServiceAndRefusesATakenPort) {
    auto server = start({"--port", "0", "--ice-servers", R"([{"urls":["stun:127.0.0.1:3478"]}])"});
    const std::string url = listeningUrl();
    ASSERT_FALSE(url.empty()) << readFile(output_);

    httplib::Client http(url);
    const auto created = http.Post("/messaging-platform/api/v1/messaging-service/create-channel",
                                   R"({"channelName":"c","channelPassword":")" + std::string(64, 'a') + "\"}",
                                   "application/json");
    ASSERT_TRUE(created);
    EXPECT_EQ(created->status, 200);
    const std::string id = nlohmann::json::parse(created->body)["data"]["channelId"];
    const auto connected = http.Post("/messaging-platform/api/v1/messaging-service/connect",
                                     nlohmann::json{{"agentName", "a"}, {"channelId", id}}.dump(), "application/json");
    ASSERT_TRUE(connected);
    EXPECT_EQ(nlohmann::json::parse(connected->body)["data"]["iceServers"][0]["urls"][0], "stun:127.0.0.1:3478");

    const std::string port = url.substr(url.rfind(':') + 1);
    const auto [code, text] = runToEnd({"--port", port});
    EXPECT_EQ(code, 1);
    EXPECT_NE(text.find("kavri-platform: cannot listen on 127.0.0.1 port " + port), std::string::npos) << text;
}

TEST_F(ServerProcess, ServesTheWebRootsPagesAndNothingOutsideIt) {
    auto server = start({"--port", "0", "--web-root", std::string(KAVRI_SOURCE_DIR) + "/web"});
    const std::string url = listeningUrl();
    ASSERT_FALSE(url.empty()) << readFile(output_);
    httplib::Client http(url);
    const auto module = http.Get("/messaging-platform/apps/kavri-host/shared/channel-password.js");
    ASSERT_TRUE(module);
    EXPECT_EQ(module->status, 200);
    EXPECT_EQ(module->get_header_value("Content-Type"), "text/javascript");
    EXPECT_NE(module->body.find("export async function deriveChannelPassword"), std::string::npos);
    const auto viewer = http.Get("/messaging-platform/apps/kavri-host/viewer");
    ASSERT_TRUE(viewer);
    EXPECT_EQ(viewer->status, 302);
    EXPECT_EQ(viewer->get_header_value("Location"), "/messaging-platform/apps/kavri-host/viewer/");
    for (const char* outside : {"/messaging-platform/apps/kavri-host/shared/../../../../../etc/passwd",
                                "/messaging-platform/apps/kavri-host/shared/%2e%2e/%2e%2e/README.md"}) {
        const auto refused = http.Get(outside);
        ASSERT_TRUE(refused) << outside;
        EXPECT_NE(refused->status, 200) << outside;
        EXPECT_EQ(refused->body.find("root:"), std::string::npos) << outside;
    }
}

TEST_F(ServerProcess, WithACertificateItSpeaksHttps) {
    if (::access("/usr/bin/openssl", X_OK) != 0) GTEST_SKIP() << "openssl is not installed";
    ChildProcess makeCert({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                           "-nodes", "-keyout", dir_ / "key.pem", "-out", dir_ / "cert.pem", "-days", "1", "-subj",
                           "/CN=127.0.0.1"},
                          {}, dir_ / "openssl.txt");
    ASSERT_EQ(makeCert.waitExit(20s), 0) << readFile(dir_ / "openssl.txt");

    auto server = start({"--port", "0", "--cert", dir_ / "cert.pem", "--key", dir_ / "key.pem"});
    const std::string url = listeningUrl();
    ASSERT_TRUE(url.starts_with("https://")) << readFile(output_);

    httplib::SSLClient https("127.0.0.1", std::stoi(url.substr(url.rfind(':') + 1)));
    https.enable_server_certificate_verification(false);
    const auto answer = https.Post("/messaging-platform/api/v1/messaging-service/pull", "{}", "application/json");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 400);
    // Plain HTTP on the same port gets no answer.
    httplib::Client plain("127.0.0.1", std::stoi(url.substr(url.rfind(':') + 1)));
    EXPECT_FALSE(plain.Post("/messaging-platform/api/v1/messaging-service/pull", "{}", "application/json"));

    const auto [code, text] = runToEnd({"--port", "0", "--cert", dir_ / "missing.pem", "--key", dir_ / "key.pem"});
    EXPECT_EQ(code, 1);
    EXPECT_NE(text.find("cannot load the TLS certificate"), std::string::npos) << text;
}

}  // namespace
}  // namespace kavri_platform
