// The JSON records spoken with the manager service.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/shared/core/error.h"
#include "internal/shared/jsonutil/json.h"

namespace managerlink {

// The account's settings document: one member of `settings` per section.
struct AccountSettings {
  std::string user_id;  // "userId"
  int64_t revision = 0;
  // Section name → section object; null when the manager sent none.
  jsonutil::Json settings;
  std::string updated_at;  // "updatedAt", RFC 3339 as the manager wrote it
};

// This node as pairing and the heartbeat describe it.
struct PairRequest {
  std::string name;
  std::string tidewell_url;      // "tidewellUrl"
  std::string workspace_root;    // "workspaceRoot"
  std::string tidewell_version;  // "tidewellVersion"
  std::string runtime_status;    // "runtimeStatus"
  std::string device_id;         // "deviceId", omitted when empty
};

struct PairResponse {
  std::string device_id;         // "deviceId"
  std::string node_token;        // "nodeToken"
  std::string manager_endpoint;  // "managerEndpoint"
  std::string device_type;       // "deviceType"
  std::string tidewell_url;      // "tidewellUrl"
};

struct AccountPackage {
  std::string id;
  std::string name;
  std::string package_type;  // "packageType"
  std::string manifest;      // the manifest as JSON text
  std::string source_url;    // "sourceUrl"
  std::string content_hash;  // "contentHash"
};

struct MCPServer {
  std::string id;
  std::string catalog_key;  // "catalogKey", omitted when empty
  std::string name;
  std::string transport;
  std::string command;
  std::vector<std::string> args;
  bool enabled = false;
};

jsonutil::Json ToJson(const AccountSettings& v);
jsonutil::Json ToJson(const PairRequest& v);
jsonutil::Json ToJson(const PairResponse& v);
jsonutil::Json ToJson(const AccountPackage& v);
jsonutil::Json ToJson(const MCPServer& v);
core::Status FromJson(const jsonutil::Json& j, AccountSettings& v);
core::Status FromJson(const jsonutil::Json& j, PairRequest& v);
core::Status FromJson(const jsonutil::Json& j, PairResponse& v);
core::Status FromJson(const jsonutil::Json& j, AccountPackage& v);
core::Status FromJson(const jsonutil::Json& j, MCPServer& v);

}  // namespace managerlink
