/*
 * Converts stored deployments, their components and their events to JSON and back, and makes the
 * timestamps for them. A Deployment nests its components through the Component overloads, and each
 * ToJson has to use the same keys as its FromJson. Strings such as status, level and the
 * timestamps pass through as they are, with no check of their values.
 */
#include "internal/shared/deployments/records.h"

#include "internal/shared/core/timefmt.h"

namespace deployments {

using jsonutil::Json;
using jsonutil::Object;
using jsonutil::ObjectReader;

Json ToJson(const Component& v) {
  return Object()
      .Put("id", v.id)
      .Put("name", v.name)
      .Put("type", v.type)
      .PutOmitEmpty("sourcePath", v.source_path)
      .PutOmitEmpty("image", v.image)
      .PutOmitEmpty("port", v.port)
      .Put("public", v.is_public);
}

// Identity, status, revision and both timestamps are always present, even when empty or 0. An
// empty component list or env is left out here, whereas a plan writes its empty lists as null.
Json ToJson(const Deployment& v) {
  return Object()
      .Put("id", v.id)
      .Put("name", v.name)
      .Put("target", v.target)
      .Put("status", v.status)
      .Put("revision", v.revision)
      .PutOmitEmpty("workspace", v.workspace)
      .PutOmitEmpty("publicUrl", v.public_url)
      .PutOmitEmpty("runtime", v.runtime)
      .PutOmitEmpty("image", v.image)
      .PutOmitEmpty("containerId", v.container_id)
      .PutOmitEmpty("containerName", v.container_name)
      .PutOmitEmpty("port", v.port)
      .PutOmitEmpty("appPath", v.app_path)
      .PutOmitEmpty("components", v.components)
      .PutOmitEmpty("env", v.env)
      .PutOmitEmpty("error", v.error)
      .Put("createdAt", v.created_at)
      .Put("updatedAt", v.updated_at);
}

// Nothing is omitted in an event, so a reader can count on all seven keys.
Json ToJson(const Event& v) {
  return Object()
      .Put("id", v.id)
      .Put("deploymentId", v.deployment_id)
      .Put("revision", v.revision)
      .Put("phase", v.phase)
      .Put("level", v.level)
      .Put("message", v.message)
      .Put("createdAt", v.created_at);
}

core::Status FromJson(const Json& j, Component& v) {
  ObjectReader rd(j);
  rd("id", v.id)("name", v.name)("type", v.type)("sourcePath", v.source_path)("image", v.image)(
      "port", v.port)("public", v.is_public);
  return rd.status();
}

core::Status FromJson(const Json& j, Deployment& v) {
  ObjectReader rd(j);
  rd("id", v.id)("name", v.name)("target", v.target)("status", v.status)("revision", v.revision)(
      "workspace", v.workspace)("publicUrl", v.public_url)("runtime", v.runtime)("image", v.image)(
      "containerId", v.container_id)("containerName", v.container_name)("port", v.port)(
      "appPath", v.app_path)("components", v.components)("env", v.env)("error", v.error)(
      "createdAt", v.created_at)("updatedAt", v.updated_at);
  return rd.status();
}

core::Status FromJson(const Json& j, Event& v) {
  ObjectReader rd(j);
  rd("id", v.id)("deploymentId", v.deployment_id)("revision", v.revision)("phase", v.phase)(
      "level", v.level)("message", v.message)("createdAt", v.created_at);
  return rd.status();
}

// The cast drops the fraction before formatting: 09:15:00.9 becomes 09:15:00. Two calls within one
// second give equal text, so these stamps alone cannot order events.
std::string Now() {
  return core::FormatRFC3339(
      std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now()), true);
}

}  // namespace deployments
