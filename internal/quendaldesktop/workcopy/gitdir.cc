// The scratch copy's own repositories. git in the copy must never write
// where the workspace's git does: a worktree's .git file names the main
// repository, a workspace below the top of its work tree has its .git above
// it, a submodule's repository lies under the parent's modules/ (or behind
// a link there), a folder of the workspace may be a worktree of a repository
// elsewhere. So every repository git may enter from the workspace, as
// gitstore reaches them, gets a private one: its files copied, its objects
// read through alternates and new ones written into its own store, and
// every path that names it (.git files and links, worktree records, the
// links under modules/, the work trees repositories name) pointed into the
// copy. Below the top, the entries outside the workspace are marked
// skip-worktree, as a sparse checkout would, so git sees them unchanged.
#include "internal/quendaldesktop/workcopy/gitdir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <limits>
#include <optional>
#include <set>

#include "internal/quendaldesktop/workcopy/tree.h"
#include "internal/quendaldesktop/workcopy/workcopy.h"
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

// Whether a path inside a repository has a modules/ folder on the way: git
// follows a link there as it follows a folder.
bool underModules(std::string_view rel) {
  for (const auto& part : core::Split(rel, "/")) {
    if (part == "modules") return true;
  }
  return false;
}

using Copied = std::function<bool(const std::string& rel)>;

// The workspace-relative form of a real path in the workspace.
std::optional<std::string> relIn(const std::string& real_ws, const std::string& real) {
  if (real == real_ws) return std::string();
  if (core::PathWithin(real, real_ws)) return real.substr(real_ws.size() + 1);
  return std::nullopt;
}

// The workspace-relative path of a repository's .git entry, when the copy
// holds it.
std::optional<std::string> entryRel(const gitstore::Repository& r, const std::string& real_ws,
                                    const Copied& copied) {
  if (r.dot_git.empty()) return std::nullopt;
  auto rel = relIn(real_ws, core::RealOrCleanPath(core::DirName(r.dot_git)));
  if (!rel) return std::nullopt;
  std::string entry = rel->empty() ? ".git" : *rel + "/.git";
  if (!copied(entry)) return std::nullopt;
  return entry;
}

// The repositories of the linked worktrees whose .git entry the copy holds.
std::set<std::string> worktreesInCopy(const gitstore::Reach& reach, const std::string& real_ws,
                                      const Copied& copied) {
  std::set<std::string> out;
  for (const auto& r : reach.repos) {
    if (r.git_dir != r.common_dir && entryRel(r, real_ws, copied)) out.insert(r.git_dir);
  }
  return out;
}

// Whether `rel` (inside the repository `repo`) is copied: the records of
// worktrees the copy does not hold (`in_copy`) stay out, so nothing in the
// copy may reach them.
bool keepRecord(const std::set<std::string>& in_copy, const std::string& repo,
                std::string_view rel) {
  if (!core::PathWithin(rel, "worktrees") || rel == "worktrees") return true;
  std::string_view id = rel.substr(std::string_view("worktrees/").size());
  id = id.substr(0, id.find('/'));
  return in_copy.contains(core::JoinPath(repo, "worktrees/" + std::string(id)));
}

// Makes the private repositories of one copy.
class Repositories {
 public:
  Repositories(const core::ContextPtr& ctx, const gitstore::Reach& reach, const CopyLayout& layout,
               int threads)
      : ctx_(ctx),
        reach_(reach),
        layout_(layout),
        threads_(threads),
        real_ws_(core::RealOrCleanPath(layout.ws)),
        config_file_{ctx, core::DirName(layout.private_dir)},
        keep_worktrees_(worktreesInCopy(reach, real_ws_, layout.copied)) {
    if (reach.own) {
      own_git_ = core::RealOrCleanPath(reach.own->git_dir);
      own_common_ = core::RealOrCleanPath(reach.own->common_dir);
      top_ = core::RealOrCleanPath(reach.own->top);
    }
  }

  core::Status Make() {
    // The repositories the copy needs besides the workspace's own: those
    // whose .git entry it holds, and those kept under modules/ folders
    // (through links too).
    for (size_t i = reach_.own ? 1 : 0; i < reach_.repos.size(); ++i) {
      const gitstore::Repository& r = reach_.repos[i];
      if (!r.dot_git.empty() && !entryInCopy(r)) continue;
      // A bare one is entered only when pointed at: one the copy does not
      // hold is named by nothing in it.
      if (r.bare && !map(r.git_dir)) continue;
      needed_.push_back(&r);
    }
    if (reach_.own) TRY(makeOwn());
    // One kept in no copied folder gets a copy of its own; a linked
    // worktree's goes with the common part it lies in.
    std::vector<std::string> outside;
    for (const auto* r : needed_) {
      for (const std::string* dir : {&r->common_dir, &r->git_dir}) {
        if (!map(*dir)) outside.push_back(*dir);
      }
    }
    std::sort(outside.begin(), outside.end());
    for (const auto& dir : outside) {
      if (!map(dir)) TRY(privateCopy(dir));
    }
    collectCopiedLinks();
    TRY(repointModuleLinks());
    TRY(repointPartLinks());
    TRY(repointEntries());
    TRY(repointOutwardLinks());
    if (reach_.own && !reach_.own->prefix.empty()) TRY(skipOutside());
    return {};
  }

 private:
  // A link of the copy and the link it copies.
  struct Link {
    std::string in_copy, orig;
    std::string repo;  // the folder it lies in: its repository, the workspace or the top
  };

  std::optional<std::string> wsRel(const std::string& real) const { return relIn(real_ws_, real); }

  // A .git entry's place in the copy, when the copy holds it.
  std::optional<std::string> entryInCopy(const gitstore::Repository& r) const {
    auto rel = entryRel(r, real_ws_, layout_.copied);
    if (!rel) return std::nullopt;
    return core::JoinPath(layout_.root, *rel);
  }

  // Where a path of a user's repository (or of the workspace) lies in the
  // copy: the workspace's own repository is the copy's .git, a copied
  // folder of the workspace its copy, anything else its private copy;
  // nullopt when it has none yet.
  std::optional<std::string> map(const std::string& path) const {
    std::string p = core::RealOrCleanPath(path);
    if (reach_.own) {
      // Its own part over what it shares of the common part.
      const std::string own = core::JoinPath(layout_.base, ".git");
      if (core::PathWithin(p, own_git_)) return own + p.substr(own_git_.size());
      if (core::PathWithin(p, own_common_)) {
        std::string_view rel = std::string_view(p).substr(own_common_.size());
        if (!rel.empty()) rel.remove_prefix(1);
        if (own_git_ == own_common_ || rel.empty() || isCommon(rel) ||
            core::PathWithin(rel, "worktrees")) {
          return own + p.substr(own_common_.size());
        }
      }
    }
    if (auto rel = wsRel(p); rel && layout_.copied(*rel)) {
      return rel->empty() ? layout_.root : core::JoinPath(layout_.root, *rel);
    }
    for (const auto& [from, to] : units_) {
      if (core::PathWithin(p, from)) return to + p.substr(from.size());
    }
    return std::nullopt;
  }

  bool keep(const std::string& repo, std::string_view rel) const {
    return keepRecord(keep_worktrees_, repo, rel);
  }

  // The links of a copied repository folder `from` (copied to `to`), to
  // point into the copy: those under modules/, and every other one (objects,
  // refs or logs shared with another repository by links).
  void collectLinks(const Tree& tree, const std::string& from, const std::string& to) {
    for (const auto& l : tree.links) {
      Link link{core::JoinPath(to, l.rel), core::JoinPath(from, l.rel), from};
      if (underModules(l.rel)) {
        module_links_.push_back(std::move(link));
      } else {
        part_links_.push_back(std::move(link));
      }
    }
  }

  // The workspace's own repository, as the copy's .git: the common part
  // (other worktrees' records left out), then this work tree's own part
  // over it.
  core::Status makeOwn() {
    const std::string repo = core::JoinPath(layout_.base, ".git");
    const bool linked = own_git_ != own_common_;
    if (::mkdir(repo.c_str(), 0755) != 0) return core::Fail(core::ErrnoError("mkdir", repo, errno));
    Tree shared;
    Walk(own_common_, "", WalkOptions{.in_git = true}, shared);
    filter(shared, [&](std::string_view rel) {
      if (core::PathWithin(rel, "worktrees")) return keep(own_common_, rel);
      return !linked || isCommon(rel);
    });
    TRY(Fill(ctx_, own_common_, repo, shared, threads_, stats_));
    collectLinks(shared, own_common_, repo);
    if (linked) {
      Tree own;
      Walk(own_git_, "", WalkOptions{.in_git = true}, own);
      filter(own, [](std::string_view rel) {
        for (std::string_view admin : {"commondir", "gitdir", "locked", "objects"}) {
          if (core::PathWithin(rel, admin)) return false;
        }
        return true;
      });
      TRY(Fill(ctx_, own_git_, repo, own, threads_, stats_));
      collectLinks(own, own_git_, repo);
    }
    // Its work tree is the copy.
    for (const std::string name : {"config", "config.worktree"}) {
      std::string file = core::JoinPath(repo, name);
      if (core::IsRegularFile(file)) TRY(config_file_(file, {"--unset-all", "core.worktree"}));
    }
    return {};
  }

  // A new folder for a private copy.
  std::string nextPrivate() { return core::JoinPath(layout_.private_dir, std::to_string(++made_)); }

  // A private copy of a folder of a repository that lies outside the copy.
  core::Status privateCopy(const std::string& folder) {
    if (core::PathWithin(real_ws_, folder)) {
      return core::Fail("the repository " + folder + " holds the workspace");
    }
    const std::string dst = nextPrivate();
    TRY(core::MkdirAll(dst, 0755));
    Tree tree;
    Walk(folder, "", WalkOptions{.in_git = true}, tree);
    filter(tree, [&](std::string_view rel) { return keep(folder, rel); });
    TRY(Fill(ctx_, folder, dst, tree, threads_, stats_));
    collectLinks(tree, folder, dst);
    units_.push_back({folder, dst});
    return {};
  }

  // The links under modules/ of the repositories copied with the
  // workspace's folders.
  void collectCopiedLinks() {
    std::set<std::string> done;
    for (const auto* r : needed_) {
      for (const std::string* dir : {&r->common_dir, &r->git_dir}) {
        auto rel = wsRel(*dir);
        if (!rel || !layout_.copied(*rel) || !done.insert(*dir).second) continue;
        for (const auto& link : layout_.links) {
          if (!core::PathWithin(link, *rel) || link == *rel) continue;
          Link found{core::JoinPath(layout_.root, link), core::JoinPath(layout_.ws, link), *dir};
          if (underModules(std::string_view(link).substr(rel->empty() ? 0 : rel->size() + 1))) {
            module_links_.push_back(std::move(found));
          } else {
            part_links_.push_back(std::move(found));
          }
        }
      }
    }
  }

  // A link under modules/ leads to the copy of what it leads to in the
  // workspace's repositories. One that leads to a folder the copy holds no
  // repository for (a part of a submodule's name, or a place no repository
  // is kept yet) leads to a private folder holding links to the copies of
  // the repositories below it, and nothing else: git in the copy may make a
  // repository there, never in the user's folder.
  core::Status repointModuleLinks() {
    for (size_t i = 0; i < module_links_.size(); ++i) {
      const Link link = module_links_[i];
      const std::string& in_copy = link.in_copy;
      auto target = core::RealPath(link.orig);
      if (!target || !core::IsDir(*target)) continue;
      auto mapped = map(*target);
      if (!mapped) mapped = TRY(privateFolder(*target));
      if (core::RealOrCleanPath(in_copy) == core::RealOrCleanPath(*mapped)) continue;
      if (::unlink(in_copy.c_str()) != 0 || ::symlink(mapped->c_str(), in_copy.c_str()) != 0) {
        return core::Fail(core::ErrnoError("symlink", in_copy, errno));
      }
    }
    return {};
  }

  // Any other link of a copied repository that leads out of it: git writes
  // objects, refs and logs through it. In the copy it leads to a private
  // copy of what it leads to (an object store is read through alternates
  // instead, a file is copied in its place); a broken one is left out. One
  // that stays inside its repository resolves in the copy as it is.
  core::Status repointPartLinks() {
    for (size_t i = 0; i < part_links_.size(); ++i) {
      if (i >= gitstore::kMaxModuleFolders) {
        return core::Failf("more than {} links in the repositories", gitstore::kMaxModuleFolders);
      }
      const Link l = part_links_[i];
      auto text = core::ReadLink(l.orig);
      if (!text) continue;
      auto target = core::RealPath(l.orig);
      if (target && !core::IsAbsPath(*text) &&
          core::PathWithin(*target, core::RealOrCleanPath(l.repo))) {
        continue;
      }
      if (::unlink(l.in_copy.c_str()) != 0) {
        return core::Fail(core::ErrnoError("unlink", l.in_copy, errno));
      }
      if (!target) continue;
      auto mapped = map(*target);
      if (core::IsDir(*target)) {
        if (!mapped && core::BaseName(l.in_copy) == "objects") {
          TRY(shareObjects(core::DirName(l.orig), core::DirName(l.in_copy), "objects"));
          continue;
        }
        if (!mapped) {
          TRY(privateCopy(*target));
          mapped = map(*target);
        }
      } else if (!mapped) {
        struct stat st;
        if (::stat(target->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        TRY(core::WriteFileAtomic(l.in_copy, TRY(core::ReadFile(*target)), st.st_mode & 0777));
        continue;
      }
      if (!mapped || ::symlink(mapped->c_str(), l.in_copy.c_str()) != 0) {
        return core::Fail(core::ErrnoError("symlink", l.in_copy, mapped ? errno : ENOENT));
      }
    }
    return {};
  }

  // Whether `real` is one of the repositories the copy stands in for (a
  // git dir or common dir of the reach).
  bool known(const std::string& real) const {
    return std::any_of(reach_.repos.begin(), reach_.repos.end(),
                       [&](const auto& r) { return r.git_dir == real || r.common_dir == real; });
  }

  // Whether git started at `real` (a real path) works in one of those
  // repositories: it lies in one (or where links inside them lead), or the
  // first repository git finds on the way up is one.
  bool leadsToRepository(const std::string& real) const {
    auto within = [&](const std::vector<std::string>& folders) {
      return std::any_of(folders.begin(), folders.end(),
                         [&](const std::string& f) { return core::PathWithin(real, f); });
    };
    for (const auto& r : reach_.repos) {
      if (core::PathWithin(real, r.git_dir) || core::PathWithin(real, r.common_dir)) return true;
    }
    if (within(reach_.module_links) || within(reach_.part_links)) return true;
    std::string dir = core::IsDir(real) ? real : core::DirName(real);
    for (;;) {
      const std::string dot_git = core::JoinPath(dir, ".git");
      struct stat st;
      if (::lstat(dot_git.c_str(), &st) == 0) {
        if (auto repo = gitstore::repositoryAt(dot_git)) {
          return known(repo->git_dir) || known(repo->common_dir);
        }
        // git stops at a .git file it cannot use, and passes a folder by.
        if (!S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode)) return false;
      } else if (gitstore::isGitDirectory(dir)) {
        return known(core::RealOrCleanPath(dir));
      }
      if (dir == "/" || dir.empty()) return false;
      dir = core::DirName(dir);
    }
  }

  // Whether a .git entry of a repository other than the workspace's own
  // lies in the folder `real` of the work tree outside the workspace.
  bool holdsOtherRepository(const std::string& real) const {
    for (size_t i = reach_.own ? 1 : 0; i < reach_.repos.size(); ++i) {
      const std::string& dot_git = reach_.repos[i].dot_git;
      if (dot_git.empty()) continue;
      std::string dir = core::RealOrCleanPath(core::DirName(dot_git));
      if (core::PathWithin(dir, real) && !core::PathWithin(dir, real_ws_)) return true;
    }
    return false;
  }

  // Copies the folder `real` of the work tree outside the workspace to its
  // place in the copy of the top, but for the workspace and the top's own
  // repository, which the copy holds already. Gives its place; the links
  // it holds join `links`.
  core::Result<std::string> copyFromTop(const std::string& real, std::vector<Link>& links) {
    const std::string rel = real == top_ ? "" : real.substr(top_.size() + 1);
    const std::string dst = rel.empty() ? layout_.base : core::JoinPath(layout_.base, rel);
    // What an earlier link brought along is there already.
    for (const auto& done : done_from_top_) {
      if (core::PathWithin(rel, done) || done.empty()) return dst;
    }
    std::set<std::string> skip = {".git", reach_.own->prefix};
    for (const auto& done : done_from_top_) skip.insert(done);
    done_from_top_.insert(rel);
    Tree tree;
    if (core::IsDir(real)) {
      Walk(top_, rel, WalkOptions{.skip = &skip}, tree);
    } else {
      tree.files.push_back(rel);
    }
    if (!rel.empty()) TRY(core::MkdirAll(core::DirName(dst), 0755));
    std::erase_if(tree.files, [](const std::string& f) { return f == ".git"; });
    std::erase_if(tree.links, [](const Tree::Link& l) { return l.rel == ".git"; });
    TRY(Fill(ctx_, top_, layout_.base, tree, threads_, stats_));
    for (const auto& l : tree.links) {
      links.push_back({core::JoinPath(layout_.base, l.rel), core::JoinPath(top_, l.rel), top_});
    }
    return dst;
  }

  // A link of the workspace that leads out of it to where git would work in
  // one of the user's repositories leads to the copy's stand-in for it: the
  // private repository, or a copy of the folder of the work tree outside
  // the workspace (unless another repository lies in it); else the link is
  // left out. Links inside repositories are the part and module links'.
  core::Status repointOutwardLinks() {
    std::vector<Link> links;
    for (const auto& rel : layout_.links) {
      bool in_git = false;
      for (const auto& part : core::Split(rel, "/")) in_git = in_git || part == ".git";
      if (in_git) continue;
      links.push_back(
          {core::JoinPath(layout_.root, rel), core::JoinPath(layout_.ws, rel), layout_.ws});
    }
    const std::string real_base = core::RealOrCleanPath(layout_.base);
    for (size_t i = 0; i < links.size(); ++i) {
      if (auto err = ctx_->Err()) return core::Fail(*err);
      if (i >= gitstore::kMaxModuleFolders) {
        return core::Failf("more than {} links lead out of the workspace",
                           gitstore::kMaxModuleFolders);
      }
      const Link l = links[i];
      if (auto now = core::RealPath(l.in_copy); now && core::PathWithin(*now, real_base)) continue;
      auto target = core::RealPath(l.orig);
      if (!target) {
        // A broken one out of the workspace: a test writing through it
        // would make a file outside.
        auto text = core::ReadLink(l.orig);
        if (l.repo != layout_.ws || !text) continue;
        std::string named = core::CleanPath(
            core::IsAbsPath(*text) ? *text : core::JoinPath(core::DirName(l.orig), *text));
        auto folder = core::RealPath(core::DirName(named));
        if (folder && !core::PathWithin(*folder, real_ws_)) {
          TRY(leaveOut(l, "a link out of the workspace to nothing"));
        }
        continue;
      }
      std::optional<std::string> mapped;
      if (core::PathWithin(*target, real_ws_)) {
        // One of the top's that leads into the workspace: into its copy (a
        // folder the copy links or leaves out stays as the workspace's own
        // links to it).
        mapped = map(*target);
        if (!mapped) continue;
      } else {
        if (!leadsToRepository(*target)) {
          if (l.repo == layout_.ws) TRY(standInOutside(l, *target));
          continue;
        }
        mapped = map(*target);
        if (!mapped && !top_.empty() && core::PathWithin(*target, top_) &&
            !holdsOtherRepository(*target)) {
          mapped = TRY(copyFromTop(*target, links));
        }
      }
      if (::unlink(l.in_copy.c_str()) != 0) {
        return core::Fail(core::ErrnoError("unlink", l.in_copy, errno));
      }
      if (!mapped) {
        if (layout_.left_out) {
          std::string shown = l.orig.substr(l.repo.size() + 1);
          layout_.left_out(shown,
                           "a link to where git works in a repository the copy does not hold");
        }
        continue;
      }
      if (::symlink(mapped->c_str(), l.in_copy.c_str()) != 0) {
        return core::Fail(core::ErrnoError("symlink", l.in_copy, errno));
      }
    }
    return {};
  }

  // Takes a link of the workspace out of the copy, saying why.
  core::Status leaveOut(const Link& l, const std::string& why) {
    if (::unlink(l.in_copy.c_str()) != 0) {
      return core::Fail(core::ErrnoError("unlink", l.in_copy, errno));
    }
    if (layout_.left_out) layout_.left_out(l.orig.substr(l.repo.size() + 1), why);
    return {};
  }

  // A link of the workspace out of it to no repository (`target`, a real
  // path): what the tests write through it stays in the copy where it may:
  // a small place is copied privately and the link leads there; a larger
  // one stays linked and the record says so. A file they cannot write stays
  // as it is.
  core::Status standInOutside(const Link& l, const std::string& target) {
    struct stat st;
    if (::stat(target.c_str(), &st) != 0) return {};
    const bool dir = S_ISDIR(st.st_mode);
    if (!dir && (!S_ISREG(st.st_mode) || ::access(target.c_str(), W_OK) != 0)) return {};
    bool small = false;
    if (dir) {
      // Never a copy of a folder that holds the workspace.
      FolderFacts facts = Inspect(target, "", {}, 0);
      small = !core::PathWithin(real_ws_, target) && facts.bytes <= layout_.copy_bytes &&
              facts.files <= layout_.copy_files;
    } else {
      small = static_cast<uint64_t>(st.st_size) <= layout_.copy_bytes;
    }
    if (!small) {
      if (layout_.linked_out) layout_.linked_out(l.orig.substr(l.repo.size() + 1));
      return {};
    }
    const std::string dst = nextPrivate();
    if (dir) {
      TRY(core::MkdirAll(dst, 0755));
      Tree tree;
      Walk(target, "", WalkOptions{}, tree);
      // Its links resolve as they did.
      for (auto& link : tree.links) {
        if (link.target.empty() || core::IsAbsPath(link.target)) continue;
        std::string abs = core::CleanPath(
            core::JoinPath(core::DirName(core::JoinPath(target, link.rel)), link.target));
        if (!core::PathWithin(abs, target)) link.target = abs;
      }
      TRY(Fill(ctx_, target, dst, tree, threads_, stats_));
    } else {
      TRY(core::MkdirAll(core::DirName(dst), 0755));
      TRY(core::WriteFileAtomic(dst, TRY(core::ReadFile(target)), st.st_mode & 0777));
    }
    if (::unlink(l.in_copy.c_str()) != 0 || ::symlink(dst.c_str(), l.in_copy.c_str()) != 0) {
      return core::Fail(core::ErrnoError("symlink", l.in_copy, errno));
    }
    return {};
  }

  // A private folder that stands for `folder`: the repositories the copy
  // needs below it, linked at their places.
  core::Result<std::string> privateFolder(const std::string& folder) {
    const std::string dst = nextPrivate();
    TRY(core::MkdirAll(dst, 0755));
    for (const auto* r : needed_) {
      if (!core::PathWithin(r->git_dir, folder) || r->git_dir == folder) continue;
      auto mapped = map(r->git_dir);
      if (!mapped) continue;
      std::string at = dst + r->git_dir.substr(folder.size());
      TRY(core::MkdirAll(core::DirName(at), 0755));
      if (::symlink(mapped->c_str(), at.c_str()) != 0 && errno != EEXIST) {
        return core::Fail(core::ErrnoError("symlink", at, errno));
      }
    }
    return dst;
  }

  // Every .git entry of the copy names the copy's repository; every
  // repository's records of where its work tree and common part lie, and
  // the work tree it names, say the copy's.
  core::Status repointEntries() {
    std::set<std::string> configs;
    for (const auto* r : needed_) {
      auto mapped_git = map(r->git_dir), mapped_common = map(r->common_dir);
      if (!mapped_git || !mapped_common) return core::Fail("no copy of " + r->git_dir);
      const std::string& git_dir = *mapped_git;
      const std::string& common_dir = *mapped_common;
      if (auto entry = entryInCopy(*r)) {
        TRY(repointEntry(*entry, git_dir));
        std::string record = core::JoinPath(git_dir, "gitdir");
        if (r->git_dir != r->common_dir && core::IsRegularFile(record)) {
          TRY(core::WriteFileAtomic(record, *entry + "\n", 0644));
        }
      }
      if (core::RealOrCleanPath(gitstore::commonDirOf(git_dir)) !=
          core::RealOrCleanPath(common_dir)) {
        TRY(core::WriteFileAtomic(core::JoinPath(git_dir, "commondir"), common_dir + "\n", 0644));
      }
      for (const auto& [orig, copied] :
           {std::pair{r->git_dir, git_dir}, {r->common_dir, common_dir}}) {
        for (const char* name : {"config", "config.worktree"}) {
          std::string file = core::JoinPath(copied, name);
          if (core::IsRegularFile(file) && configs.insert(file).second) {
            TRY(repointWorkTree(file, orig));
          }
        }
      }
    }
    return {};
  }

  // A .git file or link of the copy that does not lead to `git_dir` is
  // made to.
  core::Status repointEntry(const std::string& entry, const std::string& git_dir) {
    if (core::RealOrCleanPath(resolveEntry(entry)) == core::RealOrCleanPath(git_dir)) return {};
    struct stat st;
    if (::lstat(entry.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    if (::lstat(entry.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      if (::unlink(entry.c_str()) != 0 || ::symlink(git_dir.c_str(), entry.c_str()) != 0) {
        return core::Fail(core::ErrnoError("symlink", entry, errno));
      }
      return {};
    }
    return core::WriteFileAtomic(entry, "gitdir: " + git_dir + "\n", 0644);
  }

  // Where a .git entry leads: a file's gitdir, else the entry itself.
  static std::string resolveEntry(const std::string& entry) {
    if (!core::IsRegularFile(entry)) return entry;
    return gitstore::gitFileTarget(entry).value_or(entry);
  }

  // A repository names its work tree (core.worktree, relative to itself, a
  // submodule's among others): in the copy it names the same folder of the
  // copy, or none when the copy does not hold it.
  core::Status repointWorkTree(const std::string& file, const std::string& repo) {
    std::string value = core::TrimSpaceCopy(TRY(config_file_(file, {"--get", "core.worktree"})));
    if (value.empty()) return {};
    std::string abs = core::CleanPath(core::IsAbsPath(value) ? value : core::JoinPath(repo, value));
    std::string real = core::RealOrCleanPath(abs);
    if (auto rel = wsRel(real); rel && layout_.copied(*rel)) {
      TRY(config_file_(file, {"core.worktree",
                              rel->empty() ? layout_.root : core::JoinPath(layout_.root, *rel)}));
    } else if (reach_.own && core::PathWithin(real, top_)) {
      TRY(config_file_(file, {"core.worktree", layout_.base + real.substr(top_.size())}));
    } else {
      TRY(config_file_(file, {"--unset-all", "core.worktree"}));
    }
    return {};
  }

  // Below the top: what lies outside the workspace is not in the copy, and
  // git is to take it as unchanged.
  core::Status skipOutside() {
    const std::string& base = layout_.base;
    const std::string& prefix = reach_.own->prefix;
    std::vector<std::string> guard =
        TRY(gitstore::Store(base).RepoConfigGuardFor(ctx_)).Environment();
    std::string listed = TRY(git(ctx_, base, {"ls-files", "-z"}, guard));
    std::string outside;
    for (const auto& path : core::Split(listed, std::string_view("\0", 1))) {
      if (path.empty() || core::PathWithin(path, prefix)) continue;
      outside += path;
      outside.push_back('\0');
    }
    if (!outside.empty()) {
      TRY(git(ctx_, base, {"update-index", "-z", "--skip-worktree", "--stdin"}, guard, &outside));
    }
    return {};
  }

  const core::ContextPtr& ctx_;
  const gitstore::Reach& reach_;
  const CopyLayout& layout_;
  const int threads_;
  const std::string real_ws_;
  const ConfigFile config_file_;
  std::string own_git_, own_common_, top_;
  std::vector<const gitstore::Repository*> needed_;
  const std::set<std::string> keep_worktrees_;  // linked worktrees' repositories the copy holds
  std::vector<std::pair<std::string, std::string>> units_;  // outside folder, its private copy
  int made_ = 0;                                            // private copies and folders made
  std::vector<Link> module_links_;
  std::vector<Link> part_links_;
  std::set<std::string> done_from_top_;  // folders of the top copied for links
  CopyStats stats_;
};

}  // namespace

void LeaveOutOtherWorktrees(const gitstore::Reach& reach, const std::string& ws,
                            const Copied& copied, Tree& tree) {
  const std::string real_ws = core::RealOrCleanPath(ws);
  const std::set<std::string> in_copy = worktreesInCopy(reach, real_ws, copied);
  std::set<std::string> done;
  for (const auto& r : reach.repos) {
    auto rel = relIn(real_ws, r.common_dir);
    if (!rel || !done.insert(*rel).second) continue;
    const std::string records = rel->empty() ? "worktrees" : *rel + "/worktrees";
    filter(tree, [&](std::string_view path) {
      if (!core::PathWithin(path, records)) return true;
      return keepRecord(in_copy, r.common_dir,
                        path.substr(records.size() - std::string_view("worktrees").size()));
    });
  }
}

core::Status MakeRepositories(const core::ContextPtr& ctx, const gitstore::Reach& reach,
                              const CopyLayout& layout, int threads) {
  return Repositories(ctx, reach, layout, threads).Make();
}

}  // namespace workcopy
