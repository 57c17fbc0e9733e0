#include "platform/credential_protector.h"

#include <gtest/gtest.h>

namespace kavri_host::platform {
namespace {

std::unique_ptr<CredentialProtector> protector() { return makeCredentialProtector({}, {}, 0); }

TEST(DataProtectionCredential, RoundTripsThroughOneLineOfBase64) {
    auto credentials = protector();
    for (const std::string& clear : {std::string("dc_4f1e9b2a"), std::string("gr\xC3\xBC\xC3\x9F \xF0\x9F\x94\x91"),
                                    std::string(3000, 'x')}) {
        const std::string sealed = credentials->protect(clear);
        ASSERT_FALSE(sealed.empty());
        EXPECT_EQ(sealed.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
                  std::string::npos);
        EXPECT_EQ(sealed.find(clear), std::string::npos);
        EXPECT_EQ(credentials->unprotect(sealed), clear);
    }
}

TEST(DataProtectionCredential, DamagedOrForeignTextGivesNothing) {
    auto credentials = protector();
    const std::string sealed = credentials->protect("dc_4f1e9b2a");
    ASSERT_FALSE(sealed.empty());
    // One flipped bit in the sealed secret's tail, its cipher text and signature (a Base64 letter
    // carries six bits). Wine checks only those; Windows checks the header as well.
    std::string flipped = sealed;
    char& tail = flipped[flipped.size() - 16];
    tail = tail == 'A' ? 'B' : 'A';
    EXPECT_EQ(credentials->unprotect(flipped), "");
    EXPECT_EQ(credentials->unprotect(sealed.substr(0, sealed.size() / 2)), "");
    EXPECT_EQ(credentials->unprotect("not base64 at all!"), "");
    EXPECT_EQ(credentials->unprotect(""), "");
    // The original still opens: nothing above changed state.
    EXPECT_EQ(credentials->unprotect(sealed), "dc_4f1e9b2a");
}

}  // namespace
}  // namespace kavri_host::platform
