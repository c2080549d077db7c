// The app state app.json: what the program remembers between runs that is
// not a setting. Every key is left out of the file when empty.
#pragma once

#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "internal/shared/core/error.h"

namespace appstate {

inline constexpr size_t kMaxRecentWorkspaces = 10;
inline constexpr size_t kMaxRecentFiles = 30;
inline constexpr size_t kMaxTrustedCommands = 200;

// Kept as the front-end sends it; the store gives it no meaning.
struct ExplorerFocusScope {
  std::string id;                                 // "id"
  std::string name;                               // "name"
  std::optional<std::vector<std::string>> roots;  // "roots", null when none was sent
  bool operator==(const ExplorerFocusScope&) const = default;
};

struct ExplorerFocusState {
  std::vector<std::string> draft_roots;    // "draftRoots"
  std::vector<ExplorerFocusScope> scopes;  // "scopes"
  std::string active_scope_id;             // "activeScopeId"
  bool operator==(const ExplorerFocusState&) const = default;
};

// Front-end state of one workspace. The optional lists tell an absent (or
// null) list, which a merge keeps, from an empty one, which it applies.
struct WorkspaceUIState {
  std::string last_session_id;                               // "lastSessionId"
  std::optional<std::vector<std::string>> recent_files;      // "recentFiles"
  std::optional<std::vector<std::string>> open_editor_tabs;  // "openEditorTabs"
  std::string active_editor_path;                            // "activeEditorPath"
  std::optional<ExplorerFocusState> explorer_focus;          // "explorerFocus"
  bool operator==(const WorkspaceUIState&) const = default;
};

struct State {
  std::string selected_workspace;              // "selectedWorkspace"
  std::vector<std::string> recent_workspaces;  // "recentWorkspaces"
  std::vector<std::string> broad_confirmed;    // "broadConfirmed"
  std::vector<std::string> open_windows;       // "openWindows"
  std::string models_dir;                      // "modelsDir"
  std::vector<std::string> trusted_commands;   // "trustedCommands"
  // Per folder, the user's answer on the programs its git configuration
  // names: true runs them, false opens the folder without them.
  std::map<std::string, bool> repo_config_trust;  // "repoConfigTrust", byte order
  // (What the program wrote to a folder's variable files is recorded in
  // the application's localenv folder, where an earlier version does not
  // rewrite it away; an earlier version's "localEnvWritten" is carried
  // there once, localenv::Records::CarryForward.)
  std::map<std::string, WorkspaceUIState> workspace_ui;  // "workspaceUi", byte order
  bool operator==(const State&) const = default;
};

// The stored entry with an update from the front-end merged in:
// lastSessionId only when the new one is not empty; recentFiles and
// openEditorTabs when present (an empty list empties them); when
// openEditorTabs is present activeEditorPath follows it, even when empty,
// otherwise activeEditorPath is kept; explorerFocus when present.
WorkspaceUIState MergeWorkspaceUI(WorkspaceUIState stored, const WorkspaceUIState& update);

// The non-blank entries of trustedCommands, trimmed.
std::vector<std::string> TrustedFingerprints(const State& st);

// trustedCommands with `fingerprint` (trimmed) in front, followed by the
// old non-blank entries (trimmed) that differ from it, at most 200.
std::vector<std::string> WithTrusted(const std::vector<std::string>& old,
                                     std::string_view fingerprint);

nlohmann::ordered_json ToJson(const ExplorerFocusScope& v);
nlohmann::ordered_json ToJson(const ExplorerFocusState& v);
nlohmann::ordered_json ToJson(const WorkspaceUIState& v);
nlohmann::ordered_json ToJson(const State& v);
core::Status FromJson(const nlohmann::ordered_json& j, ExplorerFocusScope& v);
core::Status FromJson(const nlohmann::ordered_json& j, ExplorerFocusState& v);
core::Status FromJson(const nlohmann::ordered_json& j, WorkspaceUIState& v);
core::Status FromJson(const nlohmann::ordered_json& j, State& v);

}  // namespace appstate
