/*
 * Checks which folders a phone may list and which files it may request, using a temporary
 * directory as the home folder. list() answers with a json reply of entries, and get() hands an
 * accepted file's path to a callback that the fixture records. Paths are resolved before they are
 * judged, so links and dot segments count by where they lead.
 */
#include "files/folder_browser.h"

#include "files/file_names.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace kavri_host {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

class FolderBrowserTest : public ::testing::Test {
protected:
    FolderBrowserTest() {
        fs::create_directories(home / "Docs/Deep");
        std::ofstream(home / "Docs/note.txt") << "hello";
    }
    std::vector<std::string> namesOf(const json& reply) {
        std::vector<std::string> names;
        for (const auto& entry : reply["entries"]) names.push_back(entry["name"]);
        return names;
    }

    testing::TempDir home;
    std::vector<std::string> queued;
    // Comes after home and queued because it takes the home path when built and its callback
    // appends to queued.
    FolderBrowser browser{home.path(), [this](const std::string& path) { queued.push_back(path); }};
};

TEST(NameOrder, IgnoresCaseAndPutsPrefixesFirst) {
    // The accented name is expected after z, so accents are not folded onto their base letters.
    std::vector<std::string> names = {"b", "A", "a1", "a", "\xC3\x89t\xC3\xA9", "z"};
    std::sort(names.begin(), names.end(), nameBefore);
    EXPECT_EQ(names, (std::vector<std::string>{"A", "a", "a1", "b", "z", "\xC3\x89t\xC3\xA9"}));
}

TEST_F(FolderBrowserTest, StartingListNamesTheUserFoldersThatExist) {
    fs::create_directories(home / ".config");
    fs::create_directories(home / "Desktop");
    fs::create_directories(home / "Musik");
    // Music points to a folder with another name, yet the entry keeps the title Music. Download
    // points to the home folder itself, which means it is not set, so no entry appears for it.
    std::ofstream(home / ".config/user-dirs.dirs") << "XDG_MUSIC_DIR=\"$HOME/Musik\"\nXDG_DOWNLOAD_DIR=\"$HOME/\"\n";
    // Copied into a string because the setenv call below may invalidate getenv's pointer. The old
    // value is put back so later tests in this process do not see the temporary home.
    const std::string oldHome = std::getenv("HOME") != nullptr ? std::getenv("HOME") : "";
    ::setenv("HOME", home.path().c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
    const json reply = browser.list("");
    ::setenv("HOME", oldHome.c_str(), 1);
    EXPECT_EQ(reply, (json{{"t", "files-ls"}, {"ok", true}, {"error", ""}, {"path", ""}, {"parent", nullptr},
                           {"title", "This PC"},
                           {"entries",
                            {{{"name", "Desktop"}, {"path", home / "Desktop"}, {"dir", true}},
                             {{"name", "Music"}, {"path", home / "Musik"}, {"dir", true}},
                             {{"name", "Home folder"}, {"path", home.path()}, {"dir", true}}}}}));
}

TEST_F(FolderBrowserTest, ListsVisibleEntriesFoldersFirstUpTo400) {
    const std::string folder = home / "Many";
    fs::create_directories(folder + "/Sub");
    // Numbers from 1000 to 1448 have equal length, so name order is also number order.
    for (int i = 0; i < 449; ++i) std::ofstream(folder + "/f" + std::to_string(1000 + i));
    std::ofstream(folder + "/.hidden");
    // The byte 0xFF is not valid UTF-8 and could not be put into a json reply, so this name is
    // left out like the hidden file and the pipe.
    std::ofstream(folder + "/bad\xff" "name");
    ASSERT_EQ(::mkfifo((folder + "/pipe").c_str(), 0600), 0);
    const json reply = browser.list(folder + "/./Sub/..");
    EXPECT_TRUE(reply["ok"]);
    EXPECT_EQ(reply["path"], folder);
    EXPECT_EQ(reply["title"], "Many");
    EXPECT_EQ(reply["parent"], home.path());
    ASSERT_EQ(reply["entries"].size(), 400u);
    // Sub and 449 files make 450 visible entries; 400 are listed and 50 are counted here.
    EXPECT_EQ(reply["more"], 50);
    EXPECT_EQ(reply["entries"][0]["name"], "Sub");
    EXPECT_EQ(reply["entries"][0]["dir"], true);
    EXPECT_FALSE(reply["entries"][0].contains("size"));
    EXPECT_EQ(reply["entries"][1]["name"], "f1000");
    EXPECT_EQ(reply["entries"][1]["path"], folder + "/f1000");
    EXPECT_EQ(reply["entries"][1]["size"], 0);
    EXPECT_GT(reply["entries"][1]["modified"].get<int64_t>(), 1600000000);

    // The parent of the home folder is the empty path, which leads back to the starting list; the
    // starting list itself has a null parent.
    EXPECT_EQ(browser.list(home.path())["parent"], "");
}

TEST_F(FolderBrowserTest, OnlyTheHomeTreeIsOpen) {
    testing::TempDir outside;
    std::ofstream(outside / "secret.txt") << "s";
    fs::create_symlink("/etc", home / "etc");
    fs::create_symlink(outside / "secret.txt", home / "secret.txt");
    // This sibling's path begins with the home path as text, so a plain prefix comparison would
    // let it in.
    fs::create_directories(home.path() + "-evil");
    for (const std::string& path : {std::string("/etc"), home / "etc", home / "Docs/../..", home.path() + "-evil",
                                    home / "Docs/note.txt", home / "missing"})
        EXPECT_EQ(browser.list(path)["error"], FolderBrowser::kFolderClosed) << path;
    // In turn: a link that leaves the home tree, a folder, a file outside and an empty path. They
    // share one error, so the reply does not reveal which case it was.
    for (const std::string& path : {home / "secret.txt", home / "Docs", std::string("/etc/hostname"), std::string("")})
        EXPECT_EQ(browser.get(path)["error"], FolderBrowser::kFileClosed) << path;
    EXPECT_TRUE(queued.empty());
    // The sibling lies outside the temporary home, whose cleanup does not cover it.
    fs::remove_all(home.path() + "-evil");
}

TEST_F(FolderBrowserTest, GetQueuesTheCanonicalFileUpTo256MiB) {
    const json reply = browser.get(home / "Docs/Deep/../note.txt");
    EXPECT_EQ(reply, (json{{"t", "files-get"}, {"ok", true}, {"error", ""}, {"name", "note.txt"}}));
    // The queued path has Deep/.. resolved, so what was checked is also what gets sent.
    EXPECT_EQ(queued, (std::vector<std::string>{home / "Docs/note.txt"}));
    std::ofstream(home / "big.bin");
    // 300,000,000 bytes is above 256 MiB, which is 268,435,456.
    ASSERT_EQ(::truncate((home / "big.bin").c_str(), 300 * 1000 * 1000), 0);
    EXPECT_EQ(browser.get(home / "big.bin")["error"], FolderBrowser::kTooBig);
    EXPECT_EQ(queued.size(), 1u);
}

}  // namespace
}  // namespace kavri_host
