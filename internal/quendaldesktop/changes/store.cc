/*
 * Records proposed edits as pending change sets, one JSON list per thread, and reads those lists
 * back for display and test runs. A proposal is filtered, compared with the file on disk, and
 * merged into the thread's last pending set; the workspace file itself is not written here.
 * Recording and the readers take mu_ first and the changes lock second, and hold both from load to
 * save, so no other batch slips in between. Loading first settles what an interrupted keep or undo
 * left, and the list is read only after that.
 */
#include "internal/quendaldesktop/changes/store.h"

#include <set>

#include "internal/quendaldesktop/changes/fsops.h"
#include "internal/quendaldesktop/changes/proposals.h"
#include "internal/quendaldesktop/docs/names.h"
#include "internal/quendaldesktop/files/blocklist.h"
#include "internal/quendaldesktop/files/fsutil.h"
#include "internal/quendaldesktop/safepath/safepath.h"
#include "internal/shared/core/files.h"
#include "internal/shared/core/hash.h"
#include "internal/shared/core/log.h"
#include "internal/shared/core/removal.h"
#include "internal/shared/core/strings.h"
#include "internal/shared/core/timefmt.h"
#include "internal/shared/core/uuid.h"
#include "internal/shared/jsonutil/json.h"

namespace changes {

// Model output reaches the store from chats, skills and loops, so recording
// keeps away from what the agent may not touch: secrets and environment
// files, any git folder (hooks would run code), and the app's own folder.
bool RefusedForRecording(std::string_view rel) {
  if (rel.empty() || rel == ".") return true;
  if (files::AgentBlocked(rel).blocked) return true;
  std::vector<std::string> parts = core::Split(rel, "/");
  // The two folder rules differ in depth: .quendal is matched only as the first part, .git as any
  // part, so sub/.GIT/config is refused too. Case is ignored because on a case-insensitive file
  // system .GIT opens the same folder.
  if (core::EqualFoldASCII(parts.front(), ".quendal")) return true;
  for (const auto& part : parts) {
    if (core::EqualFoldASCII(part, ".git")) return true;
  }
  return false;
}

// origin_ and state_rel_ are computed from the cleaned member, not the parameter, so workspace_
// must stay declared before them in the class: members are initialised in declaration order.
Store::Store(std::string sessions_dir, std::string workspace, std::string app_dir)
    : sessions_dir_(std::move(sessions_dir)),
      workspace_(core::CleanPath(workspace)),
      app_dir_(std::move(app_dir)),
      origin_(FolderOrigin(workspace_)),
      state_rel_(StateFolderFor(workspace_)) {}

std::shared_ptr<Store> NewStore(std::string sessions_dir, std::string workspace,
                                std::string app_dir) {
  return std::make_shared<Store>(std::move(sessions_dir), std::move(workspace), std::move(app_dir));
}

// The lock lasts as long as the returned object, so a caller keeps it in a local until its last
// read or write is done. A blank application folder fails here, before anything is touched.
core::Result<ChangesLock> Store::lockLocked(const core::ContextPtr& ctx) {
  if (core::TrimSpace(app_dir_).empty()) {
    return core::Fail("pending changes: no application folder to keep their lock and journal in");
  }
  return ChangesLock::Take(app_dir_, state_rel_, ctx, [this] {
    core::Logf("changes: waiting for a keep or undo of {} (in this or another window) to end",
               workspace_);
    if (on_lock_wait_) on_lock_wait_();
  });
}

core::Status Store::WhileNoBatch(const core::ContextPtr& ctx,
                                 const std::function<core::Status()>& fn) {
  // Its own open of the lock file: it waits for a batch of this process
  // too, without taking mu_.
  auto held = TRY(lockLocked(ctx));
  // The lock is released when fn has returned, whether it succeeded or failed. fn must not call a
  // store method that takes the changes lock, since that call would wait for the one held here.
  return fn();
}

std::string Store::journalRel(std::string_view session_id) const {
  return core::JoinPath(state_rel_, std::string(session_id) + ".journal.json");
}

std::string Store::JournalPath(std::string_view session_id) const {
  return core::JoinPath(app_dir_, journalRel(session_id));
}

// Tells a folder from a file by the proposal alone, without looking at the disk. With blank
// content, "src/app" is skipped for want of a dot in its last part, while "src/.keep" is recorded;
// any real content makes "Makefile" a file. A deletion is skipped only when its path is blank or
// ends in a slash.
bool skipDirectoryProposal(std::string_view path, std::string_view change_type,
                           std::string_view content) {
  std::string_view p = core::TrimSpace(path);
  if (p.empty() || p.ends_with("/")) return true;
  return change_type != "deleted" && core::TrimSpace(content).empty() &&
         core::BaseName(p).find('.') == std::string::npos;
}

PendingChangeSet newSet(std::string_view session_id, std::string_view status) {
  PendingChangeSet set;
  set.id = core::NewUUID();
  set.session_id = std::string(session_id);
  set.created_at = core::FormatRFC3339(core::Now());
  set.status = std::string(status);
  return set;
}

core::PathBelow Store::below() const { return core::SplitBelow(workspace_, sessions_dir_); }

// The caller holds mu_ and the changes lock. Sets come back with their saved status even when a
// waiting journal concerns them; callers that show them apply the interrupted mark themselves.
// Without held, the waiting journals are dropped from the result.
core::Result<Store::Sets> Store::loadLocked(std::string_view session_id, std::vector<Held>* held) {
  // The change file as settling read it (as written: one reached through a
  // link reads as none); a rollback never changes it.
  std::optional<std::string> saved;
  std::vector<Held> waiting = TRY(settleLocked(session_id, /*at_open=*/false, &saved));
  Sets list;
  // A missing or empty change file is an empty list. Text that does not parse is an error instead,
  // because a caller that took it for empty would save over it.
  if (saved && !saved->empty()) {
    auto j = jsonutil::Parse(*saved);
    if (!j) {
      const core::PathBelow dir = below();
      return core::Fail(j.error().Wrap(
          "decode " +
          core::JoinPath(dir.base, dir.Sub(core::JoinPath(session_id, "changes.json")))));
    }
    TRY(jsonutil::Decode(*j, list));
  }
  if (held) {
    for (auto& h : waiting) h.shown.sets = heldSets(list, h.journal.States());
    *held = std::move(waiting);
  }
  return list;
}

core::Status Store::saveLocked(std::string_view session_id, const Sets& list) {
  return saveTextLocked(session_id, jsonutil::MarshalFile(jsonutil::Encode(list)));
}

core::Status Store::saveTextLocked(std::string_view session_id, std::string_view text) {
  // Below the workspace when the threads folder lies in it: a committed
  // link at .quendal or below never carries the write out of it.
  const core::PathBelow dir = below();
  return core::WriteFileBelow(dir.base, dir.Sub(core::JoinPath(session_id, "changes.json")), text,
                              0644);
}

core::Result<PendingChangeSet> Store::RecordEdits(const core::ContextPtr& ctx,
                                                  std::string_view session_id,
                                                  const std::vector<Proposal>& proposals) {
  // The id becomes part of file paths further down, so it is checked before any path is built from
  // it.
  TRY(docs::ValidateSessionID(session_id));
  return recordProposals(ctx, session_id, proposals);
}

core::Result<PendingChangeSet> Store::RecordFromProposals(const core::ContextPtr& ctx,
                                                          std::string_view session_id,
                                                          std::string_view text) {
  TRY(docs::ValidateSessionID(session_id));
  return recordProposals(ctx, session_id, ParseProposals(text));
}

// Builds the whole batch before the saved list is loaded, so a failure at any proposal records
// none of them. Unwanted proposals are skipped silently; text that is not valid UTF-8 fails the
// call.
core::Result<PendingChangeSet> Store::recordProposals(const core::ContextPtr& ctx,
                                                      std::string_view session_id,
                                                      const std::vector<Proposal>& proposed) {
  std::lock_guard lock(mu_);
  auto held = TRY(lockLocked(ctx));
  std::vector<PendingFileChange> batch;
  for (const Proposal& p : proposed) {
    if (skipDirectoryProposal(p.path, p.change_type, p.content)) continue;
    auto abs = safepath::Resolve(workspace_, p.path);
    // The rules are applied to the resolved path, not to the text the proposal gave.
    if (!abs || RefusedForRecording(files::relOf(workspace_, *abs))) continue;
    std::optional<std::string> before = readRegularFile(*abs);
    // A private key under any name: the change file (kept in the thread's
    // folder, committed and backed up with it) never holds its bytes.
    if (before && files::BeginsWithPrivateKey(*before)) continue;
    PendingFileChange f;
    if (p.change_type == "deleted") {
      if (!before) continue;  // nothing there to delete
      f.change_type = "deleted";
    } else {
      // The disk decides between created and modified, whatever the proposal said. An existing
      // empty file still has a value here and counts as modified.
      f.change_type = before ? "modified" : "created";
      f.after = p.content;
      if (!core::ValidUTF8(f.after)) {
        return core::Fail("cannot record " + p.path +
                          ": the proposed content is not valid UTF-8 text");
      }
    }
    // This holds for deletions as well, since their undo writes the recorded text back.
    if (before && !core::ValidUTF8(*before)) {
      return core::Fail("cannot record " + p.path +
                        ": the file on disk is not valid UTF-8 text, so an undo could not "
                        "restore its bytes");
    }
    f.path = p.path;
    if (before) f.before = std::move(*before);
    f.diff = UnifiedDiff(f.before, f.after);
    batch.push_back(std::move(f));
  }
  // Returns before loading, so a call that yields nothing leaves the change file alone; the caller
  // sees a set with an empty id.
  if (batch.empty()) return PendingChangeSet{};
  return mergePendingFiles(session_id, std::move(batch));
}

// Gives each path of the batch one place among the pending sets. With pending P1 {a, b} and P2
// {c}, a batch {a, d} leaves P1 {b} and P2 {c, a, d}. Sets with another status are carried over
// unchanged.
core::Result<PendingChangeSet> Store::mergePendingFiles(std::string_view session_id,
                                                        std::vector<PendingFileChange> files) {
  Sets list = TRY(loadLocked(session_id));
  std::set<std::string> batch_paths;
  for (const auto& f : files) batch_paths.insert(f.path);

  Sets kept;
  kept.reserve(list.size());
  for (auto& set : list) {
    if (set.status == kStatusPending) {
      std::erase_if(set.files,
                    [&](const PendingFileChange& f) { return batch_paths.count(f.path); });
      // When this drops the only pending set, the batch gets a new set, and so a new id.
      if (set.files.empty()) continue;  // every file moved into this batch
    }
    kept.push_back(std::move(set));
  }
  list = std::move(kept);

  PendingChangeSet* target = nullptr;
  // The search runs backwards to find the last pending set. The pointer is taken only after list
  // has its final elements, because growing the vector would invalidate it.
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    if (it->status == kStatusPending) {
      target = &*it;
      break;
    }
  }
  if (target) {
    target->files_null = false;
    for (auto& f : files) {
      // Older entries for these paths were erased above, so a match can only be a path repeated
      // within this batch, where the later one wins.
      auto same = std::find_if(target->files.begin(), target->files.end(),
                               [&](const PendingFileChange& e) { return e.path == f.path; });
      if (same != target->files.end()) {
        *same = std::move(f);
      } else {
        target->files.push_back(std::move(f));
      }
    }
  } else {
    PendingChangeSet set = newSet(session_id, kStatusPending);
    set.files = std::move(files);
    list.push_back(std::move(set));
    target = &list.back();
  }
  PendingChangeSet out = *target;
  TRY(saveLocked(session_id, list));
  return out;
}

// Folds all pending sets into one that takes the id and time of the first and goes to the end.
// Pending A {x1, y}, kept K, pending B {x2} becomes K, A {x2, y}: paths keep the order of first
// appearance, the last entry supplies the content. Fewer than two pending sets come back as they
// were.
std::vector<PendingChangeSet> consolidatePending(const std::vector<PendingChangeSet>& list) {
  size_t pending = 0;
  for (const auto& s : list) pending += s.status == kStatusPending;
  if (pending < 2) return list;

  std::vector<PendingChangeSet> out;
  PendingChangeSet merged;
  std::vector<std::string> order;
  std::map<std::string, PendingFileChange> latest;
  for (const auto& s : list) {
    if (s.status != kStatusPending) {
      out.push_back(s);
      continue;
    }
    if (merged.id.empty()) {
      merged.id = s.id;
      merged.session_id = s.session_id;
      merged.created_at = s.created_at;
      merged.status = std::string(kStatusPending);
    }
    for (const auto& f : s.files) {
      if (!latest.count(f.path)) order.push_back(f.path);
      latest[f.path] = f;
    }
  }
  for (const auto& p : order) merged.files.push_back(std::move(latest[p]));
  out.push_back(std::move(merged));
  return out;
}

// Meant for a list on its way out: the callers here mark after any save, so this status is not
// written to the change file by them.
void MarkInterrupted(std::vector<PendingChangeSet>& list, const std::vector<std::string>& ids) {
  for (auto& s : list) {
    if (std::find(ids.begin(), ids.end(), s.id) != ids.end()) {
      s.status = std::string(kStatusInterrupted);
    }
  }
}

namespace {

std::pair<size_t, size_t> PendingCounts(const std::vector<PendingChangeSet>& list) {
  size_t sets = 0, files = 0;
  for (const auto& s : list) {
    if (s.status != kStatusPending) continue;
    ++sets;
    files += s.files.size();
  }
  return {sets, files};
}

}  // namespace

core::Result<std::vector<PendingChangeSet>> Store::List(const core::ContextPtr& ctx,
                                                        std::string_view session_id,
                                                        ChangesNotes* notes) {
  TRY(docs::ValidateSessionID(session_id));
  std::lock_guard lock(mu_);
  auto locked = TRY(lockLocked(ctx));
  std::vector<Held> held;
  Sets list = TRY(loadLocked(session_id, &held));
  Sets merged = consolidatePending(list);
  // Folding two or more sets always lowers the set count, for example from (2, 3) to (1, 2), so
  // the file is rewritten only when something was merged.
  if (PendingCounts(merged) != PendingCounts(list)) {
    TRY(saveLocked(session_id, merged));
    // Merging drops the ids of all but the first pending set, so the ids each journal refers to
    // are worked out again from the merged list.
    for (auto& h : held) h.shown.sets = heldSets(merged, h.journal.States());
  }
  std::vector<std::string> ids;
  for (const auto& h : held) ids.insert(ids.end(), h.shown.sets.begin(), h.shown.sets.end());
  MarkInterrupted(merged, ids);
  if (notes) {
    notes->interrupted.clear();
    for (auto& h : held) notes->interrupted.push_back(std::move(h.shown));
    auto it = recovered_.find(session_id);
    notes->recovered = it == recovered_.end() ? std::vector<RecoveredJournal>{} : it->second;
  }
  return merged;
}

// Looks in the list as saved, without merging pending sets, so the id must be one that is still in
// the file.
core::Result<PendingChangeSet> Store::Get(const core::ContextPtr& ctx, std::string_view session_id,
                                          std::string_view change_id) {
  TRY(docs::ValidateSessionID(session_id));
  std::lock_guard lock(mu_);
  auto locked = TRY(lockLocked(ctx));
  std::vector<Held> held;
  Sets list = TRY(loadLocked(session_id, &held));
  for (const auto& h : held) MarkInterrupted(list, h.shown.sets);
  for (auto& s : list) {
    if (s.id == change_id) return std::move(s);
  }
  return core::Fail("change set not found: " + std::string(change_id));
}

core::Result<std::map<std::string, PendingFileChange>> Store::PendingByPath(
    const core::ContextPtr& ctx, std::string_view session_id) {
  TRY(docs::ValidateSessionID(session_id));
  std::lock_guard lock(mu_);
  auto held = TRY(lockLocked(ctx));
  Sets list = TRY(loadLocked(session_id));
  std::map<std::string, PendingFileChange> out;
  for (auto& s : list) {
    if (s.status != kStatusPending) continue;
    // Sets are walked in saved order and a later entry replaces an earlier one. Deletions are
    // included, so a caller has to look at change_type and not only at the text.
    for (auto& f : s.files) out[f.path] = std::move(f);
  }
  return out;
}

}  // namespace changes
