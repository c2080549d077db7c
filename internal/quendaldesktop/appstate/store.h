// The app-state store. Every operation rereads app.json, applies one change
// and writes the file back whole (atomically, mode 0600); nothing is cached,
// so a change made by another process is seen at the next operation.
//
// All stores of one process on the same file share one lock, so two
// read-modify-write cycles never overlap. Sharing one Store object is still
// the plain way to use it.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/quendaldesktop/appstate/state.h"
#include "internal/shared/core/context.h"
#include "internal/shared/core/error.h"

namespace appstate {

class Store {
 public:
  explicit Store(std::string path);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const std::string& Path() const { return path_; }

  // A missing or zero-byte file is the empty state; any other read error
  // and undecodable text are returned. Takes no lock (writes rename).
  core::Result<State> Load(const core::ContextPtr& ctx);
  // Replaces the whole file. Prefer Update for read-modify-write: a Load
  // followed by Save loses what another writer did in between.
  core::Status Save(const core::ContextPtr& ctx, const State& st);

  // Records a selection: selectedWorkspace, the path in front of
  // recentWorkspaces (no duplicates, at most 10) and, when `confirmed`, the
  // path at the end of broadConfirmed unless already there.
  core::Result<State> Select(const core::ContextPtr& ctx, const std::string& path, bool confirmed);
  core::Result<State> SetModelsDir(const core::ContextPtr& ctx, const std::string& dir);
  core::Result<State> SetOpenWindows(const core::ContextPtr& ctx,
                                     const std::vector<std::string>& paths);
  // The entry for a workspace, empty when there is none. Writes nothing.
  core::Result<WorkspaceUIState> WorkspaceUI(const core::ContextPtr& ctx,
                                             const std::string& workspace);
  // Merges `update` into the workspace's entry (MergeWorkspaceUI). An empty
  // workspace path returns the state as read, without writing.
  core::Result<State> SetWorkspaceUI(const core::ContextPtr& ctx, const std::string& workspace,
                                     const WorkspaceUIState& update);
  // Puts the file in front of the workspace's recentFiles (no duplicates, at
  // most 30) and returns the entry. Either argument empty: an empty entry,
  // nothing written.
  core::Result<WorkspaceUIState> TouchRecentFile(const core::ContextPtr& ctx,
                                                 const std::string& workspace,
                                                 const std::string& file);
  // Empties selectedWorkspace; everything else stays.
  core::Result<State> Clear(const core::ContextPtr& ctx);

  // Reads, changes and writes under one hold of the lock. An error from
  // `change` writes nothing. Returns the written state.
  core::Result<State> Update(const core::ContextPtr& ctx,
                             const std::function<core::Status(State&)>& change);
  // Trusts a command fingerprint atomically (see WithTrusted). A blank
  // fingerprint changes nothing.
  core::Result<State> TrustCommand(const core::ContextPtr& ctx, std::string_view fingerprint);

 private:
  core::Result<State> loadLocked();
  core::Status saveLocked(const State& st);

  std::string path_;
  std::shared_ptr<std::mutex> mu_;  // shared by every Store on the same file
};

std::shared_ptr<Store> NewStore(std::string path);

}  // namespace appstate
