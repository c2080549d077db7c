// The loop-document mirror: copies of a thread's goal, subtask plan and round
// reports under <ws>/docs/loops/<id>/, where the user sees them beside the
// code. The folder lies in the user's own tree, so removal is careful: only a
// folder that provably is one of ours, reached without any symbolic link, is
// ever deleted.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/quendaldesktop/docs/dirs.h"
#include "internal/quendaldesktop/docs/names.h"
#include "internal/quendaldesktop/docs/store.h"
#include "internal/shared/core/files.h"
#include "internal/shared/core/uuid.h"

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

const std::vector<std::string> kLoopsParts = {"docs", "loops"};

// Removes the mirror folder `id` inside the open loops folder when it is one
// of ours: a thread-id name, a real folder, holding nothing but regular files
// the mirror writes. Anything else (a user's folder, a link, extra files) is
// left alone.
void RemoveOwnMirrorAt(int loops_fd, const std::string& loops_shown, const std::string& id) {
  if (!core::IsUUIDv4(id)) return;
  int fd = ::openat(loops_fd, id.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  auto entries = ReadDirEntriesAt(fd, core::JoinPath(loops_shown, id));
  bool ours = entries.has_value();
  if (ours) {
    for (const auto& e : *entries) {
      if (e.type != EntryType::kFile || (e.name != kReadme && !shouldMirrorLoopDoc(e.name))) {
        ours = false;
        break;
      }
    }
  }
  if (ours) {
    for (const auto& e : *entries) ::unlinkat(fd, e.name.c_str(), 0);
  }
  ::close(fd);
  // Fails harmlessly when something new appeared in the meantime.
  if (ours) ::unlinkat(loops_fd, id.c_str(), AT_REMOVEDIR);
}

}  // namespace

void FileStore::mirrorMarkdown(const std::string& id, const std::string& name,
                               std::string_view content) {
  // Runs under the store lock held by SaveDoc.
  const std::string& ws = workspace_root_;
  if (ws.empty() || id.empty() || !shouldMirrorLoopDoc(name)) return;
  auto dir = MakeRealDirs(ws, {"docs", "loops", id});
  if (!dir) return;
  std::string readme = core::JoinPath(*dir, kReadme);
  struct stat st;
  if (::lstat(readme.c_str(), &st) != 0 && errno == ENOENT) {
    (void)core::WriteFileAtomic(readme, kMirrorReadme, 0644);
  }
  (void)core::WriteFileAtomic(core::JoinPath(*dir, name), content, 0644);
}

void FileStore::removeLoopMirror(const std::string& id) {
  std::string ws = workspaceRoot();
  if (ws.empty() || id.empty()) return;
  auto loops = OpenRealDir(ws, kLoopsParts);
  if (!loops) return;
  RemoveOwnMirrorAt(*loops, core::JoinPath(ws, "docs/loops"), id);
  ::close(*loops);
}

core::Status FileStore::PruneLoopMirrors(const core::ContextPtr& ctx) {
  std::string ws;
  bool keep = false;
  {
    std::lock_guard lock(mu_);
    ws = workspace_root_;
    keep = keep_loop_docs_;
  }
  if (ws.empty()) return {};
  auto loops = OpenRealDir(ws, kLoopsParts);
  if (!loops) {
    // Missing, or reached through a link we refuse to follow.
    if (loops.error().Is(core::kNotExist) || loops.error().Is(kNotRealDir)) return {};
    return core::Fail(loops.error());
  }
  std::string shown = core::JoinPath(ws, "docs/loops");
  auto entries = ReadDirEntriesAt(*loops, shown);
  if (!entries) {
    ::close(*loops);
    return core::Fail(entries.error());
  }
  // Without a sessions folder nothing proves a thread is gone (a fresh clone
  // of a repository that committed its mirrors, say).
  bool have_threads = core::IsDir(root_);
  for (const auto& e : *entries) {
    if (e.type != EntryType::kDir || !core::IsUUIDv4(e.name)) continue;
    auto s = GetSession(ctx, e.name);
    bool remove = false;
    if (s) {
      remove = s->archived && !keep;
    } else {
      // Only a thread that is truly gone; one that fails to decode still exists.
      remove = have_threads && s.error().Is(core::kNotExist);
    }
    if (remove) RemoveOwnMirrorAt(*loops, shown, e.name);
  }
  ::close(*loops);
  return {};
}

}  // namespace docs
