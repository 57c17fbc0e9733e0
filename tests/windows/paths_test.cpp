/*
 * Checks that the folder lookups return the user's usual Windows folders and that a nested folder
 * can be created from a UTF-8 path. The expected endings assume a profile whose folders have not
 * been moved elsewhere.
 */
#include "platform/paths.h"
#include "platform/windows/win_handles.h"

#include <gtest/gtest.h>

namespace kavri_host::platform {
namespace {

bool endsWith(const std::string& text, const std::string& end) {
    // The length is compared first, because the unsigned subtraction would wrap around for a text
    // shorter than the ending.
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

TEST(WindowsFolders, KnownFoldersOfTheUser) {
    const std::string profile = homeFolder();
    ASSERT_FALSE(profile.empty());
    const struct {
        std::string path;
        std::string end;
    } folders[] = {
        {configHome(), "\\AppData\\Roaming"}, {dataHome(), "\\AppData\\Local"},
        {userFolder("DOWNLOAD"), "\\Downloads"}, {userFolder("DESKTOP"), "\\Desktop"},
        {userFolder("DOCUMENTS"), "\\Documents"}, {userFolder("PICTURES"), "\\Pictures"},
        {userFolder("VIDEOS"), "\\Videos"},       {userFolder("MUSIC"), "\\Music"},
    };
    for (const auto& folder : folders) {
        EXPECT_EQ(folder.path.rfind(profile, 0), 0u) << folder.path;
        EXPECT_TRUE(endsWith(folder.path, folder.end)) << folder.path;
    }
    // A name without a folder here gives an empty string.
    EXPECT_EQ(userFolder("TEMPLATES"), "");
    EXPECT_TRUE(endsWith(executablePath(), "\\paths_tests.exe")) << executablePath();
    EXPECT_FALSE(hostName().empty());
    EXPECT_FALSE(machineId().empty());
}

TEST(WindowsFolders, EnsureDirectoryMakesEveryMissingParent) {
    const std::string base = dataHome() + "\\KavriTest" + std::to_string(GetCurrentProcessId());
    // Mixes both separators and ends in a non-ASCII name, so splitting and conversion to wide text
    // are both exercised.
    const std::string deep = base + "/one\\two/\u00fcber";
    ensureDirectory(deep);
    const DWORD attributes = GetFileAttributesW(windows::wideFromUtf8(deep).c_str());
    ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES);
    EXPECT_TRUE(attributes & FILE_ATTRIBUTE_DIRECTORY);
    ensureDirectory(deep);  // an existing folder is fine
    // Deepest first, because RemoveDirectoryW removes only empty folders.
    for (const std::string& folder : {deep, base + "/one\\two", base + "/one", base})
        RemoveDirectoryW(windows::wideFromUtf8(folder).c_str());
}

}  // namespace
}  // namespace kavri_host::platform
