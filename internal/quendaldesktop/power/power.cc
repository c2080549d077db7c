/*
 * Reduces a sysfs-style tree of power supplies to one answer: mains, battery or unknown, with a
 * charge percentage and a readable dump. ListSupplies loads the folders into Supply records sorted
 * by name, ReadSupplies folds those into a few flags and ranks the flags, and Detect adds the
 * platform name. Read failures turn into empty strings or an empty list instead of errors, so an
 * empty value has to be handled as missing at each step.
 */
#include "internal/quendaldesktop/power/power.h"

#include <dirent.h>

#include <algorithm>
#include <charconv>
#include <vector>

#include "internal/shared/core/files.h"
#include "internal/shared/core/strings.h"
#include "internal/shared/jsonutil/json.h"

namespace power {
namespace {

struct Supply {
  std::string name;
  std::string type;    // Mains, Battery, USB, UPS, Wireless ...
  std::string online;  // "1" while an external supply delivers power
  std::string status;  // batteries: Charging, Discharging, Full, Not charging, Unknown
  std::string capacity;
  std::string scope;  // "Device" for batteries of mice, keyboards and the like
};

// A missing or unreadable attribute gives the same empty string as a blank one. Trimming drops the
// newline that ends a sysfs value; with it left on, comparisons such as online == "1" would fail.
std::string ReadAttr(const std::string& dir, const char* name) {
  auto data = core::ReadFile(core::JoinPath(dir, name));
  return data ? core::TrimSpaceCopy(*data) : std::string();
}

std::vector<Supply> ListSupplies(const std::string& root) {
  std::vector<Supply> out;
  DIR* d = ::opendir(root.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string dir = core::JoinPath(root, name);
    Supply s;
    s.name = name;
    s.type = ReadAttr(dir, "type");
    // IsExternal accepts whatever is not a Battery or UPS, so an entry without a type would count
    // as a charger if it were kept.
    if (s.type.empty()) continue;
    s.online = ReadAttr(dir, "online");
    s.status = ReadAttr(dir, "status");
    s.capacity = ReadAttr(dir, "capacity");
    s.scope = ReadAttr(dir, "scope");
    out.push_back(std::move(s));
  }
  ::closedir(d);
  // readdir promises no order. Sorting fixes which battery supplies the percentage and keeps the
  // raw text stable between reads.
  std::sort(out.begin(), out.end(),
            [](const Supply& a, const Supply& b) { return a.name < b.name; });
  return out;
}

// A battery with no scope file counts as the machine's own; only an explicit "Device" excludes it.
bool IsSystemBattery(const Supply& s) { return s.type == "Battery" && s.scope != "Device"; }

// Chargers of every kind; a UPS reports its own battery and tells nothing
// about this machine's supply.
bool IsExternal(const Supply& s) { return s.type != "Battery" && s.type != "UPS"; }

// The whole text must be a number from 0 to 100: "57" gives 57, while "", "57%" and "150" give 0.
int64_t ParsePercent(std::string_view text) {
  int64_t v = -1;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size() || v < 0 || v > 100) return 0;
  return v;
}

std::string Describe(const Supply& s) {
  std::string line = s.name + ": type=" + s.type;
  if (!s.online.empty()) line += " online=" + s.online;
  if (!s.status.empty()) line += " status=" + s.status;
  if (!s.capacity.empty()) line += " capacity=" + s.capacity;
  if (!s.scope.empty()) line += " scope=" + s.scope;
  return line;
}

}  // namespace

Status ReadSupplies(const std::string& root) {
  auto supplies = ListSupplies(root);
  Status st;
  st.source = std::string(kUnknown);
  std::vector<std::string> raw;
  bool external_present = false, external_online = false;
  bool battery = false, discharging = false, charging_or_full = false;
  bool percent_taken = false;
  for (const auto& s : supplies) {
    raw.push_back(Describe(s));
    // A UPS or a peripheral's battery matches neither branch: it is listed in raw but has no say
    // in the source.
    if (IsExternal(s)) {
      external_present = true;
      if (s.online == "1") external_online = true;
    } else if (IsSystemBattery(s)) {
      battery = true;
      if (s.status == "Discharging") discharging = true;
      if (s.status == "Charging" || s.status == "Full" || s.status == "Not charging")
        charging_or_full = true;
      // The first system battery by name decides, with no averaging: BAT0 at 40 and BAT1 at 90
      // report 40. The flag is separate because 0 is also a possible reading.
      if (!percent_taken) {
        st.battery_percent = ParsePercent(s.capacity);
        percent_taken = true;
      }
    }
  }
  st.raw = core::Join(raw, "\n");

  bool ac = false, on_battery = false;
  // The branch order is the rule. An online charger outranks a Discharging battery, and one
  // Discharging battery outranks another that is Full. If no branch matches, both flags stay false
  // and the source remains Unknown.
  if (external_online || !battery) {
    ac = true;  // a machine without a battery runs on mains
  } else if (discharging) {
    on_battery = true;
  } else if (charging_or_full) {
    ac = true;
  } else if (external_present) {
    on_battery = true;  // every charger reports offline
  }
  if (ac) {
    st.source = std::string(kACPower);
    st.plugged_in = true;
  } else if (on_battery) {
    st.source = std::string(kBatteryPower);
  }
  return st;
}

Status Detect(const core::ContextPtr& ctx, const std::string& root) {
  (void)ctx;  // sysfs reads do not block
  Status st = ReadSupplies(root);
  st.platform = std::string(kPlatform);
  return st;
}

nlohmann::ordered_json ToJson(const Status& s) {
  return jsonutil::Object()
      .Put("platform", s.platform)
      .Put("pluggedIn", s.plugged_in)
      .Put("source", s.source)
      .PutOmitEmpty("batteryPercent", s.battery_percent)
      .PutOmitEmpty("raw", s.raw);
}

}  // namespace power
