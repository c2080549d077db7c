#include "internal/shared/core/gitfolders.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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

struct Known {
  std::deque<std::pair<std::string, std::vector<KnownGitFolder>>> trees;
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

Error Refused(std::string_view shown, const KnownGitFolder& in) {
  return Error("refusing " + std::string(shown) + ": it lies in the git folder " + in.path +
                   ", which the program never writes",
               &kErrInGitFolder);
}

}  // namespace

void KnowGitFolders(const std::string& tree, std::vector<KnownGitFolder> folders, bool replace) {
  std::lock_guard lock(g_mu);
  Known& k = TheKnown();
  for (auto it = k.trees.begin(); it != k.trees.end(); ++it) {
    if (it->first != tree) continue;
    if (!replace) folders.insert(folders.end(), it->second.begin(), it->second.end());
    k.trees.erase(it);
    break;
  }
  k.trees.emplace_back(tree, std::move(folders));
  while (k.trees.size() > kMaxTrees) k.trees.pop_front();
  auto all = std::make_shared<std::vector<KnownGitFolder>>();
  for (const auto& t : k.trees) all->insert(all->end(), t.second.begin(), t.second.end());
  std::sort(all->begin(), all->end(), Before);
  all->erase(
      std::unique(all->begin(), all->end(),
                  [](const auto& a, const auto& b) { return SameThing(a.origin, b.origin); }),
      all->end());
  k.all = std::move(all);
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
  if (known->empty()) return {};
  auto o = OriginOf(fd);
  if (!o) return Fail(ErrnoError("stat", shown, errno));
  if (const auto* in = Find(*known, *o)) return Fail(Refused(shown, *in));
  return {};
}

Status RefuseInGitFolder(int dir, std::string_view name, std::string_view shown) {
  auto known = Snapshot();
  if (known->empty()) return {};
  if (!name.empty()) {
    Fd entry(::openat(dir, std::string(name).c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (entry) {
      if (auto o = OriginOf(entry.get()); o) {
        if (const auto* in = Find(*known, *o)) return Fail(Refused(shown, *in));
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
    if (const auto* in = Find(*known, *o)) return Fail(Refused(shown, *in));
    below = o;
    Fd up(::openat(held.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!up) return Fail(ErrnoError("open", shown, errno));
    held = std::move(up);
  }
  return Fail(ErrnoError("open", shown, ELOOP));
}

}  // namespace core
