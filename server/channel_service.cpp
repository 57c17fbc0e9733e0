/*
 * Turns the messaging endpoints' HTTP requests into typed hub requests and the hub's replies into
 * JSON answers. registerRoutes binds one JSON POST route per endpoint. All but "pull" go through
 * handle, which reads the members with JsonBody, answers 400 when the body is not ok and otherwise
 * calls the hub. A pull with a wait goes through pullOrWait, which asks the hub and, while there
 * is nothing new, parks the request and later asks again with the same deadline. The listener set
 * in the constructor passes the hub's changes on to the waiters that hold those parked pulls.
 */
#include "channel_service.h"

#include "cloud/channel_password.h"
#include "json_body.h"

#include <array>

namespace kavri_platform {
namespace {

constexpr size_t kNameBytes = 256;
constexpr size_t kIdBytes = 128;
constexpr size_t kTypeBytes = 64;
constexpr size_t kContentBytes = 512 * 1024;

// A name added here gets a route by itself, but it also needs a branch in handle, or a body with a
// good sessionId ends in the 404 there.
constexpr std::array<const char*, 7> kEndpoints{"create-channel", "connect",    "pull",
                                                "push",           "disconnect", "list-agents",
                                                "list-system-agents"};

// Only the derived value may arrive here: refusing anything else keeps a clear password that a
// faulty agent sends from being stored or compared.
std::string derivedPassword(JsonBody& body, bool required) {
    // An empty value skips the check of its form, so connect can do without a password.
    std::string value = body.string("channelPassword", required, kNameBytes);
    if (!value.empty() && !zolta::messaging::isDerivedChannelPassword(value)) {
        body.fail("member \"channelPassword\" must be the derived password (64 lower-case hex digits)");
    }
    // The value comes back even after a failure, so callers must look at body.ok() before they use
    // it.
    return value;
}

HubReply badRequest(const JsonBody& body) { return HubReply::fail(400, body.error()); }

// Shared by handle and the pull route, so both apply the same defaults and ranges.
bool readPull(JsonBody& body, PullRequest& request) {
    request.sessionId = body.string("sessionId", true, kIdBytes);
    JsonBody config = body.object("receiveConfig");
    request.globalOffset = config.integer("globalOffset", -1);
    request.localOffset = config.integer("localOffset", -1);
    const int64_t limit = config.integer("limit", 10);
    // Clamped before the narrowing cast: 0 or -5 becomes 1, and 5000000000 becomes 2147483647
    // instead of wrapping.
    request.limit = static_cast<int32_t>(std::clamp<int64_t>(limit, 1, INT32_MAX));
    // A negative wait becomes 0, which the pull route takes as no wait at all.
    request.waitMs = static_cast<int32_t>(std::clamp<int64_t>(config.integer("waitMs", 0), 0, INT32_MAX));
    (void)config.string("pollSource", false, kNameBytes);
    // The nested object collects its own error; it has to be carried over, as the callers look at
    // body alone.
    if (!config.ok()) body.fail(config.error());
    return body.ok();
}

// The reply is const, and a const lookup of a missing key is undefined in nlohmann::json, so call
// this just for replies that hold all three lists; pullOrWait tests the status first.
bool nothingNew(const HubReply& reply) {
    return reply.data["messages"].empty() && reply.data["events"].empty() && reply.data["ephemeralEvents"].empty();
}

}  // namespace

// The error text decides between the two forms, not the status: a reply with a non-empty error
// loses its data.
void writeReply(const HubReply& reply, HttpResponse& response) {
    response.status = reply.status;
    const nlohmann::json body = reply.error.empty() ? nlohmann::json{{"data", reply.data}}
                                                    : nlohmann::json{{"error", reply.error}};
    // With the replace handler, invalid UTF-8 in a reply becomes the replacement character; the
    // default handler would throw.
    response.setContent(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), "application/json");
}

// Each branch reads all its members and checks the body once before it calls the hub, so a refused
// body changes no channel.
HubReply ChannelService::handle(const std::string& endpoint, const std::string& text, const Caller& caller) {
    JsonBody body(text);
    if (endpoint == "create-channel") {
        const std::string name = body.string("channelName", true, kNameBytes);
        const std::string password = derivedPassword(body, true);
        if (!body.ok()) return badRequest(body);
        return hub_.createChannel(name, password, caller);
    }
    if (endpoint == "connect") {
        ConnectRequest request;
        request.agentName = body.string("agentName", true, kNameBytes);
        JsonBody context = body.object("agentContext");
        request.agentType = context.string("agentType", false, kNameBytes);
        request.descriptor = context.string("descriptor", false, kNameBytes);
        if (!context.ok()) body.fail(context.error());
        request.channelId = body.string("channelId", false, kIdBytes);
        request.channelName = body.string("channelName", false, kNameBytes);
        request.channelPassword = derivedPassword(body, false);
        request.sessionId = body.string("sessionId", false, kIdBytes);
        (void)body.flag("enableWebrtcRelay");
        (void)body.string("apiKeyScope", false, kNameBytes);
        if (!body.ok()) return badRequest(body);
        return hub_.connect(request, caller);
    }
    if (endpoint == "pull") {
        PullRequest request;
        if (!readPull(body, request)) return badRequest(body);
        return hub_.pull(request, caller);
    }
    if (endpoint == "push") {
        PushRequest request;
        request.sessionId = body.string("sessionId", true, kIdBytes);
        request.type = body.string("type", true, kTypeBytes);
        request.to = body.string("to", false, kNameBytes);
        request.content = body.string("content", false, kContentBytes);
        request.encrypted = body.flag("encrypted");
        request.ephemeral = body.flag("ephemeral");
        if (!body.ok()) return badRequest(body);
        return hub_.push(request, caller);
    }
    // The endpoints left need just a session id, so it is read before the name is compared; an
    // unknown name with a bad body therefore gets 400, not 404.
    const std::string sessionId = body.string("sessionId", true, kIdBytes);
    if (!body.ok()) return badRequest(body);
    if (endpoint == "disconnect") return hub_.disconnect(sessionId, caller);
    if (endpoint == "list-agents") return hub_.listAgents(sessionId, caller);
    if (endpoint == "list-system-agents") return hub_.listSystemAgents(sessionId, caller);
    return HubReply::fail(404, "no such endpoint");
}

ChannelService::ChannelService(ChannelHub& hub, std::chrono::milliseconds longestWait)
    : hub_(hub), longestWait_(longestWait) {
    // The listener holds this object's address, so the hub must outlive the service for the
    // destructor to take it back.
    hub_.watchChanges([this](const std::string& channelId) { waiters_.changed(channelId); });
}

// Runs before the members are destroyed, so later changes do not reach a dead waiters_.
ChannelService::~ChannelService() { hub_.watchChanges(nullptr); }

void ChannelService::pullOrWait(const PullRequest& request, const Caller& caller,
                                PullWaiters::Clock::time_point deadline, HttpResponse& response) {
    const auto waiter = PullWaiters::makeWaiter();
    // The watch is set through the callback as part of the pull, not after its reply, so that news
    // arriving between the reply and the parking is not missed.
    const HubReply reply =
        hub_.pull(request, caller, [&](const std::string& channelId) { waiters_.watch(waiter, channelId); });
    // The status comes first because nothingNew needs a successful pull's lists. The deadline is a
    // fixed time handed from round to round, so waking does not extend it: a 20 s wait woken after
    // 15 s without news has 5 s left.
    if (reply.status != 200 || !nothingNew(reply) || PullWaiters::Clock::now() >= deadline || waiters_.closed()) {
        // The pull may already have set the watch, so it is withdrawn before answering.
        waiters_.forget(waiter);
        return writeReply(reply, response);
    }
    // Each round asks anew with the same offsets, which acknowledges nothing more than the first did.
    response.park = [this, waiter, request, caller, deadline](HttpResume resume) {
        // Request and caller are captured by value, since the handler's references are gone by the
        // time the waiter wakes.
        waiters_.park(waiter, deadline, [this, resume = std::move(resume), request, caller, deadline] {
            // The new pull is handed to resume, so it runs on a worker and not on the thread that
            // woke the waiter; its response may park once more.
            resume([this, request, caller, deadline] {
                HttpResponse next;
                pullOrWait(request, caller, deadline, next);
                return next;
            });
        });
    };
}

void ChannelService::registerRoutes(HttpRoutes& routes) {
    routes.add(HttpRoutes::Body::Json, std::string(kPathPrefix) + "/pull",
               [this](const HttpRequest& request, HttpResponse& response) {
                   const Caller caller{request.header("X-Api-Key"), request.peerAddress};
                   JsonBody body(request.body);
                   PullRequest pull;
                   if (!readPull(body, pull)) return writeReply(badRequest(body), response);
                   // With the default limit, a client asking for 60000 ms waits 25000 ms at most.
                   const auto wait = std::min(std::chrono::milliseconds(pull.waitMs), longestWait_);
                   if (wait.count() <= 0) return writeReply(hub_.pull(pull, caller), response);
                   pullOrWait(pull, caller, PullWaiters::Clock::now() + wait, response);
               });
    for (const char* endpoint : kEndpoints) {
        // As a std::string the name is compared by its text, and each handler keeps its own copy
        // after the loop.
        const std::string name = endpoint;
        if (name == "pull") continue;
        routes.add(HttpRoutes::Body::Json, std::string(kPathPrefix) + "/" + name,
                   [this, name](const HttpRequest& request, HttpResponse& response) {
                       const Caller caller{request.header("X-Api-Key"), request.peerAddress};
                       writeReply(handle(name, request.body, caller), response);
                   });
    }
}

}  // namespace kavri_platform
