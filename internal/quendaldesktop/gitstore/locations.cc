// Where the git that runs in a folder reads and writes: its work tree, its
// repository (a worktree's lies in the main repository's), the part shared
// with other work trees, and the repositories of its submodules, checked out
// or only kept under modules/. Asked of git itself, never guessed from the
// folder's .git entry.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>

#include "internal/quendaldesktop/gitstore/gitstore.h"
#include "internal/shared/core/files.h"
#include "internal/shared/core/strings.h"

namespace gitstore {
namespace {

// A submodule's name may hold "/", so its repository may lie this many
// folders down; deeper nesting is not followed.
constexpr int kMaxModuleDepth = 64;

// A repository as git recognises one: HEAD, and objects of its own or
// shared through commondir.
bool looksLikeRepo(const std::string& dir) {
  struct stat st;
  if (::lstat(core::JoinPath(dir, "HEAD").c_str(), &st) != 0 ||
      !(S_ISREG(st.st_mode) || S_ISLNK(st.st_mode))) {
    return false;
  }
  return core::IsDir(core::JoinPath(dir, "objects")) ||
         core::IsRegularFile(core::JoinPath(dir, "commondir"));
}

std::vector<std::string> subfolders(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string path = core::JoinPath(dir, name);
    struct stat st;
    // Links are not followed: git makes none here.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) out.push_back(std::move(path));
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

const std::vector<std::string>& locateArgs() {
  static const std::vector<std::string> args = {"rev-parse",
                                                "--path-format=absolute",
                                                "--is-inside-work-tree",
                                                "--show-toplevel",
                                                "--show-prefix",
                                                "--absolute-git-dir",
                                                "--git-common-dir",
                                                "--git-path",
                                                "index",
                                                "--git-path",
                                                "modules"};
  return args;
}

std::optional<Locations> parseLocations(std::string_view out) {
  std::vector<std::string> lines = core::Split(out, "\n");
  // Seven answers, each ended by a line feed.
  if (lines.size() != 8 || !lines.back().empty() || lines[0] != "true") return std::nullopt;
  Locations loc;
  loc.top = lines[1];
  loc.prefix = lines[2];
  while (loc.prefix.ends_with("/")) loc.prefix.pop_back();
  loc.git_dir = lines[3];
  loc.common_dir = lines[4];
  loc.index = lines[5];
  loc.modules = lines[6];
  for (const std::string* p : {&loc.top, &loc.git_dir, &loc.common_dir, &loc.index, &loc.modules}) {
    if (!core::IsAbsPath(*p)) return std::nullopt;
  }
  return loc;
}

core::Result<std::vector<std::string>> findModuleRepos(const std::string& modules) {
  std::vector<std::string> repos;
  std::function<core::Status(const std::string&, int)> walk = [&](const std::string& dir,
                                                                  int depth) -> core::Status {
    if (depth > kMaxModuleDepth) return {};
    for (const auto& sub : subfolders(dir)) {
      if (!looksLikeRepo(sub)) {
        TRY(walk(sub, depth + 1));  // part of a name that holds "/"
        continue;
      }
      if (repos.size() >= kMaxSubmodules) {
        return core::Failf("more than {} submodule repositories under {}", kMaxSubmodules, modules);
      }
      repos.push_back(sub);
      TRY(walk(core::JoinPath(sub, "modules"), depth + 1));
    }
    return {};
  };
  TRY(walk(modules, 0));
  std::sort(repos.begin(), repos.end());
  return repos;
}

std::vector<std::string> Locations::Folders() const {
  std::vector<std::string> all;
  for (const std::string* p : {&top, &git_dir, &common_dir, &modules}) {
    if (!p->empty() && core::PathExists(*p)) all.push_back(core::RealOrCleanPath(*p));
  }
  std::sort(all.begin(), all.end());
  std::vector<std::string> outer;
  for (const auto& p : all) {
    bool inside = std::any_of(outer.begin(), outer.end(),
                              [&](const std::string& o) { return core::PathWithin(p, o); });
    if (!inside) outer.push_back(p);
  }
  return outer;
}

core::Result<std::optional<Locations>> Store::Locate(const core::ContextPtr& ctx) const {
  bool timed_out = false;
  return locate(ctx, true, &timed_out);
}

}  // namespace gitstore
