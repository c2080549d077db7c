/*
 * Turns a file's origin record into JSON and back, and loads a map of such records from a file.
 */
#include "internal/shared/jsonutil/origin.h"

namespace core {

jsonutil::Json ToJson(const FileOrigin& o) {
  return jsonutil::Object().Put("device", o.device).Put("inode", o.inode).Put("born", o.born);
}

Status FromJson(const jsonutil::Json& j, FileOrigin& o) {
  if (!j.is_object()) return std::unexpected(jsonutil::TypeError(j, "origin"));
  jsonutil::ObjectReader in(j);
  in("device", o.device)("inode", o.inode)("born", o.born);
  return in.status();
}

}  // namespace core

namespace jsonutil {

Origins ReadOriginsBelow(const std::string& base, std::string_view rel) {
  Origins made;
  // The read can fail, or succeed with no document in it; either way the map stays empty.
  if (auto doc = ReadFileBelow(base, rel); doc && *doc) (void)Decode(**doc, made);
  return made;
}

}  // namespace jsonutil
