#include "internal/shared/core/gitfolders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>

#include "internal/shared/core/files.h"

namespace core {
namespace {

// Trees remembered at most; the oldest answer goes first (a long test run
// opens many temporary workspaces).
constexpr size_t kMaxTrees = 1024;
// Folders climbed at most from a target to the top of the file system.
constexpr int kMaxDepth = 4096;

struct Tree {
  std::string name;
  std::vector<KnownGitFolder> folders;
  std::chrono::steady_clock::time_point known_at;
};

struct Known {
  std::deque<Tree> trees;
  // Every folder of every tree by device and inode, for the writers:
  // swapped whole, read without the lock.
  std::shared_ptr<const std::vector<KnownGitFolder>> all =
      std::make_shared<const std::vector<KnownGitFolder>>();
};

std::mutex g_mu;
Known& TheKnown() {
  static Known* known = new Known;  // never destroyed: writers may run at exit
  return *known;
}

std::shared_ptr<const std::vector<KnownGitFolder>> Snapshot() {
  std::lock_guard lock(g_mu);
  return TheKnown().all;
}

bool SameThing(const FileOrigin& a, const FileOrigin& b) {
  // A birth time tells a folder from a later one that got the same inode;
  // where the file system keeps none, both read 0.
  return a.device == b.device && a.inode == b.inode && a.born == b.born;
}

bool Before(const KnownGitFolder& a, const KnownGitFolder& b) {
  return std::tie(a.origin.device, a.origin.inode, a.origin.born) <
         std::tie(b.origin.device, b.origin.inode, b.origin.born);
}

// In a list sorted with Before.
const KnownGitFolder* Find(const std::vector<KnownGitFolder>& known, const FileOrigin& o) {
  KnownGitFolder probe{"", o};
  auto it = std::lower_bound(known.begin(), known.end(), probe, Before);
  if (it != known.end() && SameThing(it->origin, o)) return &*it;
  return nullptr;
}

Error Refused(std::string_view shown, const std::string& folder) {
  return Error("refusing " + std::string(shown) + ": it lies in the git folder " + folder +
                   ", which the program never writes",
               &kErrInGitFolder);
}

// Whether the open folder `dir` is one git takes for a repository, as git
// itself tells one: a HEAD, and objects and refs of its own or a common
// part it names (commondir). Catches one made after the last answer.
bool LooksLikeGitFolder(int dir) {
  struct stat st;
  if (::fstatat(dir, "HEAD", &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      !(S_ISREG(st.st_mode) || S_ISLNK(st.st_mode))) {
    return false;
  }
  if (::fstatat(dir, "commondir", &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
    return true;
  }
  return ::fstatat(dir, "objects", &st, 0) == 0 && S_ISDIR(st.st_mode) &&
         ::fstatat(dir, "refs", &st, 0) == 0 && S_ISDIR(st.st_mode);
}

// Where the open `fd` lies now, for a message.
std::string PathOf(int fd) {
  return ReadLink("/proc/self/fd/" + std::to_string(fd)).value_or("(a folder)");
}

// The refusal for the open folder or file `fd` itself, when it is a git
// folder (known, or one by its shape when `folder`).
std::optional<Error> GitFolderItself(int fd, const std::vector<KnownGitFolder>& known,
                                     const FileOrigin& o, bool folder, std::string_view shown) {
  if (const auto* in = Find(known, o)) return Refused(shown, in->path);
  if (folder && LooksLikeGitFolder(fd)) return Refused(shown, PathOf(fd));
  return std::nullopt;
}

}  // namespace

void KnowGitFolders(const std::string& tree, std::vector<KnownGitFolder> folders, bool replace) {
  std::lock_guard lock(g_mu);
  Known& k = TheKnown();
  for (auto it = k.trees.begin(); it != k.trees.end(); ++it) {
    if (it->name != tree) continue;
    if (!replace) folders.insert(folders.end(), it->folders.begin(), it->folders.end());
    k.trees.erase(it);
    break;
  }
  k.trees.push_back({tree, std::move(folders), std::chrono::steady_clock::now()});
  while (k.trees.size() > kMaxTrees) k.trees.pop_front();
  auto all = std::make_shared<std::vector<KnownGitFolder>>();
  for (const auto& t : k.trees) all->insert(all->end(), t.folders.begin(), t.folders.end());
  std::sort(all->begin(), all->end(), Before);
  all->erase(
      std::unique(all->begin(), all->end(),
                  [](const auto& a, const auto& b) { return SameThing(a.origin, b.origin); }),
      all->end());
  k.all = std::move(all);
}

bool GitFoldersKnownWithin(const std::string& tree, std::chrono::nanoseconds age) {
  std::lock_guard lock(g_mu);
  for (const auto& t : TheKnown().trees) {
    if (t.name == tree) return std::chrono::steady_clock::now() - t.known_at < age;
  }
  return false;
}

std::vector<KnownGitFolder> GitFoldersAt(const std::vector<std::string>& paths) {
  std::vector<KnownGitFolder> out;
  for (const auto& p : paths) {
    Fd fd(::open(p.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) continue;
    if (auto origin = OriginOf(fd.get())) out.push_back({p, *origin});
  }
  return out;
}

Status RefuseIfGitFolder(int fd, std::string_view shown) {
  auto known = Snapshot();
  mode_t mode = 0;
  auto o = OriginOf(fd, &mode);
  if (!o) return Fail(ErrnoError("stat", shown, errno));
  if (auto refused = GitFolderItself(fd, *known, *o, S_ISDIR(mode), shown)) return Fail(*refused);
  return {};
}

Status RefuseInGitFolder(int dir, std::string_view name, std::string_view shown) {
  auto known = Snapshot();
  if (!name.empty()) {
    Fd entry(::openat(dir, std::string(name).c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (entry) {
      mode_t mode = 0;
      if (auto o = OriginOf(entry.get(), &mode); o) {
        if (auto refused = GitFolderItself(entry.get(), *known, *o, S_ISDIR(mode), shown)) {
          return Fail(*refused);
        }
      }
    } else if (errno != ENOENT) {
      return Fail(ErrnoError("open", shown, errno));
    }
  }
  // From the folder up to the top of the file system, each level as it
  // really lies (".." of an open folder is its parent now).
  Fd held(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
  if (!held) return Fail(ErrnoError("open", shown, errno));
  std::optional<FileOrigin> below;
  for (int depth = 0; depth < kMaxDepth; ++depth) {
    auto o = OriginOf(held.get());
    if (!o) return Fail(ErrnoError("stat", shown, errno));
    if (below && SameThing(*below, *o)) return {};  // the top: its ".." is itself
    if (auto refused = GitFolderItself(held.get(), *known, *o, true, shown)) {
      return Fail(*refused);
    }
    below = o;
    Fd up(::openat(held.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!up) return Fail(ErrnoError("open", shown, errno));
    held = std::move(up);
  }
  return Fail(ErrnoError("open", shown, ELOOP));
}

}  // namespace core
