// Every account route through the routes the server dispatches (edge checks included) with a real
// hub and an in-memory store: whatever the path, headers and body, the answer is a status with a
// body, never a crash. The first byte picks the route and the headers sent; "$T", "$D" and "$K" in
// the body become a live session token, device id and device credential.
#include "account_service.h"
#include "account_store.h"
#include "channel_hub.h"
#include "fuzz_substitute.h"
#include "http_routes.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

using namespace kavri_platform;

constexpr std::array<const char*, 12> kRoutes{
    "/auth/login",          "/auth/logout",           "/auth/google/app-start", "/auth/google/app-poll",
    "/auth/browser",        "/devices",               "/devices/$D/connect",    "/devices/$D/heartbeat",
    "/devices/$D/verify",   "/viewer/devices",        "/viewer/devices/$D/connect", "/viewer/devices/$D/remove",
};

HttpRequest request(const std::string& method, const std::string& path, const std::string& body) {
    HttpRequest r;
    r.method = method;
    r.path = std::string(AccountService::kPathPrefix) + path;
    r.headers = {{"Host", "127.0.0.1:8480"}, {"Content-Type", "application/json"}};
    r.body = body;
    r.peerAddress = "192.0.2.1";
    return r;
}

// A store with one account and its PC, the service and its routes. Set up once: building it takes far
// longer than one request. Inputs that sign out or remove the PC set it up afresh after them.
struct World {
    World() {
        std::string error;
        store = AccountStore::open(":memory:", error);
        config.passwordIterations = 1;  // hashing cost is not what is fuzzed here
        service = std::make_unique<AccountService>(*store, hub, config, false);
        service->registerRoutes(routes);
        if (!store || !createAccount(*store, "ann@example.org", "Ann", "password1", 1).empty()) std::abort();
        const auto signedIn = nlohmann::json::parse(
            routes.dispatch(request("POST", "/auth/login", R"({"email":"ann@example.org","password":"password1"})")).body);
        token = signedIn.value("token", "");
        HttpRequest add = request("POST", "/devices", R"({"name":"PC"})");
        add.headers.emplace_back("Authorization", "Bearer " + token);
        const auto device = nlohmann::json::parse(routes.dispatch(add).body);
        deviceId = device.value("id", "");
        credential = device.value("credential", "");
        if (token.empty() || deviceId.empty()) std::abort();
    }
    std::unique_ptr<AccountStore> store;
    ChannelHub hub{ChannelHubConfig{}};
    AccountConfig config;
    std::unique_ptr<AccountService> service;
    HttpRoutes routes{false};
    std::string token;
    std::string deviceId;
    std::string credential;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    static auto world = std::make_unique<World>();
    const uint8_t choice = data[0];
    const std::vector<std::pair<std::string, std::string>> marks{
        {"$T", world->token}, {"$D", world->deviceId}, {"$K", world->credential}};
    const std::string route = kRoutes[choice % kRoutes.size()];
    const std::string path = kavri_fuzz::substitute(route, marks);
    HttpRequest fuzzed = request((choice & 0x80) && path == "/auth/browser" ? "GET" : "POST", path,
                                 kavri_fuzz::substitute(std::string(reinterpret_cast<const char*>(data) + 1, size - 1), marks));
    if (path == "/auth/browser") {
        fuzzed.headers[1].second = "application/x-www-form-urlencoded";
        fuzzed.query = fuzzed.body;
    }
    if (choice & 0x40) fuzzed.headers.emplace_back("Authorization", "Bearer " + world->token);
    if (choice & 0x20) fuzzed.headers.emplace_back("X-Device-Credential", world->credential);
    const HttpResponse response = world->routes.dispatch(fuzzed);
    if (response.status < 200 || response.status > 599 || response.body.empty()) std::abort();
    if (route.ends_with("/remove") || route == "/auth/logout") world = std::make_unique<World>();
    return 0;
}
