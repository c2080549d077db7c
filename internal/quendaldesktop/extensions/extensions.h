// The extensions the front-end lists: local services that may be provisioned
// later and the built-in panels the user can enable. A fixed table; nothing
// is read from disk, installed or started.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

namespace extensions {

struct Extension {
  std::string id;                 // "id"
  std::string name;               // "name"
  std::string description;        // "description"
  std::string category;           // "category"
  std::string status;             // "status": "coming_soon" or "available"
  std::string panel_id;           // "panelId", omitted when empty
  std::string service_type;       // "serviceType", omitted when empty
  std::vector<std::string> tags;  // "tags", omitted when empty
  bool operator==(const Extension&) const = default;
};

// A new copy of the six entries on every call; callers may change it.
std::vector<Extension> Catalog();

nlohmann::ordered_json ToJson(const Extension& e);

}  // namespace extensions
