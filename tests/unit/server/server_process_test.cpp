// kavri-platform as a user starts it: command line, listening, HTTPS.
#include "support/child_process.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <future>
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
                               "--threads N", "--connections-per-address N", "--turn-secret-file F", "--turn-credential-lifetime S", "--allow-plain-http-on-lan", "--database FILE", "--postgres URL", "--ticket-lifetime S", "--add-user EMAIL", "--name NAME",
                               "--log-format F", "--redis URL", "--help"}) {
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
        {{"--add-user", "a@example.org"}, "--add-user needs --database"},
        {{"--database", "a.db", "--name", "Ann"}, "--name goes with --add-user"},
        {{"--database", "a.db", "--postgres", "postgresql:///a"}, "--database and --postgres cannot go together"},
        {{"--ticket-lifetime", "0"}, "--ticket-lifetime takes 1 to 3600 seconds"},
        {{"--listen", "0.0.0.0"}, "--listen 0.0.0.0 reaches other machines: give --cert and --key"},
        {{"--listen", "::"}, "--listen :: reaches other machines"},
        {{"--connections-per-address", "0"}, "--connections-per-address takes 1 to 100000"},
        {{"--turn-secret-file", "/nonexistent/secret"}, "--turn-secret-file /nonexistent/secret cannot be read"},
        {{"--turn-secret-file", "/dev/null"}, "--turn-secret-file /dev/null cannot be read or holds no secret"},
        {{"--turn-secret-file", KAVRI_SOURCE_DIR "/LICENSE", "--ice-servers", R"([{"urls":"stun:127.0.0.1"}])"},
         "--turn-secret-file needs a turn: entry in --ice-servers"},
        {{"--turn-credential-lifetime", "5"}, "--turn-credential-lifetime takes 60 to 604800 seconds"},
        {{"--log-format", "xml"}, "--log-format takes text or json"},
    };
    for (const auto& [args, message] : cases) {
        const auto [code, text] = runToEnd(args);
        EXPECT_EQ(code, 2) << args[0];
        EXPECT_NE(text.find("kavri-platform: " + message), std::string::npos) << text;
    }
}

TEST_F(ServerProcess, APostgresItCannotUseEndsWithCode1AndNeverShowsItsPassword) {
    const std::string url = "postgresql://ann:s3cr3t-pw@127.0.0.1:1/accounts?connect_timeout=5";
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--port", "0", "--postgres", url},
                                                 std::vector<std::string>{"--postgres", url, "--add-user", "a@x.org"}}) {
        const auto [code, text] = runToEnd(args);
        EXPECT_EQ(code, 1) << text;
        EXPECT_NE(text.find("kavri-platform: cannot use PostgreSQL at postgresql://ann:***@127.0.0.1:1/accounts"),
                  std::string::npos)
            << text;
        EXPECT_EQ(text.find("s3cr3t"), std::string::npos) << text;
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

// The address is a documentation one that no interface here has, so nothing is ever exposed.
TEST_F(ServerProcess, PlainHttpBeyondLoopbackOnlyWhenAskedAndThenWithAWarning) {
    const auto [code, text] = runToEnd({"--listen", "192.0.2.77", "--port", "0", "--allow-plain-http-on-lan"});
    EXPECT_EQ(code, 1);
    EXPECT_NE(text.find("WARNING: plain HTTP on 192.0.2.77"), std::string::npos) << text;
    EXPECT_NE(text.find("cannot listen on 192.0.2.77"), std::string::npos) << text;
}

TEST_F(ServerProcess, ServesTheWebRootsPagesAndNothingOutsideIt) {
    auto server = start({"--port", "0", "--web-root", std::string(KAVRI_SOURCE_DIR) + "/web"});
    const std::string url = listeningUrl();
    ASSERT_FALSE(url.empty()) << readFile(output_);
    httplib::Client http(url);
    const auto module = http.Get("/messaging-platform/apps/kavri-host/shared/channel-password.js");
    ASSERT_TRUE(module);
    EXPECT_EQ(module->status, 200);
    EXPECT_EQ(module->get_header_value("Content-Type"), "text/javascript; charset=utf-8");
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

TEST_F(ServerProcess, AddUserReadsThePasswordFromStandardInputAndTheServerSignsItIn) {
    const std::string database = dir_ / "accounts.db";
    const std::string password = "pass word-7f3a";
    const auto addUser = [&](const std::string& email, const std::string& input) {
        const std::string output = dir_ / ("add-user-" + std::to_string(++started_));
        ChildProcess shell({"/bin/sh", "-c", "printf '%s\\n' \"$1\" | \"$0\" --database \"$2\" --add-user \"$3\" --name Ann",
                            KAVRI_PLATFORM_BINARY, input, database, email},
                           {}, output);
        const int code = shell.waitExit(20s).value_or(-1);
        return std::make_pair(code, readFile(output));
    };
    {
        const auto [code, text] = addUser("Ann@Example.org", password);
        EXPECT_EQ(code, 0) << text;
        EXPECT_NE(text.find("kavri-platform: added the account ann@example.org"), std::string::npos) << text;
        EXPECT_EQ(text.find(password), std::string::npos);
    }
    const std::vector<std::tuple<std::string, std::string, std::string>> refused{
        {"ann@example.org", "other password", "an account for ann@example.org exists already"},
        {"bob@example.org", "short", "the password must have at least 8 characters"},
        {"not-an-address", "long enough", "\"not-an-address\" is not an e-mail address"},
    };
    for (const auto& [email, input, message] : refused) {
        const auto [code, text] = addUser(email, input);
        EXPECT_EQ(code, 1) << email;
        EXPECT_NE(text.find("kavri-platform: " + message), std::string::npos) << text;
    }

    auto server = start({"--port", "0", "--database", database});
    const std::string url = listeningUrl();
    ASSERT_FALSE(url.empty()) << readFile(output_);
    httplib::Client http(url);
    // The real password hash is slow on purpose, and slower still in a sanitizer build on a busy machine.
    http.set_read_timeout(60, 0);
    const std::string api = "/messaging-platform/kavri-api/api";
    const auto call = [&](const std::string& path, const nlohmann::json& body, const httplib::Headers& headers = {}) {
        const auto answer = http.Post((api + path).c_str(), headers, body.dump(), "application/json");
        EXPECT_TRUE(answer && answer->status == 200) << path << " " << (answer ? answer->body : "no answer");
        return answer ? nlohmann::json::parse(answer->body, nullptr, false) : nlohmann::json();
    };
    const std::string token = call("/auth/login", {{"email", "ann@example.org"}, {"password", password}})["token"];
    const auto pc = call("/devices", {{"name", "Den"}, {"platform", "linux"}}, {{"Authorization", "Bearer " + token}});
    const httplib::Headers device{{"X-Device-Credential", pc["credential"]}};
    const auto channel = call("/devices/" + pc["id"].get<std::string>() + "/connect", nlohmann::json::object(), device);
    call("/devices/" + pc["id"].get<std::string>() + "/heartbeat", nlohmann::json::object(), device);
    const auto grant = call("/viewer/devices/" + pc["id"].get<std::string>() + "/connect", nlohmann::json::object(),
                            {{"Authorization", "Bearer " + token}});
    EXPECT_EQ(call("/devices/" + pc["id"].get<std::string>() + "/verify", {{"ticket", grant["ticket"]}}, device)["ok"], true);

    // Nothing secret reaches the server's output.
    const std::string log = readFile(output_);
    for (const std::string& secret : {password, token, pc["credential"].get<std::string>(),
                                     channel["password"].get<std::string>(), channel["apiKey"].get<std::string>(),
                                     grant["ticket"].get<std::string>()}) {
        ASSERT_FALSE(secret.empty());
        EXPECT_EQ(log.find(secret), std::string::npos) << log;
    }
}

// SIGTERM: the pull waiting for news is answered at once, the process ends with code 0, and its log
// was one JSON object per line throughout, with no session id in it.
TEST_F(ServerProcess, SigtermAnswersWaitingPullsThenEndsWithCode0) {
    auto server = start({"--port", "0", "--log-format", "json"});
    std::string url;
    ASSERT_TRUE(eventually([&] {
        std::istringstream lines(readFile(output_));
        for (std::string line; std::getline(lines, line);) {
            const auto entry = nlohmann::json::parse(line, nullptr, false);
            if (!entry.is_discarded() && entry.value("event", "") == "listening") url = entry.value("url", "");
        }
        return !url.empty();
    })) << readFile(output_);
    httplib::Client http(url);
    http.set_read_timeout(40s);
    const std::string api = "/messaging-platform/api/v1/messaging-service/";
    const auto created = http.Post(api + "create-channel",
                                   R"({"channelName":"c","channelPassword":")" + std::string(64, 'a') + "\"}",
                                   "application/json");
    ASSERT_TRUE(created);
    const std::string id = nlohmann::json::parse(created->body)["data"]["channelId"];
    const auto connected =
        http.Post(api + "connect", nlohmann::json{{"agentName", "a"}, {"channelId", id}}.dump(), "application/json");
    ASSERT_TRUE(connected);
    const std::string session = nlohmann::json::parse(connected->body)["data"]["sessionId"];

    auto pull = std::async(std::launch::async, [&] {
        httplib::Client client(url);
        client.set_read_timeout(40s);
        const nlohmann::json body{{"sessionId", session}, {"receiveConfig", {{"limit", 10}, {"waitMs", 20000}}}};
        const auto answer = client.Post(api + "pull", body.dump(), "application/json");
        return answer ? answer->status : 0;
    });
    ASSERT_TRUE(eventually([&] {
        const auto health = http.Get("/messaging-platform/health");
        return health && nlohmann::json::parse(health->body).value("waitingPulls", 0) == 1;
    }));
    const auto asked = std::chrono::steady_clock::now();
    server->signal(SIGTERM);
    ASSERT_EQ(pull.wait_for(15s), std::future_status::ready);
    EXPECT_EQ(pull.get(), 200);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 10s);  // not the 20 s it could have waited
    EXPECT_EQ(server->waitExit(10s), 0);

    const std::string log = readFile(output_);
    std::vector<std::string> events;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        const auto entry = nlohmann::json::parse(line, nullptr, false);
        ASSERT_TRUE(entry.is_object()) << line;
        EXPECT_TRUE(entry.contains("time") && entry.contains("level")) << line;
        events.push_back(entry.value("event", ""));
    }
    EXPECT_EQ(events, (std::vector<std::string>{"listening", "stopping", "stopped"}));
    EXPECT_EQ(log.find(session), std::string::npos);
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
