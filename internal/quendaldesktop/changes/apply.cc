// Keeping, undoing and discarding pending change sets.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

// Why an undo leaves a path that leads somewhere else than where the keep
// wrote.
constexpr std::string_view kLinkLeft =
    "a link was put at this path after the change was kept; undo writes nothing through it";
constexpr std::string_view kLinkMoved =
    "the link this change was written through leads elsewhere now; undo writes nothing through "
    "it";
constexpr std::string_view kLinkGone =
    "the link this change was written through was replaced; undo writes nothing in its place";

// The most a kept deletion's undo gives a file back.
constexpr mode_t kUndoModeBits = 0755;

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
  const bool deletion = file.change_type == "deleted";
  // A deletion removes the entry itself (a link as a link); a write lands
  // where the path leads, which the set says when it went through a link.
  Located at = TRY(journal.Locate(abs, !deletion));
  file.through = at.through_link ? at.rel : "";
  file.before_link.clear();
  file.undo_left.clear();
  file.split_links = 0;
  file.made_folders.clear();
  std::optional<std::string> link;
  if (deletion) link = journal.LinkAt(abs);
  // Read as the batch so far leaves it, never from a half-written disk.
  if (std::optional<std::string> current = journal.Read(abs)) {
    // Kept as the text an undo writes back, so it must survive the file
    // byte for byte (a removed link comes back as a link instead).
    if (!core::ValidUTF8(*current)) {
      if (!link) {
        return core::Fail("cannot keep " + file.path +
                          ": the file on disk is not valid UTF-8 text, so an undo could not "
                          "restore its bytes");
      }
      current->clear();
    }
    file.before = std::move(*current);
  }
  if (deletion) {
    if (link) {
      file.before_link = *link;
      file.before_mode = 0;
    } else {
      // What its undo gives the file back besides its text.
      file.before_mode = journal.Mode(abs).value_or(0);
    }
    return journal.Remove(abs, file.path);
  }
  TRY(journal.Write(abs, file.path, file.after));
  // Said in the list: the file's other names keep what it held.
  file.split_links = journal.OtherNames(abs);
  // What its undo removes again: the folders the keep makes on its way.
  file.made_folders = journal.FoldersMadeFor(abs);
  return {};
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
    const bool deletion = f.change_type == "deleted";
    f.undo_left.clear();
    f.split_links = 0;
    auto leave = [&](std::string_view why) {
      f.undo_left = std::string(why);
      if (left) left->push_back({f.path, f.undo_left});
    };
    // The path must lead where the keep wrote: through the link it went
    // through then, or through none.
    Located at = TRY(journal.Locate(abs, !deletion));
    const std::optional<std::string> link = journal.LinkAt(abs);
    if (!f.through.empty() && at.rel != f.through) {
      leave(at.through_link ? kLinkMoved : kLinkGone);
      continue;
    }
    if (f.through.empty() && at.through_link) {
      // Someone put a link on the way: what it leads to is theirs, and no
      // undo writes through it.
      leave(kLinkLeft);
      continue;
    }
    if (deletion && !f.before_link.empty()) {
      // A removed link comes back as the link it was.
      if (link == f.before_link) continue;  // already back
      if (at.exists) {
        leave("a file was put at this path after the change deleted it");
        continue;
      }
      TRY(journal.Link(abs, f.path, f.before_link));
      continue;
    }
    if (deletion && link) {
      leave(kLinkLeft);
      continue;
    }
    // What the keep wrote there, and what the undo puts back.
    const bool made_by_keep = f.change_type == "created" && f.before.empty();
    std::optional<std::string> kept;
    if (!deletion) kept = f.after;
    std::optional<std::string> back;
    if (!made_by_keep) back = f.before;
    const std::optional<std::string> now = journal.Read(abs);
    if (now == back) continue;  // already as the undo leaves it
    if (now != kept) {
      // Changed since the keep (by the user, a tool, a later keep): what is
      // there now stays.
      leave(LeftReason(f, now));
      continue;
    }
    if (back) {
      // A deleted file comes back with the permission bits it had, within
      // the rule of every batch (no setuid, setgid, sticky or write bit for
      // others: the change file comes with the folder).
      std::optional<mode_t> mode;
      if (f.before_mode > 0) mode = static_cast<mode_t>(f.before_mode) & kUndoModeBits;
      TRY(journal.Write(abs, f.path, *back, mode));
      f.split_links = journal.OtherNames(abs);
    } else {
      TRY(journal.Remove(abs, f.path));
      // The folders its keep made go too, each only while it is empty.
      TRY(journal.RemoveFolders(f.made_folders));
      f.made_folders.clear();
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

core::Result<std::vector<UndoStep>> Store::PreviewUndoAll(const core::ContextPtr& ctx,
                                                          std::string_view session_id) {
  TRY(docs::ValidateSessionID(session_id));
  std::lock_guard lock(mu_);
  auto locked = TRY(lockLocked(ctx));
  Sets list = TRY(loadLocked(session_id));
  // Planned as UndoAll plans it, on copies: nothing is written.
  Journal journal(workspace_);
  const Journal disk(workspace_);
  std::vector<std::string> order;
  std::map<std::string, UndoStep> by_path;
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    if (it->status != kStatusKept) continue;
    PendingChangeSet set = *it;
    TRY(applyUndo(set, journal, nullptr));
    for (const auto& f : set.files) {
      if (by_path.contains(f.path)) continue;
      order.push_back(f.path);
      UndoStep& step = by_path[f.path];
      step.path = f.path;
      step.reason = f.undo_left;
    }
  }
  std::vector<UndoStep> out;
  for (const auto& path : order) {
    UndoStep step = by_path[path];
    auto abs = safepath::Resolve(workspace_, path);
    if (!abs) continue;
    auto at = journal.Locate(*abs, true);
    step.rel = at ? at->rel : path;
    const std::optional<std::string> now = disk.Read(*abs);
    const std::optional<std::string> after = journal.Read(*abs);
    if (now != after || journal.LinkAt(*abs) != disk.LinkAt(*abs)) {
      step.action = !after ? "removed" : now ? "put back" : "made again";
      step.reason.clear();
    } else if (!step.reason.empty()) {
      step.action = "left";
    } else {
      continue;  // already as the undo leaves it
    }
    out.push_back(std::move(step));
  }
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
