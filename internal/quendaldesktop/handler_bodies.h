// The request bodies of the typed handlers: what the adapter decodes before
// a handler runs (unknown members ignored, names matched without case).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/quendaldesktop/docs/session.h"
#include "internal/quendaldesktop/localenv/localenv.h"
#include "internal/quendaldesktop/reply/reply.h"
#include "internal/shared/core/error.h"
#include "internal/shared/jsonutil/json.h"

namespace config {
struct Config;
}

namespace quendaldesktop {

// The settings body is the whole document: keys it lacks take their
// defaults.
template <>
struct BodyDefaults<config::Config> {
  static config::Config Make();
};

struct SaveLocalEnvRequest {
  std::vector<localenv::Var> vars;  // each with its "was", the name it was listed under
  // "loaded": the names the panel listed when it loaded the set; absent
  // from other callers, whose set replaces the whole.
  std::optional<std::vector<std::string>> loaded;
};
core::Status FromJson(const jsonutil::Json& j, SaveLocalEnvRequest& b);

struct EnvTextRequest {
  std::string text;
};
core::Status FromJson(const jsonutil::Json& j, EnvTextRequest& b);

// The user's yes to the question about the variables that wait: the key
// the question came with.
struct ConfirmLocalEnvRequest {
  std::string confirm_key;  // "confirmKey"
};
core::Status FromJson(const jsonutil::Json& j, ConfirmLocalEnvRequest& b);

// A body of one member, "path".
struct PathRequest {
  std::string path;
};
core::Status FromJson(const jsonutil::Json& j, PathRequest& b);

// The user's yes to putting back the originals of a keep or undo that was
// cut short: the journal the question showed, by its id.
struct RestoreInterruptedRequest {
  std::string journal;
};
core::Status FromJson(const jsonutil::Json& j, RestoreInterruptedRequest& b);

struct ExportPackageRequest {
  std::string dest;
  bool overwrite = false;  // replace an existing file at dest
};
core::Status FromJson(const jsonutil::Json& j, ExportPackageRequest& b);

struct ManifestBody {
  std::string manifest;
};
core::Status FromJson(const jsonutil::Json& j, ManifestBody& b);

namespace modelsapi {

struct IdBody {
  std::string id;
};
core::Status FromJson(const jsonutil::Json& j, IdBody& b);

struct DirBody {
  std::string dir;
};
core::Status FromJson(const jsonutil::Json& j, DirBody& b);

struct RegisterBody {
  std::string name;
  std::string path;
  bool copy = false;
};
core::Status FromJson(const jsonutil::Json& j, RegisterBody& b);

}  // namespace modelsapi

namespace filesapi {

struct PathBody {
  std::string path;
  std::string content;
};
core::Status FromJson(const jsonutil::Json& j, PathBody& b);

struct RenameBody {
  std::string from;
  std::string to;
};
core::Status FromJson(const jsonutil::Json& j, RenameBody& b);

}  // namespace filesapi

struct AgentIdRequest {
  std::string agent_id;
};
core::Status FromJson(const jsonutil::Json& j, AgentIdRequest& b);

struct SuggestTemplatesRequest {
  std::string agent_id;
  std::string component_key;
};
core::Status FromJson(const jsonutil::Json& j, SuggestTemplatesRequest& b);

struct ApplyTemplateRequest {
  std::string component_key;
  std::vector<std::string> keys;
};
core::Status FromJson(const jsonutil::Json& j, ApplyTemplateRequest& b);

struct createSessionRequest {
  std::string goal;
  std::string agent_id;
};
core::Status FromJson(const jsonutil::Json& j, createSessionRequest& b);

struct appendSessionMessagesRequest {
  std::vector<docs::Message> messages;
  std::string goal;
};
core::Status FromJson(const jsonutil::Json& j, appendSessionMessagesRequest& b);

struct CommitRequest {
  std::string message;
};
core::Status FromJson(const jsonutil::Json& j, CommitRequest& b);

namespace gitapi {

// Every member of the git routes' bodies; each route reads its own.
struct GitBody {
  std::string repo;
  std::string path;
  std::string message;
  std::string agent_id;
  std::string tag;
  std::string fingerprint;
  bool preview = false;  // commit: only say what a commit would take
  // commit: the files the preview listed and the user confirmed; absent
  // from a caller that showed none.
  std::optional<std::vector<std::string>> paths;
};
core::Status FromJson(const jsonutil::Json& j, GitBody& b);

}  // namespace gitapi

struct CreateDatasetRequest {
  std::string name;
  std::string personality_id;
  std::vector<std::string> tags;
};
core::Status FromJson(const jsonutil::Json& j, CreateDatasetRequest& b);

// The body of POST jobs carries exactly what a job is queued with.
struct enqueueJobRequest : docs::EnqueueJobInput {};
core::Status FromJson(const jsonutil::Json& j, enqueueJobRequest& b);

// The answer to a question about a record that came with the folder: the
// key the question was asked with.
struct ConfirmKeyRequest {
  std::string confirm_key;  // "confirmKey"
};
core::Status FromJson(const jsonutil::Json& j, ConfirmKeyRequest& b);

// The answer to the question about taking a container over for one act.
struct TakeoverRequest {
  std::string confirm_key;  // "confirmKey"
  std::string act;          // "act": "read", "stop" or "remove", as the offer said
};
core::Status FromJson(const jsonutil::Json& j, TakeoverRequest& b);

struct completeJobRequest {
  std::string status;
  std::string error;
};
core::Status FromJson(const jsonutil::Json& j, completeJobRequest& b);

struct runStepRequest {
  std::string agent_id;
  std::string step;
};
core::Status FromJson(const jsonutil::Json& j, runStepRequest& b);

struct DiscoverRequest {
  std::string agent_id;
  bool use_ai = false;
};
core::Status FromJson(const jsonutil::Json& j, DiscoverRequest& b);

struct ApproveRequest {
  std::string id;
  std::string decision;
};
core::Status FromJson(const jsonutil::Json& j, ApproveRequest& b);

namespace workspaceapi {

struct SetWorkspaceBody {
  std::string path;
  bool allow_broad = false;
  bool confirm_broad = false;
  // The answer to the question about the programs the folder's git
  // configuration names; absent when it was not asked.
  std::optional<bool> trust_repo_config;
};
core::Status FromJson(const jsonutil::Json& j, SetWorkspaceBody& b);

struct NewWindowBody {
  std::string workspace;
};
core::Status FromJson(const jsonutil::Json& j, NewWindowBody& b);

}  // namespace workspaceapi

struct ProfileBody {
  std::string profile;
};
core::Status FromJson(const jsonutil::Json& j, ProfileBody& b);

struct AwakeBody {
  bool enabled = false;
};
core::Status FromJson(const jsonutil::Json& j, AwakeBody& b);

struct PushBody {
  std::string section;
  jsonutil::Json value;
};
core::Status FromJson(const jsonutil::Json& j, PushBody& b);

struct PairBody {
  std::string endpoint;
  std::string session_token;
  std::string name;
  std::string device_id;
};
core::Status FromJson(const jsonutil::Json& j, PairBody& b);

struct HandoffBody {
  std::string action;
  std::string text;
  std::string session_id;
};
core::Status FromJson(const jsonutil::Json& j, HandoffBody& b);

struct EditorCompleteRequest {
  std::string agent_id;
  std::string path;
  std::string language;
  std::string prefix;
  std::string suffix;
};
core::Status FromJson(const jsonutil::Json& j, EditorCompleteRequest& b);

struct UploadBody {
  std::string session_id;
  std::string label;
};
core::Status FromJson(const jsonutil::Json& j, UploadBody& b);

struct RestoreBody {
  std::string backup_id;
  std::string session_id;
};
core::Status FromJson(const jsonutil::Json& j, RestoreBody& b);

struct BugReportBody {
  std::string title;
  std::string body;
  jsonutil::Json meta;
};
core::Status FromJson(const jsonutil::Json& j, BugReportBody& b);

struct ExchangeBody {
  std::string code;
  std::string state;
};
core::Status FromJson(const jsonutil::Json& j, ExchangeBody& b);

struct startRuntimeRequest {
  std::string binaryPath;
  std::string modelPath;
  int64_t port = 0;
  int64_t contextSize = 0;
  int64_t threads = 0;
};
core::Status FromJson(const jsonutil::Json& j, startRuntimeRequest& b);

// END
}  // namespace quendaldesktop
