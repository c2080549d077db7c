/*
 * Maps git records to JSON objects field by field, so the key strings here are the format clients
 * see; StatusEntry alone is also read back.
 */
#include "internal/quendaldesktop/gitstore/json.h"

namespace gitstore {

jsonutil::Json ToJson(const StatusEntry& e) {
  return jsonutil::Object()
      .Put("path", e.path)
      .Put("x", e.x)
      .Put("y", e.y)
      .Put("category", e.category);
}

core::Status FromJson(const jsonutil::Json& j, StatusEntry& e) {
  jsonutil::ObjectReader rd(j);
  // These keys must match the ones ToJson puts, or an entry would not survive a round trip.
  rd("path", e.path)("x", e.x)("y", e.y)("category", e.category);
  return rd.status();
}

jsonutil::Json ToJson(const MergeState& s) {
  jsonutil::Json unmerged =
      s.unmerged.empty() ? jsonutil::Json(nullptr) : jsonutil::Encode(s.unmerged);
  // An empty message or completeBlocked drops its key, while unmerged keeps its key even as null.
  return jsonutil::Object()
      .Put("inProgress", s.in_progress)
      .PutOmitEmpty("message", s.message)
      .Put("unmerged", unmerged)
      .Put("canComplete", s.can_complete)
      .PutOmitEmpty("completeBlocked", s.complete_blocked);
}

jsonutil::Json ToJson(const RepoInfo& r) {
  return jsonutil::Object()
      .Put("path", r.path)
      .Put("name", r.name)
      .Put("branch", r.branch)
      .Put("gitAvailable", r.git_available);
}

}  // namespace gitstore
