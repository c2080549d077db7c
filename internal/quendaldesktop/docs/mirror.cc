// The loop-document mirror: copies of a thread's goal, subtask plan and round
// reports under <ws>/docs/loops/<id>/, where the user sees them beside the
// code. The folder lies in the user's own tree, so removal is careful: a
// mirror folder is the store's only when the store recorded making it (its
// origin, in the threads folder's "..loop-mirrors.json", a name no thread
// can have) and it is that same folder still, reached without any symbolic
// link and holding nothing but the files the mirror writes. A folder of the
// same name from elsewhere (a repository that committed its mirrors, a
// teammate's thread) is written to but never removed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/quendaldesktop/docs/dirs.h"
#include "internal/quendaldesktop/docs/names.h"
#include "internal/quendaldesktop/docs/store.h"
#include "internal/shared/core/files.h"
#include "internal/shared/core/filestamp.h"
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
constexpr std::string_view kMirrorRecords = "..loop-mirrors.json";

// The mirror folders the store made, by thread id.
using Made = jsonutil::Origins;

std::string encodeMade(const Made& made) { return jsonutil::MarshalFile(jsonutil::Encode(made)); }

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
      const core::PathBelow at = anchorLocked();
      Made made = jsonutil::ReadOriginsBelow(at.base, at.Sub(kMirrorRecords));
      made[id] = *origin;
      (void)core::WriteFileBelow(at.base, at.Sub(kMirrorRecords), encodeMade(made), 0644);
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

std::optional<core::FileOrigin> FileStore::madeMirror(const std::string& id) {
  std::lock_guard lock(mu_);
  const core::PathBelow at = anchorLocked();
  Made made = jsonutil::ReadOriginsBelow(at.base, at.Sub(kMirrorRecords));
  auto it = made.find(id);
  if (it == made.end()) return std::nullopt;
  return it->second;
}

void FileStore::forgetMirrors(const std::vector<std::string>& ids) {
  if (ids.empty()) return;
  std::lock_guard lock(mu_);
  const core::PathBelow at = anchorLocked();
  Made made = jsonutil::ReadOriginsBelow(at.base, at.Sub(kMirrorRecords));
  size_t before = made.size();
  for (const auto& id : ids) made.erase(id);
  if (made.size() == before) return;
  (void)core::WriteFileBelow(at.base, at.Sub(kMirrorRecords), encodeMade(made), 0644);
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
  {
    std::lock_guard lock(mu_);
    ws = workspace_root_;
    keep = keep_loop_docs_;
    const core::PathBelow at = anchorLocked();
    made = jsonutil::ReadOriginsBelow(at.base, at.Sub(kMirrorRecords));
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
  for (const auto& e : *entries) {
    if (e.type != EntryType::kDir || !core::IsUUIDv4(e.name)) continue;
    auto it = made.find(e.name);
    if (it == made.end()) continue;  // not made here: never ours to remove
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
