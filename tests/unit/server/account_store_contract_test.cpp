// What every account store must do, run over SQLite and over PostgreSQL: two stores opened on one
// database behave as one, which is what lets several servers share their accounts.
#include "account_store.h"
#include "postgres_database.h"
#include "secrets.h"
#include "support/postgres_server.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <future>
#include <thread>

namespace kavri_platform {
namespace {

using kavri_host::testing::PostgresServer;
using kavri_host::testing::TempDir;

PostgresServer& postgres() { return kavri_host::testing::sharedPostgresServer(); }

enum class Backend { Sqlite, Postgres };

// Runs each TEST_P once per Backend. SetUp prepares an empty database, and open() can be called
// several times to get separate stores on it, which then play separate servers. Times are small
// plain numbers passed in by the test, so expiry can be checked to the exact tick.
class AccountStoreContract : public ::testing::TestWithParam<Backend> {
protected:
    void SetUp() override {
        if (GetParam() == Backend::Sqlite) {
            location_ = dir_ / "accounts.db";
            // Returning here, before the first call to postgres(), lets the SQLite runs work on a
            // machine without PostgreSQL.
            return;
        }
        if (!postgres().available()) GTEST_SKIP() << "PostgreSQL is not installed (/usr/lib/postgresql/*/bin)";
        ASSERT_TRUE(postgres().ok()) << "PostgreSQL did not start:\n" << postgres().log();
        location_ = postgres().freshDatabase();
        ASSERT_FALSE(location_.empty()) << postgres().log();
    }

    // A store on this test's database: each call is another server's view of it.
    std::unique_ptr<AccountStore> open() {
        std::string error;
        auto store = GetParam() == Backend::Sqlite ? AccountStore::open(location_, error)
                                                   : AccountStore::openPostgres(location_, error);
        // EXPECT because the function returns a value, so a null store still reaches the caller.
        // That is why the tests ASSERT the pointer again before using it.
        EXPECT_TRUE(store) << error;
        return store;
    }

    // The store's addUser reports an outcome and not an id, so the id is looked up by e-mail.
    int64_t addUser(AccountStore& store, const std::string& email) {
        EXPECT_EQ(store.addUser(email, "name", "hash"), AccountStore::AddUser::Added);
        return store.userByEmail(email)->id;
    }

    // The text values are built from the id, so a test can work out what to expect: device "d2"
    // has the key "key-d2" and, with no name given, is called "PC d2".
    static DeviceRecord device(const std::string& id, int64_t userId, const std::string& name = "") {
        DeviceRecord d;
        d.id = id;
        d.userId = userId;
        d.name = name.empty() ? "PC " + id : name;
        d.platform = "linux";
        d.credentialHash = sha256Hex("cred-" + id);
        d.channelName = "kavri-pc-" + id;
        d.channelPassword = "pw-" + id;
        d.channelDerived = std::string(64, 'a');
        d.apiKey = "key-" + id;
        d.createdMs = 5;
        return d;
    }

    // The record holds the hash of the value, so takeTicket must be given sha256Hex("t1") and not
    // "t1" itself.
    static TicketRecord ticket(const std::string& value, const std::string& deviceId, int64_t userId,
                               int64_t expiresMs = 1000, const std::string& agent = "") {
        return TicketRecord{sha256Hex(value), deviceId, userId, expiresMs, agent};
    }

    TempDir dir_;
    std::string location_;
};

TEST_P(AccountStoreContract, UsersAndSessions) {
    auto store = open();
    ASSERT_TRUE(store);
    const int64_t ann = addUser(*store, "ann@example.org");
    EXPECT_EQ(store->addUser("ann@example.org", "other", "hash-b"), AccountStore::AddUser::Exists);
    const auto byId = store->userById(ann);
    ASSERT_TRUE(byId);
    EXPECT_EQ(byId->email, "ann@example.org");
    // Still the first name and hash: the refused second addUser changed nothing in the existing
    // account.
    EXPECT_EQ(byId->displayName, "name");
    EXPECT_EQ(byId->passwordHash, "hash");
    EXPECT_FALSE(store->userByEmail("bob@example.org"));
    EXPECT_FALSE(store->userById(ann + 100));
    // Text that looks like SQL is only ever data.
    EXPECT_EQ(store->addUser("x'); DROP TABLE users; --", "x", "h"), AccountStore::AddUser::Added);
    // The table still answers after the line above, so that address was stored as text and not
    // run.
    EXPECT_TRUE(store->userByEmail("ann@example.org"));

    ASSERT_TRUE(store->addSession("token-a", ann, 1000));
    ASSERT_TRUE(store->addSession("token-b", ann, 2000));
    EXPECT_FALSE(store->addSession("token-c", ann + 100, 2000));  // no such user
    // The expiry time itself is already too late: a session ending at 1000 is good at 999 and gone
    // at 1000.
    EXPECT_EQ(store->sessionUser("token-a", 999), ann);
    EXPECT_FALSE(store->sessionUser("token-a", 1000));
    // Each token is removed in its own way. The sweep at 1000 takes token-a, which ends then, and
    // leaves token-b, which lasts until 2000 and is removed by name.
    store->removeExpiredSessions(1000);
    store->removeSession("token-b");
    // Asked at time 0, when neither would have expired, so a missing session here really has been
    // deleted.
    EXPECT_FALSE(store->sessionUser("token-a", 0));
    EXPECT_FALSE(store->sessionUser("token-b", 0));
}

TEST_P(AccountStoreContract, DevicesBelongToTheirUserWithinItsCap) {
    auto store = open();
    ASSERT_TRUE(store);
    const int64_t a = addUser(*store, "a@x"), b = addUser(*store, "b@x");
    // The names run against the ids, Alpha being d2 and Beta d1, so a list sorted by id would fail
    // the checks below.
    ASSERT_EQ(store->addDevice(device("d2", a, "Alpha"), 2), AccountStore::AddDevice::Added);
    ASSERT_EQ(store->addDevice(device("d1", a, "Beta"), 2), AccountStore::AddDevice::Added);
    EXPECT_EQ(store->addDevice(device("d4", a), 2), AccountStore::AddDevice::Full);  // a's cap; b is not counted
    ASSERT_EQ(store->addDevice(device("d3", b), 2), AccountStore::AddDevice::Added);
    // b has one PC of its two, so the answer is Failed for the repeated id and not Full.
    EXPECT_EQ(store->addDevice(device("d3", b), 2), AccountStore::AddDevice::Failed);  // ids are unique
    const auto mine = store->devicesOf(a);
    ASSERT_EQ(mine.size(), 2u);
    EXPECT_EQ(mine[0].id, "d2");  // by name
    EXPECT_EQ(mine[0].apiKey, "key-d2");
    EXPECT_EQ(mine[0].credentialHash, sha256Hex("cred-d2"));
    EXPECT_EQ(mine[0].lastHeartbeatMs, 0);
    // Two of a's and one of b's; the refused additions left no rows behind.
    EXPECT_EQ(store->allDevices().size(), 3u);
    store->noteHeartbeat("d1", 77);
    EXPECT_EQ(store->device("d1")->lastHeartbeatMs, 77);
    // Removal names the owner as well as the PC. With the wrong owner it reports false and leaves
    // the PC in place.
    EXPECT_FALSE(store->removeDevice("d3", a));
    EXPECT_TRUE(store->device("d3"));
    EXPECT_TRUE(store->removeDevice("d3", b));
    EXPECT_FALSE(store->device("d3"));
    EXPECT_FALSE(store->device("d1' OR '1'='1"));
}

TEST_P(AccountStoreContract, TicketsAreTakenOnceKeptPerDeviceAndGoWithIt) {
    auto store = open();
    ASSERT_TRUE(store);
    const int64_t a = addUser(*store, "a@x");
    ASSERT_EQ(store->addDevice(device("d1", a), 5), AccountStore::AddDevice::Added);
    ASSERT_EQ(store->addDevice(device("d2", a), 5), AccountStore::AddDevice::Added);
    ASSERT_TRUE(store->addTicket(ticket("t1", "d1", a, 1000, "viewer-1"), 2, 0));
    EXPECT_FALSE(store->addTicket(ticket("t9", "nowhere", a), 2, 0));  // no such device

    // Asking for the wrong PC must not use the ticket up, since the next line still takes it.
    EXPECT_FALSE(store->takeTicket("d2", sha256Hex("t1")));  // another PC's ticket
    const auto taken = store->takeTicket("d1", sha256Hex("t1"));
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->userId, a);
    EXPECT_EQ(taken->expiresMs, 1000);
    // The agent comes back with the record and plays no part in the take itself. A caller can
    // compare it only once the ticket is gone, so a wrong agent costs the ticket.
    EXPECT_EQ(taken->agent, "viewer-1");
    EXPECT_FALSE(store->takeTicket("d1", sha256Hex("t1")));  // used up

    // A PC keeps its newest tickets; expired ones go when the next is issued, yet one still held is
    // answered with its expiry for the caller to judge.
    ASSERT_TRUE(store->addTicket(ticket("old", "d1", a, 100), 2, 0));
    ASSERT_TRUE(store->addTicket(ticket("t2", "d1", a), 2, 0));
    // The third ticket on d1 with a cap of 2: old gives way, t2 and t3 stay. The time is still 0,
    // so it is the cap and not expiry that removes it.
    ASSERT_TRUE(store->addTicket(ticket("t3", "d1", a), 2, 0));
    EXPECT_FALSE(store->takeTicket("d1", sha256Hex("old")));
    ASSERT_TRUE(store->addTicket(ticket("t4", "d2", a, 100), 2, 0));
    ASSERT_TRUE(store->addTicket(ticket("t5", "d2", a, 500), 2, 50));
    // takeTicket is given no time and cannot refuse a late ticket. It returns the expiry, and the
    // caller has to compare it with its own clock.
    EXPECT_EQ(store->takeTicket("d2", sha256Hex("t4"))->expiresMs, 100);
    ASSERT_TRUE(store->addTicket(ticket("t6", "d2", a, 500), 2, 100));  // t4 would have expired by now
    // t2 survived the three tickets issued for d2, so the cap is counted per PC. Taking it leaves
    // t3 as the unused ticket that removing d1 has to clear away.
    EXPECT_TRUE(store->takeTicket("d1", sha256Hex("t2")));

    // Removing the PC removes its tickets.
    ASSERT_TRUE(store->removeDevice("d1", a));
    EXPECT_FALSE(store->takeTicket("d1", sha256Hex("t3")));
    EXPECT_TRUE(store->takeTicket("d2", sha256Hex("t5")));
}

TEST_P(AccountStoreContract, TwoStoresRacingForOneTicketGiveItToExactlyOne) {
    auto first = open(), second = open();
    ASSERT_TRUE(first && second);
    const int64_t a = addUser(*first, "a@x");
    ASSERT_EQ(first->addDevice(device("d1", a), 5), AccountStore::AddDevice::Added);
    constexpr int kTickets = 20;
    // The cap of 100 is well above the 20 tickets, so none is pushed out before the race.
    for (int i = 0; i < kTickets; ++i) ASSERT_TRUE(first->addTicket(ticket("t" + std::to_string(i), "d1", a), 100, 0));
    std::atomic<int> wins{0};
    const auto race = [&](AccountStore& store) {
        for (int i = 0; i < kTickets; ++i) {
            // Both threads go through the tickets in the same order, so they tend to ask for the
            // same one at about the same time.
            if (store.takeTicket("d1", sha256Hex("t" + std::to_string(i)))) ++wins;
        }
    };
    // std::thread copies its arguments, and a reference parameter needs std::ref to reach the
    // original store.
    std::thread other(race, std::ref(*second));
    race(*first);
    other.join();
    // There are 40 tries for 20 tickets. More than 20 wins would mean a ticket was given out
    // twice, fewer that one was lost to both.
    EXPECT_EQ(wins.load(), kTickets);
}

TEST_P(AccountStoreContract, BrowserSignInsAreCappedOpenedDecidedAndAnsweredOnce) {
    auto first = open(), second = open();
    ASSERT_TRUE(first && second);
    const int64_t ann = addUser(*first, "ann@x");
    // Secret hash and code are derived from the ticket, so later checks can work them out. A
    // record has two limits: expiresMs for its whole life and unopenedUntilMs for how long it may
    // wait before its page is opened.
    const auto signIn = [](const std::string& ticket, const std::string& address, int64_t expiresMs = 600,
                           int64_t unopenedUntilMs = 120) {
        BrowserSignInRecord r;
        r.ticket = ticket;
        r.pollSecretHash = sha256Hex("secret-" + ticket);
        r.userCode = "CODE-" + ticket;
        r.expiresMs = expiresMs;
        r.unopenedUntilMs = unopenedUntilMs;
        r.address = address;
        return r;
    };
    using Add = AccountStore::AddSignIn;
    // The numbers after the record are the cap per address, the cap for all addresses and the
    // current time: here 2, 3 and 0.
    EXPECT_EQ(first->addBrowserSignIn(signIn("s1", "10.0.0.1"), 2, 3, 0), Add::Added);
    EXPECT_EQ(second->addBrowserSignIn(signIn("s2", "10.0.0.1", 600, 10), 2, 3, 0), Add::Added);
    // Two are waiting in all, below the total of 3, so the refusal comes from this address already
    // having two.
    EXPECT_EQ(first->addBrowserSignIn(signIn("s3", "10.0.0.1"), 2, 3, 0), Add::TooManyFromAddress);
    EXPECT_EQ(second->addBrowserSignIn(signIn("s4", "10.0.0.2"), 2, 3, 0), Add::Added);
    EXPECT_EQ(first->addBrowserSignIn(signIn("s5", "10.0.0.3"), 2, 3, 0), Add::TooMany);
    // s2 was never opened: by 10 it has ended and its place is free again.
    EXPECT_EQ(first->addBrowserSignIn(signIn("s5", "10.0.0.3"), 2, 3, 10), Add::Added);
    EXPECT_FALSE(second->browserSignIn("s2"));

    const auto s1 = second->browserSignIn("s1");
    ASSERT_TRUE(s1);
    EXPECT_EQ(s1->pollSecretHash, sha256Hex("secret-s1"));
    EXPECT_EQ(s1->address, "10.0.0.1");
    EXPECT_EQ(s1->state, BrowserSignInRecord::State::Pending);
    EXPECT_FALSE(s1->opened);
    // Opening the page keeps it past the unopened limit; a decision is made once.
    EXPECT_EQ(second->openBrowserSignIn("s1", false, 20), "CODE-s1");
    EXPECT_TRUE(first->browserSignIn("s1")->opened);
    EXPECT_FALSE(first->takeDecidedBrowserSignIn("s1"));  // still pending
    // At 200 the unopened limit of 120 has passed, yet s1 still opens because its page was first
    // opened at 20.
    EXPECT_EQ(first->openBrowserSignIn("s1", false, 200), "CODE-s1");
    EXPECT_FALSE(first->openBrowserSignIn("s1", false, 600));  // expired
    EXPECT_TRUE(second->confirmBrowserSignIn("s1", ann));
    // The second confirmation names another user and is refused. The userId checked below shows
    // that the first decision stands.
    EXPECT_FALSE(first->confirmBrowserSignIn("s1", ann + 1));
    EXPECT_FALSE(first->openBrowserSignIn("s1", true, 30));  // decided: no page, no denial
    const auto decided = first->takeDecidedBrowserSignIn("s1");
    ASSERT_TRUE(decided);
    EXPECT_EQ(decided->state, BrowserSignInRecord::State::Confirmed);
    EXPECT_EQ(decided->userId, ann);
    EXPECT_FALSE(second->takeDecidedBrowserSignIn("s1"));

    // The true flag denies the sign-in, yet the code is still returned. The confirmation that
    // follows comes too late.
    EXPECT_EQ(second->openBrowserSignIn("s4", true, 20), "CODE-s4");
    EXPECT_FALSE(first->confirmBrowserSignIn("s4", ann));
    EXPECT_EQ(first->takeDecidedBrowserSignIn("s4")->state, BrowserSignInRecord::State::Denied);
    EXPECT_FALSE(first->openBrowserSignIn("s5", false, 120));  // unopened too long
    second->removeBrowserSignIn("s5");
    EXPECT_FALSE(first->browserSignIn("s5"));
}

TEST_P(AccountStoreContract, AttemptsAreCountedAllOrNoneUntilTheWindowPasses) {
    auto first = open(), second = open();
    ASSERT_TRUE(first && second);
    using R = AccountStore::Reserve;
    // One attempt counts against both keys, each with its own limit. Two attempts bring pair to 2
    // of 2 and address to 2 of 3.
    const std::vector<AttemptLimit> pairAndAddress{{"pair", 2}, {"address", 3}};
    EXPECT_EQ(first->reserveAttempts(pairAndAddress, 0, 100), R::Counted);
    EXPECT_EQ(second->reserveAttempts(pairAndAddress, 10, 100), R::Counted);
    // The pair is full: nothing is counted on the address either.
    EXPECT_EQ(first->reserveAttempts(pairAndAddress, 20, 100), R::Blocked);
    // This is the third on address. Had the blocked attempt been counted there, the key would
    // already stand at 3 and this would be refused.
    EXPECT_EQ(second->reserveAttempts({{"address", 3}}, 20, 100), R::Counted);
    EXPECT_EQ(first->reserveAttempts({{"address", 3}}, 20, 100), R::Blocked);
    // A released attempt frees its place; a cleared key starts again.
    second->releaseAttempt("address");
    // The release took address from 3 back to 2, so one more fits and it is full again.
    EXPECT_EQ(first->reserveAttempts({{"address", 3}}, 30, 100), R::Counted);
    first->clearAttempts("pair");
    EXPECT_EQ(second->reserveAttempts({{"pair", 2}}, 30, 100), R::Counted);
    // The window began with the first attempt at 0: at 100 it has passed.
    EXPECT_EQ(first->reserveAttempts({{"address", 3}}, 99, 100), R::Blocked);
    // A new window begins here with a fresh count: the attempts at 100, 101 and 102 fill the limit
    // of 3 and the one at 103 is refused.
    EXPECT_EQ(second->reserveAttempts({{"address", 3}}, 100, 100), R::Counted);
    EXPECT_EQ(second->reserveAttempts({{"address", 3}}, 101, 100), R::Counted);
    EXPECT_EQ(second->reserveAttempts({{"address", 3}}, 102, 100), R::Counted);
    EXPECT_EQ(first->reserveAttempts({{"address", 3}}, 103, 100), R::Blocked);
}

TEST_P(AccountStoreContract, AttemptsFromTwoStoresAtOnceNeverPassTheLimit) {
    auto first = open(), second = open();
    ASSERT_TRUE(first && second);
    constexpr int kLimit = 7;
    std::atomic<int> counted{0};
    const auto guess = [&](AccountStore& store, const std::string& address) {
        for (int i = 0; i < 20; ++i) {
            // Both share the e-mail's count; each has its own address and pair.
            const std::vector<AttemptLimit> keys{{"pair\n" + address, 100}, {"address\n" + address, 100},
                                                 {"email\nann", kLimit}};
            // The two threads make 40 tries. Their own pair and address keys allow 100 each and
            // cannot block, so the shared e-mail key with its limit of 7 decides alone.
            if (store.reserveAttempts(keys, 0, 1000) == AccountStore::Reserve::Counted) ++counted;
        }
    };
    std::thread other(guess, std::ref(*second), "10.0.0.2");
    guess(*first, "10.0.0.1");
    other.join();
    // Exactly 7: more would mean two stores read the same count before either raised it, and fewer
    // that an attempt was turned away with room left.
    EXPECT_EQ(counted.load(), kLimit);
}

TEST_P(AccountStoreContract, KnownAddressesLastTheirTimeAndTheSoonestToEndGoFirst) {
    auto first = open(), second = open();
    ASSERT_TRUE(first && second);
    // The numbers are the time the entry ends, the current time and the cap. The part of the key
    // before the line break names the account.
    first->rememberAddress("ann\n10.0.0.1", 500, 0, 2);
    second->rememberAddress("ann\n10.0.0.2", 300, 0, 2);
    EXPECT_TRUE(second->knownAddress("ann\n10.0.0.1", 499));
    EXPECT_FALSE(second->knownAddress("ann\n10.0.0.1", 500));
    EXPECT_FALSE(first->knownAddress("bob\n10.0.0.1", 0));
    // The entries would now end at 500, 300 and 400. With a cap of 2 the one ending at 300 goes,
    // although the one ending at 500 was added earlier.
    first->rememberAddress("ann\n10.0.0.3", 400, 0, 2);  // over the cap: .2 ends soonest
    EXPECT_FALSE(first->knownAddress("ann\n10.0.0.2", 0));
    EXPECT_TRUE(first->knownAddress("ann\n10.0.0.3", 0));
    second->rememberAddress("ann\n10.0.0.1", 900, 0, 2);  // signing in again extends it
    // 800 is past the first end time of 500, so the repeated call must have moved it to 900.
    EXPECT_TRUE(first->knownAddress("ann\n10.0.0.1", 800));
}

TEST_P(AccountStoreContract, TheSchemaIsMadeOnAnEmptyDatabaseAndReopeningKeepsIt) {
    {
        // The block closes this store before the next one opens, so what is found afterwards comes
        // from the database and not from memory.
        auto store = open();
        ASSERT_TRUE(store);
        const int64_t a = addUser(*store, "a@x");
        ASSERT_EQ(store->addDevice(device("d1", a), 5), AccountStore::AddDevice::Added);
        ASSERT_TRUE(store->addTicket(ticket("t1", "d1", a), 5, 0));
    }
    auto again = open();
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->userByEmail("a@x"));
    EXPECT_TRUE(again->device("d1"));
    EXPECT_TRUE(again->takeTicket("d1", sha256Hex("t1")));
}

// The lambda names the runs, so a failure is listed as
// Backends/AccountStoreContract.UsersAndSessions/Sqlite and not by a bare index.
INSTANTIATE_TEST_SUITE_P(Backends, AccountStoreContract, ::testing::Values(Backend::Sqlite, Backend::Postgres),
                         [](const auto& info) { return info.param == Backend::Sqlite ? "Sqlite" : "Postgres"; });

// What only one kind of store does.

TEST(SqliteAccountStore, TheFileIsItsOwnersAloneAndAnUnusablePathIsAnError) {
    TempDir dir;
    std::string error;
    ASSERT_TRUE(AccountStore::open(dir / "accounts.db", error)) << error;
    struct stat info {};
    ASSERT_EQ(::stat((dir / "accounts.db").c_str(), &info), 0);
    // The mask drops the file type bits from st_mode. 0600 is read and write for the owner and
    // nothing for anyone else.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_FALSE(AccountStore::open("/nonexistent-dir/accounts.db", error));
    EXPECT_NE(error.find("cannot open the database /nonexistent-dir/accounts.db"), std::string::npos) << error;
}

class PostgresAccountStore : public ::testing::Test {
protected:
    void SetUp() override {
        if (!postgres().available()) GTEST_SKIP() << "PostgreSQL is not installed (/usr/lib/postgresql/*/bin)";
        ASSERT_TRUE(postgres().ok()) << "PostgreSQL did not start:\n" << postgres().log();
        url_ = postgres().freshDatabase();
        ASSERT_FALSE(url_.empty()) << postgres().log();
    }
    std::string url_;
};

TEST_F(PostgresAccountStore, ServersStartingAtOnceOnAnEmptyDatabaseMakeTheSchemaOnce) {
    constexpr int kServers = 4;
    std::vector<std::future<std::unique_ptr<AccountStore>>> opening;
    // Sized before the threads start, so each one writes to its own element and the vector does
    // not reallocate under them.
    std::vector<std::string> errors(kServers);
    for (int i = 0; i < kServers; ++i) {
        // i is captured by value because the loop moves on while the task runs.
        opening.push_back(std::async(std::launch::async, [&, i] { return AccountStore::openPostgres(url_, errors[i]); }));
    }
    std::vector<std::unique_ptr<AccountStore>> stores;
    for (int i = 0; i < kServers; ++i) {
        stores.push_back(opening[i].get());
        ASSERT_TRUE(stores.back()) << errors[i];
    }
    // The query joins the number of rows and the highest version. "1:1" is a single row at version
    // 1; a schema set up twice could show up as a second row.
    EXPECT_EQ(postgres().query("SELECT COUNT(*) || ':' || MAX(version) FROM kavri_schema_version", url_), "1:1");
    for (int i = 0; i < kServers; ++i) {
        EXPECT_EQ(stores[i]->addUser("user" + std::to_string(i) + "@x", "u", "h"), AccountStore::AddUser::Added);
    }
    EXPECT_TRUE(stores[0]->userByEmail("user3@x"));
}

TEST_F(PostgresAccountStore, ANewerSchemaIsRefusedAndNoErrorShowsThePassword) {
    std::string error;
    ASSERT_TRUE(AccountStore::openPostgres(url_, error)) << error;
    ASSERT_TRUE(postgres().execute("UPDATE kavri_schema_version SET version = 99", url_));
    // A database marked with a version newer than the program knows must not be opened, and the
    // error has to name that version.
    EXPECT_FALSE(AccountStore::openPostgres(url_, error));
    EXPECT_NE(error.find("schema version 99"), std::string::npos) << error;

    const std::string secret = "s3cr3t-pw";
    // The password is given once in the URL form and once in the key=value form. Port 1 is meant
    // to have no server, so that connecting fails and an error text is produced to search.
    for (const std::string& url : {"postgresql://ann:" + secret + "@127.0.0.1:1/accounts?connect_timeout=5",
                                   "host=127.0.0.1 port=1 user=ann password=" + secret + " connect_timeout=5"}) {
        // error still holds the schema message, and clearing it makes sure the checks read the
        // text from this attempt.
        error.clear();
        EXPECT_FALSE(AccountStore::openPostgres(url, error));
        EXPECT_NE(error.find("cannot use PostgreSQL at"), std::string::npos) << error;
        EXPECT_EQ(error.find(secret), std::string::npos) << error;
    }
}

TEST(PostgresUrl, PasswordsAreRedactedWhereverTheyAre) {
    // The second password contains an @ itself, so the host begins after the last one: p@ss as a
    // whole becomes ***. A URL without a password comes back unchanged, and the last two cases
    // carry it as a query parameter and as a key=value word.
    const std::pair<std::string, std::string> cases[] = {
        {"postgresql://ann:pw@db:5432/accounts", "postgresql://ann:***@db:5432/accounts"},
        {"postgres://ann:p@ss@db/accounts", "postgres://ann:***@db/accounts"},
        {"postgresql://ann@db/accounts", "postgresql://ann@db/accounts"},
        {"postgresql:///accounts?host=/run/pg&password=pw&user=ann", "postgresql:///accounts?host=/run/pg&password=***&user=ann"},
        {"host=db password=pw user=ann", "host=db password=*** user=ann"},
    };
    for (const auto& [url, redacted] : cases) EXPECT_EQ(redactedPostgresUrl(url), redacted) << url;
}

}  // namespace
}  // namespace kavri_platform
