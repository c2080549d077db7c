/*
 * Turns the JSON body of a request into the typed struct its handler takes. Each FromJson overload
 * wraps the value in an ObjectReader, pairs each member name with the field that receives it, and
 * returns the reader's status, so the reads of one body are judged together at the end. Fields are
 * filled in place, so after a failed status the struct may be partly written and must not be used.
 * The quoted names are the wire format: renaming a C++ field is harmless to callers, changing a
 * literal is not. Most overloads stop there; the local environment, push, bug report and exchange
 * bodies do more.
 */
#include "internal/quendaldesktop/handler_bodies.h"

#include "internal/quendaldesktop/config/config.h"
#include "internal/shared/jsonutil/json.h"

namespace quendaldesktop {

// Returning the type by value needs its full definition, which the header only forward-declares,
// so the body sits here beside the include of config.h.
config::Config BodyDefaults<config::Config>::Make() { return config::Default(); }

// Works in two passes: the reader fills the variables and "loaded", then the raw array is walked
// again to add each "was", which the ordinary decoding of a variable leaves out.
core::Status FromJson(const jsonutil::Json& j, SaveLocalEnvRequest& r) {
  jsonutil::ObjectReader rd(j);
  rd("vars", r.vars);
  // Emplaced only when the member is there, so an empty list sent by the panel stays distinct from
  // no list at all, which means the set replaces the whole.
  if (rd.has("loaded")) rd("loaded", r.loaded.emplace());
  // Leaves before the second pass if either read failed, so "was" is only added to variables that
  // decoded.
  TRY(rd.status());
  // "was" comes only with a save from the panel, never from a stored file
  // (a committed one could name any stored secret).
  if (const auto* vars = jsonutil::Find(j, "vars"); vars && vars->is_array()) {
    // Entries are paired by position, so r.vars must keep the order of the array. Both lengths
    // bound the loop: with three array entries and two decoded variables it ends after index 1.
    for (size_t i = 0; i < vars->size() && i < r.vars.size(); ++i) {
      TRY(jsonutil::ObjectReader((*vars)[i])("was", r.vars[i].was).status());
    }
  }
  return {};
}

core::Status FromJson(const jsonutil::Json& j, EnvTextRequest& r) {
  jsonutil::ObjectReader rd(j);
  rd("text", r.text);
  return rd.status();
}

core::Status FromJson(const jsonutil::Json& j, ConfirmLocalEnvRequest& r) {
  jsonutil::ObjectReader rd(j);
  rd("confirmKey", r.confirm_key);
  return rd.status();
}

// Takes the path as text; whether it is empty or exists is not looked at here.
core::Status FromJson(const jsonutil::Json& j, PathRequest& r) {
  jsonutil::ObjectReader rd(j);
  rd("path", r.path);
  return rd.status();
}

core::Status FromJson(const jsonutil::Json& j, RestoreInterruptedRequest& r) {
  jsonutil::ObjectReader rd(j);
  rd("journal", r.journal);
  return rd.status();
}

core::Status FromJson(const jsonutil::Json& j, ExportPackageRequest& r) {
  jsonutil::ObjectReader rd(j);
  rd("dest", r.dest)("overwrite", r.overwrite);
  return rd.status();
}

core::Status FromJson(const jsonutil::Json& j, ManifestBody& b) {
  jsonutil::ObjectReader rd(j);
  rd("manifest", b.manifest);
  return rd.status();
}

namespace modelsapi {

// In this overload r is the reader and b the target, while in many others r is the target and rd
// the reader; mind this when copying a line between them.
core::Status FromJson(const jsonutil::Json& j, IdBody& b) {
  jsonutil::ObjectReader r(j);
  r("id", b.id);
  return r.status();
}

core::Status FromJson(const jsonutil::Json& j, DirBody& b) {
  jsonutil::ObjectReader r(j);
  r("dir", b.dir);
  return r.status();
}

core::Status FromJson(const jsonutil::Json& j, RegisterBody& b) {
  jsonutil::ObjectReader r(j);
  r("name", b.name)("path", b.path)("copy", b.copy);
  return r.status();
}

}  // namespace modelsapi

namespace filesapi {

core::Status FromJson(const jsonutil::Json& j, PathBody& b) {
  jsonutil::ObjectReader r(j);
  r("path", b.path)("content", b.content);
  return r.status();
}

core::Status FromJson(const jsonutil::Json& j, RenameBody& b) {
  jsonutil::ObjectReader r(j);
  r("from", b.from)("to", b.to);
  return r.status();
}

}  // namespace filesapi

core::Status FromJson(const jsonutil::Json& j, AgentIdRequest& r) {
  jsonutil::ObjectReader rd(j);
  rd("agentId", r.agent_id);
  return rd.status();
}

core::Status FromJson(const jsonutil::Json& j, SuggestTemplatesRequest& r) {
  jsonutil::ObjectReader rd(j);
  rd("agentId", r.agent_id)("componentKey", r.component_key);
  return rd.status();
}

core::Status FromJson(const jsonutil::Json& j, ApplyTemplateRequest& r) {
  jsonutil::ObjectReader rd(j);
  rd("componentKey", r.component_key)("keys", r.keys);
  return rd.status();
}

core::Status FromJson(const jsonutil::Json& j, createSessionRequest& v) {
  jsonutil::ObjectReader rd(j);
  rd("goal", v.goal)("agentId", v.agent_id);
  return rd.status();
}

core::Status FromJson(const jsonutil::Json& j, appendSessionMessagesRequest& v) {
  jsonutil::ObjectReader rd(j);
  rd("messages", v.messages)("goal", v.goal);
  return rd.status();
}

core::Status FromJson(const jsonutil::Json& j, CommitRequest& v) {
  jsonutil::ObjectReader rd(j);
  rd("message", v.message);
  return rd.status();
}

namespace gitapi {

// One struct serves several routes, so success here does not show that the members a given route
// needs were sent. "paths" is optional because an absent list and a list the user confirmed mean
// different things to a commit.
core::Status FromJson(const jsonutil::Json& j, GitBody& b) {
  jsonutil::ObjectReader r(j);
  r("repo", b.repo)("path", b.path)("message", b.message)("agentId", b.agent_id)("tag", b.tag)(
      "fingerprint", b.fingerprint)("preview", b.preview)("paths", b.paths);
  return r.status();
}

}  // namespace gitapi

core::Status FromJson(const jsonutil::Json& j, CreateDatasetRequest& r) {
  jsonutil::ObjectReader rd(j);
  rd("name", r.name)("personalityId", r.personality_id)("tags", r.tags);
  return rd.status();
}

// The struct adds no fields of its own; these all belong to docs::EnqueueJobInput. A field added
// there is not filled from a request until it is also named here.
core::Status FromJson(const jsonutil::Json& j, enqueueJobRequest& v) {
  jsonutil::ObjectReader rd(j);
  rd("kind", v.kind)("text", v.text)("mode", v.mode)("step", v.step)("agentId", v.agent_id)(
      "images", v.images)("userAt", v.user_at)("resume", v.resume);
  return rd.status();
}

core::Status FromJson(const jsonutil::Json& j, ConfirmKeyRequest& v) {
  jsonutil::ObjectReader rd(j);
  rd("confirmKey", v.confirm_key);
  return rd.status();
}

// "act" is stored as any string; the choice among "read", "stop" and "remove" is not enforced at
// this point.
core::Status FromJson(const jsonutil::Json& j, TakeoverRequest& v) {
  jsonutil::ObjectReader rd(j);
  rd("confirmKey", v.confirm_key)("act", v.act);
  return rd.status();
}

core::Status FromJson(const jsonutil::Json& j, completeJobRequest& v) {
  jsonutil::ObjectReader rd(j);
  rd("status", v.status)("error", v.error);
  return rd.status();
}

core::Status FromJson(const jsonutil::Json& j, runStepRequest& b) {
  jsonutil::ObjectReader r(j);
  r("agentId", b.agent_id)("step", b.step);
  return r.status();
}

core::Status FromJson(const jsonutil::Json& j, DiscoverRequest& r) {
  jsonutil::ObjectReader rd(j);
  rd("agentId", r.agent_id)("useAI", r.use_ai);
  return rd.status();
}

// As with "act" above, the decision is plain text here and no set of allowed words is applied.
core::Status FromJson(const jsonutil::Json& j, ApproveRequest& r) {
  jsonutil::ObjectReader rd(j);
  rd("id", r.id)("decision", r.decision);
  return rd.status();
}

namespace workspaceapi {

// Two wire names are longer than their fields: "allowBroadWorkspace" fills allow_broad and
// "confirmBroadWorkspace" fills confirm_broad. trust_repo_config has three states, so a "no" can
// be told from a question never asked.
core::Status FromJson(const jsonutil::Json& j, SetWorkspaceBody& b) {
  jsonutil::ObjectReader r(j);
  r("path", b.path)("allowBroadWorkspace", b.allow_broad)("confirmBroadWorkspace", b.confirm_broad)(
      "trustRepoConfig", b.trust_repo_config);
  return r.status();
}

core::Status FromJson(const jsonutil::Json& j, NewWindowBody& b) {
  jsonutil::ObjectReader r(j);
  r("workspace", b.workspace);
  return r.status();
}

}  // namespace workspaceapi

core::Status FromJson(const jsonutil::Json& j, ProfileBody& b) {
  jsonutil::ObjectReader r(j);
  r("profile", b.profile);
  return r.status();
}

core::Status FromJson(const jsonutil::Json& j, AwakeBody& b) {
  jsonutil::ObjectReader r(j);
  r("enabled", b.enabled);
  return r.status();
}

core::Status FromJson(const jsonutil::Json& j, PushBody& b) {
  jsonutil::ObjectReader rd(j);
  rd("section", b.section);
  // Copied as raw JSON of whatever kind, outside the reader, so its kind never affects the status.
  // Without the member b.value keeps what it held.
  if (const jsonutil::Json* v = jsonutil::Find(j, "value")) b.value = *v;
  return rd.status();
}

core::Status FromJson(const jsonutil::Json& j, PairBody& b) {
  jsonutil::ObjectReader rd(j);
  rd("endpoint", b.endpoint)("sessionToken", b.session_token)("name", b.name)("deviceId",
                                                                              b.device_id);
  return rd.status();
}

core::Status FromJson(const jsonutil::Json& j, HandoffBody& v) {
  jsonutil::ObjectReader rd(j);
  rd("action", v.action)("text", v.text)("sessionId", v.session_id);
  return rd.status();
}

core::Status FromJson(const jsonutil::Json& j, EditorCompleteRequest& v) {
  jsonutil::ObjectReader rd(j);
  rd("agentId", v.agent_id)("path", v.path)("language", v.language)("prefix", v.prefix)("suffix",
                                                                                        v.suffix);
  return rd.status();
}

core::Status FromJson(const jsonutil::Json& j, UploadBody& b) {
  jsonutil::ObjectReader rd(j);
  rd("sessionId", b.session_id)("label", b.label);
  return rd.status();
}

core::Status FromJson(const jsonutil::Json& j, RestoreBody& b) {
  jsonutil::ObjectReader rd(j);
  rd("backupId", b.backup_id)("sessionId", b.session_id);
  return rd.status();
}

core::Status FromJson(const jsonutil::Json& j, BugReportBody& b) {
  // Tested before any read, so a body that is an array or a string is reported against the whole
  // request type rather than a member.
  if (!j.is_object()) return std::unexpected(jsonutil::TypeError(j, "bugReportRequest"));
  jsonutil::ObjectReader rd(j);
  rd("title", b.title)("body", b.body)("meta", b.meta);
  // A failed read is returned first, so the check below only judges a "meta" that was read without
  // error.
  if (!rd.status()) return rd.status();
  // The field is raw JSON and could hold any kind, so the kind is checked by hand: null and {"os":
  // "x"} pass, while [1] or "x" is a type error.
  if (!b.meta.is_null() && !b.meta.is_object()) {
    return std::unexpected(jsonutil::TypeError(b.meta, "map[string]interface {}"));
  }
  return {};
}

core::Status FromJson(const jsonutil::Json& j, ExchangeBody& b) {
  if (!j.is_object()) return std::unexpected(jsonutil::TypeError(j, "exchangeRequest"));
  // The temporary reader lives until the end of the full expression, so both reads finish before
  // status() is taken from it.
  return jsonutil::ObjectReader(j)("code", b.code)("state", b.state).status();
}

// The numbers are 64-bit and no range is tested here: a port of 70000 fits the field and would be
// passed on as it is.
core::Status FromJson(const jsonutil::Json& j, startRuntimeRequest& r) {
  jsonutil::ObjectReader rd(j);
  rd("binaryPath", r.binaryPath)("modelPath", r.modelPath)("port", r.port)(
      "contextSize", r.contextSize)("threads", r.threads);
  return rd.status();
}

// END
}  // namespace quendaldesktop
