// The loop-document mirror: copies of a thread's goal, subtask plan and round
// reports under <ws>/docs/loops/<id>/, where the user sees them beside the
// code. The folder lies in the user's own tree, so removal is careful: a
// mirror folder is the store's only when the store recorded making it (its
// origin, in the threads folder's "..loop-mirrors/<id>.json", a folder name
// no thread can have) and it is that same folder still, reached without any
// symbolic link and holding nothing but the files the mirror writes. A
// folder of the same name from elsewhere (a repository that committed its
// mirrors, a teammate's thread) is written to but never removed.
//
// One small record per thread: making a thread writes its own record and
// reads none, however many threads there are. Earlier versions kept every
// record in one file ("..loop-mirrors.json"), which is moved into the
// folder once, on first use.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/quendaldesktop/docs/dirs.h"
#include "internal/quendaldesktop/docs/names.h"
#include "internal/quendaldesktop/docs/store.h"
#include "internal/shared/core/files.h"
#include "internal/shared/core/filestamp.h"
#include "internal/shared/core/log.h"
#include "internal/shared/core/removal.h"
#include "internal/shared/core/uuid.h"
#include "internal/shared/jsonutil/json.h"
#include "internal/shared/jsonutil/origin.h"

namespace docs {
namespace {

constexpr std::string_view kMirrorReadme =
    "# Loop thread\n"
    "\n"
    "Zorvak Tidewell mirrors **only** the files that matter for resuming and editing a task:\n"
    "\n"
    "| File | Purpose |\n"
    "|------|---------|\n"
    "| `goal.md` | What you asked for |\n"
    "| `chunks.md` | Subtask plan — edit to reorder, trim, or split work |\n"
    "| `round-N.md` | Agent output for subtask round N (audit trail) |\n"
    "\n"
    "Runtime state (`.quendal/sessions/`) is not copied here. Delete this folder when the thread "
    "is done.\n";

constexpr std::string_view kReadme = "README.md";

constexpr std::string_view kLoops = "docs/loops";
// The records of the mirror folders the store made, one file per thread.
constexpr std::string_view kMirrorRecords = "..loop-mirrors";
constexpr std::string_view kRecordSuffix = ".json";
// Where earlier versions kept all of them.
constexpr std::string_view kOldMirrorRecords = "..loop-mirrors.json";

// The mirror folders the store made, by thread id.
using Made = jsonutil::Origins;

std::string RecordName(std::string_view id) { return std::string(id) + std::string(kRecordSuffix); }

// The whole file `name` of the open folder `dir`, never through a link: a
// link, a missing file or anything but a regular file reads as nothing.
std::optional<std::string> ReadOwnAt(int dir, const std::string& name) {
  core::Fd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string out;
  char buf[4096];
  while (true) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// A record's origin; a record cut short (or otherwise not one) is none.
std::optional<core::FileOrigin> DecodeOrigin(std::string_view text) {
  auto j = jsonutil::Parse(text);
  if (!j || !j->is_object()) return std::nullopt;
  core::FileOrigin origin;
  if (!jsonutil::Decode(*j, origin)) return std::nullopt;
  return origin;
}

// Removes the mirror folder `id` inside the open loops folder when it is the
// one the store made (`made`): a thread-id name, a real folder of that
// origin, holding nothing but regular files the mirror writes. Anything
// else (a user's folder, a link, extra files) is left alone. True when it
// is gone.
bool RemoveOwnMirrorAt(int loops_fd, const std::string& loops_shown, const std::string& id,
                       const core::FileOrigin& made) {
  if (!core::IsUUIDv4(id)) return false;
  core::Fd fd(::openat(loops_fd, id.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return errno == ENOENT;
  mode_t mode = 0;
  if (core::OriginOf(fd.get(), &mode) != made || !S_ISDIR(mode)) return false;
  auto entries = ReadDirEntriesAt(fd.get(), core::JoinPath(loops_shown, id));
  if (!entries) return false;
  for (const auto& e : *entries) {
    if (e.type != EntryType::kFile || (e.name != kReadme && !shouldMirrorLoopDoc(e.name))) {
      return false;
    }
  }
  for (const auto& e : *entries) ::unlinkat(fd.get(), e.name.c_str(), 0);
  // Fails harmlessly when something new appeared in the meantime.
  return ::unlinkat(loops_fd, id.c_str(), AT_REMOVEDIR) == 0;
}

}  // namespace

void FileStore::mirrorMarkdown(const std::string& id, const std::string& name,
                               std::string_view content) {
  // Runs under the store lock held by SaveDoc.
  const std::string& ws = workspace_root_;
  if (ws.empty() || id.empty() || !shouldMirrorLoopDoc(name)) return;
  auto loops = core::MakeDirBelow(ws, kLoops);
  if (!loops) return;
  const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  core::Fd dir(::openat(loops->get(), id.c_str(), flags));
  if (!dir && errno == ENOENT && ::mkdirat(loops->get(), id.c_str(), 0755) == 0) {
    dir = core::Fd(::openat(loops->get(), id.c_str(), flags));
    // Made here: recorded, so that it may go again with its thread.
    if (auto origin = dir ? core::OriginOf(dir.get()) : std::nullopt) {
      recordMirrorLocked(id, *origin);
    }
  }
  if (!dir) return;
  const std::string shown = core::JoinPath(ws, core::JoinPath(kLoops, id));
  struct stat st;
  if (::fstatat(dir.get(), std::string(kReadme).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 &&
      errno == ENOENT) {
    (void)core::WriteFileAt(dir.get(), kReadme, kMirrorReadme, 0644, nullptr,
                            core::JoinPath(shown, kReadme));
  }
  (void)core::WriteFileAt(dir.get(), name, content, 0644, nullptr, core::JoinPath(shown, name));
}

void FileStore::moveOldMirrorRecordsLocked() {
  if (mirror_records_moved_) return;
  // Tried once per store: a move that fails leaves the old file, and the
  // next opening of the workspace tries again.
  mirror_records_moved_ = true;
  const core::PathBelow at = anchorLocked();
  auto root = core::OpenDirBelow(at.base, at.rel);
  if (!root) return;
  // Read as absent when it is a link: not the store's.
  std::optional<std::string> text = ReadOwnAt(root->get(), std::string(kOldMirrorRecords));
  if (!text) return;
  Made made;
  if (auto j = jsonutil::Parse(*text)) (void)jsonutil::Decode(*j, made);
  const std::string shown = core::JoinPath(root_, kMirrorRecords);
  auto fail = [&](std::string_view why) {
    core::Logf("docs: moving the mirror records of {} into {}: {}",
               core::JoinPath(root_, kOldMirrorRecords), shown, why);
  };
  if (!made.empty()) {
    auto dir = core::MakeDirBelow(at.base, at.Sub(kMirrorRecords));
    if (!dir) return fail(dir.error().message());
    // Written without a sync each and synced once: a record cut short by a
    // crash reads as none, and the old file, removed only after the sync,
    // is moved again.
    for (const auto& [id, origin] : made) {
      if (!ValidateSessionID(id)) continue;
      const std::string name = RecordName(id);
      core::Fd fd(::openat(dir->get(), name.c_str(),
                           O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
      if (!fd) return fail(core::ErrnoError("open", name, errno).message());
      auto wrote = core::WriteAll(fd.get(), jsonutil::MarshalFile(core::ToJson(origin)), name);
      if (!wrote) return fail(wrote.error().message());
    }
    if (::syncfs(dir->get()) != 0) return fail(core::ErrnoError("sync", shown, errno).message());
  }
  if (::unlinkat(root->get(), std::string(kOldMirrorRecords).c_str(), 0) != 0) {
    return fail(core::ErrnoError("remove", std::string(kOldMirrorRecords), errno).message());
  }
  ::fsync(root->get());
}

void FileStore::recordMirrorLocked(const std::string& id, const core::FileOrigin& origin) {
  moveOldMirrorRecordsLocked();
  const core::PathBelow at = anchorLocked();
  auto dir = core::MakeDirBelow(at.base, at.Sub(kMirrorRecords));
  if (!dir) return;
  const std::string name = RecordName(id);
  (void)core::WriteFileAt(dir->get(), name, jsonutil::MarshalFile(core::ToJson(origin)), 0644,
                          nullptr, core::JoinPath(core::JoinPath(root_, kMirrorRecords), name));
}

std::optional<core::FileOrigin> FileStore::madeMirror(const std::string& id) {
  std::lock_guard lock(mu_);
  moveOldMirrorRecordsLocked();
  const core::PathBelow at = anchorLocked();
  auto dir = core::OpenDirBelow(at.base, at.Sub(kMirrorRecords));
  if (!dir) return std::nullopt;
  std::optional<std::string> text = ReadOwnAt(dir->get(), RecordName(id));
  return text ? DecodeOrigin(*text) : std::nullopt;
}

void FileStore::forgetMirrors(const std::vector<std::string>& ids) {
  if (ids.empty()) return;
  std::lock_guard lock(mu_);
  moveOldMirrorRecordsLocked();
  const core::PathBelow at = anchorLocked();
  auto dir = core::OpenDirBelow(at.base, at.Sub(kMirrorRecords));
  if (!dir) return;
  for (const auto& id : ids) ::unlinkat(dir->get(), RecordName(id).c_str(), 0);
}

void FileStore::removeLoopMirror(const std::string& id,
                                 const std::optional<core::FileOrigin>& made) {
  std::string ws = workspaceRoot();
  if (ws.empty() || id.empty() || !made) return;
  auto loops = core::OpenDirBelow(ws, kLoops);
  if (!loops) return;
  if (RemoveOwnMirrorAt(loops->get(), core::JoinPath(ws, kLoops), id, *made)) forgetMirrors({id});
}

core::Status FileStore::PruneLoopMirrors(const core::ContextPtr& ctx) {
  std::string ws;
  bool keep = false;
  Made made;
  std::optional<core::Fd> records_dir;
  {
    std::lock_guard lock(mu_);
    ws = workspace_root_;
    keep = keep_loop_docs_;
    moveOldMirrorRecordsLocked();
    const core::PathBelow at = anchorLocked();
    if (auto dir = core::OpenDirBelow(at.base, at.Sub(kMirrorRecords))) {
      records_dir = std::move(*dir);
    }
  }
  // The records are read outside the store's lock: with tens of thousands of
  // threads that takes seconds, and a new thread (a chat's first turn) must
  // not wait for it. Each record is written whole by a rename; one made
  // meanwhile is not seen here, and its mirror is left alone.
  if (records_dir) {
    auto records = ReadDirEntriesAt(records_dir->get(), core::JoinPath(root_, kMirrorRecords));
    for (const auto& e : records ? *records : std::vector<DirEntry>{}) {
      if (ctx->Done()) return {};
      if (e.type != EntryType::kFile || !e.name.ends_with(kRecordSuffix)) continue;
      std::string id = e.name.substr(0, e.name.size() - kRecordSuffix.size());
      if (!ValidateSessionID(id)) continue;
      std::optional<std::string> text = ReadOwnAt(records_dir->get(), e.name);
      if (auto origin = text ? DecodeOrigin(*text) : std::nullopt) made[id] = *origin;
    }
  }
  if (ws.empty()) return {};
  auto opened = OpenRealDir(ws, {"docs", "loops"});
  if (!opened) {
    // Missing, or reached through a link we refuse to follow.
    if (opened.error().Is(core::kNotExist) || opened.error().Is(kNotRealDir)) return {};
    return core::Fail(opened.error());
  }
  const core::Fd loops(*opened);
  std::string shown = core::JoinPath(ws, kLoops);
  auto entries = ReadDirEntriesAt(loops.get(), shown);
  if (!entries) return core::Fail(entries.error());
  std::vector<std::string> forget;
  for (const auto& [id, origin] : made) {
    core::Fd fd(::openat(loops.get(), id.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // A record of a folder that is gone, or that is another folder now.
    if (!fd || core::OriginOf(fd.get()) != origin) forget.push_back(id);
  }
  bool listed = false;
  for (const auto& e : *entries) {
    if (e.type != EntryType::kDir || !core::IsUUIDv4(e.name)) continue;
    auto it = made.find(e.name);
    if (it == made.end()) continue;  // not made here: never ours to remove
    if (!listed) {
      // The list reply answers for the threads it shows (it is made once,
      // when there is none).
      listed = true;
      (void)SessionsReply(ctx);
    }
    // A thread the list shows keeps its mirror while it is not archived
    // (or loop docs are kept): its record is not read.
    if (std::optional<bool> archived = listedArchived(e.name); archived && (!*archived || keep)) {
      continue;
    }
    auto s = GetSession(ctx, e.name);
    bool remove = false;
    if (s) {
      remove = s->archived && !keep;
    } else {
      // Only a thread that is truly gone; one that fails to decode still exists.
      remove = s.error().Is(core::kNotExist);
    }
    if (remove && RemoveOwnMirrorAt(loops.get(), shown, e.name, it->second)) {
      forget.push_back(e.name);
    }
  }
  forgetMirrors(forget);
  return {};
}

}  // namespace docs
