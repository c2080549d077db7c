// What can be run in a workspace and how: the plan the repository scan makes,
// the model may refine and the front-end shows. Plain values with their JSON
// form; list members without entries are written as null unless they are
// omitted when empty.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/shared/core/error.h"
#include "internal/shared/jsonutil/json.h"

namespace deployments {

// One way to run an application.
struct RunOption {
  std::string method;                     // "native", "container" or "compose"
  std::string label;                      // short text shown to the user
  std::string command;                    // one line of shell text, for display
  std::vector<std::string> command_argv;  // "commandArgv"
  std::string cwd;                        // workspace-relative; "" is the root
  int64_t port = 0;
  bool requires_runtime = false;  // "requiresRuntime"
  std::string dockerfile;
  std::string compose_file;  // "composeFile"
  std::string notes;
  bool operator==(const RunOption&) const = default;
};

struct PlanWarning {
  std::string level;  // "info" or "warn"
  std::string title;
  std::string detail;
  bool operator==(const PlanWarning&) const = default;
};

// One application or backing service.
struct PlanComponent {
  std::string name;
  std::string type;         // "application" or "service"
  std::string group;        // "default" for applications
  std::string source_path;  // "sourcePath", "/"-separated, "" for the root
  std::string language;
  std::string dockerfile;
  int64_t port = 0;
  bool is_public = false;              // "isPublic"
  std::string service_type;            // "serviceType"
  std::string service_version;         // "serviceVersion"
  std::vector<RunOption> run_options;  // "runOptions"
  std::vector<PlanWarning> warnings;
  std::string extension_id;  // "extensionId"
  bool operator==(const PlanComponent&) const = default;
};

struct PlanGroup {
  std::string key;
  std::string name;
  std::string description;
  bool operator==(const PlanGroup&) const = default;
};

struct PlanEnv {
  std::string key;
  std::string value;
  bool operator==(const PlanEnv&) const = default;
};

// The container runtime seen when the plan was made (without its path).
struct RuntimeHint {
  bool available = false;
  std::string name;
  std::string message;
  bool operator==(const RuntimeHint&) const = default;
};

struct DeployPlan {
  std::string stack_name;  // "stackName"
  std::vector<PlanComponent> components;
  std::vector<PlanGroup> groups;
  std::vector<PlanEnv> env_vars;  // "envVars"
  std::vector<std::string> notes;
  RuntimeHint runtime;
  bool operator==(const DeployPlan&) const = default;
};

jsonutil::Json ToJson(const RunOption& v);
jsonutil::Json ToJson(const PlanWarning& v);
jsonutil::Json ToJson(const PlanComponent& v);
jsonutil::Json ToJson(const PlanGroup& v);
jsonutil::Json ToJson(const PlanEnv& v);
jsonutil::Json ToJson(const RuntimeHint& v);
jsonutil::Json ToJson(const DeployPlan& v);

core::Status FromJson(const jsonutil::Json& j, RunOption& v);
core::Status FromJson(const jsonutil::Json& j, PlanWarning& v);
core::Status FromJson(const jsonutil::Json& j, PlanComponent& v);
core::Status FromJson(const jsonutil::Json& j, PlanGroup& v);
core::Status FromJson(const jsonutil::Json& j, PlanEnv& v);
core::Status FromJson(const jsonutil::Json& j, RuntimeHint& v);
core::Status FromJson(const jsonutil::Json& j, DeployPlan& v);

// A list that is written as null when it has no entries.
template <typename T>
jsonutil::Json ListOrNull(const std::vector<T>& v) {
  return v.empty() ? jsonutil::Json(nullptr) : jsonutil::Encode(v);
}

}  // namespace deployments
