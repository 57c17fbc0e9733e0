// Password hashing and the other secrets of the account service.
#include "secrets.h"

#include <gtest/gtest.h>

namespace kavri_platform {
namespace {

TEST(Secrets, PasswordHashIsSaltedSlowAndVerifies) {
    const std::string stored = hashPassword("correct horse");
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
    for (const std::string& bad : {std::string(), std::string("pw"), "md5$1000$00$" + good.substr(good.rfind('$') + 1),
                                   good.substr(0, good.size() - 2), std::string("pbkdf2-sha256$0$00$") + std::string(64, '0'),
                                   std::string("pbkdf2-sha256$1000$zz$") + std::string(64, '0'),
                                   std::string("pbkdf2-sha256$1000$$") + std::string(64, '0')}) {
        EXPECT_FALSE(verifyPassword("pw", bad)) << bad;
    }
}

TEST(Secrets, RandomValuesAreLongHexAndDistinct) {
    const std::string a = randomHex(32), b = randomHex(32);
    EXPECT_EQ(a.size(), 64u);
    EXPECT_NE(a, b);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_TRUE(constantTimeEqual(a, a));
    EXPECT_FALSE(constantTimeEqual(a, b));
    EXPECT_FALSE(constantTimeEqual(a, a.substr(1)));
    EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace kavri_platform
