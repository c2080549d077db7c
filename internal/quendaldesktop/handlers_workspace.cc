// Workspace selection, the recent lists, the per-workspace UI state and
// opening another window.
#include "internal/quendaldesktop/app.h"
#include "internal/quendaldesktop/appstate/store.h"
#include "internal/quendaldesktop/dialogs.h"
#include "internal/quendaldesktop/handler_bodies.h"
#include "internal/quendaldesktop/localenv/localenv.h"
#include "internal/quendaldesktop/reply/reply.h"
#include "internal/quendaldesktop/telemetry/telemetry.h"
#include "internal/quendaldesktop/window.h"
#include "internal/quendaldesktop/workspacescope/scope.h"
#include "internal/shared/core/strings.h"
#include "internal/shared/jsonutil/json.h"

namespace quendaldesktop {
namespace {

// "connects" appears only on entries where it is set, so a plain program has three keys. No
// programs gives [] rather than null.
jsonutil::Json RepoProgramsJson(const std::vector<gitstore::RepoProgram>& programs) {
  jsonutil::Json list = jsonutil::Json::array();
  for (const auto& p : programs) {
    list.push_back(jsonutil::Object()
                       .Put("key", p.key)
                       .Put("command", p.command)
                       .Put("origin", p.origin)
                       .PutOmitEmpty("connects", p.connects));
  }
  return list;
}

jsonutil::Json WorkspaceReply(const workspace::Info& info) {
  return jsonutil::Object().Put("workspace", workspace::ToJson(info));
}

jsonutil::Json StateReply(const appstate::WorkspaceUIState& st) {
  return jsonutil::Object().Put("state", appstate::ToJson(st));
}

// The sentence is the full text for the user, built by the refusal itself, so the page need not
// compose it from path and target.
jsonutil::Json WriteRefusalsJson(const std::vector<gitstore::WriteRefusal>& refusals) {
  jsonutil::Json list = jsonutil::Json::array();
  for (const auto& w : refusals) {
    list.push_back(jsonutil::Object()
                       .Put("path", w.path)
                       .Put("target", w.target)
                       .Put("sentence", w.Sentence()));
  }
  return list;
}

// The recent workspaces, or null when app.json cannot be read or lists none.
jsonutil::Json RecentWorkspaces(appstate::Store& store, const core::ContextPtr& ctx) {
  auto st = store.Load(ctx);
  // A failed load is folded into null, so an unreadable app.json does not keep the page from
  // getting its workspace.
  if (!st || st->recent_workspaces.empty()) return nullptr;
  return jsonutil::Encode(st->recent_workspaces);
}

}  // namespace

void App::handleGetWorkspace(W& w, R& r) {
  writeJSON(w, 200,
            jsonutil::Object()
                .Put("workspace", workspace::ToJson(scope_->Info()))
                .Put("recent", RecentWorkspaces(*processStores().app_state, r.ctx())));
}

void App::handleRecentWorkspaces(W& w, R& r) {
  writeJSON(
      w, 200,
      jsonutil::Object().Put("recent", RecentWorkspaces(*processStores().app_state, r.ctx())));
}

// Select does the checking and the opening; this handler turns its outcome into a reply. When the
// user must answer first, the reply is a 400 with code requires_confirmation, and the client sends
// the same path again with the answer added.
core::Result<Reply> App::handleSetWorkspace(R& r, const workspaceapi::SetWorkspaceBody& body) {
  // Either broad flag confirms a broad folder. The trust answer is passed on as it came, because
  // leaving it out differs from false: left out, a folder with programs of its own is asked about;
  // false opens it without them.
  auto out = scope_->Select(r.ctx(), body.path, body.allow_broad || body.confirm_broad,
                            body.trust_repo_config);
  if (!out.status) {
    // Matched by its text, so the wording here and in the scope have to stay the same; otherwise a
    // broad folder gets the plain error below, without code or validation.
    if (out.status.error().message() == "workspace requires confirmation") {
      return Reply{400, jsonutil::Object()
                            .Put("code", "requires_confirmation")
                            .Put("error", "This folder needs confirmation before use.")
                            .Put("validation", workspace::ToJson(out.validation))};
    }
    // Same code as for a broad folder, but the reply also lists what the folder carries. A folder
    // with only variables of its own still sends gitPrograms, as [].
    if (out.status.error().Is(workspacescope::kErrRepoConfigConfirmation)) {
      // Members in byte order of their keys.
      return Reply{400, jsonutil::Object()
                            .Put("code", "requires_confirmation")
                            .Put("envVariables", jsonutil::Encode(out.env_vars))
                            .Put("error", "This folder needs confirmation before use.")
                            .Put("gitPrograms", RepoProgramsJson(out.repo_programs))
                            .Put("gitWriteRefusals", WriteRefusalsJson(out.write_refusals))
                            .Put("validation", workspace::ToJson(out.validation))};
    }
    // What needs no answer from the user, such as a missing folder or a blank path, is a plain
    // error.
    return FailWith(400, out.status.error());
  }
  // The client may be null. The event is tracked only once the folder is open, and is given
  // whether it is broad, not its path.
  if (const auto& t = telemetryClient()) {
    t->Track("workspace_opened", jsonutil::Object().Put("isBroad", out.info.is_broad).Build());
  }
  return WorkspaceReply(out.info);
}

void App::handleValidateWorkspace(W& w, R& r) {
  // A folder that fails validation still answers 200; the verdict and its reason are in the body.
  writeJSON(w, 200, workspace::ToJson(workspace::Validate(core::TrimSpace(r.Query("path")))));
}

void App::handleOpenWorkspaceDialog(W& w, R& r) {
  DialogResult d = chooseFolderDialog(r.ctx());
  if (!d.supported) return writeJSON(w, 200, jsonutil::Object().Put("supported", false));
  // A dialog that failed and one closed without a choice both read as cancelled.
  if (!d.status || d.path.empty()) {
    return writeJSON(w, 200, jsonutil::Object().Put("supported", true).Put("cancelled", true));
  }
  // The chosen folder is only validated here. Opening it takes a separate request to
  // handleSetWorkspace, where the questions are asked.
  writeJSON(w, 200,
            jsonutil::Object()
                .Put("supported", true)
                .Put("validation", workspace::ToJson(workspace::Validate(d.path))));
}

void App::handleClearWorkspace(W& w, R& r) {
  // Ends the live selection; the store call after it drops the saved one and keeps the recent
  // list.
  scope_->Clear();
  (void)processStores().app_state->Clear(r.ctx());
  writeJSON(w, 200, WorkspaceReply(scope_->Info()));
}

void App::handleGetWorkspaceUIState(W& w, R& r) {
  std::string ws = currentWorkspace();
  // Having no workspace is an empty state here, not an error, while the two handlers below that
  // write refuse it.
  if (ws.empty()) return writeJSON(w, 200, StateReply({}));
  auto st = processStores().app_state->WorkspaceUI(r.ctx(), ws);
  if (!st) return writeErr(w, 500, st.error());
  writeJSON(w, 200, StateReply(*st));
}

core::Result<App::Json> App::handleSaveWorkspaceUIState(
    R& r, const Decoded<appstate::WorkspaceUIState>& decoded) {
  std::string ws = currentWorkspace();
  // Checked before the body, so without a workspace even an unreadable body gets the no_workspace
  // reply.
  if (ws.empty()) return core::Fail(kErrNoWorkspace);
  if (!decoded.status) return FailWith(400, decoded.status.error());
  const appstate::WorkspaceUIState& update = decoded.value;
  // The store merges the update into the saved entry. With "s1" saved, an update of lastSessionId
  // "" and activeEditorPath "zzz" keeps "s1", yet the reply holds just "zzz".
  if (auto st = processStores().app_state->SetWorkspaceUI(r.ctx(), ws, update); !st) {
    return FailWith(500, st.error());
  }
  // The request's state, not the merged entry.
  return StateReply(update);
}

core::Result<App::Json> App::handleTouchRecentFile(R& r, const Decoded<PathRequest>& decoded) {
  std::string ws = currentWorkspace();
  if (ws.empty()) return core::Fail(kErrNoWorkspace);
  if (!decoded.status) return FailWith(400, decoded.status.error());
  const PathRequest& body = decoded.value;
  std::string path(core::TrimSpace(body.path));
  // Tested after trimming: " b " is recorded as "b", and a path of spaces is refused.
  if (path.empty()) return FailWith(400, "path required");
  auto st = processStores().app_state->TouchRecentFile(r.ctx(), ws, path);
  if (!st) return FailWith(500, st.error());
  // Unlike saving, this answers with the stored state, the touched file now first: touching "b"
  // turns ["a","b"] into ["b","a"].
  return StateReply(*st);
}

core::Result<App::Json> App::handleNewWindow(R& r,
                                             const Decoded<workspaceapi::NewWindowBody>& decoded) {
  // Unreadable: no workspace.
  workspaceapi::NewWindowBody body = decoded.status ? decoded.value : workspaceapi::NewWindowBody{};
  // An empty workspace is allowed and opens a window without one. A failed start, such as with no
  // display, comes back as a 500 with its reason.
  if (auto st = SpawnNewWindow(std::string(core::TrimSpace(body.workspace))); !st) {
    return FailWith(500, st.error());
  }
  return jsonutil::Object().Put("ok", true);
}

}  // namespace quendaldesktop
