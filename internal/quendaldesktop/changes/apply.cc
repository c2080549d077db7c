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

// Why an undo leaves a link that took a kept file's place.
constexpr std::string_view kLinkLeft =
    "a link was put at this path after the change was kept; undo writes nothing through it";

// The most a kept deletion's undo gives a file back.
constexpr mode_t kUndoModeBits = 0755;

// Whether the last element of `abs` is a link (one the batch has not made).
bool IsLink(const std::string& abs) {
  struct stat st;
  return ::lstat(abs.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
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
  if (file.change_type == "deleted") {
    // What its undo gives the file back besides its text.
    file.before_mode = journal.Mode(abs).value_or(0);
    return journal.Remove(abs, file.path);
  }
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
    if (IsLink(abs)) {
      // Someone put a link where the kept file was: what it leads to is
      // theirs, and no undo writes through it.
      f.undo_left = std::string(kLinkLeft);
      if (left) left->push_back({f.path, f.undo_left});
      continue;
    }
    if (now != kept) {
      // Changed since the keep (by the user, a tool, a later keep): what is
      // there now stays.
      f.undo_left = LeftReason(f, now);
      if (left) left->push_back({f.path, f.undo_left});
      continue;
    }
    if (back) {
      // A deleted file comes back with the permission bits it had, within
      // the rule of every batch (no setuid, setgid, sticky or write bit for
      // others: the change file comes with the folder).
      std::optional<mode_t> mode;
      if (f.before_mode > 0) mode = static_cast<mode_t>(f.before_mode) & kUndoModeBits;
      TRY(journal.Write(abs, f.path, *back, mode));
    } else {
      TRY(journal.Remove(abs, f.path));
    }
  }
  set.status = std::string(kStatusUndone);
  return {};
}

core::Result<Store::Sets> Store::withList(
    const core::ContextPtr& ctx, std::string_view session_id,
    const std::function<core::Status(Sets&, Journal&)>& action) {
  TRY(docs::ValidateSessionID(session_id));
  std::lock_guard lock(mu_);
  auto locked = TRY(lockLocked(ctx));
  std::vector<Held> held;
  Sets list = TRY(loadLocked(session_id, &held));
  // The sets a keep or undo cut short holds, as they are: none of them may
  // change before its originals are back.
  std::map<std::string, std::pair<std::string, const Held*>> frozen;
  for (const auto& h : held) {
    for (const auto& id : h.shown.sets) {
      for (const auto& s : list) {
        if (s.id == id) frozen[id] = {jsonutil::Marshal(jsonutil::Encode(s)), &h};
      }
    }
  }
  Journal journal(workspace_);
  // Planned whole first: nothing on disk changes while a step can still be
  // refused.
  TRY(action(list, journal));
  for (const auto& [id, was] : frozen) {
    auto now = std::find_if(list.begin(), list.end(), [&](const auto& s) { return s.id == id; });
    if (now == list.end() || jsonutil::Marshal(jsonutil::Encode(*now)) != was.first) {
      return core::Fail(core::Error(
          fmt::format("a keep or undo of this thread was cut short ({}) and {} file(s) there may "
                      "not hold their original text; put the originals back from the thread's "
                      "changes first",
                      was.second->shown.journal, was.second->shown.files.size()),
          &kErrInterrupted));
    }
  }
  const std::string text = jsonutil::MarshalFile(jsonutil::Encode(list));
  auto done = [&] {
    recovered_.erase(std::string(session_id));
    for (const auto& h : held) MarkInterrupted(list, h.shown.sets);
    return list;
  };
  if (journal.empty()) {
    TRY(saveTextLocked(session_id, text));
    return done();
  }
  // What every path holds, durable before the first file changes, in the
  // application folder (only the program writes there), with the thread
  // and the folder it is for, known by its identity whatever path reaches
  // it.
  const std::string journal_rel = journalRel(session_id);
  jsonutil::Json record = journal.Record(core::SHA256Hex(text));
  record["thread"] = std::string(session_id);
  if (origin_) {
    record["root"] = jsonutil::Object()
                         .Put("path", workspace_)
                         .Put("device", origin_->device)
                         .Put("inode", origin_->inode)
                         .Put("born", origin_->born)
                         .Build();
  }
  TRY(core::WriteFileBelow(app_dir_, journal_rel, jsonutil::MarshalFile(record), 0600));
  core::Status st = journal.Apply(step_hook_);
  if (st) st = saveTextLocked(session_id, text);
  if (!st) {
    core::Status rollback = journal.Rollback();
    // The journal stays for the next attempt when the workspace could not be
    // put back whole.
    if (rollback) (void)core::RemoveBelow(app_dir_, journal_rel);
    if (on_write_) on_write_();
    return core::Fail(RolledBack(std::move(rollback), st.error()));
  }
  if (auto removed = core::RemoveBelow(app_dir_, journal_rel); !removed) {
    // The change file holds the result, so the next operation only removes
    // the journal.
    core::Logf("changes: thread {}: {}", session_id, removed.error().message());
  }
  if (on_write_) on_write_();
  return done();
}

core::Result<Store::Sets> Store::withPath(
    const core::ContextPtr& ctx, std::string_view session_id, std::string_view path,
    const std::function<core::Status(Sets&, Journal&, const std::string&)>& action) {
  TRY(docs::ValidateSessionID(session_id));
  std::string p = core::TrimSpaceCopy(path);
  if (p.empty()) return core::Fail("path is required");
  return withList(ctx, session_id,
                  [&](Sets& list, Journal& journal) { return action(list, journal, p); });
}

core::Result<PendingChangeSet> Store::mutate(
    const core::ContextPtr& ctx, std::string_view session_id, std::string_view change_id,
    const std::function<core::Status(PendingChangeSet&, Journal&)>& action) {
  PendingChangeSet out;
  TRY(withList(ctx, session_id, [&](Sets& list, Journal& journal) -> core::Status {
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

core::Result<PendingChangeSet> Store::Keep(const core::ContextPtr& ctx, std::string_view session_id,
                                           std::string_view change_id) {
  return mutate(ctx, session_id, change_id,
                [this](PendingChangeSet& s, Journal& j) { return applyKeep(s, j); });
}

core::Result<PendingChangeSet> Store::Undo(const core::ContextPtr& ctx, std::string_view session_id,
                                           std::string_view change_id,
                                           std::vector<LeftFile>* left) {
  std::vector<LeftFile> found;
  auto out = mutate(ctx, session_id, change_id,
                    [&](PendingChangeSet& s, Journal& j) { return applyUndo(s, j, &found); });
  if (out && left) *left = std::move(found);
  return out;
}

core::Result<std::vector<PendingChangeSet>> Store::KeepAll(const core::ContextPtr& ctx,
                                                           std::string_view session_id) {
  return withList(ctx, session_id, [&](Sets& list, Journal& journal) -> core::Status {
    for (auto& set : list) {
      if (set.status == kStatusPending) TRY(applyKeep(set, journal));
    }
    return {};
  });
}

core::Result<std::vector<PendingChangeSet>> Store::UndoAll(const core::ContextPtr& ctx,
                                                           std::string_view session_id,
                                                           std::vector<LeftFile>* left) {
  std::vector<LeftFile> found;
  auto out = withList(ctx, session_id, [&](Sets& list, Journal& journal) -> core::Status {
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
      if (it->status == kStatusKept) TRY(applyUndo(*it, journal, &found));
    }
    return {};
  });
  if (out && left) *left = std::move(found);
  return out;
}

core::Result<std::vector<PendingChangeSet>> Store::DiscardAll(const core::ContextPtr& ctx,
                                                              std::string_view session_id) {
  return withList(ctx, session_id, [](Sets& list, Journal&) -> core::Status {
    for (auto& set : list) {
      if (set.status != kStatusPending) continue;
      set.status = std::string(kStatusDiscarded);
      set.files.clear();
      set.files_null = true;
    }
    return {};
  });
}

core::Result<std::vector<PendingChangeSet>> Store::KeepPath(const core::ContextPtr& ctx,
                                                            std::string_view session_id,
                                                            std::string_view path) {
  return withPath(ctx, session_id, path,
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

core::Result<std::vector<PendingChangeSet>> Store::DiscardPath(const core::ContextPtr& ctx,
                                                               std::string_view session_id,
                                                               std::string_view path) {
  return withPath(ctx, session_id, path,
                  [&](Sets& list, Journal&, const std::string& p) -> core::Status {
                    if (!TakePendingPath(list, p))
                      return core::Fail("no pending change for path: " + p);
                    return {};
                  });
}

core::Result<std::vector<PendingChangeSet>> Store::UndoPath(const core::ContextPtr& ctx,
                                                            std::string_view session_id,
                                                            std::string_view path,
                                                            std::vector<LeftFile>* left) {
  std::vector<LeftFile> found;
  auto out = withPath(ctx, session_id, path,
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
