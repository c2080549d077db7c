/*
 * Converts the app's saved state, with the UI state of each workspace inside it, to JSON and back,
 * and holds the rules for merging a UI update and for adding to the list of trusted commands.
 * ToJson and FromJson form pairs that must spell each key alike, or a saved value does not come
 * back. Nested types go through their own pair. The functions here work only on the values passed
 * in and touch no file.
 */
#include "internal/quendaldesktop/appstate/state.h"

#include <algorithm>

#include "internal/shared/core/strings.h"
#include "internal/shared/jsonutil/json.h"

namespace appstate {

using jsonutil::Json;
using jsonutil::Object;
using jsonutil::ObjectReader;

namespace {

// A list that is absent or empty is left out alike.
void PutListOmitEmpty(Object& o, std::string_view key,
                      const std::optional<std::vector<std::string>>& v) {
  // Once written, a list that was emptied can't be told from one that was never set.
  if (v && !v->empty()) o.Put(key, *v);
}

}  // namespace

// Lays an update over a copy of the stored state; what the update leaves out stays. An optional
// list that is present but empty does replace the stored one, while an empty session id counts as
// left out and can't clear it.
WorkspaceUIState MergeWorkspaceUI(WorkspaceUIState stored, const WorkspaceUIState& update) {
  if (!update.last_session_id.empty()) stored.last_session_id = update.last_session_id;
  if (update.recent_files) stored.recent_files = update.recent_files;
  // The active path goes with the tabs, even when empty, so it can't point to a tab of the old
  // list. An update that carries only an active path changes nothing.
  if (update.open_editor_tabs) {
    stored.open_editor_tabs = update.open_editor_tabs;
    stored.active_editor_path = update.active_editor_path;
  }
  // The focus is replaced whole: scopes missing from the update are gone.
  if (update.explorer_focus) stored.explorer_focus = update.explorer_focus;
  return stored;
}

// Returns the entries trimmed and without blank ones, in stored order. Duplicates stay.
std::vector<std::string> TrustedFingerprints(const State& st) {
  std::vector<std::string> out;
  for (const auto& e : st.trusted_commands) {
    std::string_view t = core::TrimSpace(e);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

// Puts the new fingerprint first and the older ones after it in their order, so the entries at the
// end drop out when the list is full. Adding b to {a, b, c} gives {b, a, c}: the old b is skipped,
// not repeated.
std::vector<std::string> WithTrusted(const std::vector<std::string>& old,
                                     std::string_view fingerprint) {
  std::string fp(core::TrimSpace(fingerprint));
  std::vector<std::string> out{fp};
  for (const auto& e : old) {
    // The size is checked against what has been kept, so blank entries and the old copy of the
    // fingerprint don't use up room.
    if (out.size() >= kMaxTrustedCommands) break;
    std::string_view t = core::TrimSpace(e);
    if (t.empty() || t == fp) continue;
    out.emplace_back(t);
  }
  return out;
}

// All three keys are written even when empty, unlike in the types below.
Json ToJson(const ExplorerFocusScope& v) {
  return Object().Put("id", v.id).Put("name", v.name).Put("roots", v.roots);
}

Json ToJson(const ExplorerFocusState& v) {
  return Object()
      .PutOmitEmpty("draftRoots", v.draft_roots)
      .PutOmitEmpty("scopes", v.scopes)
      .PutOmitEmpty("activeScopeId", v.active_scope_id);
}

Json ToJson(const WorkspaceUIState& v) {
  Object o;
  o.PutOmitEmpty("lastSessionId", v.last_session_id);
  PutListOmitEmpty(o, "recentFiles", v.recent_files);
  PutListOmitEmpty(o, "openEditorTabs", v.open_editor_tabs);
  o.PutOmitEmpty("activeEditorPath", v.active_editor_path);
  o.PutOmitEmpty("explorerFocus", v.explorer_focus);
  return std::move(o).Build();
}

Json ToJson(const State& v) {
  return Object()
      .PutOmitEmpty("selectedWorkspace", v.selected_workspace)
      .PutOmitEmpty("recentWorkspaces", v.recent_workspaces)
      .PutOmitEmpty("broadConfirmed", v.broad_confirmed)
      .PutOmitEmpty("openWindows", v.open_windows)
      .PutOmitEmpty("modelsDir", v.models_dir)
      .PutOmitEmpty("trustedCommands", v.trusted_commands)
      .PutOmitEmpty("repoConfigTrust", v.repo_config_trust)
      .PutOmitEmpty("workspaceUi", v.workspace_ui);
}

// Each call on the reader pairs a key with the field it fills, and the chain ends in one status
// for the whole object.
core::Status FromJson(const Json& j, ExplorerFocusScope& v) {
  return ObjectReader(j)("id", v.id)("name", v.name)("roots", v.roots).status();
}

core::Status FromJson(const Json& j, ExplorerFocusState& v) {
  return ObjectReader(j)("draftRoots", v.draft_roots)("scopes", v.scopes)("activeScopeId",
                                                                          v.active_scope_id)
      .status();
}

core::Status FromJson(const Json& j, WorkspaceUIState& v) {
  return ObjectReader(j)("lastSessionId", v.last_session_id)("recentFiles", v.recent_files)(
             "openEditorTabs", v.open_editor_tabs)("activeEditorPath", v.active_editor_path)(
             "explorerFocus", v.explorer_focus)
      .status();
}

core::Status FromJson(const Json& j, State& v) {
  return ObjectReader(j)("selectedWorkspace", v.selected_workspace)(
             "recentWorkspaces", v.recent_workspaces)("broadConfirmed", v.broad_confirmed)(
             "openWindows", v.open_windows)("modelsDir", v.models_dir)(
             "trustedCommands", v.trusted_commands)("repoConfigTrust", v.repo_config_trust)(
             "workspaceUi", v.workspace_ui)
      .status();
}

}  // namespace appstate
