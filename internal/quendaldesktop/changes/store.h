// The pending-change store of one workspace: every edit an agent, a skill or
// a loop proposes is held per thread in `<sessions>/<thread id>/changes.json`
// until the user keeps, undoes or discards it. One mutex serialises every
// operation of every thread in the process, and the workspace's changes
// lock (lock.h) every operation across processes; each operation rereads
// and rewrites the file whole.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/quendaldesktop/changes/fsops.h"
#include "internal/quendaldesktop/changes/lock.h"
#include "internal/quendaldesktop/changes/recorder.h"
#include "internal/quendaldesktop/changes/types.h"
#include "internal/shared/core/context.h"
#include "internal/shared/core/error.h"
#include "internal/shared/core/removal.h"

namespace changes {

class Store : public Recorder {
 public:
  // `sessions_dir` is <workspace>/.quendal/sessions; `workspace` the root
  // every recorded path is confined to; `app_dir` the application folder,
  // which keeps the workspace's journals and its changes lock (a folder of
  // its own there, named by the workspace's real path): a record the
  // program replays is one it can show it wrote, never one that came with
  // the folder.
  Store(std::string sessions_dir, std::string workspace, std::string app_dir);

  // Records the proposals into the thread's last pending set (a new one
  // when there is none). Proposals naming a folder, a path outside the
  // workspace, a path the agent may not touch (secrets, environment files,
  // `.git`, `.quendal`, a file that begins with a private key) or a
  // deletion of a file that cannot be read are skipped. Gives the set that received them, or an
  // empty set when none was left (then nothing is written). Fails, recording nothing, when a named
  // file on disk or a proposed content is not valid UTF-8 text: the file
  // keeps text only, and an undo must write back the exact bytes.
  core::Result<PendingChangeSet> RecordEdits(const core::ContextPtr& ctx,
                                             std::string_view session_id,
                                             const std::vector<Proposal>& proposals);
  // RecordEdits of the proposals ParseProposals finds in a model's answer.
  core::Result<PendingChangeSet> RecordFromProposals(const core::ContextPtr& ctx,
                                                     std::string_view session_id,
                                                     std::string_view text) override;

  // All sets of the thread, several pending sets merged into one (written
  // back when that changed the file).
  core::Result<std::vector<PendingChangeSet>> List(const core::ContextPtr& ctx,
                                                   std::string_view session_id);
  // One set by id: "change set not found: %s".
  core::Result<PendingChangeSet> Get(const core::ContextPtr& ctx, std::string_view session_id,
                                     std::string_view change_id);
  // Path to pending file over every pending set; a later entry wins.
  core::Result<std::map<std::string, PendingFileChange>> PendingByPath(const core::ContextPtr& ctx,
                                                                       std::string_view session_id);

  // Keeping, undoing and discarding. The operations that touch the
  // workspace are one durable step: every file is planned first, what each
  // path holds is recorded in the thread's journal (in the application
  // folder, JournalPath) before the first file changes, and when one file
  // fails, or was changed by something else since planning read it, or the
  // change file cannot be saved afterwards, every file already written or
  // removed is put back and the change file stays as it was. A process
  // killed midway leaves the journal, from which the next operation on the
  // thread (and Recover, when the workspace opens) finishes or rolls back,
  // once the changes lock shows its writer gone.
  //
  // Every operation waits for the changes lock while another holds it, and
  // fails with kErrBusy when its context ends first.
  //
  // Undo puts a file back only while it still holds exactly what the keep
  // wrote: a file changed since (a created file written in, a deleted one
  // made again, a link put in its place) stays as it is, its entry notes why
  // (`undo_left`), and `left`, when given, receives it. A kept deletion
  // comes back with the permission bits it had (no setuid, setgid, sticky
  // or group or other write bit).
  core::Result<PendingChangeSet> Keep(const core::ContextPtr& ctx, std::string_view session_id,
                                      std::string_view change_id);
  core::Result<PendingChangeSet> Undo(const core::ContextPtr& ctx, std::string_view session_id,
                                      std::string_view change_id,
                                      std::vector<LeftFile>* left = nullptr);
  core::Result<std::vector<PendingChangeSet>> KeepAll(const core::ContextPtr& ctx,
                                                      std::string_view session_id);
  // Newest kept set first, so that a file kept twice goes back to what it
  // held before the first keep.
  core::Result<std::vector<PendingChangeSet>> UndoAll(const core::ContextPtr& ctx,
                                                      std::string_view session_id,
                                                      std::vector<LeftFile>* left = nullptr);
  core::Result<std::vector<PendingChangeSet>> DiscardAll(const core::ContextPtr& ctx,
                                                         std::string_view session_id);
  core::Result<std::vector<PendingChangeSet>> KeepPath(const core::ContextPtr& ctx,
                                                       std::string_view session_id,
                                                       std::string_view path);
  core::Result<std::vector<PendingChangeSet>> DiscardPath(const core::ContextPtr& ctx,
                                                          std::string_view session_id,
                                                          std::string_view path);
  core::Result<std::vector<PendingChangeSet>> UndoPath(const core::ContextPtr& ctx,
                                                       std::string_view session_id,
                                                       std::string_view path,
                                                       std::vector<LeftFile>* left = nullptr);

  // Finishes or rolls back the keep or undo of every thread that a killed
  // process left unfinished (its journal): finished when the change file
  // already holds the batch's result, else every file that still holds what
  // the batch wrote is put back. Gives the first failure; a thread that
  // cannot be recovered keeps its journal, and its change operations fail
  // until it can. While another process holds the changes lock its journal
  // is its own, and nothing is done. A journal found in the workspace (an
  // earlier version kept it in the thread's folder, and a repository can
  // commit one) is the folder's, not ours: it is logged and left alone
  // (unless `log_workspace_journals` is false: the caller looks for them
  // later, LogWorkspaceJournals, as that looks into every thread's folder).
  core::Status Recover(const core::ContextPtr& ctx, bool log_workspace_journals = true);
  // Logs each journal found in a thread's folder of the workspace.
  void LogWorkspaceJournals();

  // Runs `fn` holding the changes lock: no keep, undo or discard of this
  // workspace (in any process) runs meanwhile, so a file `fn` writes is
  // either read by a batch's planning or written after the batch ends, and
  // never overwritten by it. The editor's saves go through it.
  core::Status WhileNoBatch(const core::ContextPtr& ctx, const std::function<core::Status()>& fn);

  // Where the thread's journal is kept while a batch runs.
  std::string JournalPath(std::string_view session_id) const;

  const std::string& sessionsDir() const { return sessions_dir_; }
  const std::string& workspace() const { return workspace_; }

  // Called after a keep, undo or discard wrote or removed workspace files
  // (also when it put them back after a failure), whoever asked for it:
  // what it wrote is in no file git's facts watch. Set before the store is
  // shared.
  void SetOnWrite(std::function<void()> fn) { on_write_ = std::move(fn); }
  // Called with the thread's id after its change file was written (edits
  // recorded, a keep, undo or discard, pending sets merged), whoever wrote
  // it, under the store's lock: what a page shows of the thread's changes
  // is out of date. Set before the store is shared.
  void SetOnSaved(std::function<void(const std::string& session_id)> fn) {
    on_saved_ = std::move(fn);
  }

  // Called between the files of a keep or undo with the number written so
  // far (a test stops the process there).
  void SetStepHookForTest(std::function<void(size_t)> fn) { step_hook_ = std::move(fn); }
  // Called when an operation or WhileNoBatch has to wait for the changes
  // lock.
  void SetOnLockWaitForTest(std::function<void()> fn) { on_lock_wait_ = std::move(fn); }

 private:
  using Sets = std::vector<PendingChangeSet>;

  // The threads folder as its writes and reads reach it: from the workspace
  // without a link when it lies there.
  core::PathBelow below() const;
  // The changes lock, waited for (under mu_).
  core::Result<ChangesLock> lockLocked(const core::ContextPtr& ctx);
  // The journal's path relative to the application folder.
  std::string journalRel(std::string_view session_id) const;
  // Recovers the thread first (recoverLocked), then reads its list.
  core::Result<Sets> loadLocked(std::string_view session_id);
  core::Status saveLocked(std::string_view session_id, const Sets& list);
  core::Status saveTextLocked(std::string_view session_id, std::string_view text);
  core::Status writeTextLocked(std::string_view session_id, std::string_view text);
  // Finishes or rolls back an unfinished batch of the thread from its journal.
  core::Status recoverLocked(std::string_view session_id);
  core::Result<PendingChangeSet> recordProposals(const core::ContextPtr& ctx,
                                                 std::string_view session_id,
                                                 const std::vector<Proposal>& proposed);
  core::Result<PendingChangeSet> mergePendingFiles(std::string_view session_id,
                                                   std::vector<PendingFileChange> files);

  core::Result<PendingChangeSet> mutate(
      const core::ContextPtr& ctx, std::string_view session_id, std::string_view change_id,
      const std::function<core::Status(PendingChangeSet&, Journal&)>& action);
  // Under mu_ and the changes lock: loads the list and runs `action` on it,
  // which plans the workspace steps in the journal; then the journal is
  // made durable, the steps are done and the list is saved. On any failure
  // the workspace is put back through the journal.
  core::Result<Sets> withList(const core::ContextPtr& ctx, std::string_view session_id,
                              const std::function<core::Status(Sets&, Journal&)>& action);
  // withList for the path operations: the thread id checked, then the path
  // trimmed ("path is required" when blank).
  core::Result<Sets> withPath(
      const core::ContextPtr& ctx, std::string_view session_id, std::string_view path,
      const std::function<core::Status(Sets&, Journal&, const std::string&)>& action);
  core::Status applyKeep(PendingChangeSet& set, Journal& journal);
  core::Status applyUndo(PendingChangeSet& set, Journal& journal, std::vector<LeftFile>* left);
  core::Status applyKeepFile(PendingFileChange& file, Journal& journal);

  std::mutex mu_;
  std::string sessions_dir_;
  std::string workspace_;
  std::string app_dir_;
  std::string state_rel_;  // the workspace's folder in app_dir_
  std::function<void()> on_write_;
  std::function<void(const std::string&)> on_saved_;
  std::function<void(size_t)> step_hook_;
  std::function<void()> on_lock_wait_;
};

std::shared_ptr<Store> NewStore(std::string sessions_dir, std::string workspace,
                                std::string app_dir);

// The folder of the application folder that keeps a workspace's journals
// and changes lock, relative to it: named by the workspace's real path, so
// every window on the folder finds the same one.
std::string StateFolderFor(const std::string& workspace);

// A new set of the thread: fresh id, the current local time, the status.
PendingChangeSet newSet(std::string_view session_id, std::string_view status);

// Whether a proposal names a folder rather than a file: a blank path or one
// ending in "/", or a non-deletion with blank content whose base name has no
// ".".
bool skipDirectoryProposal(std::string_view path, std::string_view change_type,
                           std::string_view content);

// Whether recording skips a resolved workspace-relative path: the root,
// paths blocked for the agent, anything in a `.git` folder or in `.quendal`.
bool RefusedForRecording(std::string_view rel);

// Several pending sets become one, placed after every other set: the first
// pending set's id and time, one entry per path at its first position
// holding its last entry. A list with fewer than two pending sets comes back
// unchanged.
std::vector<PendingChangeSet> consolidatePending(const std::vector<PendingChangeSet>& list);

}  // namespace changes
