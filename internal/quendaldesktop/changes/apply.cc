// Keeping, undoing and discarding pending change sets.
#include "internal/quendaldesktop/changes/fsops.h"
#include "internal/quendaldesktop/changes/store.h"
#include "internal/quendaldesktop/docs/names.h"
#include "internal/quendaldesktop/safepath/safepath.h"
#include "internal/shared/core/strings.h"

namespace changes {
namespace {

// The first failure, with the journal's own failure added when the
// workspace could not be put back completely.
core::Error RolledBack(Journal& journal, core::Error cause) {
  auto st = journal.Rollback();
  if (st) return cause;
  return core::Error(cause.message() + " (restoring the files changed so far also failed: " +
                         st.error().message() + ")",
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

}  // namespace

core::Status Store::applyKeepFile(PendingFileChange& file, Journal& journal) {
  std::string abs = TRY(safepath::Resolve(workspace_, file.path));
  if (std::optional<std::string> current = readRegularFile(abs)) {
    // Kept as the text an undo writes back, so it must survive the file
    // byte for byte.
    if (!core::ValidUTF8(*current)) {
      return core::Fail("cannot keep " + file.path +
                        ": the file on disk is not valid UTF-8 text, so an undo could not "
                        "restore its bytes");
    }
    file.before = std::move(*current);
  }
  if (file.change_type == "deleted") return journal.Remove(abs, file.path);
  return journal.Write(abs, file.path, file.after);
}

core::Status Store::applyKeep(PendingChangeSet& set, Journal& journal) {
  if (set.status == kStatusKept) return {};
  for (auto& f : set.files) TRY(applyKeepFile(f, journal));
  set.status = std::string(kStatusKept);
  return {};
}

core::Status Store::applyUndo(PendingChangeSet& set, Journal& journal) {
  if (set.status != kStatusKept) {
    return core::Fail("change set is " + set.status + "; only kept changes can be undone");
  }
  for (const auto& f : set.files) {
    std::string abs = TRY(safepath::Resolve(workspace_, f.path));
    if (f.change_type == "created" && f.before.empty()) {
      TRY(journal.Remove(abs, f.path));
    } else {
      TRY(journal.Write(abs, f.path, f.before));
    }
  }
  set.status = std::string(kStatusUndone);
  return {};
}

core::Result<Store::Sets> Store::withList(
    std::string_view session_id, const std::function<core::Status(Sets&, Journal&)>& action) {
  TRY(docs::ValidateSessionID(session_id));
  std::lock_guard lock(mu_);
  Sets list = TRY(loadLocked(session_id));
  Journal journal(workspace_);
  struct NoteWrites {
    const Journal& journal;
    const std::function<void()>& on_write;
    ~NoteWrites() {
      if (on_write && !journal.empty()) on_write();
    }
  } note{journal, on_write_};
  if (auto st = action(list, journal); !st) return core::Fail(RolledBack(journal, st.error()));
  if (auto st = saveLocked(session_id, list); !st) {
    return core::Fail(RolledBack(journal, st.error()));
  }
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
                                           std::string_view change_id) {
  return mutate(session_id, change_id,
                [this](PendingChangeSet& s, Journal& j) { return applyUndo(s, j); });
}

core::Result<Store::Sets> Store::applyEvery(std::string_view session_id, std::string_view status,
                                            core::Status (Store::*apply)(PendingChangeSet&,
                                                                         Journal&)) {
  return withList(session_id, [&](Sets& list, Journal& journal) -> core::Status {
    for (auto& set : list) {
      if (set.status == status) TRY((this->*apply)(set, journal));
    }
    return {};
  });
}

core::Result<std::vector<PendingChangeSet>> Store::KeepAll(const core::ContextPtr&,
                                                           std::string_view session_id) {
  return applyEvery(session_id, kStatusPending, &Store::applyKeep);
}

core::Result<std::vector<PendingChangeSet>> Store::UndoAll(const core::ContextPtr&,
                                                           std::string_view session_id) {
  return applyEvery(session_id, kStatusKept, &Store::applyUndo);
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
                                                            std::string_view path) {
  return withPath(session_id, path,
                  [&](Sets& list, Journal& journal, const std::string& p) -> core::Status {
                    for (auto& set : list) {
                      if (set.status != kStatusKept) continue;
                      for (const auto& f : set.files) {
                        if (f.path == p) return applyUndo(set, journal);
                      }
                    }
                    return core::Fail("no kept change for path: " + p);
                  });
}

}  // namespace changes
