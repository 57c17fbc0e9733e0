#include "tray/autostart.h"

#include "support/temp_dir.h"

#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace kavri_host {
namespace {

std::string contents(const std::string& path) {
    std::ifstream in(path);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

// What a desktop reads back: GIO's own Desktop Entry parser gives the program and its arguments.
std::vector<std::string> execArguments(const std::string& entry) {
    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
    if (info == nullptr) return {};
    gint count = 0;
    gchar** argv = nullptr;
    std::vector<std::string> result;
    if (g_shell_parse_argv(g_app_info_get_commandline(G_APP_INFO(info)), &count, &argv, nullptr)) {
        for (gint i = 0; i < count; ++i) result.emplace_back(argv[i]);
        g_strfreev(argv);
    }
    g_object_unref(info);
    return result;
}

TEST(AutostartTest, OnTwiceGivesOneEntryWhoseExecRoundTripsAwkwardPaths) {
    for (const std::string folder : {"with space", "quote\"d", "dollar$HOME back`tick`", "back\\slash"}) {
        testing::TempDir dir;
        const std::string programFolder = dir / folder;
        std::filesystem::create_directories(programFolder);
        const std::string program = programFolder + "/kavri \"host\"";
        std::ofstream(program) << "#!/bin/sh\n";
        ::chmod(program.c_str(), 0755);
        const std::string entry = dir / "config/autostart/KavriHost.desktop";
        const Autostart autostart(entry, program);
        EXPECT_FALSE(autostart.isEnabled());
        ASSERT_TRUE(autostart.set(true)) << folder;
        const std::string first = contents(entry);
        ASSERT_TRUE(autostart.set(true));
        EXPECT_EQ(contents(entry), first);
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "config/autostart"),
                                std::filesystem::directory_iterator()),
                  1);
        EXPECT_TRUE(autostart.isEnabled());
        EXPECT_EQ(execArguments(entry), (std::vector<std::string>{program, "--tray"})) << first;

        EXPECT_TRUE(autostart.set(false));
        EXPECT_TRUE(autostart.set(false));
        EXPECT_FALSE(autostart.isEnabled());
        EXPECT_FALSE(std::filesystem::exists(entry));
    }
}

TEST(AutostartTest, RefusesProgramPathsTheEntryCannotCarry) {
    testing::TempDir dir;
    const std::string entry = dir / "KavriHost.desktop";
    for (const std::string program : {"/opt/kavri/kavri-host (deleted)", "kavri-host", "", "/opt/new\nline"}) {
        EXPECT_FALSE(autostartExec(program)) << program;
        EXPECT_FALSE(Autostart(entry, program).set(true)) << program;
        EXPECT_FALSE(std::filesystem::exists(entry));
    }
    // A kept entry stays when the program file is gone.
    ASSERT_TRUE(Autostart(entry, "/opt/kavri/kavri-host").set(true));
    const std::string kept = contents(entry);
    EXPECT_FALSE(Autostart(entry, "/opt/kavri/kavri-host (deleted)").set(true));
    EXPECT_EQ(contents(entry), kept);
    EXPECT_NE(kept.find("\nExec=\"/opt/kavri/kavri-host\" --tray\n"), std::string::npos) << kept;
}

// GIO looks the program up before it expands field codes, so a "%" in the path is checked as text:
// doubled, as the Desktop Entry rules ask.
TEST(AutostartTest, DoublesPercentSigns) {
    EXPECT_EQ(autostartExec("/opt/100%/kavri-host"), "\"/opt/100%%/kavri-host\" --tray");
}

}  // namespace
}  // namespace kavri_host
