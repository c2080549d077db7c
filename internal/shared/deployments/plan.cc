/*
 * Converts the deployment plan and its parts to JSON and back, with one ToJson and one FromJson
 * overload for each struct. A DeployPlan is written from the top down, its lists passing through
 * ListOrNull, and the members come out in the order of the Put calls. The key strings are repeated
 * in both directions, so a rename or a new member has to be made in both functions of a pair.
 */
#include "internal/shared/deployments/plan.h"

namespace deployments {

using jsonutil::Json;
using jsonutil::Object;
using jsonutil::ObjectReader;

// Members at their empty value are left out, so a port of 0 or a requires_runtime of false leaves
// no key; a reader has to take a missing key as that default.
Json ToJson(const RunOption& v) {
  return Object()
      .Put("method", v.method)
      .Put("label", v.label)
      .PutOmitEmpty("command", v.command)
      .PutOmitEmpty("commandArgv", v.command_argv)
      .PutOmitEmpty("cwd", v.cwd)
      .PutOmitEmpty("port", v.port)
      .PutOmitEmpty("requiresRuntime", v.requires_runtime)
      .PutOmitEmpty("dockerfile", v.dockerfile)
      .PutOmitEmpty("composeFile", v.compose_file)
      .PutOmitEmpty("notes", v.notes);
}

Json ToJson(const PlanWarning& v) {
  return Object().Put("level", v.level).Put("title", v.title).PutOmitEmpty("detail", v.detail);
}

// isPublic is written even when false, unlike requiresRuntime in a run option. Empty run options
// and warnings are dropped here, not written as null.
Json ToJson(const PlanComponent& v) {
  return Object()
      .Put("name", v.name)
      .Put("type", v.type)
      .PutOmitEmpty("group", v.group)
      .PutOmitEmpty("sourcePath", v.source_path)
      .PutOmitEmpty("language", v.language)
      .PutOmitEmpty("dockerfile", v.dockerfile)
      .PutOmitEmpty("port", v.port)
      .Put("isPublic", v.is_public)
      .PutOmitEmpty("serviceType", v.service_type)
      .PutOmitEmpty("serviceVersion", v.service_version)
      .PutOmitEmpty("runOptions", v.run_options)
      .PutOmitEmpty("warnings", v.warnings)
      .PutOmitEmpty("extensionId", v.extension_id);
}

Json ToJson(const PlanGroup& v) {
  return Object().Put("key", v.key).Put("name", v.name).PutOmitEmpty("description", v.description);
}

Json ToJson(const PlanEnv& v) { return Object().Put("key", v.key).Put("value", v.value); }

Json ToJson(const RuntimeHint& v) {
  return Object()
      .Put("available", v.available)
      .PutOmitEmpty("name", v.name)
      .PutOmitEmpty("message", v.message);
}

// The four lists keep their key when empty: a plan without variables has "envVars":null. The
// runtime is an object in every case, {"available":false} at the least.
Json ToJson(const DeployPlan& v) {
  return Object()
      .Put("stackName", v.stack_name)
      .Put("components", ListOrNull(v.components))
      .Put("groups", ListOrNull(v.groups))
      .Put("envVars", ListOrNull(v.env_vars))
      .Put("notes", ListOrNull(v.notes))
      .Put("runtime", v.runtime);
}

// Members are read straight into v with no temporary copy, and a bad member shows up only in the
// final rd.status(), so v should be used only on success. The other readers here work the same
// way.
core::Status FromJson(const Json& j, RunOption& v) {
  ObjectReader rd(j);
  rd("method", v.method)("label", v.label)("command", v.command)("commandArgv", v.command_argv)(
      "cwd", v.cwd)("port", v.port)("requiresRuntime", v.requires_runtime)(
      "dockerfile", v.dockerfile)("composeFile", v.compose_file)("notes", v.notes);
  return rd.status();
}

core::Status FromJson(const Json& j, PlanWarning& v) {
  ObjectReader rd(j);
  rd("level", v.level)("title", v.title)("detail", v.detail);
  return rd.status();
}

core::Status FromJson(const Json& j, PlanComponent& v) {
  ObjectReader rd(j);
  rd("name", v.name)("type", v.type)("group", v.group)("sourcePath", v.source_path)(
      "language", v.language)("dockerfile", v.dockerfile)("port", v.port)("isPublic", v.is_public)(
      "serviceType", v.service_type)("serviceVersion", v.service_version)(
      "runOptions", v.run_options)("warnings", v.warnings)("extensionId", v.extension_id);
  return rd.status();
}

core::Status FromJson(const Json& j, PlanGroup& v) {
  ObjectReader rd(j);
  rd("key", v.key)("name", v.name)("description", v.description);
  return rd.status();
}

core::Status FromJson(const Json& j, PlanEnv& v) {
  ObjectReader rd(j);
  rd("key", v.key)("value", v.value);
  return rd.status();
}

core::Status FromJson(const Json& j, RuntimeHint& v) {
  ObjectReader rd(j);
  rd("available", v.available)("name", v.name)("message", v.message);
  return rd.status();
}

core::Status FromJson(const Json& j, DeployPlan& v) {
  ObjectReader rd(j);
  rd("stackName", v.stack_name)("components", v.components)("groups", v.groups)(
      "envVars", v.env_vars)("notes", v.notes)("runtime", v.runtime);
  return rd.status();
}

}  // namespace deployments
