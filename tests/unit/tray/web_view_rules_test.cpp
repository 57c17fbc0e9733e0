/*
 * Checks which file, if any, a kavri-ui address resolves to, where a navigation may go, and how
 * JSON text passes between page and host. The file lookup runs against a real temporary folder,
 * because links, folders and pipes look like ordinary names in an address. The other checks work
 * on strings alone.
 */
#include "tray/web_view_rules.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

namespace kavri_host {
namespace {

namespace fs = std::filesystem;

TEST(UiSchemeTest, ServesOnlyRegularFilesOfTheUiFolder) {
    testing::TempDir dir;
    fs::create_directories(dir / "ui/sub");
    std::ofstream(dir / "secret.txt") << "secret";
    std::ofstream(dir / "ui/index.html") << "<!doctype html>";
    std::ofstream(dir / "ui/sub/a.js") << "1";
    // This link sits in the ui folder but ends outside it, so /out.txt has to be refused. The link
    // made next ends at ui/index.html and is served under its target's path.
    fs::create_symlink(dir / "secret.txt", dir / "ui/out.txt");
    fs::create_symlink("../index.html", dir / "ui/sub/in.html");
    ::mkfifo((dir / "ui/pipe.js").c_str(), 0600);
    // Results are resolved paths, so the root must be canonical too, or a temp folder reached
    // through a link would break the comparison below.
    const fs::path root = fs::canonical(dir / "ui");

    for (const auto& [uri, served] : std::vector<std::pair<std::string, std::string>>{
             {"kavri-ui://app/index.html", "index.html"},
             {"kavri-ui://app/", "index.html"},
             {"kavri-ui://app/sub/a.js?v=2#top", "sub/a.js"},
             {"kavri-ui://app/sub/in.html", "index.html"},
             {"kavri-ui://app/sub/../index.html", ""},
             {"kavri-ui://app/sub/%2e%2e/index.html", ""},
             {"kavri-ui://app/%2E%2E/secret.txt", ""},
             {"kavri-ui://app/..%2Fsecret.txt", ""},
             {"kavri-ui://app/..%5Csecret.txt", ""},
             {"kavri-ui://app//etc/passwd", ""},
             {"kavri-ui://app/%2Fetc%2Fpasswd", ""},
             {"kavri-ui://app/out.txt", ""},
             {"kavri-ui://app/sub", ""},
             {"kavri-ui://app/pipe.js", ""},
             {"kavri-ui://app/index.html%00.js", ""},
             {"kavri-ui://app/%zz", ""},
             {"kavri-ui://other/index.html", ""},
             {"https://app/index.html", ""},
             {"file:///etc/passwd", ""},
         }) {
        const auto file = resolveUiRequest(root, uri);
        // An empty second value marks a refusal. Note that sub/../index.html is refused although
        // it would end at a file that is served.
        if (served.empty()) {
            EXPECT_FALSE(file) << uri << " gave " << file->string();
        } else {
            ASSERT_TRUE(file) << uri;
            EXPECT_EQ(*file, root / served) << uri;
        }
    }
}

TEST(UiSchemeTest, NavigationStaysOnTheUiOriginAndSendsWebLinksOut) {
    // The scheme is matched without regard to case, a web link needs a host, and the UI host must
    // match in full: app.example.com starts with app but is cancelled.
    for (const auto& [uri, verdict] : std::vector<std::pair<std::string, Navigation>>{
             {"kavri-ui://app/flyout.html", Navigation::Allow},
             {"https://example.com/a?b", Navigation::OpenOutside},
             {"HTTP://example.com/", Navigation::OpenOutside},
             {"https://", Navigation::Cancel},
             {"file:///etc/passwd", Navigation::Cancel},
             {"javascript:alert(1)", Navigation::Cancel},
             {"about:blank", Navigation::Cancel},
             {"kavri-ui://app.example.com/", Navigation::Cancel},
             {"kavri-ui://other/", Navigation::Cancel},
         })
        EXPECT_EQ(navigationFor(uri), verdict) << uri;
}

TEST(PageMessageTest, OnlyObjectsPassAndTheHostSetsFiles) {
    EXPECT_EQ(*pageMessage(R"({"cmd":"ready"})"), (nlohmann::json{{"cmd", "ready"}, {"files", nlohmann::json::array()}}));
    // A page can't name files for the host to send: its own list is replaced by an empty one.
    EXPECT_EQ((*pageMessage(R"({"cmd":"send","files":["/etc/shadow"]})"))["files"], nlohmann::json::array());
    for (const char* text : {"[1,2]", "\"text\"", "3", "null", "{", "", "{\"a\":1}x", "nonsense"})
        EXPECT_FALSE(pageMessage(text)) << text;
    EXPECT_FALSE(pageMessage(std::string(100, '[') + std::string(100, ']')));
}

TEST(PageMessageTest, HostTextIsCompactUtf8WithBrokenBytesReplaced) {
    // The byte ff can't occur in UTF-8 and comes out as U+FFFD (ef bf bd), while the valid pair c3
    // a9 stays. Keys come out sorted, since nlohmann::json keeps objects in a sorted map.
    nlohmann::json message{{"type", "state"}, {"name", std::string("Pixel \xc3\xa9 \xff")}, {"n", 1}};
    EXPECT_EQ(hostMessageText(message), "{\"n\":1,\"name\":\"Pixel \xc3\xa9 \xef\xbf\xbd\",\"type\":\"state\"}");
}

}  // namespace
}  // namespace kavri_host
