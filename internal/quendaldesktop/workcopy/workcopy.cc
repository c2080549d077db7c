#include "internal/quendaldesktop/workcopy/workcopy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>

#include "internal/quendaldesktop/gitstore/gitstore.h"
#include "internal/quendaldesktop/safepath/safepath.h"
#include "internal/quendaldesktop/workcopy/gitdir.h"
#include "internal/quendaldesktop/workcopy/tree.h"
#include "internal/quendaldesktop/workcopy/watch.h"
#include "internal/shared/core/environ.h"
#include "internal/shared/core/files.h"
#include "internal/shared/core/removal.h"
#include "internal/shared/core/strings.h"

namespace workcopy {
namespace {

// How many of the changes made through linked folders a record names.
constexpr size_t kNamedChanges = 10;

std::string tempFolder() {
  std::string tmp = core::Getenv("TMPDIR");
  return tmp.empty() ? "/tmp" : tmp;
}

core::Result<std::string> makeRoot(const std::string& parent) {
  for (const std::string& where : {parent, tempFolder()}) {
    if (where.empty()) continue;
    std::string tmpl = core::JoinPath(where, kCopyPrefix);
    tmpl.append("XXXXXX");
    if (::mkdtemp(tmpl.data())) return tmpl;
  }
  return core::Fail(core::ErrnoError("mkdtemp", parent.empty() ? tempFolder() : parent, errno));
}

// Where the private copies of repositories kept outside the workspace go,
// beside the copy of the workspace.
constexpr std::string_view kPrivateRepositories = ".repositories";

// Marks a link target that names a place in the copy, whose root is known
// only once it is made.
constexpr std::string_view kInCopy = "\x01copy";

// The workspace-relative path `abs` names, when it lies in the workspace
// (under one of its paths).
std::optional<std::string> insideWorkspace(const std::vector<std::string>& roots,
                                           const std::string& abs) {
  for (const auto& r : roots) {
    if (abs == r) return std::string();
    if (abs.starts_with(r + "/")) return abs.substr(r.size() + 1);
  }
  return std::nullopt;
}

// Links resolve in the copy as they do in the workspace: an absolute link
// into the workspace points at the same place in the copy, a relative one
// out of it at its target.
void repointLinks(const std::string& ws, const std::vector<std::string>& roots, Tree& tree) {
  for (auto& l : tree.links) {
    if (l.target.empty()) continue;
    if (l.target[0] == '/') {
      if (auto rel = insideWorkspace(roots, core::CleanPath(l.target))) {
        l.target = std::string(kInCopy) + (rel->empty() ? "" : "/" + *rel);
      }
      continue;
    }
    std::string abs =
        core::CleanPath(core::JoinPath(core::DirName(core::JoinPath(ws, l.rel)), l.target));
    if (!insideWorkspace({ws}, abs)) l.target = abs;
  }
}

}  // namespace

core::Status shareObjects(const std::string& ws, const std::string& root, const std::string& rel) {
  std::string src = core::JoinPath(ws, rel);
  std::string dst = core::JoinPath(root, rel);
  auto real = core::RealPath(src);
  if (!real) return core::Fail("resolve " + src);
  TRY(core::MkdirAll(core::JoinPath(dst, "info")));
  TRY(core::MkdirAll(core::JoinPath(dst, "pack")));
  return core::WriteFileAtomic(core::JoinPath(dst, "info/alternates"), *real + "\n", 0644);
}

// How Prepare reaches a copy's private parts.
struct Builder {
  // Copies the workspace's folder `folder` into the copy for real; with
  // `clone_only`, only where the file system clones its files (else
  // kErrNoClone, before anything is made when the first file tells).
  static core::Status copyFolder(const core::ContextPtr& ctx, Copy& c, const std::string& ws,
                                 const std::string& folder, int threads, bool clone_only) {
    Tree tree;
    Walk(ws, folder, WalkOptions{}, tree);
    if (clone_only && !tree.files.empty() &&
        !CanClone(core::JoinPath(ws, tree.files.front()), c.root_)) {
      return core::Fail(core::Error(folder + ": the file system cannot clone", &kErrNoClone));
    }
    repointLinks(ws, {ws}, tree);
    for (auto& l : tree.links) {
      if (l.target.starts_with(kInCopy)) l.target = c.root_ + l.target.substr(kInCopy.size());
    }
    CopyStats stats;
    TRY(Fill(ctx, ws, c.root_, tree, threads, stats, clone_only));
    c.files_ += stats.files;
    c.cloned_ += stats.cloned;
    return {};
  }

  // A large folder: cloned where the file system can, else linked.
  static core::Status cloneOrLink(const core::ContextPtr& ctx, Copy& c, const std::string& ws,
                                  const std::string& folder, bool may_clone, int threads) {
    std::string dst = core::JoinPath(c.root_, folder);
    if (may_clone) {
      auto cloned = copyFolder(ctx, c, ws, folder, threads, /*clone_only=*/true);
      if (cloned) return {};
      if (!cloned.error().Is(kErrNoClone)) return cloned;
      TRY(core::RemoveBelow(c.root_, folder));
    }
    if (::symlink(core::JoinPath(ws, folder).c_str(), dst.c_str()) != 0) {
      return core::Fail(core::ErrnoError("symlink", dst, errno));
    }
    c.linked_.push_back(folder);
    return {};
  }

  static core::Status materialize(const core::ContextPtr& ctx, Copy& c, const std::string& ws,
                                  const std::string& rel, int threads) {
    auto& linked = c.linked_;
    for (auto it = linked.begin(); it != linked.end(); ++it) {
      if (rel != *it && !rel.starts_with(*it + "/")) continue;
      // A pending change inside a linked folder must not write through the
      // link into the workspace: the folder is copied for real first.
      std::string folder = *it;
      std::string dst = core::JoinPath(c.root_, folder);
      if (::unlink(dst.c_str()) != 0) return core::Fail(core::ErrnoError("unlink", dst, errno));
      TRY(copyFolder(ctx, c, ws, folder, threads, /*clone_only=*/false));
      linked.erase(it);
      return {};
    }
    return {};
  }

  static core::Status apply(const core::ContextPtr& ctx, Copy& c, const std::string& ws,
                            const PendingFile& p, int threads) {
    std::string rel = TRY(PendingRel(ws, p.path));
    TRY(materialize(ctx, c, ws, rel, threads));
    // Nothing on the way may lead out of the copy (a link into the workspace).
    std::string abs = TRY(safepath::Resolve(c.root_, rel));
    if (p.change_type == "deleted") {
      if (::unlink(abs.c_str()) != 0 && errno != ENOENT) {
        return core::Fail(core::ErrnoError("remove", rel, errno));
      }
    } else {
      TRY(core::MkdirAll(core::DirName(abs)));
      int fd = TRY(safepath::OpenNoFollow(abs, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
      core::Status wrote = core::WriteAll(fd, p.after, rel);
      if (::close(fd) != 0 && wrote) wrote = core::Fail(core::ErrnoError("write", rel, errno));
      TRY(wrote);
    }
    ++c.applied_;
    return {};
  }
};

core::Result<std::string> PendingRel(const std::string& ws, std::string_view path) {
  std::string p = core::TrimSpaceCopy(path);
  std::string abs = TRY(safepath::Join(ws, p));
  // Join keeps the result inside the workspace: no longer means the root.
  if (abs.size() <= ws.size()) return core::Fail("path names the workspace itself");
  return std::string(std::string_view(abs).substr(ws.size() + 1));
}

Copy::~Copy() { (void)Remove(); }

core::Status Copy::Remove() {
  if (base_.empty()) return {};
  std::string base = std::move(base_);
  base_.clear();
  root_.clear();
  return core::RemoveTree(base);
}

std::string Copy::Describe() const {
  std::string out =
      fmt::format("Ran in a scratch copy of the workspace with {} pending change{} applied.",
                  applied_, applied_ == 1 ? "" : "s");
  if (!linked_.empty()) {
    out += " Linked, not copied, so the tests' writes there reach the workspace: " +
           core::Join(linked_, ", ") + ".";
  }
  if (watch_) {
    std::vector<std::string> changed = ChangedSince(*watch_, watched_ws_);
    if (!changed.empty()) {
      size_t more = changed.size() > kNamedChanges ? changed.size() - kNamedChanges : 0;
      changed.resize(changed.size() - more);
      out += " Changed in the workspace through those links while the tests ran: " +
             core::Join(changed, ", ") + (more ? fmt::format(" and {} more", more) : "") + ".";
    }
  }
  if (!reconfigured_.empty()) {
    out += " Configured again in the copy: " + core::Join(reconfigured_, ", ") + ".";
  }
  if (!linked_out_.empty()) {
    out += " Linked out of the workspace, so the tests' writes there reach where the links lead: " +
           core::Join(linked_out_, ", ") + ".";
  }
  if (!left_out_.empty()) {
    std::vector<std::string> parts;
    for (const auto& l : left_out_) parts.push_back(l.folder + " (" + l.reason + ")");
    out += " Left out: " + core::Join(parts, ", ") + ".";
  }
  return out;
}

core::Result<std::unique_ptr<Copy>> Prepare(const core::ContextPtr& ctx, const Options& opts) {
  if (core::TrimSpace(opts.workspace).empty()) return core::Fail("workspace copy: no workspace");
  const std::string ws = core::CleanPath(opts.workspace);
  if (!core::IsDir(ws)) return core::Fail("workspace copy: not a folder: " + ws);
  std::vector<std::string> needles = {ws};
  if (auto real = core::RealPath(ws); real && *real != ws) needles.push_back(*real);
  // Every repository git may enter from the workspace gets a private one in
  // the copy (MakeRepositories); the workspace's own .git entry (a
  // worktree's names the main repository) stays out.
  const gitstore::Reach reach = TRY_WRAP(gitstore::Store(ws).Reachable(ctx), "workspace copy");
  const std::optional<gitstore::Locations>& git = reach.own;
  // The folders that hold a .git entry: their files are made to name the
  // copy's repositories, so they are copied, never linked.
  std::vector<std::string> entry_dirs;
  const std::string real_ws = core::RealOrCleanPath(ws);
  for (const auto& r : reach.repos) {
    std::string dir = core::RealOrCleanPath(core::DirName(r.dot_git));
    if (!r.dot_git.empty() && core::PathWithin(dir, real_ws) && dir != real_ws) {
      entry_dirs.push_back(dir.substr(real_ws.size() + 1));
    }
  }
  auto holds_repository = [&](const std::string& folder) {
    return std::any_of(entry_dirs.begin(), entry_dirs.end(),
                       [&](const std::string& d) { return core::PathWithin(d, folder); });
  };

  // The folders the project ignores: copied when small, linked when large,
  // left out when their files name the workspace's path.
  std::vector<std::string> ignored =
      opts.ignored ? opts.ignored(ctx, ws) : gitstore::Store(ws).IgnoredFolders(ctx);
  std::sort(ignored.begin(), ignored.end());
  std::set<std::string> skip;
  struct Large {
    std::string folder;
    bool may_clone;  // within the file count a copy takes
  };
  std::vector<Large> large;
  std::vector<LeftOut> left_out;
  std::vector<std::string> rebuild;
  for (const auto& folder : ignored) {
    if (auto err = ctx->Err()) return core::Fail(*err);
    if (folder == ".quendal" || folder.starts_with(".quendal/")) continue;
    FolderFacts facts = Inspect(ws, folder, needles, opts.scan_budget);
    if (facts.names_workspace) {
      skip.insert(folder);
      if (IsBuildTree(ws, folder)) {
        rebuild.push_back(folder);
      } else {
        left_out.push_back({folder, "its files name the workspace's path"});
      }
    } else if ((facts.bytes > opts.link_above_bytes || facts.files > opts.link_above_files) &&
               !holds_repository(folder)) {
      skip.insert(folder);
      large.push_back({folder, facts.files <= opts.link_above_files});
    }
  }
  const bool at_top = git && git->prefix.empty();
  if (at_top) skip.insert(".git");
  Tree tree;
  Walk(ws, "", WalkOptions{.skip = &skip}, tree);
  if (at_top) {
    std::erase(tree.files, ".git");
    std::erase_if(tree.links, [](const Tree::Link& l) { return l.rel == ".git"; });
  }
  repointLinks(ws, needles, tree);
  // What of the workspace the copy does not hold for real: the folders
  // left out, and (once known) those linked.
  std::vector<std::string> not_copied = {".quendal"};
  for (const auto& f : skip) {
    if (std::none_of(large.begin(), large.end(), [&](const Large& l) { return l.folder == f; })) {
      not_copied.push_back(f);
    }
  }
  auto copied = [&not_copied](const std::string& rel) {
    return std::none_of(not_copied.begin(), not_copied.end(),
                        [&](const std::string& f) { return core::PathWithin(rel, f); });
  };
  LeaveOutOtherWorktrees(reach, ws, copied, tree);

  std::unique_ptr<Copy> copy(new Copy());
  copy->base_ = TRY_WRAP(makeRoot(opts.parent), "workspace copy");
  // The copy of the workspace (below the top of its work tree, under a
  // copy of the top, so that paths in the repository mean the same files)
  // keeps its name; repositories kept outside it get theirs beside it.
  std::string name = core::BaseName(git ? git->top : ws);
  if (name.empty() || name == "/" || name == "." || name == kPrivateRepositories) {
    name = "workspace";
  }
  const std::string top = core::JoinPath(copy->base_, name);
  copy->root_ = git && !at_top ? core::JoinPath(top, git->prefix) : top;
  TRY_WRAP(core::MkdirAll(copy->root_), "workspace copy");
  // From here a failure removes the copy with `copy`.
  for (auto& l : tree.links) {
    if (l.target.starts_with(kInCopy)) l.target = copy->root_ + l.target.substr(kInCopy.size());
  }
  CopyStats stats;
  if (auto st = Fill(ctx, ws, copy->root_, tree, opts.threads, stats); !st) {
    return core::Fail(st.error().Wrap("workspace copy"));
  }
  copy->files_ = stats.files;
  copy->cloned_ = stats.cloned;
  for (const auto& l : large) {
    if (auto st = Builder::cloneOrLink(ctx, *copy, ws, l.folder, l.may_clone, opts.threads); !st) {
      return core::Fail(st.error().Wrap("workspace copy"));
    }
  }
  copy->left_out_ = std::move(left_out);
  {
    not_copied.insert(not_copied.end(), copy->linked_.begin(), copy->linked_.end());
    CopyLayout layout{.ws = ws,
                      .base = top,
                      .root = copy->root_,
                      .private_dir = core::JoinPath(copy->base_, kPrivateRepositories),
                      .copied = copied,
                      .links = {}};
    for (const auto& l : tree.links) layout.links.push_back(l.rel);
    layout.left_out = [&copy](const std::string& rel, const std::string& why) {
      copy->left_out_.push_back({rel, why});
    };
    layout.linked_out = [&copy](const std::string& rel) { copy->linked_out_.push_back(rel); };
    layout.copy_bytes = opts.link_above_bytes;
    layout.copy_files = opts.link_above_files;
    auto st = MakeRepositories(ctx, reach, layout, opts.threads);
    if (!st) return core::Fail(st.error().Wrap("workspace copy: its own repositories"));
  }

  for (const auto& p : opts.pending) {
    if (auto st = Builder::apply(ctx, *copy, ws, p, opts.threads); !st) {
      return core::Fail(st.error().Wrap("apply pending change to " + core::TrimSpaceCopy(p.path)));
    }
  }
  // With the pending changes in place, as they may change the build.
  for (const auto& folder : rebuild) {
    core::Result<std::vector<std::string>> env = std::vector<std::string>{};
    if (opts.program_env) env = opts.program_env(copy->root_);
    auto st = env ? Reconfigure(ctx, ws, needles, copy->root_, folder, *env)
                  : core::Status(core::Fail(env.error()));
    if (st) {
      copy->reconfigured_.push_back(folder);
      continue;
    }
    if (auto err = ctx->Err()) return core::Fail(*err);
    // Reached from the copy's root without a link: what the configure run
    // left in the copy cannot carry the removal out of it.
    (void)core::RemoveBelow(copy->root_, folder);
    copy->left_out_.push_back({folder,
                               "its files name the workspace's path, and configuring it "
                               "again in the copy failed: " +
                                   st.error().message()});
  }
  // What the linked folders hold now, to name what the tests change there.
  if (!copy->linked_.empty()) {
    copy->watch_ = std::make_unique<Watch>(Record(ws, copy->linked_));
    copy->watched_ws_ = ws;
  }
  return copy;
}

}  // namespace workcopy
