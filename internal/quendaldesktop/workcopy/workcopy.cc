#include "internal/quendaldesktop/workcopy/workcopy.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "internal/quendaldesktop/gitstore/gitstore.h"
#include "internal/quendaldesktop/safepath/safepath.h"
#include "internal/quendaldesktop/workcopy/tree.h"
#include "internal/shared/core/environ.h"
#include "internal/shared/core/files.h"
#include "internal/shared/core/strings.h"

namespace workcopy {
namespace {

// A copy older than this in its parent folder was left by a crash.
constexpr auto kStaleAfter = std::chrono::hours(1);

std::string tempFolder() {
  std::string tmp = core::Getenv("TMPDIR");
  return tmp.empty() ? "/tmp" : tmp;
}

void removeStale(const std::string& parent) {
  DIR* d = ::opendir(parent.c_str());
  if (!d) return;
  std::vector<std::string> stale;
  auto now = std::chrono::system_clock::now();
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (!name.starts_with(kCopyPrefix)) continue;
    struct stat st;
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) {
      continue;
    }
    auto mtime = std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec);
    if (now - mtime > kStaleAfter) stale.emplace_back(name);
  }
  ::closedir(d);
  for (const auto& name : stale) (void)RemoveTree(core::JoinPath(parent, name));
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

// A copied git folder reads the workspace's objects through alternates and
// writes new ones into its own empty store.
core::Status shareObjects(const std::string& ws, const std::string& root, const std::string& rel) {
  std::string src = core::JoinPath(ws, rel);
  std::string dst = core::JoinPath(root, rel);
  auto real = core::RealPath(src);
  if (!real) return core::Fail("resolve " + src);
  TRY(core::MkdirAll(core::JoinPath(dst, "info")));
  TRY(core::MkdirAll(core::JoinPath(dst, "pack")));
  return core::WriteFileAtomic(core::JoinPath(dst, "info/alternates"), *real + "\n", 0644);
}

// Copies `tree` from the workspace into the copy.
core::Status fill(const core::ContextPtr& ctx, const std::string& ws, const std::string& root,
                  const Tree& tree, int threads, CopyStats& stats) {
  TRY(MakeDirsAndLinks(root, tree));
  for (const auto& rel : tree.git_objects) TRY(shareObjects(ws, root, rel));
  return CopyFiles(ctx, ws, root, tree.files, threads, stats);
}

// The workspace-relative form of a pending path; an absolute path inside the
// workspace counts as the file it names there.
core::Result<std::string> pendingRel(const std::string& ws, std::string_view path) {
  std::string p = core::TrimSpaceCopy(path);
  std::string abs = TRY(safepath::Join(ws, p));
  // Join keeps the result inside the workspace: no longer means the root.
  if (abs.size() <= ws.size()) return core::Fail("path names the workspace itself");
  return std::string(std::string_view(abs).substr(ws.size() + 1));
}

}  // namespace

// How Prepare reaches a copy's private parts.
struct Builder {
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
      Tree tree;
      Walk(ws, folder, WalkOptions{.detect_heavy = false}, tree);
      CopyStats stats;
      TRY(fill(ctx, ws, c.root_, tree, threads, stats));
      c.files_ += stats.files;
      c.cloned_ += stats.cloned;
      linked.erase(it);
      return {};
    }
    return {};
  }

  static core::Status apply(const core::ContextPtr& ctx, Copy& c, const std::string& ws,
                            const PendingFile& p, int threads) {
    std::string rel = TRY(pendingRel(ws, p.path));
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

Copy::~Copy() { (void)Remove(); }

core::Status Copy::Remove() {
  if (root_.empty()) return {};
  std::string root = std::move(root_);
  root_.clear();
  return RemoveTree(root);
}

std::string Copy::Describe() const {
  std::string out =
      fmt::format("Ran in a scratch copy of the workspace with {} pending change{} applied.",
                  applied_, applied_ == 1 ? "" : "s");
  if (!linked_.empty()) out += " Linked, not copied: " + core::Join(linked_, ", ") + ".";
  return out;
}

core::Result<std::unique_ptr<Copy>> Prepare(const core::ContextPtr& ctx, const Options& opts) {
  if (core::TrimSpace(opts.workspace).empty()) return core::Fail("workspace copy: no workspace");
  const std::string ws = core::CleanPath(opts.workspace);
  if (!core::IsDir(ws)) return core::Fail("workspace copy: not a folder: " + ws);

  // What to copy; heavy folders the project ignores are linked, the others
  // walked like any folder (they may hold heavy folders of their own).
  Tree tree;
  Walk(ws, "", WalkOptions{}, tree);
  std::vector<std::string> linked;
  IgnoredFn ignored = opts.ignored;
  if (!ignored) {
    ignored = [ws](const core::ContextPtr& c, const std::vector<std::string>& folders) {
      return gitstore::Store(ws).IgnoredPaths(c, folders);
    };
  }
  while (!tree.heavy.empty()) {
    if (auto err = ctx->Err()) return core::Fail(*err);
    std::vector<std::string> heavy = std::move(tree.heavy);
    tree.heavy.clear();
    std::set<std::string> skip = ignored(ctx, heavy);
    for (const auto& h : heavy) {
      if (skip.contains(h)) {
        linked.push_back(h);
      } else {
        Walk(ws, h, WalkOptions{}, tree);
      }
    }
  }
  std::sort(linked.begin(), linked.end());

  if (!opts.parent.empty() && opts.remove_stale) removeStale(opts.parent);
  std::unique_ptr<Copy> copy(new Copy());
  copy->root_ = TRY_WRAP(makeRoot(opts.parent), "workspace copy");
  // From here a failure removes the copy with `copy`.
  CopyStats stats;
  if (auto st = fill(ctx, ws, copy->root_, tree, opts.threads, stats); !st) {
    return core::Fail(st.error().Wrap("workspace copy"));
  }
  for (const auto& h : linked) {
    std::string dst = core::JoinPath(copy->root_, h);
    if (::symlink(core::JoinPath(ws, h).c_str(), dst.c_str()) != 0) {
      return core::Fail(core::ErrnoError("workspace copy: symlink", dst, errno));
    }
  }
  copy->linked_ = std::move(linked);
  copy->files_ = stats.files;
  copy->cloned_ = stats.cloned;

  for (const auto& p : opts.pending) {
    if (auto st = Builder::apply(ctx, *copy, ws, p, opts.threads); !st) {
      return core::Fail(st.error().Wrap("apply pending change to " + core::TrimSpaceCopy(p.path)));
    }
  }
  return copy;
}

}  // namespace workcopy
