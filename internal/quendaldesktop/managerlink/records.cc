/*
 * Converts the manager's records between C++ structs and JSON. The ToJson overloads build an
 * object member by member under the wire names. The FromJson overloads first insist on a JSON
 * object, then let one ObjectReader fill the fields and return its status. Each pair has to use
 * the same member names, or a record would not survive a round trip.
 */
#include "internal/quendaldesktop/managerlink/records.h"

namespace managerlink {

jsonutil::Json ToJson(const AccountSettings& v) {
  return jsonutil::Object()
      .Put("userId", v.user_id)
      .Put("revision", v.revision)
      .Put("settings", v.settings)
      .Put("updatedAt", v.updated_at);
}

jsonutil::Json ToJson(const PairRequest& v) {
  return jsonutil::Object()
      .Put("name", v.name)
      .Put("tidewellUrl", v.tidewell_url)
      .Put("workspaceRoot", v.workspace_root)
      .Put("tidewellVersion", v.tidewell_version)
      .Put("runtimeStatus", v.runtime_status)
      .PutOmitEmpty("deviceId", v.device_id);
}

// The node token is written as it stands, so the result belongs only where the token itself may
// go.
jsonutil::Json ToJson(const PairResponse& v) {
  return jsonutil::Object()
      .Put("deviceId", v.device_id)
      .Put("nodeToken", v.node_token)
      .Put("managerEndpoint", v.manager_endpoint)
      .Put("deviceType", v.device_type)
      .Put("tidewellUrl", v.tidewell_url);
}

// The manifest is itself JSON text and goes out as a string, not as a nested object: {"a":1}
// becomes "manifest":"{\"a\":1}".
jsonutil::Json ToJson(const AccountPackage& v) {
  return jsonutil::Object()
      .Put("id", v.id)
      .Put("name", v.name)
      .Put("packageType", v.package_type)
      .Put("manifest", v.manifest)
      .Put("sourceUrl", v.source_url)
      .Put("contentHash", v.content_hash);
}

jsonutil::Json ToJson(const MCPServer& v) {
  return jsonutil::Object()
      .Put("id", v.id)
      .PutOmitEmpty("catalogKey", v.catalog_key)
      .Put("name", v.name)
      .Put("transport", v.transport)
      .Put("command", v.command)
      .Put("args", v.args)
      .Put("enabled", v.enabled);
}

// On failure v may already be partly filled, so a caller should use it only after an ok status.
core::Status FromJson(const jsonutil::Json& j, AccountSettings& v) {
  if (!j.is_object()) return std::unexpected(jsonutil::TypeError(j, "managerlink.AccountSettings"));
  jsonutil::ObjectReader rd(j);
  rd("userId", v.user_id)("revision", v.revision)("updatedAt", v.updated_at);
  if (const jsonutil::Json* s = jsonutil::Find(j, "settings")) {
    // Settings are checked by hand so that an array or a number fails with the member's name in
    // the error. This error is returned ahead of whatever the reader met in the other fields.
    if (!s->is_null() && !s->is_object()) {
      return std::unexpected(jsonutil::TypeError(*s, "map[string]interface {}").Wrap("settings"));
    }
    // A null or absent member leaves v.settings as the caller passed it, so a fresh record keeps
    // its null.
    if (s->is_object()) v.settings = *s;
  }
  return rd.status();
}

core::Status FromJson(const jsonutil::Json& j, PairRequest& v) {
  if (!j.is_object()) return std::unexpected(jsonutil::TypeError(j, "managerlink.PairRequest"));
  jsonutil::ObjectReader rd(j);
  rd("name", v.name)("tidewellUrl", v.tidewell_url)("workspaceRoot", v.workspace_root)(
      "tidewellVersion", v.tidewell_version)("runtimeStatus", v.runtime_status)("deviceId",
                                                                                v.device_id);
  return rd.status();
}

core::Status FromJson(const jsonutil::Json& j, PairResponse& v) {
  if (!j.is_object()) return std::unexpected(jsonutil::TypeError(j, "managerlink.PairResponse"));
  jsonutil::ObjectReader rd(j);
  rd("deviceId", v.device_id)("nodeToken", v.node_token)("managerEndpoint", v.manager_endpoint)(
      "deviceType", v.device_type)("tidewellUrl", v.tidewell_url);
  return rd.status();
}

// The manifest is taken as text only; whether it holds valid JSON is not checked here.
core::Status FromJson(const jsonutil::Json& j, AccountPackage& v) {
  if (!j.is_object()) return std::unexpected(jsonutil::TypeError(j, "managerlink.AccountPackage"));
  jsonutil::ObjectReader rd(j);
  rd("id", v.id)("name", v.name)("packageType", v.package_type)("manifest", v.manifest)(
      "sourceUrl", v.source_url)("contentHash", v.content_hash);
  return rd.status();
}

// The pool compares id, name, command and args to recognise a server it already runs, so a change
// in the other fields alone does not restart one that stays enabled.
core::Status FromJson(const jsonutil::Json& j, MCPServer& v) {
  if (!j.is_object()) return std::unexpected(jsonutil::TypeError(j, "managerlink.MCPServer"));
  jsonutil::ObjectReader rd(j);
  rd("id", v.id)("catalogKey", v.catalog_key)("name", v.name)("transport", v.transport)(
      "command", v.command)("args", v.args)("enabled", v.enabled);
  return rd.status();
}

}  // namespace managerlink
