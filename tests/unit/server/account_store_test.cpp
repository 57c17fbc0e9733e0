// Password hashing and the SQLite account store.
#include "account_store.h"
#include "secrets.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace kavri_platform {
namespace {

using kavri_host::testing::TempDir;

// Exercises two layers: the hashing and random helpers are called directly on strings, while each
// store case opens a database of its own, on disk or in memory. Cases that add devices first add
// users, because a device record needs the id the store gave its owner. Results are then read back
// through the store's own lookups.
TEST(Secrets, PasswordHashIsSaltedSlowAndVerifies) {
    const std::string stored = hashPassword("correct horse");
    // The iteration count is read from the stored string itself. A call without a count must use
    // 600000 rounds; other calls here pass 1000 to stay quick.
    EXPECT_EQ(passwordIterations(stored), 600000);
    EXPECT_TRUE(verifyPassword("correct horse", stored));
    EXPECT_FALSE(verifyPassword("correct horsE", stored));
    EXPECT_FALSE(verifyPassword("", stored));
    EXPECT_EQ(stored.find("correct horse"), std::string::npos);
    // The same password hashes differently each time (a fresh salt).
    EXPECT_NE(hashPassword("pw", 1000), hashPassword("pw", 1000));
}

TEST(Secrets, MalformedStoredPasswordsNeverVerify) {
    const std::string good = hashPassword("pw", 1000);
    // Fields are parted by '$': scheme, iterations, salt, digest. In order, the entries are empty,
    // have no fields, name another scheme, lose the digest's last two characters, give zero
    // iterations, hold a salt that is not hex, and have an empty salt.
    for (const std::string& bad : {std::string(), std::string("pw"), "md5$1000$00$" + good.substr(good.rfind('$') + 1),
                                   good.substr(0, good.size() - 2), std::string("pbkdf2-sha256$0$00$") + std::string(64, '0'),
                                   std::string("pbkdf2-sha256$1000$zz$") + std::string(64, '0'),
                                   std::string("pbkdf2-sha256$1000$$") + std::string(64, '0')}) {
        EXPECT_FALSE(verifyPassword("pw", bad)) << bad;
    }
}

TEST(Secrets, RandomValuesAreLongHexAndDistinct) {
    const std::string a = randomHex(32), b = randomHex(32);
    // The argument counts bytes, and each byte becomes two hex digits: 32 gives 64.
    EXPECT_EQ(a.size(), 64u);
    EXPECT_NE(a, b);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_TRUE(constantTimeEqual(a, a));
    EXPECT_FALSE(constantTimeEqual(a, b));
    // Inputs of 64 and 63 characters: unequal lengths must answer false.
    EXPECT_FALSE(constantTimeEqual(a, a.substr(1)));
    // The well-known SHA-256 test vector for "abc", which also pins the output to lowercase hex.
    EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// Text fields are built from the id, so "d1" can be checked later as "key-d1" or the hash of
// "cred-d1".
DeviceRecord device(const std::string& id, int64_t userId) {
    DeviceRecord d;
    d.id = id;
    d.userId = userId;
    d.name = "PC " + id;
    d.platform = "linux";
    d.credentialHash = sha256Hex("cred-" + id);
    d.channelName = "channel-" + id;
    d.channelPassword = "pw-" + id;
    // The same for every device, so adding several also shows that this value need not be unique.
    d.channelDerived = std::string(64, 'a');
    d.apiKey = "key-" + id;
    d.createdMs = 5;
    return d;
}

TEST(AccountStore, KeepsUsersDevicesAndSessionsAcrossReopening) {
    TempDir dir;
    const std::string path = dir / "accounts.db";
    std::string error;
    int64_t userId = 0;
    {
        // This store closes at the end of the block, so the reads after the second open must come
        // from the file.
        auto store = AccountStore::open(path, error);
        ASSERT_TRUE(store) << error;
        EXPECT_EQ(store->addUser("ann@example.org", "ann", "hash-a"), AccountStore::AddUser::Added);
        EXPECT_EQ(store->addUser("ann@example.org", "other", "hash-b"), AccountStore::AddUser::Exists);
        userId = store->userByEmail("ann@example.org")->id;
        ASSERT_EQ(store->addDevice(device("d1", userId), 10), AccountStore::AddDevice::Added);
        // One device of an allowed ten exists, so the refusal comes from the repeated id and not
        // from the cap, which would answer Full.
        EXPECT_EQ(store->addDevice(device("d1", userId), 10), AccountStore::AddDevice::Failed);  // ids are unique
        ASSERT_TRUE(store->addSession("token-hash", userId, 1000));
        store->noteHeartbeat("d1", 77);
    }
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // Only the owner may read or write the file, which holds password hashes and API keys.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    auto store = AccountStore::open(path, error);
    ASSERT_TRUE(store) << error;
    const auto user = store->userById(userId);
    ASSERT_TRUE(user);
    EXPECT_EQ(user->email, "ann@example.org");
    EXPECT_EQ(user->displayName, "ann");
    // Still the first hash: the refused second addUser changed nothing.
    EXPECT_EQ(user->passwordHash, "hash-a");
    const auto d1 = store->device("d1");
    ASSERT_TRUE(d1);
    EXPECT_EQ(d1->apiKey, "key-d1");
    EXPECT_EQ(d1->credentialHash, sha256Hex("cred-d1"));
    EXPECT_EQ(d1->lastHeartbeatMs, 77);
    // The expiry time is exclusive: a session ending at 1000 is valid at 999 and gone at 1000.
    EXPECT_EQ(store->sessionUser("token-hash", 999), userId);
    EXPECT_FALSE(store->sessionUser("token-hash", 1000));  // expired
    store->removeExpiredSessions(1000);
    // Time 0 lies before the expiry, so a row still present would answer; no answer proves it was
    // deleted.
    EXPECT_FALSE(store->sessionUser("token-hash", 0));
}

TEST(AccountStore, DevicesBelongToTheirUserAndOnlyTheOwnerRemovesThem) {
    std::string error;
    auto store = AccountStore::open(":memory:", error);
    ASSERT_TRUE(store) << error;
    store->addUser("a@x", "a", "h");
    store->addUser("b@x", "b", "h");
    const int64_t a = store->userByEmail("a@x")->id, b = store->userByEmail("b@x")->id;
    // Added before "d1" on purpose, so that finding "d1" first below shows an order other than
    // insertion.
    ASSERT_EQ(store->addDevice(device("d2", a), 2), AccountStore::AddDevice::Added);
    ASSERT_EQ(store->addDevice(device("d1", a), 2), AccountStore::AddDevice::Added);
    EXPECT_EQ(store->addDevice(device("d4", a), 2), AccountStore::AddDevice::Full);  // a's cap; b is not counted
    ASSERT_EQ(store->addDevice(device("d3", b), 2), AccountStore::AddDevice::Added);
    const auto mine = store->devicesOf(a);
    ASSERT_EQ(mine.size(), 2u);
    EXPECT_EQ(mine[0].id, "d1");
    EXPECT_EQ(store->allDevices().size(), 3u);
    // The owner is part of the match: a wrong one removes nothing and answers false.
    EXPECT_FALSE(store->removeDevice("d3", a));
    EXPECT_TRUE(store->device("d3"));
    EXPECT_TRUE(store->removeDevice("d3", b));
    EXPECT_FALSE(store->device("d3"));
    // Text that looks like SQL is only ever data.
    EXPECT_FALSE(store->device("d1' OR '1'='1"));
    EXPECT_EQ(store->addUser("x'); DROP TABLE users; --", "x", "h"), AccountStore::AddUser::Added);
    // Finding an earlier user shows the table survived the address stored above.
    EXPECT_TRUE(store->userByEmail("a@x"));
}

TEST(AccountStore, AnUnusablePathIsAnError) {
    std::string error;
    // SQLite can create a missing file but not its missing directory, so opening fails and the
    // message names the path.
    EXPECT_FALSE(AccountStore::open("/nonexistent-dir/accounts.db", error));
    EXPECT_NE(error.find("cannot open the database /nonexistent-dir/accounts.db"), std::string::npos) << error;
}

}  // namespace
}  // namespace kavri_platform
