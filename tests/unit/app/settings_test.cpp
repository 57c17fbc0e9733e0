/*
 * Follows the settings between memory and disk: parsing and writing the JSON text, saving and
 * loading the file, and handing account keys over in a separate request file. It also checks the
 * viewer link and the option defaults, which come from environment variables. Many checks compare
 * whole Settings values, so a field that changed by accident fails them too. Files live in a
 * TempDir, and tests that set variables restore or remove them afterwards, because the environment
 * is shared by the tests of one process.
 */
#include "app/settings.h"

#include "platform/files.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

namespace kavri_host {
namespace {

using testing::TempDir;

// The last text is an object that is never closed. Its allowControl is readable, yet nothing is
// taken from it: broken JSON gives the defaults as a whole.
TEST(SettingsParse, AnythingButAnObjectGivesTheDefaults) {
    for (const char* text : {"", "[]", "42", "\"text\"", "null", "{not json", "{\"allowControl\": false"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(parseSettings(text), Settings{});
    }
}

TEST(SettingsParse, LoneAllowControlKeepsEveryOtherDefault) {
    const Settings settings = parseSettings(R"({"allowControl": false})");
    Settings expected;
    expected.allowControl = false;
    EXPECT_EQ(settings, expected);
    EXPECT_TRUE(settings.shareOnStart);
    EXPECT_TRUE(settings.notifyConnect);
    EXPECT_TRUE(settings.keepAwake);
}

// A bad value costs only its own key. The number 1 isn't accepted as true, so shareScreen keeps
// its default false, while the valid windowExe and notifyConnect in the same object still apply.
TEST(SettingsParse, WrongTypedMemberTakesThatKeysDefaultOnly) {
    const Settings settings = parseSettings(
        R"({"keepAwake": "no", "shareScreen": 1, "windowTitle": 7, "deviceId": null, "windowExe": "a.out", "notifyConnect": false})");
    EXPECT_TRUE(settings.keepAwake);
    EXPECT_FALSE(settings.shareScreen);
    EXPECT_EQ(settings.windowTitle, "");
    EXPECT_EQ(settings.deviceId, "");
    EXPECT_EQ(settings.windowExe, "a.out");
    EXPECT_FALSE(settings.notifyConnect);
}

TEST(SettingsFile, SavedTextListsAllKeysInAscendingOrder) {
    Settings settings;
    settings.windowTitle = "Editor";
    // The exact text is fixed: two spaces of indent, no newline at the end, and empty strings
    // written out instead of left out. A new field must be added here in its alphabetical place.
    EXPECT_EQ(serializeSettings(settings),
              "{\n"
              "  \"accountName\": \"\",\n"
              "  \"allowControl\": true,\n"
              "  \"deviceCredential\": \"\",\n"
              "  \"deviceId\": \"\",\n"
              "  \"deviceName\": \"\",\n"
              "  \"keepAwake\": true,\n"
              "  \"monitorDevice\": \"\",\n"
              "  \"notifyConnect\": true,\n"
              "  \"sessionId\": \"\",\n"
              "  \"shareOnStart\": true,\n"
              "  \"shareScreen\": false,\n"
              "  \"windowExe\": \"\",\n"
              "  \"windowTitle\": \"Editor\"\n"
              "}");
}

// Each field gets a value that differs from its default; a field forgotten in saving or loading
// would come back as the default and break the comparison. A new field belongs here too.
TEST(SettingsFile, EveryFieldSurvivesSaveAndLoadIncludingNonAscii) {
    TempDir dir;
    Settings settings;
    settings.shareScreen = true;
    settings.windowTitle = "Résumé — 日本語 ✓ 😀";
    settings.windowExe = "gedit";
    settings.monitorDevice = "HDMI-1";
    settings.shareOnStart = false;
    settings.sessionId = "s-1";
    settings.allowControl = false;
    settings.notifyConnect = false;
    settings.keepAwake = false;
    settings.deviceId = "dev";
    settings.deviceCredential = "cred";
    settings.accountName = "Ana Ñ";
    settings.deviceName = "desk";
    saveSettings(settings, dir / "settings.json");
    EXPECT_EQ(loadSettings(dir / "settings.json"), settings);
}

TEST(SettingsFile, InvalidUtf8TitleIsStoredMendedInsteadOfLosingTheFile) {
    TempDir dir;
    Settings settings;
    // Neither byte can occur in UTF-8. Each is replaced on its own by U+FFFD, stored as EF BF BD,
    // so two bad bytes give two replacement characters and the rest of the title stays.
    settings.windowTitle = "bad \xff\xfe title";
    saveSettings(settings, dir / "settings.json");
    const Settings loaded = loadSettings(dir / "settings.json");
    EXPECT_EQ(loaded.windowTitle, "bad \xEF\xBF\xBD\xEF\xBF\xBD title");
}

TEST(SettingsFile, SaveReplacesTheFileWhole_PrivateToTheUser) {
    TempDir dir;
    const std::string path = dir / "settings.json";
    // The old file is longer and readable by others. Writing over it in place would leave a tail
    // of x, and keeping its mode would leave 0644, so both checks below would notice.
    ASSERT_TRUE(platform::replaceFile(path, std::string(10000, 'x'), 0644));
    Settings settings;
    settings.deviceId = "abc";
    saveSettings(settings, path);
    EXPECT_EQ(*platform::readFile(path), serializeSettings(settings));
    struct stat info;
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // The mask drops the file type bits and leaves the permissions.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // No temporary file is left beside it.
    int entries = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, 1);
}

TEST(SettingsFile, AccountRequestCarriesOnlyTheAccountKeysPrivatelyAndOnce) {
    TempDir dir;
    Settings keys;
    keys.deviceId = "pc-1";
    keys.deviceCredential = "protected";
    keys.accountName = "Ann";
    keys.deviceName = "Desk";
    // This and the title are set to values other than the defaults as bystanders; they don't
    // belong in an account request.
    keys.allowControl = false;  // not an account key
    keys.windowTitle = "Notes";
    ASSERT_TRUE(writeAccountRequest(dir.path(), keys));
    struct stat info;
    ASSERT_EQ(::stat(accountRequestPath(dir.path()).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // Taking the request also uses it up: the second call at the end must find nothing, or the
    // same account change would be applied again.
    const auto taken = takeAccountRequest(dir.path());
    ASSERT_TRUE(taken.has_value());
    Settings applied;
    applied.allowControl = true;
    copyAccountKeys(*taken, applied);
    Settings expected;
    copyAccountKeys(keys, expected);
    // Both sides start from the defaults and go through copyAccountKeys, so equality means that
    // the values it copies came through the request file unchanged.
    EXPECT_EQ(applied, expected);
    EXPECT_FALSE(takeAccountRequest(dir.path()).has_value()) << "taken once";
}

TEST(SettingsFile, FailedWriteIsLoggedAndKeepsTheOldFile) {
    TempDir dir;
    // The folder is missing and saving doesn't create it, so the write has to fail. The failure
    // shows as one log line, and loading the absent file gives the defaults.
    const std::string path = dir / "missing-folder/settings.json";
    ::testing::internal::CaptureStdout();
    saveSettings(Settings{}, path);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "settings: could not write " + path + "\n");
    EXPECT_EQ(loadSettings(path), Settings{});
}

TEST(SettingsFile, DataFolderFollowsTheConfigHomeAndIsCreated) {
    TempDir dir;
    const char* old = std::getenv("XDG_CONFIG_HOME");
    // The value is copied because setenv may invalidate the pointer from getenv. The pointer
    // itself is only tested for null later, to tell a variable that was unset from one that was
    // empty.
    const std::string saved = old ? old : "";
    ::setenv("XDG_CONFIG_HOME", (dir / "cfg").c_str(), 1);
    EXPECT_EQ(settingsPath(), dir / "cfg/KavriHost/settings.json");
    // Nothing has been saved yet: asking for the path is enough to create the folder.
    EXPECT_TRUE(std::filesystem::is_directory(dir / "cfg/KavriHost"));
    if (old) ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
    else ::unsetenv("XDG_CONFIG_HOME");
}

TEST(ViewerLink, KeepsOnlyLettersDigitsDashAndUnderscore) {
    ::setenv("KAVRI_SERVICE_URL", "https://example.test/", 1);
    EXPECT_EQ(viewerLink("ab-C_9"), "https://example.test/messaging-platform/apps/kavri-host/viewer/#pc=ab-C_9");
    // Everything outside the allowed set is dropped, not encoded, including both bytes of é, so "a
    // b/c?d#e&é-1" becomes "abcde-1" and an id can't add parts to the link. The slash that ends
    // the service URL isn't doubled either.
    EXPECT_EQ(viewerLink("a b/c?d#e&é-1"), "https://example.test/messaging-platform/apps/kavri-host/viewer/#pc=abcde-1");
    ::unsetenv("KAVRI_SERVICE_URL");
}

TEST(OptionsDefaults, StartFromTheDeployment) {
    ::setenv("KAVRI_SERVICE_URL", "http://svc.test:1", 1);
    ::setenv("KAVRI_CHANNEL_PASSWORD", "deploy-pass", 1);
    // Options reads the environment when it is constructed, so the variables must be set before
    // this line; the last check builds a new one after they are removed and gets the local
    // address.
    const Options options;
    EXPECT_EQ(options.messagingBaseUrl, "http://svc.test:1/messaging-platform/api/v1/messaging-service");
    EXPECT_EQ(options.channelPassword, "deploy-pass");
    EXPECT_EQ(options.agentName, "kavri-host");
    EXPECT_EQ(options.fps, 30);
    EXPECT_EQ(options.bitrateKbps, 2500);
    EXPECT_EQ(options.runTimeLimitSeconds, 0);
    EXPECT_TRUE(options.allowControl);
    EXPECT_FALSE(options.relayOnly);
    EXPECT_TRUE(options.apiKey.empty() && options.channelName.empty() && options.sessionId.empty());
    ::unsetenv("KAVRI_SERVICE_URL");
    ::unsetenv("KAVRI_CHANNEL_PASSWORD");
    EXPECT_EQ(Options().messagingBaseUrl, "http://127.0.0.1:8480/messaging-platform/api/v1/messaging-service");
}

}  // namespace
}  // namespace kavri_host
