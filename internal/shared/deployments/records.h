// Local deployments as the store keeps them and the front-end reads them:
// one record per deployment and one event per step it went through.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "internal/shared/core/error.h"
#include "internal/shared/jsonutil/json.h"

namespace deployments {

// A part of a deployment; a local deployment has exactly one.
struct Component {
  std::string id;
  std::string name;
  std::string type;
  std::string source_path;  // "sourcePath"
  std::string image;
  int64_t port = 0;
  bool is_public = false;  // "public", always written
  bool operator==(const Component&) const = default;
};

struct Deployment {
  std::string id;
  std::string name;
  std::string target;  // always "local"
  std::string status;
  int64_t revision = 0;
  std::string workspace;
  std::string public_url;  // "publicUrl"
  std::string runtime;     // "podman" or "docker"
  std::string image;
  std::string container_id;    // "containerId"
  std::string container_name;  // "containerName"
  int64_t port = 0;            // inside the container
  std::string app_path;        // "appPath", "." for the root
  std::vector<Component> components;
  std::map<std::string, std::string> env;
  std::string error;
  std::string created_at;  // "createdAt"
  std::string updated_at;  // "updatedAt"
  bool operator==(const Deployment&) const = default;
};

struct Event {
  std::string id;
  std::string deployment_id;  // "deploymentId"
  int64_t revision = 0;
  std::string phase;  // the status the step belongs to
  std::string level;  // "info", "warning" or "error"
  std::string message;
  std::string created_at;  // "createdAt"
  bool operator==(const Event&) const = default;
};

jsonutil::Json ToJson(const Component& v);
jsonutil::Json ToJson(const Deployment& v);
jsonutil::Json ToJson(const Event& v);
core::Status FromJson(const jsonutil::Json& j, Component& v);
core::Status FromJson(const jsonutil::Json& j, Deployment& v);
core::Status FromJson(const jsonutil::Json& j, Event& v);

// The current UTC time as RFC 3339 text to the second ("...T09:15:00Z").
std::string Now();

}  // namespace deployments
