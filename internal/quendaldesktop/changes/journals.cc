// Finding the unfinished keeps and undos of a workspace, finishing or
// rolling back those that are its own by identity, and holding the rest
// for the user's word.
#include "internal/quendaldesktop/changes/journals.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "internal/quendaldesktop/changes/proposals.h"
#include "internal/quendaldesktop/changes/store.h"
#include "internal/quendaldesktop/docs/names.h"
#include "internal/quendaldesktop/files/fsutil.h"
#include "internal/quendaldesktop/provenance/provenance.h"
#include "internal/quendaldesktop/safepath/beneath.h"
#include "internal/quendaldesktop/safepath/safepath.h"
#include "internal/shared/core/files.h"
#include "internal/shared/core/hash.h"
#include "internal/shared/core/log.h"
#include "internal/shared/core/removal.h"
#include "internal/shared/core/strings.h"

namespace changes {
namespace {

// The program's journal of a thread, in the workspace's folder of the
// application folder.
constexpr std::string_view kJournalSuffix = ".journal.json";
// Where an earlier version kept it: the thread's folder in the workspace.
constexpr std::string_view kFoundJournal = "changes-journal.json";
// The journals (found in the workspace, or written for another folder)
// whose originals the user had put back here.
constexpr std::string_view kAnswered = "answered.json";

// The most a journal found in the workspace gives a file back.
constexpr int64_t kFoundModeBits = 0755;

// Nothing written, as the hash a journal records for it.
const std::string& EmptyHash() {
  static const std::string h = core::SHA256Hex("");
  return h;
}

// The journal's own record of the root it was written for.
std::optional<core::FileOrigin> RecordedRoot(const jsonutil::Json& record, std::string* path) {
  const jsonutil::Json* root = jsonutil::Find(record, "root");
  if (!root || !root->is_object()) return std::nullopt;
  core::FileOrigin o;
  jsonutil::ObjectReader rd(*root);
  rd("path", *path)("device", o.device)("inode", o.inode)("born", o.born);
  if (!rd.status() || o.inode == 0) return std::nullopt;
  return o;
}

// A journal found in the workspace as the user is asked about it: links
// are never made from it, no mode beyond 0755 is given, no folder it names
// is removed, and a path no keep ever writes (the program's own folder,
// secrets and environment files, a .git folder) is not its. Read as the
// program's own reader reads its record (names matched without case), then
// written out again in the record's form.
core::Result<jsonutil::Json> FoundRecord(const std::string& workspace,
                                         const jsonutil::Json& record) {
  jsonutil::ObjectReader rd(record);
  std::string changes;
  rd("changes", changes);
  TRY(rd.status());
  jsonutil::Json files = jsonutil::Json::array();
  const jsonutil::Json* listed = jsonutil::Find(record, "files");
  if (listed && listed->is_array()) {
    for (const auto& f : *listed) {
      std::string path, was, text, hex, wrote;
      int64_t mode = 0644;
      bool removes = false;
      jsonutil::ObjectReader frd(f);
      frd("path", path)("was", was)("mode", mode)("text", text)("hex", hex)("removes", removes)(
          "wrote", wrote);
      TRY(frd.status());
      if (was == "link") continue;
      if (auto abs = safepath::Join(workspace, path);
          abs && RefusedForRecording(files::relOf(workspace, *abs))) {
        continue;
      }
      if (was != "file") was = "missing";
      jsonutil::Object o;
      o.Put("path", path).Put("was", was).Put("mode", mode & kFoundModeBits);
      if (!hex.empty()) {
        o.Put("hex", hex);
      } else {
        o.PutOmitEmpty("text", text);
      }
      o.Put("removes", removes).PutOmitEmpty("wrote", wrote);
      files.push_back(std::move(o).Build());
    }
  }
  return jsonutil::Object()
      .Put("changes", changes)
      .Put("folders", jsonutil::Json::array())
      .Put("files", std::move(files))
      .Build();
}

// What putting the originals back does at each path whose original is not
// on disk; none when every original is there.
std::vector<RestoreStep> StepsOf(const std::vector<Journal::PathState>& states) {
  std::vector<RestoreStep> out;
  for (const auto& st : states) {
    if (st.holds == Journal::PathState::kOriginal) continue;
    std::string action = "left";
    if (st.holds == Journal::PathState::kWritten) action = st.was_missing ? "removed" : "put back";
    out.push_back({st.path, std::move(action)});
  }
  return out;
}

// Whether some file holds what the batch wrote there (a text, not an
// empty file or a removal): what tells that a journal written for another
// folder was cut short in this one.
bool WroteHere(const std::vector<Journal::PathState>& states) {
  return std::any_of(states.begin(), states.end(), [](const Journal::PathState& st) {
    return st.holds == Journal::PathState::kWritten && !st.removes && st.wrote != EmptyHash();
  });
}

}  // namespace

std::optional<core::FileOrigin> FolderOrigin(const std::string& path) {
  auto folder = provenance::FolderOf(path);
  if (!folder) return std::nullopt;
  return *folder;
}

bool SameFolder(const core::FileOrigin& a, const core::FileOrigin& b) {
  return provenance::SameFolder(a, b);
}

std::string PathStateFolderFor(const std::string& workspace) {
  return "changes/" + provenance::PathRecordsName(workspace);
}

std::string StateFolderFor(const std::string& workspace) {
  return "changes/" + provenance::RecordsName(workspace);
}

jsonutil::Json ToJson(const RestoreStep& v) {
  return jsonutil::Object().Put("path", v.path).Put("action", v.action);
}

jsonutil::Json ToJson(const InterruptedJournal& v) {
  return jsonutil::Object()
      .Put("id", v.id)
      .Put("journal", v.journal)
      .Put("source", v.source)
      .Put("reason", v.reason)
      .Put("files", v.files)
      .Put("sets", v.sets);
}

jsonutil::Json ToJson(const RestoreFile& v) {
  return jsonutil::Object()
      .Put("path", v.path)
      .Put("action", v.action)
      .Put("was", v.was)
      .Put("mode", v.mode)
      .Put("now", v.now)
      .Put("nowMode", v.now_mode)
      .Put("size", v.size)
      .Put("binary", v.binary)
      .Put("nowBinary", v.now_binary)
      .Put("cut", v.cut)
      .Put("diff", v.diff)
      .PutOmitEmpty("link", v.link);
}

jsonutil::Json ToJson(const RestorePreview& v) {
  return jsonutil::Object()
      .Put("id", v.id)
      .Put("journal", v.journal)
      .Put("source", v.source)
      .Put("reason", v.reason)
      .Put("files", v.files);
}

jsonutil::Json ToJson(const RecoveredJournal& v) {
  return jsonutil::Object()
      .Put("id", v.id)
      .Put("journal", v.journal)
      .Put("restored", v.restored)
      .Put("left", v.left);
}

std::vector<std::string> Store::heldSets(const Sets& list,
                                         const std::vector<Journal::PathState>& states) const {
  std::map<std::string, const Journal::PathState*> by_path;
  for (const auto& st : states) by_path[st.path] = &st;
  std::vector<std::string> out;
  // A journal names where a path really lands (through a link of the
  // workspace); the set names the path as proposed.
  auto root = safepath::Root::Open(workspace_);
  auto find = [&](const PendingFileChange& f) {
    auto it = by_path.end();
    if (auto abs = safepath::Join(workspace_, f.path))
      it = by_path.find(files::relOf(workspace_, *abs));
    if (it == by_path.end() && !f.through.empty()) it = by_path.find(f.through);
    if (it == by_path.end() && root) {
      if (auto at = root->Check(f.path, f.change_type != "deleted")) it = by_path.find(at->rel);
    }
    return it;
  };
  for (const auto& set : list) {
    for (const auto& f : set.files) {
      auto it = find(f);
      if (it == by_path.end()) continue;
      const Journal::PathState& st = *it->second;
      // The batch wrote there what this set keeps or what its undo gives
      // back, or removed the file.
      if (st.removes || (!st.wrote.empty() && (core::SHA256Hex(f.after) == st.wrote ||
                                               core::SHA256Hex(f.before) == st.wrote))) {
        out.push_back(set.id);
        break;
      }
    }
  }
  return out;
}

std::vector<std::string> Store::answeredLocked() const {
  std::vector<std::string> out;
  auto text = core::ReadFileBelow(app_dir_, core::JoinPath(state_rel_, kAnswered));
  if (!text) return out;
  if (auto j = jsonutil::Parse(*text)) (void)jsonutil::Decode(*j, out);
  return out;
}

core::Status Store::answerLocked(const std::string& id) {
  std::vector<std::string> ids = answeredLocked();
  if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  return core::WriteFileBelow(app_dir_, core::JoinPath(state_rel_, kAnswered),
                              jsonutil::MarshalFile(jsonutil::Encode(ids)), 0600);
}

core::Status Store::settleOwnLocked(const std::string& folder_rel, std::string_view session_id,
                                    const std::optional<std::string>& saved, bool at_open,
                                    std::vector<Held>& held) {
  const std::string name = std::string(session_id) + std::string(kJournalSuffix);
  const std::string shown = core::JoinPath(core::JoinPath(app_dir_, folder_rel), name);
  // Only a journal in the application folder is the program's record: its
  // folder there reached without a link, ours and writable by nobody else.
  auto root = core::OwnRoot::Open(app_dir_, folder_rel);
  if (!root) {
    if (root.error().Is(core::kNotExist)) return {};
    return core::Fail(root.error().Wrap("pending changes of thread " + std::string(session_id)));
  }
  auto fail = [&](const core::Error& e) {
    return core::Fail(e.Wrap("an unfinished keep or undo of thread " + std::string(session_id) +
                             " could not be finished or rolled back (" + shown + ")"));
  };
  auto text = core::ReadFileBelowAt(root->fd(), name, shown);
  if (!text) {
    if (text.error().Is(core::kNotExist)) return {};
    return fail(text.error());
  }
  auto record = jsonutil::Parse(*text);
  if (!record) return fail(record.error());
  std::string changes_hash;
  auto journal = Journal::FromRecord(workspace_, *record, &changes_hash);
  if (!journal) return fail(journal.error());
  const bool completed = saved && core::SHA256Hex(*saved) == changes_hash;

  // Whose it is: the root it records, or (written before journals recorded
  // one) the folder it lies in, named by this workspace's identity or by
  // its real path.
  std::string written_for;
  bool ours = false;
  // Named by a path, or by an identity that cannot tell this folder from
  // one made later at its place (no birth time, no mark): such a journal
  // may be a folder's that is gone, so only the user's word puts anything
  // back from it.
  bool weakly = true;
  if (auto recorded = RecordedRoot(*record, &written_for)) {
    ours = origin_ && SameFolder(*origin_, *recorded);
    weakly = !provenance::Identified(*recorded) || !origin_ || !provenance::Identified(*origin_);
  } else {
    ours = folder_rel == state_rel_ || folder_rel == PathStateFolderFor(workspace_);
  }
  const std::string thread(session_id);
  auto remove = [&]() -> core::Status {
    if (auto st = core::RemoveAt(root->fd(), name, core::Context::Background(), shown); !st) {
      return fail(st.error());
    }
    return {};
  };
  if (ours && completed) {
    // The change file holds the batch's result: only the journal was left.
    core::Logf("changes: thread {}: the last keep or undo had completed ({})", thread, shown);
    return remove();
  }
  if (completed) return {};  // another folder's finished batch: not ours to touch

  const auto states = journal->States();
  const std::string id = core::SHA256Hex(*text);
  const bool maybe_ours = ours && weakly;
  if (weakly) ours = false;
  if (ours) {
    RecoveredJournal note{.id = id, .journal = shown};
    for (const auto& st : states) {
      if (st.holds == Journal::PathState::kWritten) note.restored.push_back(st.path);
    }
    if (auto st = journal->Rollback(&note.left); !st) {
      // Tried again by every operation on the thread, and on the user's
      // word; the Changes list shows why.
      if (on_write_) on_write_();
      if (at_open) {
        core::Logf(
            "changes: thread {}: an unfinished keep or undo could not be rolled back ({}): {}",
            thread, shown, st.error().message());
      }
      // Read back for the user's answer (the rollback let go of it).
      Journal again = TRY(Journal::FromRecord(workspace_, *record, nullptr));
      std::vector<RestoreStep> steps = StepsOf(again.States());
      held.push_back({.shown = {.id = id,
                                .journal = shown,
                                .source = "application",
                                .reason = "it was cut short and could not be rolled back: " +
                                          st.error().message(),
                                .files = std::move(steps)},
                      .folder_rel = folder_rel,
                      .name = name,
                      .own = true,
                      .journal = std::move(again)});
      return {};
    }
    if (on_write_) on_write_();
    for (const auto& l : note.left) {
      core::Logf("changes: thread {}: {} left as it is: {}", thread, l.path, l.reason);
    }
    core::Logf(
        "changes: thread {}: an unfinished keep or undo was rolled back ({} file(s) put back)",
        thread, note.restored.size());
    recovered_[thread].push_back(std::move(note));
    return remove();
  }
  // Written for another folder, or for one this folder cannot be told
  // from: this one's only when the files it wrote are found here, and then
  // only the user's word puts anything back.
  if (!WroteHere(states)) return {};
  const auto answered = answeredLocked();
  if (std::find(answered.begin(), answered.end(), id) != answered.end()) return {};
  std::vector<RestoreStep> steps = StepsOf(states);
  const std::string whose =
      written_for.empty() ? std::string("this folder under another path") : written_for;
  if (at_open) {
    core::Logf(
        "changes: thread {}: {} was written for {}{} but the files it wrote are found here: "
        "its {} file(s) wait for the user's word in the thread's changes",
        thread, shown, written_for.empty() ? "another folder" : written_for,
        maybe_ours ? ", which this folder cannot be told from," : "", steps.size());
  }
  std::string reason = "it was written for " + whose +
                       ", not for this folder as it is now, but the files it wrote are found here";
  if (maybe_ours && written_for.empty()) {
    reason =
        "an earlier version named it by the folder's path, which cannot show that the folder "
        "there now is the one it was written for, but the files it wrote are found here";
  } else if (maybe_ours) {
    reason = "it was written for " + whose +
             ", and this folder cannot be told from one made later at its place (its file "
             "system keeps no birth time, and no mark of the program's tells them apart), but "
             "the files it wrote are found here";
  }
  held.push_back({.shown = {.id = id,
                            .journal = shown,
                            .source = "application",
                            .reason = std::move(reason),
                            .files = std::move(steps)},
                  .folder_rel = folder_rel,
                  .name = name,
                  .own = false,
                  .journal = std::move(*journal)});
  return {};
}

void Store::settleFoundLocked(std::string_view session_id, const std::optional<std::string>& saved,
                              bool at_open, std::vector<Held>& held) {
  const std::string thread(session_id);
  const std::string shown = core::JoinPath(core::JoinPath(sessions_dir_, thread), kFoundJournal);
  auto say = [&](std::string_view why) {
    if (at_open) core::Logf("changes: {}: {}", shown, why);
  };
  // Read as the program's own files are (a link reads as none).
  const core::PathBelow dir = below();
  auto text = core::ReadFileBelow(dir.base, dir.Sub(core::JoinPath(thread, kFoundJournal)));
  if (!text) {
    if (!text.error().Is(core::kNotExist)) say(text.error().message());
    return;
  }
  auto record = jsonutil::Parse(*text);
  if (!record) return say("not a journal: " + record.error().message());
  auto found = FoundRecord(workspace_, *record);
  if (!found) return say("not a journal: " + found.error().message());
  std::string changes_hash;
  auto journal = Journal::FromRecord(workspace_, *found, &changes_hash);
  if (!journal) return say("ignored: " + journal.error().message());
  if (saved && core::SHA256Hex(*saved) == changes_hash) {
    return say("the keep or undo it records had completed; it stays as it is");
  }
  std::vector<RestoreStep> steps = StepsOf(journal->States());
  if (steps.empty()) {
    return say(
        "every original it holds is on disk (a link is never made from it); it stays as "
        "it is");
  }
  const std::string id = core::SHA256Hex(*text);
  const auto answered = answeredLocked();
  if (std::find(answered.begin(), answered.end(), id) != answered.end()) return;
  say(fmt::format(
      "a journal in the workspace (left by an earlier version, or it came with the folder) holds "
      "the originals of {} file(s) that are not on disk; nothing is put back from it without the "
      "user's word, and the thread's sets it holds read \"interrupted\"",
      steps.size()));
  held.push_back({.shown = {.id = id,
                            .journal = shown,
                            .source = "workspace",
                            .reason = "it lies in the thread's folder of the workspace: an "
                                      "earlier version kept it there, or it came with the "
                                      "folder, so nothing is put back from it unasked",
                            .files = std::move(steps)},
                  .folder_rel = "",
                  .name = std::string(kFoundJournal),
                  .own = false,
                  .journal = std::move(*journal)});
}

core::Result<std::vector<Store::Held>> Store::settleLocked(std::string_view session_id,
                                                           bool at_open,
                                                           std::optional<std::string>* saved_out) {
  std::vector<Held> held;
  const core::PathBelow dir = below();
  std::optional<std::string> saved;
  if (auto text =
          core::ReadFileBelow(dir.base, dir.Sub(core::JoinPath(session_id, "changes.json")));
      text) {
    saved = std::move(*text);
  } else if (!text.error().Is(core::kNotExist)) {
    return std::unexpected(text.error());
  }
  if (!core::TrimSpace(app_dir_).empty()) {
    TRY(settleOwnLocked(state_rel_, session_id, saved, at_open, held));
    // The folder under another name: a journal in another folder of the
    // application folder (one named by an earlier path, or by an identity
    // the folder had before it moved to another file system).
    const std::string name = std::string(session_id) + std::string(kJournalSuffix);
    if (auto all = core::OwnRoot::Open(app_dir_, "changes")) {
      for (const auto& folder : core::EntryNames(all->fd())) {
        const std::string rel = "changes/" + folder;
        if (rel == state_rel_) continue;
        struct stat st;
        const std::string journal = core::JoinPath(folder, name);
        if (::fstatat(all->fd(), journal.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        // A living process keeps its own journal there.
        auto unheld = ChangesLock::TryTake(app_dir_, rel);
        if (!unheld || !*unheld) continue;
        if (auto settled = settleOwnLocked(rel, session_id, saved, at_open, held); !settled) {
          if (at_open) core::Logf("changes: {}", settled.error().message());
        }
      }
    }
  }
  settleFoundLocked(session_id, saved, at_open, held);
  for (const auto& h : held) held_ids_.emplace(std::string(session_id), h.shown.id);
  if (saved_out) *saved_out = std::move(saved);
  return held;
}

std::set<std::string> Store::foundJournalThreadsLocked() const {
  std::set<std::string> threads;
  const core::PathBelow dir = below();
  auto sessions = core::OpenDirBelowToRead(dir.base, dir.rel);
  if (!sessions) return threads;
  for (const auto& name : core::EntryNames(sessions->get())) {
    if (!docs::ValidateSessionID(name)) continue;
    struct stat st;
    const std::string found = core::JoinPath(name, kFoundJournal);
    if (::fstatat(sessions->get(), found.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      threads.insert(name);
    }
  }
  return threads;
}

void Store::LogWorkspaceJournals() {
  std::lock_guard lock(mu_);
  for (const auto& id : foundJournalThreadsLocked()) {
    // Only said: nothing is put back from such a journal unasked.
    const core::PathBelow dir = below();
    std::optional<std::string> saved;
    if (auto text = core::ReadFileBelow(dir.base, dir.Sub(core::JoinPath(id, "changes.json")))) {
      saved = std::move(*text);
    }
    std::vector<Held> held;
    settleFoundLocked(id, saved, /*at_open=*/true, held);
  }
}

core::Status Store::Recover(const core::ContextPtr&, bool log_workspace_journals) {
  std::lock_guard lock(mu_);
  // The threads with a journal anywhere: in this folder's state, in another
  // folder of the application folder for a thread this workspace has, and
  // (unless the caller looks later) in a thread's folder of the workspace.
  std::set<std::string> threads;
  if (log_workspace_journals) threads = foundJournalThreadsLocked();
  const core::PathBelow dir = below();
  // Whether the workspace has the thread: looked at only for a journal in
  // another folder of the application folder.
  auto here = [&, sessions = std::optional<core::Fd>()](const std::string& id) mutable {
    if (!sessions) {
      auto opened = core::OpenDirBelowToRead(dir.base, dir.rel);
      if (!opened) return false;
      sessions = std::move(*opened);
    }
    struct stat st;
    return ::fstatat(sessions->get(), id.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  };
  std::optional<ChangesLock> taken;
  if (!core::TrimSpace(app_dir_).empty()) {
    auto try_lock = ChangesLock::TryTake(app_dir_, state_rel_);
    if (!try_lock) {
      core::Logf("changes: not recovering: {}", try_lock.error().message());
      return core::Fail(try_lock.error());
    }
    if (!*try_lock) {
      // A living process (another window) is keeping or undoing: its
      // journal is its own, and the next operation here waits for it.
      core::Logf(
          "changes: a keep or undo of {} is under way (in this or another window); its "
          "journal is its own",
          workspace_);
      return {};
    }
    taken = std::move(*try_lock);
    if (auto all = core::OwnRoot::Open(app_dir_, "changes")) {
      for (const auto& folder : core::EntryNames(all->fd())) {
        const bool own = "changes/" + folder == state_rel_;
        auto in = core::OwnRoot::Open(app_dir_, "changes/" + folder);
        if (!in) continue;
        for (const auto& name : core::EntryNames(in->fd())) {
          if (!name.ends_with(kJournalSuffix)) continue;
          std::string id = name.substr(0, name.size() - kJournalSuffix.size());
          if (!docs::ValidateSessionID(id)) continue;
          if (own || here(id)) threads.insert(std::move(id));
        }
      }
    }
  }
  core::Status first;
  for (const auto& id : threads) {
    auto held = settleLocked(id, /*at_open=*/true);
    if (!held) {
      core::Logf("changes: {}", held.error().message());
      if (first) first = std::unexpected(held.error());
    }
  }
  return first;
}

core::Result<Store::Held*> Store::heldLocked(std::vector<Held>& held, std::string_view session_id,
                                             std::string_view journal_id) {
  auto it = std::find_if(held.begin(), held.end(),
                         [&](const Held& h) { return h.shown.id == journal_id; });
  if (it != held.end()) return &*it;
  const std::string thread(session_id);
  const bool shown = held_ids_.contains({thread, std::string(journal_id)});
  if (held.empty()) {
    if (shown) {
      return core::Fail("no keep or undo of thread " + thread +
                        " that was cut short waits with that journal: it was settled meanwhile");
    }
    return core::Fail("nothing of thread " + thread +
                      " was cut short: no keep or undo waits to have its originals put back");
  }
  if (shown) {
    return core::Fail("the journal of thread " + thread +
                      " that was cut short changed since it was shown, and nothing was written; "
                      "look at the thread's changes again");
  }
  return core::Fail("no keep or undo of thread " + thread +
                    " that was cut short waits with that journal; look at the thread's changes "
                    "again");
}

namespace {

std::string KindName(Journal::PathText::Kind k) {
  switch (k) {
    case Journal::PathText::kRegular:
      return "file";
    case Journal::PathText::kLink:
      return "link";
    case Journal::PathText::kMissing:
      return "missing";
    case Journal::PathText::kOther:
      break;
  }
  return "other";
}

// Text a diff can show: valid UTF-8 without NUL bytes.
bool IsText(std::string_view bytes) {
  return core::ValidUTF8(bytes) && bytes.find('\0') == std::string_view::npos;
}

}  // namespace

core::Result<RestorePreview> Store::PreviewRestore(const core::ContextPtr& ctx,
                                                   std::string_view session_id,
                                                   std::string_view journal_id) {
  TRY(docs::ValidateSessionID(session_id));
  std::lock_guard lock(mu_);
  auto locked = TRY(lockLocked(ctx));
  std::vector<Held> held = TRY(settleLocked(session_id, /*at_open=*/false));
  Held& h = *TRY(heldLocked(held, session_id, journal_id));
  RestorePreview out{.id = h.shown.id,
                     .journal = h.shown.journal,
                     .source = h.shown.source,
                     .reason = h.shown.reason};
  std::map<std::string, std::string> action;
  for (const auto& step : h.shown.files) action[step.path] = step.action;
  size_t shown = 0;
  for (auto& t : h.journal.Texts()) {
    RestoreFile f;
    f.path = t.path;
    f.action = action.contains(t.path) ? action[t.path] : "left";
    f.was = KindName(t.was);
    f.now = KindName(t.now);
    f.mode = t.was == Journal::PathText::kRegular ? int64_t{t.mode} : 0;
    f.now_mode = t.now == Journal::PathText::kRegular ? int64_t{t.current_mode} : 0;
    f.size = static_cast<int64_t>(t.original.size());
    if (t.was == Journal::PathText::kLink) {
      f.link = core::ToValidUTF8(t.original);
    } else if (t.was == Journal::PathText::kRegular) {
      f.binary = !IsText(t.original);
      const std::string_view now_text =
          t.now == Journal::PathText::kRegular ? std::string_view(t.current) : std::string_view();
      f.now_binary = t.now == Journal::PathText::kRegular && !IsText(now_text);
      std::string before(f.now_binary ? std::string_view() : now_text);
      std::string after(f.binary ? std::string_view() : std::string_view(t.original));
      if (before.size() > kRestoreShownBytes || after.size() > kRestoreShownBytes) {
        f.cut = true;
        before = core::CutBytesClean(before, kRestoreShownBytes);
        after = core::CutBytesClean(after, kRestoreShownBytes);
      }
      if (shown >= kRestoreShownTotal) {
        f.cut = true;
      } else if (!f.binary) {
        f.diff = UnifiedDiff(before, after);
        shown += f.diff.size();
      }
    }
    out.files.push_back(std::move(f));
  }
  return out;
}

core::Result<std::vector<PendingChangeSet>> Store::RestoreInterrupted(const core::ContextPtr& ctx,
                                                                      std::string_view session_id,
                                                                      std::string_view journal_id,
                                                                      std::vector<LeftFile>* left) {
  TRY(docs::ValidateSessionID(session_id));
  std::lock_guard lock(mu_);
  auto locked = TRY(lockLocked(ctx));
  std::vector<Held> held = TRY(settleLocked(session_id, /*at_open=*/false));
  auto shown = heldLocked(held, session_id, journal_id);
  if (!shown) {
    // Rolled back just now by itself (what stood in its way has gone): done.
    if (auto r = recovered_.find(session_id); r != recovered_.end()) {
      for (const auto& note : r->second) {
        if (note.id != journal_id) continue;
        if (left) *left = note.left;
        Sets list = TRY(loadLocked(session_id));
        return list;
      }
    }
    return std::unexpected(shown.error());
  }
  Held& h = **shown;
  // Another folder's lock while its journal is used; and the journal as the
  // user saw it, not one changed since.
  std::optional<ChangesLock> other;
  std::string text;
  if (h.folder_rel.empty()) {
    const core::PathBelow dir = below();
    text = TRY(
        core::ReadFileBelow(dir.base, dir.Sub(core::JoinPath(std::string(session_id), h.name))));
  } else {
    if (h.folder_rel != state_rel_) {
      auto unheld = TRY(ChangesLock::TryTake(app_dir_, h.folder_rel));
      if (!unheld) return core::Fail(kErrBusy);
      other = std::move(*unheld);
    }
    text = TRY(core::ReadFileBelow(app_dir_, core::JoinPath(h.folder_rel, h.name)));
  }
  if (core::SHA256Hex(text) != h.shown.id) {
    return core::Fail(h.shown.journal + " changed since it was shown; look at it again");
  }
  std::vector<LeftFile> found;
  core::Status st = h.journal.Rollback(&found);
  if (on_write_) on_write_();
  if (!st) {
    return core::Fail(st.error().Wrap("putting back the originals of " + h.shown.journal));
  }
  for (const auto& l : found) {
    core::Logf("changes: thread {}: {} left as it is: {}", session_id, l.path, l.reason);
  }
  core::Logf("changes: thread {}: the originals of {} were put back on the user's word", session_id,
             h.shown.journal);
  if (h.own) {
    TRY(core::RemoveBelow(app_dir_, core::JoinPath(h.folder_rel, h.name)));
  } else {
    TRY(answerLocked(h.shown.id));
  }
  recovered_.erase(std::string(session_id));
  if (left) *left = std::move(found);
  std::vector<Held> still;
  Sets list = TRY(loadLocked(session_id, &still));
  for (const auto& s : still) MarkInterrupted(list, s.shown.sets);
  return list;
}

}  // namespace changes
