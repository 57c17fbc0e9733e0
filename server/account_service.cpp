/*
 * Serves the account side of the platform over HTTP: password and browser sign-in, sessions,
 * registered PCs, and the tickets that admit a viewer to a PC. registerRoutes binds paths to
 * handlers; a handler yields an AccountReply or writes a page, and an SqlError from the store
 * becomes a 503 on the way out. State that must outlast a request lives in the store, where
 * session tokens, PC credentials and viewer tickets are kept as hashes. The usual order is
 * sign-in, PC registration, a viewer's connect that issues a ticket, then the PC's verify call
 * that uses it up. A PC's channel is registered with the hub before its password and key are
 * handed out.
 */
#include "account_service.h"

#include "browser_sign_in_page.h"
#include "cloud/channel_password.h"
#include "json_body.h"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <stdexcept>

namespace kavri_platform {
namespace {

// These limits count bytes, not characters. The e-mail and password limits apply to the JSON
// sign-in and to the browser form alike, so keep both paths on the same constants.
constexpr size_t kEmailBytes = 254;
constexpr size_t kPasswordBytes = 1024;
constexpr size_t kNameBytes = 256;
constexpr size_t kPlatformBytes = 64;
// Upper bound for secrets that callers send back: bearer tokens, tickets and poll secrets.
constexpr size_t kSecretBytes = 128;

// One text for an unknown address and for a wrong password, so the reply does not tell which
// addresses have an account.
constexpr const char* kWrongPassword = "Wrong e-mail or password.";
constexpr const char* kTooManyFailures = "Too many failed sign-ins. Try again in a few minutes.";
constexpr const char* kSignInAgain = "sign in again";
constexpr const char* kUnknownDevice = "this PC is not registered with the account (any more)";
// Also the answer to a wrong poll secret, so a caller cannot tell it from a ticket that does not
// exist.
constexpr const char* kUnknownSignIn = "unknown or finished sign-in";
// Appended to kPathPrefix for the link, the form's target and both routes, which must agree.
constexpr const char* kSignInPagePath = "/auth/browser";
constexpr const char* kStoreFailed = "the account store cannot be reached now; try again later";
constexpr const char* kNoChannel = "the channel service cannot take this PC's channel now; try again later";

// Eight characters without look-alikes (no 0/O, 1/I), grouped for reading aloud: 40 bits.
std::string makeUserCode() {
    // The 24 letters and 8 digits fill indexes 0 to 31. The array's closing NUL sits at index 32,
    // which the mask below never reaches, so a change of alphabet must keep 32 symbols or change
    // the mask.
    static constexpr char kAlphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";  // 32 symbols
    std::array<unsigned char, 8> bytes{};
    // This exception is not an SqlError, so the wrappers below let it pass; no code is ever built
    // from the zeroed buffer.
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) throw std::runtime_error("no random bytes");
    std::string code;
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4) code.push_back('-');
        // The low five bits pick the symbol. 256 is a multiple of 32, so each symbol is equally
        // likely. A byte of 200 gives 200 & 31 = 8, which is 'J'.
        code.push_back(kAlphabet[bytes[i] & 31]);
    }
    return code;
}

// Call it only once body.ok() is false. JsonBody keeps the error, so handlers read all their
// fields first and test once.
AccountReply badRequest(const JsonBody& body) { return AccountReply::fail(400, body.error()); }

// The replace handler matters: by default dump() throws on text that is not valid UTF-8, and names
// or addresses may hold such bytes. Here they become replacement characters and the reply still
// goes out.
void writeAccountReply(const AccountReply& reply, HttpResponse& response) {
    response.status = reply.status;
    // Replies may carry session tokens, credentials or channel passwords, which no cache may keep.
    response.setHeader("Cache-Control", "no-store");
    response.setContent(reply.body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                         "application/json");
}

// The sign-in pages hold the ticket in their address and a password form.
void writePage(int status, const std::string& html, HttpResponse& response) {
    response.status = status;
    response.setHeader("Cache-Control", "no-store");
    // Keeps the page's address, and the ticket in it, out of the Referer header of later requests.
    response.setHeader("Referrer-Policy", "no-referrer");
    response.setHeader("X-Frame-Options", "DENY");
    // Scripts and outside resources are refused; inline styles are the one exception. The form may
    // post only to this origin, and no other page may frame it.
    response.setHeader("Content-Security-Policy",
                        "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'; frame-ancestors 'none'");
    response.setContent(html, "text/html; charset=utf-8");
}

// Ticket lookups report an unknown, expired or answered sign-in alike, as an empty user code, so
// one page covers them.
void writeExpiredPage(HttpResponse& response) {
    writePage(404, signInMessagePage("Sign-in expired", "This sign-in link has expired or was already used. "
                                                        "Start the sign-in again in Kavri Host."),
              response);
}

// A store that cannot answer is said so (503), never taken for a missing account, PC or ticket: a host
// told 401 would show its PC as removed.
template <typename Handler>
AccountReply answerUnlessStoreFails(Handler handler) {
    // Only SqlError is turned into a reply; other exceptions go on to the caller. Store changes
    // that the handler completed before the throw are not undone here.
    try {
        return handler();
    } catch (const SqlError&) {
        return AccountReply::fail(503, kStoreFailed);
    }
}

template <typename Handler>
void pageUnlessStoreFails(Handler handler, HttpResponse& response) {
    // The page handlers write their response as their last step, so the error page does not land
    // on top of a half-written one.
    try {
        handler();
    } catch (const SqlError&) {
        writePage(503, signInMessagePage("Try again", "The sign-in cannot be checked now. Try again in a moment."),
                  response);
    }
}

// Returns an empty string for a missing header, another scheme, an empty token or one that is too
// long; callers treat these alike as not signed in. The scheme is matched with its exact case.
std::string bearerToken(const HttpRequest& request) {
    const std::string header = request.header("Authorization");
    constexpr std::string_view kBearer = "Bearer ";
    // "Bearer " has 7 characters, so headers of 8 to 135 bytes pass the length test.
    if (header.size() <= kBearer.size() || header.size() > kBearer.size() + kSecretBytes ||
        !header.starts_with(kBearer)) {
        return {};
    }
    return header.substr(kBearer.size());
}

// A host name with an optional port, as a browser may be sent to it.
bool plausibleHost(const std::string& host) {
    // The host becomes part of the sign-in link. Leaving out '/', '?', '@' and spaces keeps a Host
    // header from adding a path, a query or user information to it. Colons and brackets admit
    // ports and IPv6 literals. Only the characters and the length are checked, not the structure.
    return !host.empty() && host.size() <= 255 &&
           host.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-:[]") ==
               std::string::npos;
}

}  // namespace

// Wall time rather than a steady clock, because the times are stored and compared later, possibly
// by another server sharing the store.
int64_t systemWallMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Gives the form under which an account is stored and looked up, so creation and sign-in must both
// go through it. An empty result means the address was refused.
std::string normalizeEmail(const std::string& email) {
    if (email.empty() || email.size() > kEmailBytes) return {};
    std::string lower;
    for (unsigned char c : email) {
        // Refusing control characters also keeps line feeds out of the result, which checkPassword
        // uses as the separator in its keys.
        if (c <= ' ' || c == 0x7f) return {};
        // Only ASCII letters are lowered; bytes from 0x80 up stay as they are, so UTF-8 sequences
        // survive. The unsigned type matters, as std::tolower is undefined for negative values
        // other than EOF.
        lower.push_back(c < 0x80 ? static_cast<char>(std::tolower(c)) : static_cast<char>(c));
    }
    const size_t at = lower.find('@');
    // Demands exactly one '@' with text on both sides: "@b", "a@" and "a@b@c" are refused, while
    // "a@b" passes without a dot.
    if (at == 0 || at == std::string::npos || at + 1 == lower.size() || lower.find('@', at + 1) != std::string::npos) {
        return {};
    }
    return lower;
}

// Derived on demand from stored values, so it needs no column of its own and changes when either
// input does. A viewer is given apiKey but not the credential hash, so it cannot work out this
// key.
std::string hostKeyOf(const DeviceRecord& device) {
    return sha256Hex("kavri-host-key\n" + device.credentialHash + "\n" + device.apiKey);
}

// Returns an empty string on success and otherwise a message for the person creating the account.
// The cheap checks come first, before the slow password hash.
std::string createAccount(AccountStore& store, const std::string& email, const std::string& displayName,
                          const std::string& password, int iterations) {
    const std::string normalized = normalizeEmail(email);
    if (normalized.empty()) return "\"" + email + "\" is not an e-mail address";
    if (password.size() < 8) return "the password must have at least 8 characters";
    if (password.size() > kPasswordBytes) return "the password must have at most 1024 bytes";
    if (displayName.size() > kNameBytes) return "the name must have at most 256 bytes";
    // Without a display name the part before the '@' is used: "me@host" gives "me".
    const std::string name = displayName.empty() ? normalized.substr(0, normalized.find('@')) : displayName;
    // A duplicate is reported by the insert itself rather than by an earlier lookup, which leaves
    // no gap here between check and insert.
    switch (store.addUser(normalized, name, hashPassword(password, iterations))) {
        case AccountStore::AddUser::Added: return {};
        case AccountStore::AddUser::Exists: return "an account for " + normalized + " exists already";
        case AccountStore::AddUser::Failed: break;
    }
    return "the database refused the new account";
}

// Every expiry, window and heartbeat time in this class is read through the given clock, so one
// replacement moves them all together. The https flag only picks the scheme of the sign-in links.
AccountService::AccountService(AccountStore& store, ChannelHub& hub, AccountConfig config, bool https,
                               WallClockMs clock)
    : store_(store),
      hub_(hub),
      config_(config),
      https_(https),
      clock_(std::move(clock)) {}

// Only a store failure ends the loop. A channel that the hub refuses is passed over, since the
// result is not looked at here.
void AccountService::registerStoredChannels() {
    try {
        for (const DeviceRecord& device : store_.allDevices()) registerChannel(device);
    } catch (const SqlError&) {
        // Not fatal: a PC's channel is registered again whenever the PC or its viewer asks for it.
    }
}

// An empty string from the hub means refusal. Two keys are registered: apiKey for viewers and the
// derived host key for the PC. This runs for the same PC at start, at registration and on every
// connect, so repeating it must stay harmless.
bool AccountService::registerChannel(const DeviceRecord& device) {
    return !hub_.registerChannel(device.channelName, device.channelDerived, device.apiKey, hostKeyOf(device)).empty();
}

// Reads the account afresh for each request, so a session of an account that is gone leads to no
// user. The password hash is left out of the result.
std::optional<AccountService::User> AccountService::user(int64_t id) {
    const auto record = store_.userById(id);
    if (!record) return std::nullopt;
    return User{record->id, record->email, record->displayName};
}

nlohmann::json AccountService::userJson(const User& user) const {
    return {{"displayName", user.displayName}, {"email", user.email}};
}

// Returns the raw token, or an empty string if the store did not take it. Only the hash is stored,
// so the token cannot be shown a second time.
std::string AccountService::issueSession(int64_t userId) {
    const int64_t now = clock_();
    // Expired sessions are cleared whenever a new one is issued, so this class needs no timer for
    // it.
    store_.removeExpiredSessions(now);
    const std::string token = randomHex(32);
    // The default of 7 days is 604,800 seconds, or 604,800,000 ms added to the current time.
    const int64_t lifetimeMs = std::chrono::duration_cast<std::chrono::milliseconds>(config_.sessionLifetime).count();
    if (!store_.addSession(sha256Hex(token), userId, now + lifetimeMs)) return {};
    return token;
}

// Used by the JSON sign-in and the browser form, so both draw on the same failure counts. An empty
// result always comes with a filled refusal: 429 when blocked, 503 when the store failed, 401 for
// wrong details.
std::optional<AccountService::User> AccountService::checkPassword(const std::string& email,
                                                                  const std::string& password,
                                                                  const std::string& address,
                                                                  AccountReply& refusal) {
    const int64_t now = clock_();
    const std::string normalized = normalizeEmail(email);
    // The three counts share one table, so each kind of key has its own prefix.
    const std::string pairKey = "pair\n" + normalized + "\n" + address;
    const std::string addressKey = "address\n" + address;
    const std::string emailKey = "email\n" + normalized;
    const std::string knownKey = normalized + "\n" + address;
    // Each attempt is counted before its (slow) check, so concurrent guesses cannot all pass the limit,
    // on this server or any other sharing the store. An address that signed in to the account before
    // is not held back by failures from elsewhere.
    const bool known = store_.knownAddress(knownKey, now);
    std::vector<AttemptLimit> keys{{pairKey, config_.failedSignInsPerAccount},
                                   {addressKey, config_.failedSignInsPerAddress}};
    // The same flag decides about the release after a successful check; the two must agree, or an
    // attempt would be given back that was never counted.
    if (!known) keys.push_back({emailKey, config_.failedSignInsAnywhere});
    const int64_t windowMs = std::chrono::duration_cast<std::chrono::milliseconds>(config_.failedSignInWindow).count();
    switch (store_.reserveAttempts(keys, now, windowMs)) {
        case AccountStore::Reserve::Counted: break;
        // A blocked attempt ends here, before any password hashing is spent on it.
        case AccountStore::Reserve::Blocked: refusal = AccountReply::fail(429, kTooManyFailures); return std::nullopt;
        case AccountStore::Reserve::Failed: refusal = AccountReply::fail(503, kStoreFailed); return std::nullopt;
    }
    // Made once, at the first attempt that passes the limits; call_once keeps concurrent requests
    // from building it twice. It uses the configured iterations, so checking against it costs
    // about as much as checking a newly hashed password.
    std::call_once(dummyHashOnce_, [this] { dummyHash_ = hashPassword(randomHex(16), config_.passwordIterations); });
    // A malformed address skips the lookup but was counted above and still goes through the hash
    // check below.
    const auto record = normalized.empty() ? std::nullopt : store_.userByEmail(normalized);
    // Verification runs even without an account, so the response time does not give away which
    // addresses exist.
    const bool matches = verifyPassword(password, record ? record->passwordHash : dummyHash_);
    // The record is tested as well, so no outcome of the check against the dummy hash can sign
    // anyone in.
    if (!record || !matches) {
        // The reserved attempts stay counted as the failures they were.
        refusal = AccountReply::fail(401, kWrongPassword);
        return std::nullopt;
    }
    // Success wipes the earlier failures of this pair, but gives back only its own attempt on the
    // wider counts. An address with 12 failures goes to 13 during the check and back to 12.
    // Clearing it instead would let a sign-in to one account erase failures against others.
    store_.clearAttempts(pairKey);
    store_.releaseAttempt(addressKey);
    if (!known) store_.releaseAttempt(emailKey);
    const int64_t knownMs = std::chrono::duration_cast<std::chrono::milliseconds>(config_.knownAddressLifetime).count();
    // Each success starts the known period anew, 30 days by default.
    store_.rememberAddress(knownKey, now + knownMs, now, config_.knownAddresses);
    return User{record->id, record->email, record->displayName};
}

// The JSON form of sign-in: the session is issued in the same request, unlike the browser flow,
// where the poll issues it.
AccountReply AccountService::passwordSignIn(const std::string& text, const std::string& address) {
    JsonBody body(text);
    const std::string email = body.string("email", true, kEmailBytes);
    const std::string password = body.string("password", true, kPasswordBytes);
    if (!body.ok()) return badRequest(body);
    AccountReply refusal;
    const auto signedIn = checkPassword(email, password, address, refusal);
    if (!signedIn) return refusal;
    const std::string token = issueSession(signedIn->id);
    if (token.empty()) return AccountReply::fail(500, "the session could not be stored");
    return AccountReply::ok({{"token", token},
                             {"expiresInSeconds", config_.sessionLifetime.count()},
                             {"user", userJson(*signedIn)}});
}

// The scheme comes from the configuration, not from the request, so it must match how clients
// reach the server.
std::string AccountService::publicBase(const std::string& host) const {
    return std::string(https_ ? "https://" : "http://") + host;
}

// Creates a pending sign-in with two separate secrets. The ticket travels in the link to the
// browser, while the poll secret stays with the app and is stored only as a hash. Knowing the link
// is therefore not enough to collect the session.
AccountReply AccountService::startBrowserSignIn(const std::string& text, const std::string& host,
                                                const std::string& address) {
    JsonBody body(text);
    (void)body.string("app", false, kNameBytes);
    // The "app" field is read only so that a malformed one is refused; its value is not used.
    if (!body.ok()) return badRequest(body);
    if (!plausibleHost(host)) return AccountReply::fail(400, "the request has no usable Host header");
    const int64_t now = clock_();
    const std::string pollSecret = randomHex(32);
    BrowserSignInRecord signIn;
    signIn.ticket = randomHex(16);
    signIn.pollSecretHash = sha256Hex(pollSecret);
    signIn.userCode = makeUserCode();
    signIn.expiresMs = now + std::chrono::duration_cast<std::chrono::milliseconds>(config_.browserSignInLifetime).count();
    // Two deadlines run from the start. With the defaults a page that is never opened ends the
    // sign-in after 120 seconds, while an opened one has until 600 seconds.
    signIn.unopenedUntilMs =
        now + std::chrono::duration_cast<std::chrono::milliseconds>(config_.unopenedBrowserSignInLifetime).count();
    signIn.address = address;
    // Both limits go into the insert call, so nothing is counted here beforehand. A full quota for
    // one address is answered 429, a full table 503.
    switch (store_.addBrowserSignIn(signIn, config_.browserSignInsPerAddress, config_.pendingBrowserSignIns, now)) {
        case AccountStore::AddSignIn::Added: break;
        case AccountStore::AddSignIn::TooManyFromAddress:
            return AccountReply::fail(429, "too many sign-ins are waiting from this address; try again later");
        case AccountStore::AddSignIn::TooMany:
            return AccountReply::fail(503, "too many sign-ins are waiting; try again later");
        case AccountStore::AddSignIn::Failed: return AccountReply::fail(503, kStoreFailed);
    }
    const std::string& ticket = signIn.ticket;
    // The user code goes to the app here and to the page later, so the person can compare the two
    // before confirming.
    return AccountReply::ok({{"ticket", ticket},
                             {"pollSecret", pollSecret},
                             {"url", publicBase(host) + kPathPrefix + kSignInPagePath + "?ticket=" + ticket},
                             {"userCode", signIn.userCode},
                             {"intervalSeconds", 2},
                             {"expiresInSeconds", config_.browserSignInLifetime.count()}});
}

// The app calls this repeatedly until the sign-in is decided. The record is first read without
// being taken, so pending polls change nothing; only a decided one is consumed.
AccountReply AccountService::pollBrowserSignIn(const std::string& text) {
    JsonBody body(text);
    const std::string ticket = body.string("ticket", true, kSecretBytes);
    const std::string pollSecret = body.string("pollSecret", true, kSecretBytes);
    if (!body.ok()) return badRequest(body);
    const auto found = store_.browserSignIn(ticket);
    // The secret is checked before the state is looked at, so expiry or a decision is reported
    // only to the app that started the sign-in.
    if (!found || !constantTimeEqual(sha256Hex(pollSecret), found->pollSecretHash)) {
        return AccountReply::fail(404, kUnknownSignIn);
    }
    // Expiry comes before the decision: a sign-in confirmed in time but polled too late is lost,
    // and the app must start again.
    if (found->expired(clock_())) {
        store_.removeBrowserSignIn(ticket);
        return AccountReply::fail(410, "the sign-in page expired");
    }
    if (found->state == BrowserSignInRecord::State::Pending) return AccountReply::ok({{"status", "pending"}});
    // A decided sign-in is answered once: of two polls at once (on any servers), one takes it.
    const auto signIn = store_.takeDecidedBrowserSignIn(ticket);
    // Empty although the record was found above: another poll took it in between.
    if (!signIn) return AccountReply::fail(404, kUnknownSignIn);
    if (signIn->state == BrowserSignInRecord::State::Denied) return AccountReply::ok({{"status", "denied"}});
    // The account is looked up again because it may have gone since the confirmation. The record
    // is already consumed, so a failure from here on also means a new sign-in.
    const auto signedIn = user(signIn->userId);
    const std::string token = signedIn ? issueSession(signedIn->id) : std::string();
    if (token.empty()) return AccountReply::fail(500, "the session could not be stored");
    return AccountReply::ok({{"status", "complete"}, {"token", token}, {"user", userJson(*signedIn)}});
}

// One store call both yields the code and passes on the denial. An empty result means the ticket
// can no longer be answered.
std::string AccountService::pendingUserCode(const std::string& ticket, bool deny) {
    return store_.openBrowserSignIn(ticket, deny, clock_()).value_or(std::string());
}

// Passes false for deny, so viewing the page never decides the sign-in.
void AccountService::showBrowserSignIn(const HttpRequest& request, HttpResponse& response) {
    const std::string ticket = request.queryValue("ticket");
    const std::string userCode = pendingUserCode(ticket, false);
    if (userCode.empty()) return writeExpiredPage(response);
    writePage(200, signInFormPage(std::string(kPathPrefix) + kSignInPagePath, ticket, userCode, "", ""), response);
}

// Handles the submitted form. Denying takes only the ticket; confirming also takes the account's
// password.
void AccountService::answerBrowserSignIn(const HttpRequest& request, HttpResponse& response) {
    const HttpFields form = parseFormFields(request.body);
    const auto field = [&](const char* name) { return fieldValue(form, name); };
    const std::string ticket = field("ticket");
    const std::string decision = field("decision");
    // A denial is handed to the store by this call, so the branch below only shows the message. As
    // the ticket is looked up before the password, a dead sign-in costs no failed attempt.
    const std::string userCode = pendingUserCode(ticket, decision == "deny");
    if (userCode.empty()) return writeExpiredPage(response);
    if (decision == "deny") {
        writePage(200, signInMessagePage("Sign-in cancelled", "This PC was not linked. You can close this page."),
                  response);
        return;
    }
    const std::string email = field("email");
    const std::string formAction = std::string(kPathPrefix) + kSignInPagePath;
    // Any decision other than "confirm" ends here, as do oversized fields, before the password is
    // hashed.
    if (decision != "confirm" || email.size() > kEmailBytes || field("password").size() > kPasswordBytes) {
        writePage(400, signInFormPage(formAction, ticket, userCode, "", "Fill in the e-mail and password."), response);
        return;
    }
    AccountReply refusal;
    const auto signedIn = checkPassword(email, field("password"), request.peerAddress, refusal);
    if (!signedIn) {
        // The ticket stays pending after a refusal, so the form is shown again with the reason and
        // can be retried until the sign-in expires.
        writePage(refusal.status, signInFormPage(formAction, ticket, userCode, email, refusal.body["error"]), response);
        return;
    }
    // Only the user id is stored here. The session is issued by the app's next poll, so its token
    // never passes through the browser. A false result covers an answer from another tab while the
    // password was being checked.
    const bool confirmed = store_.confirmBrowserSignIn(ticket, signedIn->id);
    if (!confirmed) {
        writePage(409, signInMessagePage("Sign-in ended", "This sign-in was already answered."), response);
        return;
    }
    writePage(200, signInMessagePage("Signed in", "Kavri Host is linking this PC to the account of " +
                                                      signedIn->displayName + ". You can close this page."),
              response);
}

// Goes from token to session to account; a gap at any step gives an empty result, which the
// callers answer with 401.
std::optional<AccountService::User> AccountService::bearerUser(const HttpRequest& request) {
    const std::string token = bearerToken(request);
    if (token.empty()) return std::nullopt;
    const auto userId = store_.sessionUser(sha256Hex(token), clock_());
    if (!userId) return std::nullopt;
    return user(*userId);
}

// Succeeds without a token or with an unknown one too, so signing out twice is no error.
AccountReply AccountService::signOut(const HttpRequest& request) {
    const std::string token = bearerToken(request);
    if (!token.empty()) store_.removeSession(sha256Hex(token));
    return AccountReply::ok(nlohmann::json::object());
}

// Each call creates a new PC with a fresh id and fresh secrets, so a repeated registration adds a
// second entry instead of replacing the first.
AccountReply AccountService::registerDevice(const HttpRequest& request) {
    const auto owner = bearerUser(request);
    if (!owner) return AccountReply::fail(401, kSignInAgain);
    JsonBody body(request.body);
    const std::string name = body.string("name", true, kNameBytes);
    const std::string platform = body.string("platform", false, kPlatformBytes);
    if (!body.ok()) return badRequest(body);

    DeviceRecord device;
    device.id = randomId();
    device.userId = owner->id;
    device.name = name;
    device.platform = platform;
    // The raw credential exists only in this call and its reply; a PC that loses it has to
    // register again.
    const std::string credential = randomHex(32);
    device.credentialHash = sha256Hex(credential);
    device.channelName = "kavri-pc-" + device.id;
    device.channelPassword = randomHex(16);
    // The derivation takes the channel name and password, so both must be set first, and the name
    // in turn needs the id.
    device.channelDerived = zolta::messaging::deriveChannelPassword(device.channelName, device.channelPassword);
    device.apiKey = randomHex(32);
    device.createdMs = clock_();
    // The limit is applied by the insert. With the default of 50, a 51st PC is refused with 409.
    switch (store_.addDevice(device, config_.devicesPerAccount)) {
        case AccountStore::AddDevice::Added: break;
        case AccountStore::AddDevice::Full:
            return AccountReply::fail(409, "this account has as many PCs as it may (" +
                                               std::to_string(config_.devicesPerAccount) + "); remove one first");
        case AccountStore::AddDevice::Failed: return AccountReply::fail(500, "the PC could not be stored");
    }
    // A PC whose channel the channel service refused could never be reached: it is not kept.
    if (!registerChannel(device)) {
        store_.removeDevice(device.id, owner->id);
        return AccountReply::fail(503, kNoChannel);
    }
    return AccountReply::ok({{"id", device.id}, {"credential", credential}, {"name", device.name}});
}

// Checks the credential header against the PC named in the path. An unknown id and a wrong
// credential give the same empty result.
std::optional<DeviceRecord> AccountService::authenticatedDevice(const std::string& deviceId,
                                                                const HttpRequest& request) {
    const std::string credentialHash = sha256Hex(request.header("X-Device-Credential"));
    auto device = store_.device(deviceId);
    if (!device || !constantTimeEqual(credentialHash, device->credentialHash)) return std::nullopt;
    return device;
}

// Any call other than "connect" and "heartbeat" is handled as a ticket check, which is right only
// because registerRoutes admits just "verify" besides them. A new call needs its own branch before
// that.
AccountReply AccountService::deviceCall(const std::string& deviceId, const std::string& call,
                                        const HttpRequest& request) {
    const auto device = authenticatedDevice(deviceId, request);
    if (!device) return AccountReply::fail(401, kUnknownDevice);
    // The channel and heartbeat calls carry nothing in their body, so it is not read.
    if (call == "connect") {
        // Registered again before the details go out, so a hub that does not hold the channel
        // learns it now.
        if (!registerChannel(*device)) return AccountReply::fail(503, kNoChannel);
        // The PC gets the host key: the only key that connects under the host's name.
        return AccountReply::ok({{"channel", device->channelName},
                                 {"password", device->channelPassword},
                                 {"apiKey", hostKeyOf(*device)},
                                 {"name", device->name}});
    }
    if (call == "heartbeat") {
        // This time is what addPresence later compares with the online window.
        store_.noteHeartbeat(device->id, clock_());
        return AccountReply::ok({{"ok", true}});
    }
    JsonBody body(request.body);
    const std::string ticket = body.string("ticket", false, kSecretBytes);
    const std::string agent = body.string("agent", false, kNameBytes);
    if (!body.ok()) return badRequest(body);
    const auto taken = ticket.empty() ? std::nullopt : takeTicket(device->id, ticket);
    // A ticket asked for one viewer agent admits only that agent.
    const bool forThisAgent = taken && (taken->agent.empty() || taken->agent == agent);
    // The ticket's user must be the owner of the PC and must still exist.
    const auto viewer = forThisAgent && taken->userId == device->userId ? user(taken->userId) : std::nullopt;
    // A refused viewer is not an error of the PC, so the status stays 200. A 401 would tell the
    // host that its own registration is gone.
    if (!viewer) return AccountReply::ok({{"ok", false}});
    return AccountReply::ok({{"ok", true}, {"user", viewer->displayName.empty() ? viewer->email : viewer->displayName}});
}

// Ties the ticket to one PC, one user and possibly one agent. Returns the raw value, of which only
// the hash is stored, or an empty string if the store refused it.
std::string AccountService::issueTicket(const std::string& deviceId, int64_t userId, const std::string& agent) {
    const int64_t now = clock_();
    const std::string value = randomHex(32);
    const TicketRecord ticket{sha256Hex(value), deviceId, userId,
                              now + std::chrono::duration_cast<std::chrono::milliseconds>(config_.ticketLifetime).count(),
                              agent};
    return store_.addTicket(ticket, config_.ticketsPerDevice, now) ? value : std::string();
}

std::optional<TicketRecord> AccountService::takeTicket(const std::string& deviceId, const std::string& value) {
    // Found by its hash, so how long the search takes tells nothing about how close a guess came;
    // taken (single use, admitted or not) by the same statement that finds it.
    auto ticket = store_.takeTicket(deviceId, sha256Hex(value));
    // The end itself counts as expired: a ticket issued at time t with the default 120 seconds is
    // refused from t + 120,000 ms on.
    if (!ticket || ticket->expiresMs <= clock_()) return std::nullopt;
    return ticket;
}

// Used for the PC list and for the connect reply, so both judge presence by the same rule.
void AccountService::addPresence(nlohmann::json& out, const DeviceRecord& device) const {
    const int64_t onlineMs = std::chrono::duration_cast<std::chrono::milliseconds>(config_.onlineWindow).count();
    const bool seen = device.lastHeartbeatMs > 0;
    // Null stands for a PC that never reported; a 0 would read as a date in 1970.
    out["lastHeartbeatMs"] = seen ? nlohmann::json(device.lastHeartbeatMs) : nlohmann::json(nullptr);
    // The limit is inclusive: with the default window a heartbeat 90,000 ms old is online and one
    // 90,001 ms old is not. A heartbeat slightly ahead of this server's clock gives a negative age
    // and counts as online.
    out["online"] = seen && clock_() - device.lastHeartbeatMs <= onlineMs;
}

AccountReply AccountService::viewerDevices(const HttpRequest& request) {
    const auto owner = bearerUser(request);
    if (!owner) return AccountReply::fail(401, kSignInAgain);
    nlohmann::json devices = nlohmann::json::array();
    // The entries hold no channel password or key; a viewer gets those from a connect call on one
    // PC.
    for (const DeviceRecord& device : store_.devicesOf(owner->id)) {
        nlohmann::json entry = {{"id", device.id}, {"name", device.name}, {"platform", device.platform}};
        addPresence(entry, device);
        devices.push_back(std::move(entry));
    }
    return AccountReply::ok({{"user", userJson(*owner)}, {"devices", devices}});
}

// Serves "remove" and treats anything else as "connect", relying on the list in registerRoutes.
// The ownership check stands before both.
AccountReply AccountService::viewerDeviceCall(const std::string& deviceId, const std::string& call,
                                              const HttpRequest& request) {
    const auto owner = bearerUser(request);
    if (!owner) return AccountReply::fail(401, kSignInAgain);
    const auto device = store_.device(deviceId);
    // Another account's PC looks exactly like one that does not exist.
    if (!device || device->userId != owner->id) return AccountReply::fail(404, "no such PC in this account");
    if (call == "remove") {
        // The record goes before the channel: once it is gone, a new connect finds no PC to
        // register, whereas the other order would let one bring the channel back. False here means
        // that another request removed the PC since the lookup.
        if (!store_.removeDevice(device->id, owner->id)) return AccountReply::fail(404, "no such PC in this account");
        // Its channel goes with it: the sessions on it end, and its password and keys open nothing more.
        // Its tickets went with it in the store.
        hub_.unregisterChannel(device->channelName, device->channelDerived);
        return AccountReply::ok({{"removed", true}});
    }
    JsonBody body(request.body);
    // Optional; when it is left out, the ticket is valid for any agent.
    const std::string agent = body.string("agentName", false, kNameBytes);
    if (!body.ok()) return badRequest(body);
    // Comes before the ticket, so none is issued for a PC whose channel cannot be used.
    if (!registerChannel(*device)) return AccountReply::fail(503, kNoChannel);
    const std::string ticket = issueTicket(device->id, owner->id, agent);
    if (ticket.empty()) return AccountReply::fail(503, kStoreFailed);
    // Holds the viewer's apiKey, not the host key, so a viewer cannot connect under the host's
    // name.
    nlohmann::json grant = {{"deviceId", device->id},
                            {"name", device->name},
                            {"channel", device->channelName},
                            {"password", device->channelPassword},
                            {"apiKey", device->apiKey},
                            {"ticket", ticket},
                            {"ticketExpiresInSeconds", config_.ticketLifetime.count()}};
    // The viewer can say at once that a PC is off instead of waiting for a host that is not there.
    addPresence(grant, *device);
    return AccountReply::ok(std::move(grant));
}

// The stored handlers capture this, so the service must live as long as the routes can be called.
void AccountService::registerRoutes(HttpRoutes& routes) {
    using Body = HttpRoutes::Body;
    const std::string prefix = kPathPrefix;
    const auto json = [&routes](const std::string& path, auto handler) {
        // The handler is copied into the route because the stored function outlives this call. The
        // inner lambda may capture by reference, as it runs before the outer one returns.
        routes.add(Body::Json, path, [handler](const HttpRequest& request, HttpResponse& response) {
            writeAccountReply(answerUnlessStoreFails([&] { return handler(request); }), response);
        });
    };
    // "<prefix>/<id>/<call>": the handler gets the id and the call, or 404 for another shape.
    const auto perDevice = [&routes](const std::string& prefix, std::initializer_list<const char*> calls, auto handler) {
        // An initializer_list does not own its elements, so the names are copied into a vector
        // that the stored handler can keep.
        const std::vector<std::string> known(calls.begin(), calls.end());
        routes.addPrefix(Body::Json, prefix, [prefix, known, handler](const HttpRequest& request, HttpResponse& response) {
            // For "<prefix>abc/connect" the rest is "abc/connect", the slash is at 3, the id is
            // "abc" and the call is "connect". A plain "abc" leaves the call empty, and
            // "abc/connect/x" gives "connect/x"; both end in 404.
            const std::string rest = request.path.substr(prefix.size());
            const size_t slash = rest.find('/');
            const std::string id = rest.substr(0, slash);
            const std::string call = slash == std::string::npos ? std::string() : rest.substr(slash + 1);
            // This list is what lets the handlers treat their last branch as the one remaining
            // call.
            if (id.empty() || std::find(known.begin(), known.end(), call) == known.end()) {
                response = jsonError(404, "not found");
                return;
            }
            writeAccountReply(answerUnlessStoreFails([&] { return handler(id, call, request); }), response);
        });
    };
    json(prefix + "/auth/login", [this](const HttpRequest& r) { return passwordSignIn(r.body, r.peerAddress); });
    json(prefix + "/auth/logout", [this](const HttpRequest& r) { return signOut(r); });
    json(prefix + "/auth/google/app-start",
         [this](const HttpRequest& r) { return startBrowserSignIn(r.body, r.header("Host"), r.peerAddress); });
    json(prefix + "/auth/google/app-poll", [this](const HttpRequest& r) { return pollBrowserSignIn(r.body); });
    // The page and its form share one path; the kind of body tells the two routes apart.
    routes.add(Body::None, prefix + kSignInPagePath, [this](const HttpRequest& request, HttpResponse& response) {
        pageUnlessStoreFails([&] { showBrowserSignIn(request, response); }, response);
    });
    routes.add(Body::Form, prefix + kSignInPagePath, [this](const HttpRequest& request, HttpResponse& response) {
        pageUnlessStoreFails([&] { answerBrowserSignIn(request, response); }, response);
    });
    json(prefix + "/devices", [this](const HttpRequest& r) { return registerDevice(r); });
    // Called by the PC with its own credential, while the viewer routes below need a signed-in
    // user's token. The trailing slash separates this prefix from the plain path that registers a
    // PC.
    perDevice(prefix + "/devices/", {"connect", "heartbeat", "verify"},
              [this](const std::string& id, const std::string& call, const HttpRequest& r) {
                  return deviceCall(id, call, r);
              });
    json(prefix + "/viewer/devices", [this](const HttpRequest& r) { return viewerDevices(r); });
    perDevice(prefix + "/viewer/devices/", {"connect", "remove"},
              [this](const std::string& id, const std::string& call, const HttpRequest& r) {
                  return viewerDeviceCall(id, call, r);
              });
}

}  // namespace kavri_platform
