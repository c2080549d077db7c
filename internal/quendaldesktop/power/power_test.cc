/*
 * Checks the power-source rules against small trees written to a temporary folder, so the result
 * does not depend on the machine running the tests. WriteTree lays out one folder per supply and
 * one file per attribute, and the returned root goes to ReadSupplies or Detect. The table test
 * covers how the source and percentage are chosen; the second test covers a missing tree and the
 * exact JSON.
 */
#include "internal/quendaldesktop/power/power.h"

#include <gtest/gtest.h>

#include <map>

#include "internal/shared/jsonutil/json.h"
#include "internal/shared/testutil/testutil.h"

namespace power {
namespace {

// supply name -> attribute -> value, written as a sysfs-like tree.
using Tree = std::map<std::string, std::map<std::string, std::string>>;

// An empty Tree still creates the root folder, so that case tests an empty listing and not a
// failed open. Each value gets a trailing newline, as in sysfs, which makes the tests depend on
// the trimming in ReadAttr.
std::string WriteTree(const testutil::TempDir& dir, const Tree& tree) {
  std::string root = dir.Mkdir("power_supply");
  for (const auto& [supply, attrs] : tree) {
    dir.Mkdir("power_supply/" + supply);
    for (const auto& [attr, value] : attrs) {
      dir.Write("power_supply/" + supply + "/" + attr, value + "\n");
    }
  }
  return root;
}

// The cases pin the precedence between supplies. An online USB charger beats a Discharging
// battery, yet an online UPS does not, and a mouse battery leaves the machine counted as having
// none. A capacity of "150" is out of range and must come back as 0.
TEST(ReadSupplies, SourcesFromFixtureTrees) {
  struct Case {
    std::string name;
    Tree tree;
    bool plugged;
    std::string source;
    int64_t percent;
  } cases[] = {
      {"no supply at all", {}, true, "AC Power", 0},
      {"mains only (desktop)", {{"AC", {{"type", "Mains"}, {"online", "1"}}}}, true, "AC Power", 0},
      {"laptop on mains, charging",
       {{"AC", {{"type", "Mains"}, {"online", "1"}}},
        {"BAT0", {{"type", "Battery"}, {"status", "Charging"}, {"capacity", "57"}}}},
       true,
       "AC Power",
       57},
      {"laptop on battery",
       {{"AC", {{"type", "Mains"}, {"online", "0"}}},
        {"BAT0", {{"type", "Battery"}, {"status", "Discharging"}, {"capacity", "80"}}}},
       false,
       "Battery Power",
       80},
      {"battery discharging, no charger listed",
       {{"BAT1", {{"type", "Battery"}, {"status", "Discharging"}, {"capacity", "12"}}}},
       false,
       "Battery Power",
       12},
      {"battery full, no charger listed",
       {{"BAT0", {{"type", "Battery"}, {"status", "Full"}, {"capacity", "100"}}}},
       true,
       "AC Power",
       100},
      {"USB-C charger online",
       {{"ucsi-source-psy-1", {{"type", "USB"}, {"online", "1"}}},
        {"BAT0", {{"type", "Battery"}, {"status", "Discharging"}, {"capacity", "40"}}}},
       true,
       "AC Power",
       40},
      {"charger offline, battery state unknown",
       {{"AC", {{"type", "Mains"}, {"online", "0"}}},
        {"BAT0", {{"type", "Battery"}, {"status", "Unknown"}, {"capacity", "150"}}}},
       false,
       "Battery Power",
       0},
      {"battery state unknown, nothing else",
       {{"BAT0", {{"type", "Battery"}, {"status", "Unknown"}}}},
       false,
       "Unknown",
       0},
      {"only a mouse battery",
       {{"hidpp_battery_0",
         {{"type", "Battery"},
          {"scope", "Device"},
          {"status", "Discharging"},
          {"capacity", "30"}}}},
       true,
       "AC Power",
       0},
      {"UPS is not the machine's supply",
       {{"ups", {{"type", "UPS"}, {"online", "1"}}},
        {"BAT0", {{"type", "Battery"}, {"status", "Discharging"}, {"capacity", "66"}}}},
       false,
       "Battery Power",
       66},
  };
  for (const auto& c : cases) {
    // A new folder for each case keeps supplies of an earlier tree from being read in a later one.
    testutil::TempDir dir;
    Status st = ReadSupplies(WriteTree(dir, c.tree));
    EXPECT_EQ(st.plugged_in, c.plugged) << c.name;
    EXPECT_EQ(st.source, c.source) << c.name;
    EXPECT_EQ(st.battery_percent, c.percent) << c.name;
    // ReadSupplies leaves the platform empty; only Detect fills it in.
    EXPECT_EQ(st.platform, "") << c.name;
  }
}

TEST(Detect, MissingTreeAndJson) {
  testutil::TempDir dir;
  // The folder is never created, so opening it fails and the supply list is empty. That counts as
  // mains power, and the JSON has neither batteryPercent nor raw.
  Status st = Detect(core::Context::Background(), dir.Sub("absent"));
  EXPECT_EQ(jsonutil::Marshal(ToJson(st)),
            R"({"platform":"linux","pluggedIn":true,"source":"AC Power"})");

  std::string root = WriteTree(
      dir, {{"AC", {{"type", "Mains"}, {"online", "0"}}},
            {"BAT0", {{"type", "Battery"}, {"status", "Discharging"}, {"capacity", "80"}}}});
  // The comparison is on the full string, so it also fixes the key order and the raw format:
  // supplies sorted by name, joined by a newline, with attributes that were not read left out.
  EXPECT_EQ(jsonutil::Marshal(ToJson(Detect(core::Context::Background(), root))),
            R"({"platform":"linux","pluggedIn":false,"source":"Battery Power",)"
            R"("batteryPercent":80,"raw":"AC: type=Mains online=0\nBAT0: type=Battery )"
            R"(status=Discharging capacity=80"})");
}

}  // namespace
}  // namespace power
