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
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/quendaldesktop/changes/fsops.h"
#include "internal/quendaldesktop/changes/journals.h"
#include "internal/quendaldesktop/changes/lock.h"
#include "internal/quendaldesktop/changes/recorder.h"
#include "internal/quendaldesktop/changes/types.h"
#include "internal/shared/core/context.h"
#include "internal/shared/core/error.h"
#include "internal/shared/core/filestamp.h"
#include "internal/shared/core/removal.h"

namespace changes {

// A keep, undo or discard would change a set that a keep or undo cut short
// holds: its originals are put back first, on the user's word.
inline const core::ErrorKind kErrInterrupted{
    "a keep or undo of this thread was cut short; put its originals back first"};

class Store : public Recorder {
 public:
  // `sessions_dir` is <workspace>/.quendal/sessions; `workspace` the root
  // every recorded path is confined to; `app_dir` the application folder,
  // which keeps the workspace's journals and its changes lock (a folder of
  // its own there, named by the workspace's identity, journals.h): a record
  // the program replays is one it can show it wrote, never one that came
  // with the folder.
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
  // back when that changed the file). A set that a keep or undo cut short
  // holds reads "interrupted" (never so stored); `notes`, when given,
  // receives those keeps and undos and the ones a start rolled back.
  core::Result<std::vector<PendingChangeSet>> List(const core::ContextPtr& ctx,
                                                   std::string_view session_id,
                                                   ChangesNotes* notes = nullptr);
  // One set by id ("interrupted" as in List): "change set not found: %s".
  core::Result<PendingChangeSet> Get(const core::ContextPtr& ctx, std::string_view session_id,
                                     std::string_view change_id);
  // Path to pending file over every pending set; a later entry wins.
  core::Result<std::map<std::string, PendingFileChange>> PendingByPath(const core::ContextPtr& ctx,
                                                                       std::string_view session_id);

  // Keeping, undoing and discarding. None of them changes a set that a keep
  // or undo cut short holds (kErrInterrupted, naming its journal). The
  // operations that touch the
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
  // What UndoAll would do now, file by file (nothing is changed): the
  // files it writes back or removes, and those it leaves because they
  // changed since they were kept; a file it would not change is left out.
  core::Result<std::vector<UndoStep>> PreviewUndoAll(const core::ContextPtr& ctx,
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
  // process left unfinished in this folder (its journal, found by the
  // folder's identity whatever path it is opened through): finished when
  // the change file already holds the batch's result, else every file that
  // still holds what the batch wrote is put back, and the log and the
  // thread's Changes list (RecoveredJournal) say so. Gives the first
  // failure; a journal that cannot be read keeps the thread's change
  // operations failing until it can. While another process holds the
  // changes lock its journal is its own, and nothing is done. A journal
  // that is not this folder's by identity but whose written files are found
  // here, and one found in the workspace (an earlier version kept it in the
  // thread's folder, and a repository can commit one), are never replayed:
  // while one holds originals that are not on disk, the sets it holds read
  // "interrupted" (InterruptedJournal) until the user has them put back.
  // The same is done for a thread by every operation on it.
  // With `log_workspace_journals` false the threads' folders of the
  // workspace are not looked into (that costs a look per thread): the
  // caller has LogWorkspaceJournals log what lies there later.
  core::Status Recover(const core::ContextPtr& ctx, bool log_workspace_journals = true);
  // Logs what each journal found in a thread's folder of the workspace holds.
  void LogWorkspaceJournals();

  // Puts back the originals of the interrupted keep or undo of the thread
  // whose journal the user was shown (`journal_id`, its id): every file that
  // holds what the batch wrote is given back what it held before (never a
  // link, never into a .git folder, no bit beyond 0755 for a journal found
  // in the workspace); a file changed since stays and is added to `left`.
  // The journal then holds the thread's sets no longer: the program's own
  // goes, one that is not (found in the workspace or written for another
  // folder) stays where it is, remembered as answered for this folder.
  // Fails, changing nothing, when no journal of that id holds the thread.
  core::Result<std::vector<PendingChangeSet>> RestoreInterrupted(const core::ContextPtr& ctx,
                                                                 std::string_view session_id,
                                                                 std::string_view journal_id,
                                                                 std::vector<LeftFile>* left);
  // What RestoreInterrupted would write for that journal, file by file
  // (RestorePreview), for the question the user answers. Fails, as
  // RestoreInterrupted does, when no journal of that id holds the thread.
  core::Result<RestorePreview> PreviewRestore(const core::ContextPtr& ctx,
                                              std::string_view session_id,
                                              std::string_view journal_id);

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

  // An unfinished journal of a thread that waits for the user's word.
  struct Held {
    InterruptedJournal shown;
    std::string folder_rel;  // its folder below the application folder; "" in the workspace
    std::string name;        // its file name there
    bool own = false;        // this folder's by identity: removed once put back
    Journal journal{""};
  };

  // The threads folder as its writes and reads reach it: from the workspace
  // without a link when it lies there.
  core::PathBelow below() const;
  // The changes lock, waited for (under mu_).
  core::Result<ChangesLock> lockLocked(const core::ContextPtr& ctx);
  // The journal's path relative to the application folder.
  std::string journalRel(std::string_view session_id) const;
  // Recovers the thread first (settleLocked), then reads its list; `held`,
  // when given, receives what waits for the user, with the sets it holds.
  core::Result<Sets> loadLocked(std::string_view session_id, std::vector<Held>* held = nullptr);
  core::Status saveLocked(std::string_view session_id, const Sets& list);
  core::Status saveTextLocked(std::string_view session_id, std::string_view text);
  core::Status writeTextLocked(std::string_view session_id, std::string_view text);
  // Finishes or rolls back every unfinished batch of the thread that is
  // this folder's by identity, and gives the journals that wait for the
  // user (journals.cc). `at_open` logs what it finds.
  // `saved`, when given, receives the thread's change file as read (nullopt
  // when there is none).
  core::Result<std::vector<Held>> settleLocked(std::string_view session_id, bool at_open,
                                               std::optional<std::string>* saved = nullptr);
  // One journal of the application folder's folder `folder_rel`.
  core::Status settleOwnLocked(const std::string& folder_rel, std::string_view session_id,
                               const std::optional<std::string>& saved, bool at_open,
                               std::vector<Held>& held);
  // The journal in the thread's folder of the workspace.
  void settleFoundLocked(std::string_view session_id, const std::optional<std::string>& saved,
                         bool at_open, std::vector<Held>& held);
  // The threads whose folder in the workspace holds a journal.
  std::set<std::string> foundJournalThreadsLocked() const;
  // Journals the user answered for this folder (their ids), and adding one.
  std::vector<std::string> answeredLocked() const;
  core::Status answerLocked(const std::string& id);
  // The ids of the sets of `list` that a journal with these paths holds.
  std::vector<std::string> heldSets(const Sets& list,
                                    const std::vector<Journal::PathState>& states) const;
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
  std::optional<core::FileOrigin> origin_;  // which folder the workspace is
  std::string state_rel_;                   // the workspace's folder in app_dir_
  // Keeps and undos a start rolled back, per thread, until the thread's
  // next keep, undo or discard.
  std::map<std::string, std::vector<RecoveredJournal>, std::less<>> recovered_;
  // The journals (thread, id) that held a thread's sets while this process
  // ran (shown to a page, or put back): one asked for later that no longer
  // holds anything was settled meanwhile.
  std::set<std::pair<std::string, std::string>> held_ids_;
  // The interrupted journal `journal_id` of the thread, or why none is.
  core::Result<Held*> heldLocked(std::vector<Held>& held, std::string_view session_id,
                                 std::string_view journal_id);
  std::function<void()> on_write_;
  std::function<void(const std::string&)> on_saved_;
  std::function<void(size_t)> step_hook_;
  std::function<void()> on_lock_wait_;
};

std::shared_ptr<Store> NewStore(std::string sessions_dir, std::string workspace,
                                std::string app_dir);

// A new set of the thread: fresh id, the current local time, the status.
PendingChangeSet newSet(std::string_view session_id, std::string_view status);

// The sets of `list` with these ids read "interrupted", as the page shows
// them (the change file keeps their own status).
void MarkInterrupted(std::vector<PendingChangeSet>& list, const std::vector<std::string>& ids);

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
