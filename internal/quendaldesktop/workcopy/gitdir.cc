// The scratch copy's own repository. git in the copy must never write where
// the workspace's git does: a worktree's .git file names the main
// repository, a workspace below the top of its work tree has its .git above
// it, a submodule's repository lies under the parent's modules/. So the copy
// gets a repository of its own, made from where git itself says the
// workspace's lies: its files copied (a worktree's own part over the common
// part it shares), its objects read through alternates and new ones written
// into its own store, the work tree paths its submodules name pointed into
// the copy. Below the top, the entries outside the workspace are marked
// skip-worktree, as a sparse checkout would, so git sees them unchanged.
#include "internal/quendaldesktop/workcopy/gitdir.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <limits>
#include <optional>

#include "internal/quendaldesktop/workcopy/tree.h"
#include "internal/shared/core/environ.h"
#include "internal/shared/core/files.h"
#include "internal/shared/core/strings.h"
#include "internal/shared/process/process.h"

namespace workcopy {
namespace {

// What a linked worktree shares with the main repository (git's own list);
// everything else in its repository is its own.
bool isCommon(std::string_view rel) {
  for (std::string_view own :
       {"info/sparse-checkout", "logs/HEAD", "logs/refs/bisect", "logs/refs/rewritten",
        "logs/refs/worktree", "refs/bisect", "refs/rewritten", "refs/worktree"}) {
    if (core::PathWithin(rel, own)) return false;
  }
  for (std::string_view common :
       {"branches", "common", "config", "hooks", "info", "logs", "lost-found", "objects",
        "packed-refs", "refs", "remotes", "rr-cache", "shallow", "svn"}) {
    if (core::PathWithin(rel, common)) return true;
  }
  return false;
}

// Keeps the entries of `tree` whose path `keep` accepts.
void filter(Tree& tree, const std::function<bool(std::string_view)>& keep) {
  std::erase_if(tree.dirs, [&](const Tree::Dir& d) { return !keep(d.rel); });
  std::erase_if(tree.files, [&](const std::string& f) { return !keep(f); });
  std::erase_if(tree.links, [&](const Tree::Link& l) { return !keep(l.rel); });
  std::erase_if(tree.git_objects, [&](const std::string& o) { return !keep(o); });
}

// One git command in `cwd`, with `env` on top of ours.
core::Result<std::string> git(const core::ContextPtr& ctx, const std::string& cwd,
                              const std::vector<std::string>& args,
                              const std::vector<std::string>& env = {},
                              const std::string* input = nullptr, bool allow_fail = false) {
  process::Spec spec;
  spec.path = TRY(process::LookPath("git"));
  spec.argv = {"git"};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  std::vector<std::string> extra = env;
  extra.push_back("GIT_TERMINAL_PROMPT=0");
  spec.env = core::EnvironWith(extra);
  spec.cwd = cwd;
  process::CaptureOptions opts;
  opts.max_stdout = std::numeric_limits<size_t>::max();
  if (input) {
    opts.stdin_data = *input;
    opts.has_stdin_data = true;
  }
  auto ran = process::RunCapture(ctx, spec, opts);
  if (!ran) return std::unexpected(ran.error());
  if (ran->exit_code != 0 && !allow_fail) {
    return core::Failf("git {}: exit status {}: {}", core::Join(args, " "), ran->exit_code,
                       core::TrimSpace(ran->stderr_data));
  }
  return std::move(ran->stdout_data);
}

// Edits a configuration file of the copy's repository with git, in no
// repository: one whose work tree does not exist (yet) would stop git.
struct ConfigFile {
  const core::ContextPtr& ctx;
  std::string outside;  // a folder that is no repository: the copy's parent
  core::Result<std::string> operator()(const std::string& file,
                                       std::vector<std::string> args) const {
    // --get and --unset-all of a missing key exit non-zero.
    const bool may_miss = args.front() == "--get" || args.front() == "--unset-all";
    args.insert(args.begin(), {"config", "--file", file});
    return git(ctx, outside, args, {"GIT_CEILING_DIRECTORIES=" + core::DirName(outside)}, nullptr,
               may_miss);
  }
};

// `path` (absolute, in the workspace's repository or its common part) at the
// same place in the copy's repository; nullopt when it lies elsewhere.
struct RepoMap {
  std::string git_dir, common_dir, copy;
  std::optional<std::string> operator()(const std::string& path) const {
    std::string p = core::RealOrCleanPath(path);
    for (const std::string* from : {&git_dir, &common_dir}) {
      if (core::PathWithin(p, *from)) return copy + p.substr(from->size());
    }
    return std::nullopt;
  }
};

// A submodule's repository names its work tree (core.worktree, relative to
// itself): in the copy it names the same folder of the copy, or none when
// that lies outside the work tree.
core::Status repointWorkTree(const ConfigFile& config_file, const std::string& repo,
                             const std::string& copied, const std::string& top,
                             const std::string& base) {
  std::string config = core::JoinPath(copied, "config");
  if (!core::IsRegularFile(config)) return {};
  std::string value = core::TrimSpaceCopy(TRY(config_file(config, {"--get", "core.worktree"})));
  if (value.empty()) return {};
  std::string abs = core::CleanPath(core::IsAbsPath(value) ? value : core::JoinPath(repo, value));
  std::string real_abs = core::RealOrCleanPath(abs);
  if (core::PathWithin(real_abs, top)) {
    TRY(config_file(config, {"core.worktree", base + real_abs.substr(top.size())}));
  } else {
    TRY(config_file(config, {"--unset-all", "core.worktree"}));
  }
  return {};
}

}  // namespace

core::Status MakeGitDir(const core::ContextPtr& ctx, const gitstore::Locations& loc,
                        const std::string& base, const std::vector<std::string>& gitfiles,
                        int threads) {
  const std::string repo = core::JoinPath(base, ".git");
  const std::string git_dir = core::RealOrCleanPath(loc.git_dir);
  const std::string common = core::RealOrCleanPath(loc.common_dir);
  const std::string top = core::RealOrCleanPath(loc.top);
  const bool linked = git_dir != common;
  if (::mkdir(repo.c_str(), 0755) != 0) return core::Fail(core::ErrnoError("mkdir", repo, errno));

  // The common part (other worktrees' records left out: nothing in the copy
  // may reach them), then this work tree's own part over it.
  CopyStats stats;
  Tree shared;
  Walk(common, "", WalkOptions{.in_git = true}, shared);
  filter(shared, [&](std::string_view rel) {
    return !core::PathWithin(rel, "worktrees") && (!linked || isCommon(rel));
  });
  TRY(Fill(ctx, common, repo, shared, threads, stats));
  if (linked) {
    Tree own;
    Walk(git_dir, "", WalkOptions{.in_git = true}, own);
    filter(own, [](std::string_view rel) {
      for (std::string_view admin : {"commondir", "gitdir", "locked", "objects"}) {
        if (core::PathWithin(rel, admin)) return false;
      }
      return true;
    });
    TRY(Fill(ctx, git_dir, repo, own, threads, stats));
  }

  // Its work tree is the copy (a submodule's repository names its own).
  const ConfigFile config_file{ctx, core::DirName(base)};
  for (const std::string name : {"config", "config.worktree"}) {
    std::string file = core::JoinPath(repo, name);
    if (core::IsRegularFile(file)) TRY(config_file(file, {"--unset-all", "core.worktree"}));
  }
  const RepoMap map{git_dir, common, repo};
  for (const auto& sub : loc.module_repos) {
    if (auto copied = map(sub); copied && core::IsDir(*copied)) {
      TRY(repointWorkTree(config_file, core::RealOrCleanPath(sub), *copied, top, base));
    }
  }
  // A submodule's .git file names its repository: the copy's.
  for (const auto& rel : gitfiles) {
    std::string in_copy = core::JoinPath(base, rel);
    auto text = core::ReadFile(in_copy);
    if (!text || !text->starts_with("gitdir:")) continue;
    std::string target = core::TrimSpaceCopy(std::string_view(*text).substr(7));
    std::string from = core::JoinPath(loc.top, rel);
    std::string abs =
        core::IsAbsPath(target) ? target : core::JoinPath(core::DirName(from), target);
    if (auto mapped = map(abs)) {
      TRY(core::WriteFileAtomic(in_copy, "gitdir: " + *mapped + "\n", 0644));
    }
  }

  // Below the top: what lies outside the workspace is not in the copy, and
  // git is to take it as unchanged.
  if (!loc.prefix.empty()) {
    std::vector<std::string> guard =
        TRY(gitstore::Store(base).RepoConfigGuardFor(ctx)).Environment();
    std::string listed = TRY(git(ctx, base, {"ls-files", "-z"}, guard));
    std::string outside;
    for (const auto& path : core::Split(listed, std::string_view("\0", 1))) {
      if (path.empty() || core::PathWithin(path, loc.prefix)) continue;
      outside += path;
      outside.push_back('\0');
    }
    if (!outside.empty()) {
      TRY(git(ctx, base, {"update-index", "-z", "--skip-worktree", "--stdin"}, guard, &outside));
    }
  }
  return {};
}

}  // namespace workcopy
