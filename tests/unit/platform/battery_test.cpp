/*
 * Checks how readSystemBattery picks and reads a battery from a directory tree shaped like the
 * kernel's power supply class. supply() writes one small file per attribute into a temporary root,
 * and that root is passed in place of the real one.
 */
#include "platform/battery.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

namespace kavri_host {
namespace {

// Writes one power supply's files under `root`.
void supply(const testing::TempDir& root, const std::string& name, const std::map<std::string, std::string>& files) {
    // Calling this again for the same name is fine: the directory is kept and each listed file is
    // truncated and rewritten.
    std::filesystem::create_directories(root / name);
    for (const auto& [file, value] : files) std::ofstream(root / (name + "/" + file)) << value << "\n";
}

TEST(BatteryTest, TheSystemBatteryWithMainsPowerIgnoringDeviceBatteries) {
    testing::TempDir root;
    supply(root, "hidpp_battery_0", {{"type", "Battery"}, {"scope", "Device"}, {"capacity", "12"}});
    supply(root, "BAT0", {{"type", "Battery"}, {"capacity", "87"}, {"status", "Charging"}});
    supply(root, "AC", {{"type", "Mains"}, {"online", "1"}});
    auto battery = platform::readSystemBattery(root.path());
    ASSERT_TRUE(battery);
    EXPECT_EQ(battery->percent, 87);
    EXPECT_TRUE(battery->charging);

    // Only the mains supply changes; BAT0 still says "Charging", so charging has to follow mains
    // power here.
    supply(root, "AC", {{"type", "Mains"}, {"online", "0"}});
    battery = platform::readSystemBattery(root.path());
    ASSERT_TRUE(battery);
    EXPECT_FALSE(battery->charging);
}

TEST(BatteryTest, NoSystemBatteryIsNone) {
    testing::TempDir desktop;
    supply(desktop, "AC", {{"type", "Mains"}, {"online", "1"}});
    // Its charge of 50 is valid, so only the Device scope rules it out.
    supply(desktop, "hid-mouse", {{"type", "Battery"}, {"scope", "Device"}, {"capacity", "50"}});
    EXPECT_FALSE(platform::readSystemBattery(desktop.path()));
    testing::TempDir unknown;
    supply(unknown, "BAT0", {{"type", "Battery"}, {"capacity", "255"}});
    EXPECT_FALSE(platform::readSystemBattery(unknown.path())) << "a charge above 100 is unknown";
    EXPECT_FALSE(platform::readSystemBattery(unknown / "missing"));
}

}  // namespace
}  // namespace kavri_host
