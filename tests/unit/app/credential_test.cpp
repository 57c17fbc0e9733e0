/*
 * Checks that a sealed credential opens again only with the same key file, machine name and user
 * number, and that a failed opening yields an empty string. The first two tests build protectors
 * directly, with the key in a temporary folder. The last goes through the application's own
 * functions, which find their folder from the environment.
 */
#include "app/settings.h"
#include "platform/credential_protector.h"
#include "platform/files.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

namespace kavri_host {
namespace {

using testing::TempDir;

TEST(CredentialProtector, RoundTripsAndKeepsTheKeyPrivate) {
    TempDir dir;
    auto protector = platform::makeCredentialProtector(dir / "key", "machine-a", 1000);
    for (const std::string& clear : {std::string("device-secret-123"), std::string(""), std::string(5000, 'z')}) {
        const std::string sealed = protector->protect(clear);
        ASSERT_FALSE(sealed.empty());
        EXPECT_EQ(sealed.find('\n'), std::string::npos);
        // Searching for an empty string succeeds at position 0 of any text, so for the empty
        // secret a byte that must not occur is looked for instead.
        EXPECT_EQ(sealed.find(clear.empty() ? "\x01" : clear), std::string::npos);
        EXPECT_EQ(protector->unprotect(sealed), clear);
    }
    struct stat info;
    ASSERT_EQ(::stat((dir / "key").c_str(), &info), 0);
    // The mask drops the file type bits from st_mode, leaving the permissions: read and write for
    // the owner, nothing for others.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(info.st_size, 32);
    // A second protector on the same key file (the next start) reads it back.
    EXPECT_EQ(platform::makeCredentialProtector(dir / "key", "machine-a", 1000)->unprotect(protector->protect("x")), "x");
}

// Failure is reported as an empty string, not an exception. An empty secret also opens to that, so
// the result alone does not tell the two apart.
TEST(CredentialProtector, AnyOtherKeyMachineUserOrDamageGivesNothing) {
    TempDir dir;
    auto protector = platform::makeCredentialProtector(dir / "key", "machine-a", 1000);
    const std::string sealed = protector->protect("device-secret-123");

    // Each of these three lines changes just one input, the key file, the machine or the user
    // number, so each is shown to matter by itself.
    EXPECT_EQ(platform::makeCredentialProtector(dir / "other-key", "machine-a", 1000)->unprotect(sealed), "");
    EXPECT_EQ(platform::makeCredentialProtector(dir / "key", "machine-b", 1000)->unprotect(sealed), "");
    EXPECT_EQ(platform::makeCredentialProtector(dir / "key", "machine-a", 1001)->unprotect(sealed), "");
    EXPECT_FALSE(platform::readFile(dir / "other-key"));  // reading never makes a key

    // Every character of a full Base64 group carries six bits of the sealed bytes.
    for (size_t i = 0; i + 4 < sealed.size(); i += 3) {
        // The loop stops short of the last four characters, where padding can leave unused bits
        // and a changed character might decode to the same bytes. Steps of 3 visit 0, 3, 6, 9,
        // which covers all four places within a group.
        std::string flipped = sealed;
        flipped[i] = flipped[i] == 'A' ? 'B' : 'A';
        EXPECT_EQ(protector->unprotect(flipped), "") << "position " << i;
    }
    // The last two are well-formed Base64 but decode to only three bytes and one byte.
    for (const char* bad : {"", "not base64!", "AAAA", "AQ=="})
        EXPECT_EQ(protector->unprotect(bad), "") << bad;
}

TEST(CredentialProtector, ProtectsUnderTheUsersDataFolder) {
    TempDir dir;
    ::setenv("XDG_DATA_HOME", dir.path().c_str(), 1);
    // Has to run after XDG_DATA_HOME is set, or the key would be looked for outside the temporary
    // folder.
    const std::string sealed = protectCredential("secret");
    EXPECT_EQ(unprotectCredential(sealed), "secret");
    EXPECT_TRUE(platform::readFile(dir / "KavriHost/credential.key"));
    ::unsetenv("XDG_DATA_HOME");
}

}  // namespace
}  // namespace kavri_host
