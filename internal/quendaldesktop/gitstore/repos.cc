// The repositories of a workspace, their absolute roots and the change
// fingerprint over all of them.
#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "internal/quendaldesktop/gitstore/gitstore.h"
#include "internal/quendaldesktop/safepath/safepath.h"
#include "internal/shared/core/files.h"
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

// Folder names below `dir` in byte order, links and other entries left out.
// An unreadable folder gives none.
std::vector<std::string> SubFolders(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    if (::lstat(core::JoinPath(dir, name).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    out.push_back(std::move(name));
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

void Walk(const std::string& workspace, const std::string& rel,
          std::vector<std::string>& candidates) {
  std::string dir = rel.empty() ? workspace : core::JoinPath(workspace, rel);
  for (const auto& name : SubFolders(dir)) {
    if (name == ".git") {
      if (!rel.empty()) candidates.push_back(rel);
      continue;
    }
    if (IsSkipDir(name)) continue;
    std::string child = rel.empty() ? name : rel + "/" + name;
    if (std::count(child.begin(), child.end(), '/') >= kMaxRepoDepthSlashes) continue;
    Walk(workspace, child, candidates);
  }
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
  std::vector<std::string> candidates;
  Walk(workspace, "", candidates);
  std::set<std::string> seen;
  std::vector<RepoInfo> nested;
  for (const auto& rel : candidates) {
    if (!seen.insert(rel).second) continue;
    Store store(core::JoinPath(workspace, rel));
    // A ".git" folder git does not accept would send git up to the enclosing
    // repository, which must not be listed a second time under this name.
    if (!store.IsRepoRoot(ctx)) continue;
    nested.push_back({rel, core::BaseName(rel), store.CurrentBranch(ctx), true});
  }
  std::sort(nested.begin(), nested.end(),
            [](const RepoInfo& a, const RepoInfo& b) { return a.path < b.path; });
  repos.insert(repos.end(), nested.begin(), nested.end());
  return repos;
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
