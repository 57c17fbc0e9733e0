// The channel password derivation, against reference values computed independently (Python's
// hashlib and hmac) and against the viewer page's WebCrypto module run in node.
#include "cloud/channel_password.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

namespace zolta::messaging {
namespace {

// One reference case: the two inputs and the expected result as lower-case hex.
struct Vector {
    std::string name;
    std::string password;
    std::string derived;
};

// Built on first use and kept for the whole run, so the returned reference stays valid. The cases
// include an empty name and non-ASCII text, where a difference in how the two sides encode
// characters would show.
const std::vector<Vector>& referenceVectors() {
    static const std::vector<Vector> vectors{
        {"home-pc", "correct horse", "58da0637edf0d5a22218ea7fc834a3cf5f787528bb0d2560c33a98f8bf5cbb8d"},
        {"", "only-password", "24ae1c5c09be361aaa69f0139e5ad18aa7f20ff1e90b895217662b776452cb24"},
        {"Büro", "pässwort ✓", "43e2cdf4bd83bfd43874f2a4a116867932894451705c4ea415f15de76b814e8c"},
    };
    return vectors;
}

TEST(ChannelPassword, MatchesTheReferenceValues) {
    for (const auto& v : referenceVectors()) {
        const std::string derived = deriveChannelPassword(v.name, v.password);
        EXPECT_EQ(derived, v.derived) << v.name;
        // Ties the two functions together: whatever is derived must also be recognised as derived,
        // or a caller that tests the shape could derive it a second time.
        EXPECT_TRUE(isDerivedChannelPassword(derived));
    }
    // The name is part of the secret: the same password on another channel derives another value.
    EXPECT_NE(deriveChannelPassword("home-pc2", "correct horse"), referenceVectors()[0].derived);
}

// No password stays recognisable as no password; hashing the empty text would turn it into a value
// that looks like a real one.
TEST(ChannelPassword, AnEmptyPasswordStaysEmpty) { EXPECT_EQ(deriveChannelPassword("home-pc", ""), ""); }

// The lengths 63 and 65 sit on both sides of the only valid one. The check is about shape alone:
// 64 times "a" passes although nothing was derived.
TEST(ChannelPassword, DerivedShapeIsExactlySixtyFourLowerCaseHexDigits) {
    EXPECT_TRUE(isDerivedChannelPassword(std::string(64, 'a')));
    EXPECT_FALSE(isDerivedChannelPassword(std::string(63, 'a')));
    EXPECT_FALSE(isDerivedChannelPassword(std::string(65, 'a')));
    EXPECT_FALSE(isDerivedChannelPassword(std::string(64, 'A')));
    EXPECT_FALSE(isDerivedChannelPassword(std::string(63, 'a') + "g"));
    EXPECT_FALSE(isDerivedChannelPassword("correct horse"));
}

// The viewer page derives the same value in the browser: same constants, same output.
TEST(ChannelPassword, ViewerModuleAgreesWithTheHost) {
    // Node is optional on a build machine, so its absence skips the test instead of failing it.
    if (::access("/usr/bin/node", X_OK) != 0) GTEST_SKIP() << "node is not installed";
    kavri_host::testing::TempDir dir;
    nlohmann::json inputs = nlohmann::json::array();
    // Each push adds a two-element array such as ["home-pc","correct horse"], which the script
    // takes apart as [n, p].
    for (const auto& v : referenceVectors()) inputs.push_back({v.name, v.password});
    // The reference cases have no empty password, so this one checks that the page leaves it empty
    // too.
    inputs.push_back({"no password", ""});
    {
        // The inner scope closes the file, and so flushes it, before node reads it.
        std::ofstream script(dir / "check.mjs");
        // The inputs are pasted in as JSON, which is also a valid JavaScript literal, so quotes
        // and non-ASCII text need no escaping of their own.
        script << "import * as m from '" << KAVRI_SOURCE_DIR << "/web/shared/channel-password.js';\n"
               << "const inputs = " << inputs.dump() << ";\n"
               << "const derived = [];\n"
               << "for (const [n, p] of inputs) derived.push(await m.deriveChannelPassword(n, p));\n"
               << "console.log(JSON.stringify({salt: m.CHANNEL_PASSWORD_SALT, prefix: m.CHANNEL_PASSWORD_KEY_PREFIX,"
               << " iterations: m.CHANNEL_PASSWORD_ITERATIONS, derived}));\n";
    }
    kavri_host::testing::ChildProcess node({"/usr/bin/node", dir / "check.mjs"}, {}, dir / "out.txt");
    // Without a clean exit the output means nothing, so the test stops here.
    ASSERT_EQ(node.waitExit(std::chrono::seconds(30)), 0);
    std::ifstream outFile(dir / "out.txt");
    std::stringstream out;
    out << outFile.rdbuf();
    // With exceptions off, bad output gives a discarded value that isn't an object; the next check
    // then prints the raw text instead of ending in a parse error.
    const nlohmann::json result = nlohmann::json::parse(out.str(), nullptr, false);
    ASSERT_TRUE(result.is_object()) << out.str();
    // The constants are compared one by one before the results, so a mismatch names the constant
    // that drifted instead of showing only two different hashes.
    EXPECT_EQ(result["salt"], std::string(kChannelPasswordSalt));
    EXPECT_EQ(result["prefix"], std::string(kChannelPasswordKeyPrefix));
    EXPECT_EQ(result["iterations"], kChannelPasswordIterations);
    // The script keeps the order of its inputs, so index i means the same pair on both sides.
    for (size_t i = 0; i < inputs.size(); ++i) {
        EXPECT_EQ(result["derived"][i], deriveChannelPassword(inputs[i][0].get<std::string>(), inputs[i][1].get<std::string>()))
            << inputs[i].dump();
    }
}

}  // namespace
}  // namespace zolta::messaging
