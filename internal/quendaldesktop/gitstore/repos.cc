// The repositories of a workspace, their absolute roots and the change
// fingerprint over all of them.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>

#include "internal/quendaldesktop/gitstore/gitstore.h"
#include "internal/quendaldesktop/gitstore/nested.h"
#include "internal/quendaldesktop/safepath/ownfolders.h"
#include "internal/quendaldesktop/safepath/safepath.h"
#include "internal/shared/core/files.h"
#include "internal/shared/core/filestamp.h"
#include "internal/shared/core/hash.h"
#include "internal/shared/core/strings.h"

namespace gitstore {
namespace {

constexpr std::string_view kRepoSkipDirs[] = {".git",  "node_modules", "vendor", "dist",
                                              "build", ".quendal",     "target"};
// Repositories are looked for at most this many folder levels below the workspace.
constexpr int kMaxRepoDepthSlashes = 4;

bool IsSkipDir(std::string_view name) {
  return std::find(std::begin(kRepoSkipDirs), std::end(kRepoSkipDirs), name) !=
         std::end(kRepoSkipDirs);
}

// One walk of a workspace for nested repositories: the folders holding a
// .git folder, and every folder looked into with its stamp as it was read.
struct RepoWalk {
  std::vector<std::string> candidates;
  std::vector<std::pair<std::string, core::FileStamp>> folders;
};

// Walks `rel` below the workspace: folders only, links not followed, the
// entries' own types from the folder listing (a look at an entry only
// where the file system gives none).
void Walk(const std::string& workspace, const std::string& rel, RepoWalk& walk) {
  std::string dir = rel.empty() ? workspace : core::JoinPath(workspace, rel);
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  struct stat st;
  if (::fstat(::dirfd(d), &st) == 0) walk.folders.emplace_back(dir, core::StampOf(st));
  std::vector<std::string> subs;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    bool folder = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      folder =
          ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    if (folder) subs.emplace_back(name);
  }
  ::closedir(d);
  std::sort(subs.begin(), subs.end());
  for (const auto& name : subs) {
    if (name == ".git") {
      if (!rel.empty()) walk.candidates.push_back(rel);
      continue;
    }
    if (IsSkipDir(name)) continue;
    std::string child = rel.empty() ? name : rel + "/" + name;
    // The program's own folders hold no project of the user's.
    if (safepath::IsOwnFolder(child)) continue;
    if (std::count(child.begin(), child.end(), '/') >= kMaxRepoDepthSlashes) continue;
    Walk(workspace, child, walk);
  }
}

// The last walk of each workspace looked at lately; it stands while none of
// the folders it looked into changed (a folder's stamp moves when an entry
// is made, removed or renamed in it). A walk that saw a folder changed just
// before it began, within what its file system's times tell apart
// (core::StampSettled), is not kept: that folder's stamp may not show a
// change made right after.
constexpr size_t kKeptWalks = 16;
std::mutex g_walks_mu;
std::map<std::string, RepoWalk>& KeptWalks() {
  static auto* walks = new std::map<std::string, RepoWalk>();
  return *walks;
}

std::vector<std::string> Candidates(const std::string& workspace) {
  {
    std::lock_guard lock(g_walks_mu);
    auto& walks = KeptWalks();
    if (auto it = walks.find(workspace); it != walks.end()) {
      const RepoWalk& kept = it->second;
      const bool current = std::all_of(kept.folders.begin(), kept.folders.end(), [](const auto& f) {
        return core::StampOf(f.first) == f.second;
      });
      if (current) return kept.candidates;
      walks.erase(it);
    }
  }
  const int64_t started = core::StampClock();
  RepoWalk walk;
  Walk(workspace, "", walk);
  const bool settled = std::all_of(walk.folders.begin(), walk.folders.end(), [&](const auto& f) {
    return core::StampSettled(f.second, started, ConfigSettleTime());
  });
  if (settled && !walk.folders.empty()) {
    std::lock_guard lock(g_walks_mu);
    auto& walks = KeptWalks();
    if (walks.size() >= kKeptWalks) walks.erase(walks.begin());
    walks[workspace] = walk;
  }
  return std::move(walk.candidates);
}

core::Result<std::string> Absolute(const std::string& p) {
  if (core::IsAbsPath(p)) return core::CleanPath(p);
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return core::Fail(core::ErrnoError("getwd", "", errno));
  return core::CleanPath(std::string(buf) + "/" + p);
}

}  // namespace

bool isGitDir(const std::string& path) {
  struct stat st;
  if (::lstat(core::JoinPath(path, ".git").c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) || S_ISREG(st.st_mode);
}

std::vector<RepoInfo> DiscoverRepos(const std::string& workspace) {
  std::vector<RepoInfo> repos;
  if (workspace.empty()) return repos;
  auto ctx = core::Context::Background();
  Store root(workspace);
  if (isGitDir(workspace) && root.Available(ctx)) {
    repos.push_back({"", core::BaseName(workspace), root.CurrentBranch(ctx), true});
  }
  std::vector<RepoInfo> nested = DiscoverNestedRepos(ctx, workspace);
  repos.insert(repos.end(), nested.begin(), nested.end());
  return repos;
}

std::vector<RepoInfo> DiscoverNestedRepos(const core::ContextPtr& ctx,
                                          const std::string& workspace) {
  std::vector<RepoInfo> nested;
  if (workspace.empty()) return nested;
  for (const auto& rel : Candidates(workspace)) {
    Store store(core::JoinPath(workspace, rel));
    // A ".git" folder git does not accept would send git up to the enclosing
    // repository, which must not be listed a second time under this name.
    if (!store.IsRepoRoot(ctx)) continue;
    nested.push_back({rel, core::BaseName(rel), store.CurrentBranch(ctx), true});
  }
  std::sort(nested.begin(), nested.end(),
            [](const RepoInfo& a, const RepoInfo& b) { return a.path < b.path; });
  return nested;
}

core::Result<std::string> AbsPath(std::string_view workspace, std::string_view repo_rel) {
  std::string_view rel = core::TrimSpace(repo_rel);
  if (rel.empty() || rel == ".") return core::CleanPath(workspace);
  std::string abs = TRY(Absolute(std::string(workspace) + "/" + std::string(rel)));
  std::string abs_ws = TRY(Absolute(std::string(workspace)));
  bool inside = abs == abs_ws || (abs.size() > abs_ws.size() && abs.starts_with(abs_ws) &&
                                  (abs_ws == "/" || abs[abs_ws.size()] == '/'));
  if (!inside) return core::Fail(kErrPermissionDenied);
  // A symbolic link inside the workspace must not lead git to a folder
  // outside it. A workspace that does not exist has nothing to lead through.
  auto resolved = safepath::CheckResolved(abs_ws, abs, rel);
  if (!resolved && !resolved.error().Is(core::kNotExist)) return core::Fail(kErrPermissionDenied);
  return abs;
}

std::string ChangeFingerprint(const std::vector<RepoChanges>& repos) {
  std::vector<std::string> lines;
  for (const auto& repo : repos) {
    for (const auto& e : repo.entries)
      lines.push_back(repo.path + "\t" + e.path + "\t" + e.x + e.y);
  }
  if (lines.empty()) return "";
  std::sort(lines.begin(), lines.end());
  std::string text = core::Join(lines, "\n");
  return core::HexEncode(core::SHA256(text).substr(0, 8));
}

}  // namespace gitstore
