// The machine's power source, read from the kernel's power-supply class
// (/sys/class/power_supply). A machine without a battery is on mains power,
// so desktops, servers and containers count as plugged in.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "internal/shared/core/context.h"

namespace power {

inline constexpr std::string_view kSupplyRoot = "/sys/class/power_supply";
inline constexpr std::string_view kPlatform = "linux";
inline constexpr std::string_view kACPower = "AC Power";
inline constexpr std::string_view kBatteryPower = "Battery Power";
inline constexpr std::string_view kUnknown = "Unknown";

struct Status {
  std::string platform;         // "platform"
  bool plugged_in = false;      // "pluggedIn": true only for "AC Power"
  std::string source;           // "source": "AC Power", "Battery Power" or "Unknown"
  int64_t battery_percent = 0;  // "batteryPercent", 0-100, omitted when 0
  std::string raw;              // "raw": what was read, one line per supply; omitted when empty
  bool operator==(const Status&) const = default;
};

// The power source from the supplies under `root` (one folder per supply,
// as the kernel lays them out); `platform` is left empty. Never fails: an
// unreadable or missing tree is a machine without supplies.
Status ReadSupplies(const std::string& root);

// The machine's power source. Never fails.
Status Detect(const core::ContextPtr& ctx, const std::string& root = std::string(kSupplyRoot));

nlohmann::ordered_json ToJson(const Status& s);

}  // namespace power
