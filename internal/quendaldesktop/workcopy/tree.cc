/*
 * Lists a folder tree in memory and recreates it elsewhere. The walk only reads: it goes down
 * through folder descriptors and sorts what it finds into folders, files, links and git object
 * stores. Fill then works through that Tree in a fixed order, folders and links before object
 * stores and file contents, because a file can only be created in a folder that exists. File
 * contents are copied by several threads that share the next index, a stop flag and the knowledge
 * of whether cloning works here.
 */
#include "internal/quendaldesktop/workcopy/tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <optional>
#include <thread>

#include "internal/quendaldesktop/workcopy/workcopy.h"
#include "internal/shared/core/files.h"

namespace workcopy {
namespace {

constexpr std::string_view kAppFolder = ".quendal";
constexpr std::string_view kGitFolder = ".git";
constexpr int kMaxThreads = 8;
constexpr size_t kFilesPerWorker = 64;
constexpr size_t kContextCheckEvery = 256;

std::string joinRel(const std::string& rel, std::string_view name) {
  if (rel.empty()) return std::string(name);
  std::string out = rel;
  out += '/';
  out += name;
  return out;
}

// readlinkat neither ends the text with a null nor reports that it cut it. A result that fills the
// buffer may therefore be cut, so the buffer doubles (256, then 512) and the link is read again
// until room is left over.
std::optional<std::string> readLinkAt(int dirfd, const char* name) {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlinkat(dirfd, name, buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

// Walks the open folder `fd` (taken over) whose path is `rel`.
void walkAt(int fd, const std::string& rel, bool in_git, const WalkOptions& opts, Tree& tree) {
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return;
  }
  struct Ent {
    std::string name;
    unsigned char type;
  };
  std::vector<Ent> ents;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    ents.push_back({std::string(name), e->d_type});
  }
  int dfd = ::dirfd(d);
  for (const auto& e : ents) {
    unsigned char type = e.type;
    // Some file systems leave the type out of readdir, so it is asked for here, without following
    // a link.
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(dfd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = IFTODT(st.st_mode);
    }
    std::string child = joinRel(rel, e.name);
    if (type == DT_REG) {
      tree.files.push_back(std::move(child));
    } else if (type == DT_LNK) {
      if (auto target = readLinkAt(dfd, e.name.c_str())) {
        tree.links.push_back({std::move(child), std::move(*target)});
      }
    } else if (type == DT_DIR) {
      // Only at the very top: a folder of this name further down is walked like any other.
      if (rel.empty() && !in_git && e.name == kAppFolder) continue;
      // A folder named objects counts as an object store only with a HEAD beside it; others, such
      // as a branch folder under refs/heads, are walked as usual. The store is neither listed in
      // `dirs` nor entered, so Fill has to provide it through shareObjects.
      if (in_git && e.name == "objects") {
        struct stat head;
        if (::fstatat(dfd, "HEAD", &head, AT_SYMLINK_NOFOLLOW) == 0) {
          tree.git_objects.push_back(std::move(child));
          continue;
        }
      }
      // Skipped folders are matched outside git folders only, so a git folder is never taken over
      // in part because of them.
      if (!in_git && opts.skip && opts.skip->contains(child)) continue;
      int cfd = ::openat(dfd, e.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (cfd < 0) continue;  // unreadable: skipped
      struct stat st;
      mode_t mode = ::fstat(cfd, &st) == 0 ? (st.st_mode & 0777) : 0755;
      // Listed before its contents are walked, which gives the parents-first order
      // MakeDirsAndLinks relies on. A folder that could not be opened is not listed, so the copy
      // lacks it altogether.
      tree.dirs.push_back({child, mode});
      walkAt(cfd, child, in_git || e.name == kGitFolder, opts, tree);
    }
    // Sockets, pipes and devices are no part of a copy.
  }
  ::closedir(d);
}

// Copies the bytes of `in` to `out`: a clone while the file system takes
// them, else an in-kernel copy, else read and write; only the clone when
// `clone_only`.
core::Status copyData(int in, int out, const std::string& dst, std::atomic<bool>& clone_ok,
                      bool clone_only, CopyStats& stats) {
  if (clone_only) {
    if (::ioctl(out, FICLONE, in) != 0) {
      return core::Fail(core::Error(core::ErrnoError("clone", dst, errno).message(), &kErrNoClone));
    }
    ++stats.cloned;
    return {};
  }
  // The flag is only a hint, so relaxed order is enough: a worker that still sees the old value
  // just tries one more clone. One failure turns cloning off for the rest of this CopyFiles call.
  if (clone_ok.load(std::memory_order_relaxed)) {
    if (::ioctl(out, FICLONE, in) == 0) {
      ++stats.cloned;
      return {};
    }
    // Not this file system (or not these files): stop trying.
    clone_ok.store(false, std::memory_order_relaxed);
  }
  return core::CopyData(in, out, dst);
}

core::Status copyOne(const std::string& src, const std::string& dst, std::atomic<bool>& clone_ok,
                     bool clone_only, CopyStats& stats) {
  // The file may have been replaced since the walk: O_NONBLOCK keeps the open from hanging on a
  // pipe, and the check below skips whatever is not a regular file.
  int in = ::open(src.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (in < 0) return {};  // unreadable, or gone meanwhile: skipped
  struct stat st;
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(in);
    return {};
  }
  // O_EXCL makes an existing file an error instead of overwriting it. The file stays private to
  // the owner until its contents are in and it gets the source's mode.
  int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (out < 0) {
    int err = errno;
    ::close(in);
    return core::Fail(core::ErrnoError("create", dst, err));
  }
  core::Status copied = copyData(in, out, dst, clone_ok, clone_only, stats);
  if (copied) {
    ::fchmod(out, st.st_mode & 0777);
    // Set after the data, since writing would move the modification time again.
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    ::futimens(out, times);
    ++stats.files;
  }
  ::close(in);
  // A late write error can first show up at close; it is reported unless the copy had already
  // failed.
  if (::close(out) != 0 && copied) return core::Fail(core::ErrnoError("write", dst, errno));
  return copied;
}

}  // namespace

void Walk(const std::string& root, const std::string& rel, const WalkOptions& opts, Tree& tree) {
  std::string path = rel.empty() ? root : core::JoinPath(root, rel);
  int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  // The root itself may be given as a link, but `rel` may not be one. Only `rel` is listed below,
  // not the folders above it.
  if (!rel.empty()) flags |= O_NOFOLLOW;
  int fd = ::open(path.c_str(), flags);
  if (fd < 0) return;
  if (!rel.empty()) {
    struct stat st;
    mode_t mode = ::fstat(fd, &st) == 0 ? (st.st_mode & 0777) : 0755;
    tree.dirs.push_back({rel, mode});
  }
  walkAt(fd, rel, opts.in_git, opts, tree);
}

core::Status MakeDirsAndLinks(const std::string& dst, const Tree& tree) {
  for (const auto& d : tree.dirs) {
    std::string path = core::JoinPath(dst, d.rel);
    // The owner's bits are added so files can be created inside: 0555 is asked for as 0755. An
    // existing folder is accepted as it is, while an existing entry in a link's place fails.
    if (::mkdir(path.c_str(), d.mode | S_IRWXU) != 0 && errno != EEXIST) {
      return core::Fail(core::ErrnoError("mkdir", path, errno));
    }
  }
  for (const auto& l : tree.links) {
    std::string path = core::JoinPath(dst, l.rel);
    if (::symlink(l.target.c_str(), path.c_str()) != 0) {
      return core::Fail(core::ErrnoError("symlink", path, errno));
    }
  }
  return {};
}

core::Status CopyFiles(const core::ContextPtr& ctx, const std::string& src, const std::string& dst,
                       const std::vector<std::string>& files, int threads, CopyStats& stats,
                       bool clone_only) {
  if (files.empty()) return {};
  int workers = threads > 0 ? threads
                            : std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 1,
                                         kMaxThreads);
  // One worker more for each 64 files, up to the limit: 63 files get one, 100 get two.
  workers = std::min<int>(workers, static_cast<int>(files.size() / kFilesPerWorker) + 1);

  std::atomic<size_t> next{0};
  std::atomic<bool> stop{false};
  std::atomic<bool> clone_ok{true};
  std::mutex mu;
  std::optional<core::Error> first;
  // Keeps the first error only; the other workers finish the file they are on and then see `stop`.
  auto fail = [&](core::Error err) {
    std::lock_guard lock(mu);
    if (!first) first = std::move(err);
    stop = true;
  };
  auto work = [&] {
    for (;;) {
      size_t i = next.fetch_add(1);
      if (i >= files.size() || stop) return;
      // Index 0 counts too, so a context that has already ended is noticed at the start.
      if (i % kContextCheckEvery == 0) {
        if (auto err = ctx->Err()) return fail(*err);
      }
      auto st = copyOne(core::JoinPath(src, files[i]), core::JoinPath(dst, files[i]), clone_ok,
                        clone_only, stats);
      if (!st) return fail(st.error());
    }
  };
  std::vector<std::thread> pool;
  // Starts at 1 because the calling thread works as well.
  for (int i = 1; i < workers; ++i) pool.emplace_back(work);
  work();
  for (auto& t : pool) t.join();
  if (first) return core::Fail(*first);
  return {};
}

bool CanClone(const std::string& src, const std::string& dst_dir) {
  int in = ::open(src.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (in < 0) return false;
  // mkostemp writes the final name into `probe`, which the unlink below needs.
  std::string probe = core::JoinPath(dst_dir, ".clone-probe-XXXXXX");
  int out = ::mkostemp(probe.data(), O_CLOEXEC);
  bool ok = out >= 0 && ::ioctl(out, FICLONE, in) == 0;
  if (out >= 0) {
    ::close(out);
    ::unlink(probe.c_str());
  }
  ::close(in);
  return ok;
}

core::Status Fill(const core::ContextPtr& ctx, const std::string& src, const std::string& dst,
                  const Tree& tree, int threads, CopyStats& stats, bool clone_only) {
  TRY(MakeDirsAndLinks(dst, tree));
  for (const auto& rel : tree.git_objects) TRY(shareObjects(src, dst, rel));
  return CopyFiles(ctx, src, dst, tree.files, threads, stats, clone_only);
}

}  // namespace workcopy
