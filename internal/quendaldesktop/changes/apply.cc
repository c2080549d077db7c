// Keeping, undoing and discarding pending change sets.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/quendaldesktop/changes/fsops.h"
#include "internal/quendaldesktop/changes/store.h"
#include "internal/quendaldesktop/docs/names.h"
#include "internal/quendaldesktop/safepath/safepath.h"
#include "internal/shared/core/hash.h"
#include "internal/shared/core/log.h"
#include "internal/shared/core/removal.h"
#include "internal/shared/core/strings.h"

namespace changes {
namespace {

// A thread's record of the keep or undo under way, beside its change file.
constexpr std::string_view kJournalFile = "changes-journal.json";

// The first failure, with the journal's own failure added when the
// workspace could not be put back completely.
core::Error RolledBack(core::Status rollback, core::Error cause) {
  if (rollback) return cause;
  return core::Error(cause.message() + " (restoring the files changed so far also failed: " +
                         rollback.error().message() + ")",
                     cause.kind());
}

// The files of every pending set with exactly this path, taken out; the
// last one removed (list order, then file order) is returned. Pending sets
// left without files become "discarded".
std::optional<PendingFileChange> TakePendingPath(std::vector<PendingChangeSet>& list,
                                                 const std::string& path) {
  std::optional<PendingFileChange> last;
  for (auto& set : list) {
    if (set.status != kStatusPending) continue;
    std::vector<PendingFileChange> rest;
    for (auto& f : set.files) {
      if (f.path == path) {
        last = std::move(f);
      } else {
        rest.push_back(std::move(f));
      }
    }
    set.files = std::move(rest);
    if (set.files.empty()) {
      set.status = std::string(kStatusDiscarded);
      set.files_null = false;
    }
  }
  return last;
}

// Why an undo leaves a file as it is: what it holds is not what the keep
// wrote.
std::string LeftReason(const PendingFileChange& f, const std::optional<std::string>& now) {
  if (f.change_type == "deleted") return "a file was put at this path after the change deleted it";
  if (!now) return "removed after the change was kept";
  if (f.change_type == "created" && f.before.empty()) {
    return "written in after the change created it (a file with edits of yours is never deleted)";
  }
  return "changed after the change was kept";
}

// The file `name` of a thread's folder, read without following a link at
// any level below the workspace (core's read rule: a link reads as absent,
// and the log says which); nullopt when there is none.
core::Result<std::optional<std::string>> ReadOwnFile(const core::PathBelow& dir,
                                                     std::string_view session_id,
                                                     std::string_view name) {
  auto text = core::ReadFileBelow(dir.base, dir.Sub(core::JoinPath(session_id, name)));
  if (!text) {
    if (text.error().Is(core::kNotExist)) return std::nullopt;
    return std::unexpected(text.error());
  }
  return std::move(*text);
}

}  // namespace

core::Status Store::applyKeepFile(PendingFileChange& file, Journal& journal) {
  std::string abs = TRY(safepath::Resolve(workspace_, file.path));
  // Read as the batch so far leaves it, never from a half-written disk.
  if (std::optional<std::string> current = journal.Read(abs)) {
    // Kept as the text an undo writes back, so it must survive the file
    // byte for byte.
    if (!core::ValidUTF8(*current)) {
      return core::Fail("cannot keep " + file.path +
                        ": the file on disk is not valid UTF-8 text, so an undo could not "
                        "restore its bytes");
    }
    file.before = std::move(*current);
  }
  file.undo_left.clear();
  if (file.change_type == "deleted") return journal.Remove(abs, file.path);
  return journal.Write(abs, file.path, file.after);
}

core::Status Store::applyKeep(PendingChangeSet& set, Journal& journal) {
  if (set.status == kStatusKept) return {};
  for (auto& f : set.files) TRY(applyKeepFile(f, journal));
  set.status = std::string(kStatusKept);
  return {};
}

core::Status Store::applyUndo(PendingChangeSet& set, Journal& journal,
                              std::vector<LeftFile>* left) {
  if (set.status != kStatusKept) {
    return core::Fail("change set is " + set.status + "; only kept changes can be undone");
  }
  for (auto& f : set.files) {
    std::string abs = TRY(safepath::Resolve(workspace_, f.path));
    // What the keep wrote there, and what the undo puts back.
    const bool made_by_keep = f.change_type == "created" && f.before.empty();
    std::optional<std::string> kept;
    if (f.change_type != "deleted") kept = f.after;
    std::optional<std::string> back;
    if (!made_by_keep) back = f.before;
    const std::optional<std::string> now = journal.Read(abs);
    f.undo_left.clear();
    if (now == back) continue;  // already as the undo leaves it
    if (now != kept) {
      // Changed since the keep (by the user, a tool, a later keep): what is
      // there now stays.
      f.undo_left = LeftReason(f, now);
      if (left) left->push_back({f.path, f.undo_left});
      continue;
    }
    if (back) {
      TRY(journal.Write(abs, f.path, *back));
    } else {
      TRY(journal.Remove(abs, f.path));
    }
  }
  set.status = std::string(kStatusUndone);
  return {};
}

core::Status Store::recoverLocked(std::string_view session_id) {
  const core::PathBelow dir = below();
  const std::string rel = core::JoinPath(session_id, kJournalFile);
  auto text = TRY(ReadOwnFile(dir, session_id, kJournalFile));
  if (!text) return {};
  const std::string shown = core::JoinPath(sessions_dir_, rel);
  auto fail = [&](const core::Error& e) {
    return core::Fail(e.Wrap("an unfinished keep or undo of thread " + std::string(session_id) +
                             " could not be finished or rolled back (" + shown + ")"));
  };
  auto record = jsonutil::Parse(*text);
  if (!record) return fail(record.error());
  std::string changes_hash;
  auto journal = Journal::FromRecord(workspace_, *record, &changes_hash);
  if (!journal) return fail(journal.error());
  auto saved = ReadOwnFile(dir, session_id, "changes.json");
  if (!saved) return fail(saved.error());
  if (*saved && core::SHA256Hex(**saved) == changes_hash) {
    // The change file holds the batch's result: only the journal was left.
    core::Logf("changes: thread {}: the last keep or undo had completed", session_id);
  } else {
    std::vector<LeftFile> left;
    if (auto st = journal->Rollback(&left); !st) return fail(st.error());
    if (on_write_) on_write_();
    for (const auto& l : left) {
      core::Logf("changes: thread {}: {} left as it is: {}", session_id, l.path, l.reason);
    }
    core::Logf("changes: thread {}: an unfinished keep or undo was rolled back", session_id);
  }
  if (auto st = core::RemoveBelow(dir.base, dir.Sub(rel)); !st) return fail(st.error());
  return {};
}

core::Status Store::Recover(const core::ContextPtr&) {
  const core::PathBelow dir = below();
  auto root = core::OpenDirBelowToRead(dir.base, dir.rel);
  if (!root) return root.error().Is(core::kNotExist) ? core::Status{} : core::Fail(root.error());
  core::Status first;
  for (const auto& name : core::EntryNames(root->get())) {
    struct stat st;
    const std::string journal = core::JoinPath(name, kJournalFile);
    if (::fstatat(root->get(), journal.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!docs::ValidateSessionID(name)) continue;
    std::lock_guard lock(mu_);
    if (auto rec = recoverLocked(name); !rec) {
      core::Logf("changes: {}", rec.error().message());
      if (first) first = std::move(rec);
    }
  }
  return first;
}

core::Result<Store::Sets> Store::withList(
    std::string_view session_id, const std::function<core::Status(Sets&, Journal&)>& action) {
  TRY(docs::ValidateSessionID(session_id));
  std::lock_guard lock(mu_);
  Sets list = TRY(loadLocked(session_id));
  Journal journal(workspace_);
  // Planned whole first: nothing on disk changes while a step can still be
  // refused.
  TRY(action(list, journal));
  const std::string text = jsonutil::MarshalFile(jsonutil::Encode(list));
  if (journal.empty()) {
    TRY(saveTextLocked(session_id, text));
    return list;
  }
  // What every path holds, durable before the first file changes.
  const core::PathBelow dir = below();
  const std::string journal_rel = dir.Sub(core::JoinPath(session_id, kJournalFile));
  TRY(core::WriteFileBelow(dir.base, journal_rel,
                           jsonutil::MarshalFile(journal.Record(core::SHA256Hex(text))), 0644));
  core::Status st = journal.Apply(step_hook_);
  if (st) st = saveTextLocked(session_id, text);
  if (!st) {
    core::Status rollback = journal.Rollback();
    // The journal stays for the next attempt when the workspace could not be
    // put back whole.
    if (rollback) (void)core::RemoveBelow(dir.base, journal_rel);
    if (on_write_) on_write_();
    return core::Fail(RolledBack(std::move(rollback), st.error()));
  }
  if (auto removed = core::RemoveBelow(dir.base, journal_rel); !removed) {
    // The change file holds the result, so the next operation only removes
    // the journal.
    core::Logf("changes: thread {}: {}", session_id, removed.error().message());
  }
  if (on_write_) on_write_();
  return list;
}

core::Result<Store::Sets> Store::withPath(
    std::string_view session_id, std::string_view path,
    const std::function<core::Status(Sets&, Journal&, const std::string&)>& action) {
  TRY(docs::ValidateSessionID(session_id));
  std::string p = core::TrimSpaceCopy(path);
  if (p.empty()) return core::Fail("path is required");
  return withList(session_id,
                  [&](Sets& list, Journal& journal) { return action(list, journal, p); });
}

core::Result<PendingChangeSet> Store::mutate(
    std::string_view session_id, std::string_view change_id,
    const std::function<core::Status(PendingChangeSet&, Journal&)>& action) {
  PendingChangeSet out;
  TRY(withList(session_id, [&](Sets& list, Journal& journal) -> core::Status {
    for (auto& set : list) {
      if (set.id != change_id) continue;
      TRY(action(set, journal));
      out = set;
      return {};
    }
    return core::Fail("change set not found: " + std::string(change_id));
  }));
  return out;
}

core::Result<PendingChangeSet> Store::Keep(const core::ContextPtr&, std::string_view session_id,
                                           std::string_view change_id) {
  return mutate(session_id, change_id,
                [this](PendingChangeSet& s, Journal& j) { return applyKeep(s, j); });
}

core::Result<PendingChangeSet> Store::Undo(const core::ContextPtr&, std::string_view session_id,
                                           std::string_view change_id,
                                           std::vector<LeftFile>* left) {
  std::vector<LeftFile> found;
  auto out = mutate(session_id, change_id,
                    [&](PendingChangeSet& s, Journal& j) { return applyUndo(s, j, &found); });
  if (out && left) *left = std::move(found);
  return out;
}

core::Result<std::vector<PendingChangeSet>> Store::KeepAll(const core::ContextPtr&,
                                                           std::string_view session_id) {
  return withList(session_id, [&](Sets& list, Journal& journal) -> core::Status {
    for (auto& set : list) {
      if (set.status == kStatusPending) TRY(applyKeep(set, journal));
    }
    return {};
  });
}

core::Result<std::vector<PendingChangeSet>> Store::UndoAll(const core::ContextPtr&,
                                                           std::string_view session_id,
                                                           std::vector<LeftFile>* left) {
  std::vector<LeftFile> found;
  auto out = withList(session_id, [&](Sets& list, Journal& journal) -> core::Status {
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
      if (it->status == kStatusKept) TRY(applyUndo(*it, journal, &found));
    }
    return {};
  });
  if (out && left) *left = std::move(found);
  return out;
}

core::Result<std::vector<PendingChangeSet>> Store::DiscardAll(const core::ContextPtr&,
                                                              std::string_view session_id) {
  return withList(session_id, [](Sets& list, Journal&) -> core::Status {
    for (auto& set : list) {
      if (set.status != kStatusPending) continue;
      set.status = std::string(kStatusDiscarded);
      set.files.clear();
      set.files_null = true;
    }
    return {};
  });
}

core::Result<std::vector<PendingChangeSet>> Store::KeepPath(const core::ContextPtr&,
                                                            std::string_view session_id,
                                                            std::string_view path) {
  return withPath(session_id, path,
                  [&](Sets& list, Journal& journal, const std::string& p) -> core::Status {
                    std::optional<PendingFileChange> file = TakePendingPath(list, p);
                    if (!file) return core::Fail("no pending change for path: " + p);
                    TRY(applyKeepFile(*file, journal));
                    PendingChangeSet set = newSet(session_id, kStatusKept);
                    set.files.push_back(std::move(*file));
                    list.push_back(std::move(set));
                    return {};
                  });
}

core::Result<std::vector<PendingChangeSet>> Store::DiscardPath(const core::ContextPtr&,
                                                               std::string_view session_id,
                                                               std::string_view path) {
  return withPath(session_id, path,
                  [&](Sets& list, Journal&, const std::string& p) -> core::Status {
                    if (!TakePendingPath(list, p))
                      return core::Fail("no pending change for path: " + p);
                    return {};
                  });
}

core::Result<std::vector<PendingChangeSet>> Store::UndoPath(const core::ContextPtr&,
                                                            std::string_view session_id,
                                                            std::string_view path,
                                                            std::vector<LeftFile>* left) {
  std::vector<LeftFile> found;
  auto out = withPath(session_id, path,
                      [&](Sets& list, Journal& journal, const std::string& p) -> core::Status {
                        for (auto& set : list) {
                          if (set.status != kStatusKept) continue;
                          for (const auto& f : set.files) {
                            if (f.path == p) return applyUndo(set, journal, &found);
                          }
                        }
                        return core::Fail("no kept change for path: " + p);
                      });
  if (out && left) *left = std::move(found);
  return out;
}

}  // namespace changes
