#include "internal/quendaldesktop/safepath/beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <tuple>
#include <vector>

#include "internal/quendaldesktop/safepath/safepath.h"
#include "internal/shared/core/files.h"
#include "internal/shared/core/gitfolders.h"
#include "internal/shared/core/strings.h"

namespace safepath {

core::Error escapeError(std::string_view rel);  // safepath.cc

namespace {

// As many links as the kernel follows in one path.
constexpr int kMaxLinks = 40;

std::atomic<bool> g_openat2_disabled{false};
std::mutex g_hook_mu;
std::function<void(const std::string&)>* g_written_hook = nullptr;

void WrittenHook(const std::string& shown) {
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard lock(g_hook_mu);
    if (g_written_hook) hook = *g_written_hook;
  }
  if (hook) hook(shown);
}
std::atomic<bool> g_no_openat2{false};

std::vector<std::string> Elements(std::string_view p) {
  std::vector<std::string> out;
  for (auto& e : core::Split(p, "/")) {
    if (!e.empty() && e != ".") out.push_back(std::move(e));
  }
  return out;
}

// `p` relative to `base` when it lies at or below it (both clean, absolute).
std::optional<std::string> Below(const std::string& base, const std::string& p) {
  if (p == base) return std::string();
  if (base == "/") return p.substr(1);
  if (p.size() > base.size() && p.compare(0, base.size(), base) == 0 && p[base.size()] == '/')
    return p.substr(base.size() + 1);
  return std::nullopt;
}

core::Result<std::string> ReadLinkAt(int dir_fd, const std::string& rel, const std::string& shown) {
  std::string buf(256, '\0');
  while (true) {
    ssize_t n = ::readlinkat(dir_fd, rel.c_str(), buf.data(), buf.size());
    if (n < 0) return core::Fail(core::ErrnoError("readlink", shown, errno));
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

bool IsLinkAt(int dir_fd, const std::string& name) {
  struct stat st;
  return ::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// One element at a time, never following a link: the path for kernels
// without openat2. The path holds no "..", so every step stays below. A link
// met on the way fails with ELOOP, as openat2 does.
int OpenByElements(int root_fd, const std::string& rel, int flags, mode_t mode) {
  std::vector<std::string> parts = Elements(rel);
  if (parts.empty()) return ::openat(root_fd, ".", flags | O_CLOEXEC, mode);
  for (const auto& p : parts) {
    if (p == "..") {
      errno = EXDEV;
      return -1;
    }
  }
  Fd folder;  // the current folder below the root
  int cur = root_fd;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    int next = ::openat(cur, parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      int err = errno;
      if (err == ENOTDIR && IsLinkAt(cur, parts[i])) err = ELOOP;
      errno = err;
      return -1;
    }
    folder = Fd(next);
    cur = next;
  }
  const std::string& last = parts.back();
  int fd = ::openat(cur, last.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  int err = errno;
  if (fd < 0 && err == ENOTDIR && IsLinkAt(cur, last)) err = ELOOP;
  // O_PATH with O_NOFOLLOW opens a link itself; openat2 refuses it.
  struct stat st;
  if (fd >= 0 && (flags & O_PATH) != 0 && ::fstat(fd, &st) == 0 && S_ISLNK(st.st_mode)) {
    ::close(fd);
    fd = -1;
    err = ELOOP;
  }
  errno = err;
  return fd;
}

int OpenBelow(int root_fd, const std::string& rel, int flags, mode_t mode) {
  if (!g_openat2_disabled.load() && !g_no_openat2.load()) {
    struct open_how how;
    std::memset(&how, 0, sizeof how);
    how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
    if ((flags & O_CREAT) != 0) how.mode = mode;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    long fd = ::syscall(SYS_openat2, root_fd, rel.empty() ? "." : rel.c_str(), &how, sizeof how);
    if (fd >= 0 || errno != ENOSYS) return static_cast<int>(fd);
    g_no_openat2.store(true);
  }
  return OpenByElements(root_fd, rel, flags, mode);
}

// Whether a path names a `.git` entry at any level: git takes one as a
// repository (or the file naming one) wherever it lies.
bool NamesGitEntry(std::string_view rel) {
  for (const auto& part : core::Split(rel, "/")) {
    if (core::EqualFoldASCII(part, ".git")) return true;
  }
  return false;
}

core::Error GitEntryNamed(std::string_view shown) {
  return core::Error("refusing " + std::string(shown) +
                         ": it lies in a git folder, which the program never writes",
                     &core::kErrInGitFolder);
}

core::Error ChangedMeanwhile(std::string_view shown) {
  return core::Error(std::string(shown) + " was changed by something else meanwhile",
                     &kErrChangedMeanwhile);
}

// Whether the entry still is what was read there.
core::Status StillAsRead(int dir, const std::string& name, const AsRead& read,
                         std::string_view shown) {
  AsRead now = TRY(AsRead::At(dir, name, shown));
  if (now.exists != read.exists || (now.exists && now.stamp != read.stamp)) {
    return core::Fail(ChangedMeanwhile(shown));
  }
  return {};
}

}  // namespace

AsRead AsRead::Of(int fd) {
  AsRead r;
  struct stat st;
  if (::fstat(fd, &st) == 0) {
    r.exists = true;
    r.stamp = core::StampOf(st);
  }
  return r;
}

core::Result<AsRead> AsRead::At(int dir, const std::string& name, std::string_view shown) {
  AsRead r;
  struct stat st;
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return r;
    return core::Fail(core::ErrnoError("stat", shown, errno));
  }
  r.exists = true;
  r.stamp = core::StampOf(st);
  return r;
}

core::Result<Root> Root::Open(std::string_view root) {
  Root r;
  r.path_ = core::CleanPath(root);
  int fd = ::open(r.path_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return core::Fail(core::ErrnoError("open", r.path_, errno));
  r.fd_ = Fd(fd);
  r.real_ = core::RealPath(r.path_).value_or(r.path_);
  return r;
}

std::string Root::Shown(std::string_view rel) const {
  return rel.empty() ? path_ : core::JoinPath(path_, rel);
}

core::Result<Beneath> Root::Resolve(std::string_view rel_in, bool follow_last) const {
  std::string abs = TRY(Join(path_, rel_in));
  std::deque<std::string> todo;
  for (auto& e : Elements(*Below(path_, abs))) todo.push_back(std::move(e));
  std::vector<std::string> done;
  Beneath out;
  int links = 0;
  bool in_last_link = false;  // expanding a link that was the last element
  while (!todo.empty()) {
    std::string name = std::move(todo.front());
    todo.pop_front();
    if (name == "..") {
      if (done.empty()) return core::Fail(escapeError(rel_in));
      done.pop_back();
      continue;
    }
    bool last = todo.empty();
    done.push_back(name);
    std::string probe = core::Join(done, "/");
    struct stat st;
    if (::fstatat(fd_.get(), probe.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      int err = errno;
      if (err != ENOENT && err != ENOTDIR) {
        return core::Fail(core::ErrnoError("stat", Shown(probe), err));
      }
      // What is missing stays as written.
      out.missing_errno = err;
      out.dangling = in_last_link;
      for (auto& rest : todo) {
        if (rest == "..") {
          if (done.empty()) return core::Fail(escapeError(rel_in));
          done.pop_back();
        } else {
          done.push_back(std::move(rest));
        }
      }
      out.rel = core::Join(done, "/");
      return out;
    }
    if (!S_ISLNK(st.st_mode) || (last && !follow_last)) continue;
    if (++links > kMaxLinks) return core::Fail(core::ErrnoError("open", Shown(probe), ELOOP));
    std::string target = TRY(ReadLinkAt(fd_.get(), probe, Shown(probe)));
    done.pop_back();
    if (last) in_last_link = true;
    if (target.starts_with("/")) {
      std::string clean = core::CleanPath(target);
      auto below = Below(real_, clean);
      if (!below) below = Below(path_, clean);
      if (!below) return core::Fail(escapeError(rel_in));
      done.clear();
      target = *below;
    }
    std::vector<std::string> parts = Elements(target);
    todo.insert(todo.begin(), parts.begin(), parts.end());
  }
  out.exists = true;
  out.rel = core::Join(done, "/");
  return out;
}

int Root::OpenRaw(std::string_view rel, int flags, mode_t mode) const {
  return OpenBelow(fd_.get(), std::string(rel), flags, mode);
}

core::Result<Fd> Root::OpenAt(std::string_view rel, int flags, mode_t mode) const {
  int fd = OpenRaw(rel, flags, mode);
  if (fd < 0) return core::Fail(core::ErrnoError("open", Shown(rel), errno));
  return Fd(fd);
}

core::Result<std::pair<Fd, std::string>> Root::OpenParent(std::string_view rel) const {
  auto [dir, name] = SplitLast(rel);
  Fd fd = TRY(OpenAt(dir, O_RDONLY | O_DIRECTORY));
  return std::make_pair(std::move(fd), std::move(name));
}

core::Result<Beneath> Root::Check(std::string_view rel_in, bool follow_last,
                                  bool* through_link) const {
  const std::string shown = TRY(Join(path_, rel_in));
  const std::string named = Below(path_, shown).value_or("");
  Beneath at = TRY(Resolve(rel_in, follow_last));
  if (at.rel.empty()) return core::Fail("refusing " + shown + ": the workspace folder itself");
  if (at.dangling) return core::Fail(core::ErrnoError("open", shown, ELOOP));
  if (!at.exists && at.missing_errno == ENOTDIR) {
    return core::Fail(core::ErrnoError("open", shown, ENOTDIR));
  }
  if (NamesGitEntry(named) || NamesGitEntry(at.rel)) return core::Fail(GitEntryNamed(shown));
  // Judged from the deepest folder of the way that exists: what is made
  // below it is new.
  auto [dir, entry] = SplitLast(at.rel);
  while (true) {
    Fd fd(OpenRaw(dir, O_PATH | O_DIRECTORY));
    if (fd) {
      TRY(core::RefuseInGitFolder(fd.get(), entry, shown));
      break;
    }
    if (errno != ENOENT || dir.empty()) {
      return core::Fail(core::ErrnoError("open", Shown(dir), errno));
    }
    std::tie(dir, entry) = SplitLast(dir);
  }
  if (through_link) *through_link = at.rel != named;
  return at;
}

core::Result<Place> Root::Target(std::string_view rel_in, bool follow_last) const {
  bool through = false;
  Beneath at = TRY(Check(rel_in, follow_last, &through));
  Place p = TRY(Exact(at.rel));
  p.shown = TRY(Join(path_, rel_in));
  p.through_link = through;
  return p;
}

core::Result<Place> Root::Exact(std::string_view rel) const {
  const std::string shown = Shown(rel);
  if (rel.empty()) return core::Fail("refusing " + shown + ": the workspace folder itself");
  if (NamesGitEntry(rel)) return core::Fail(GitEntryNamed(shown));
  auto [dir, name] = SplitLast(rel);
  int fd = OpenRaw(dir, O_RDONLY | O_DIRECTORY);
  if (fd < 0) return core::Fail(core::ErrnoError("open", Shown(dir), errno));
  Place p{Fd(fd), std::move(name), std::string(rel), shown, false};
  TRY(core::RefuseInGitFolder(p.dir.get(), p.name, shown));
  return p;
}

core::Status Root::Write(const Place& at, std::string_view data, mode_t mode, const AsRead* as_read,
                         int* other_names) const {
  if (other_names) *other_names = 0;
  auto still = [&]() -> core::Status {
    if (!as_read) return {};
    return StillAsRead(at.dir.get(), at.name, *as_read, at.shown);
  };
  // The first look, before the new text is written: a change seen then
  // costs no write.
  TRY(still());
  // The last, right before the rename: what the path holds is still what
  // was read, and its folder has not been moved into a git folder since.
  auto last_look = [&]() -> core::Status {
    if (as_read) WrittenHook(at.shown);
    TRY(core::RefuseInGitFolder(at.dir.get(), at.name, at.shown));
    TRY(still());
    if (other_names) {
      struct stat st {};
      if (::fstatat(at.dir.get(), at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISREG(st.st_mode) && st.st_nlink > 1) {
        *other_names = static_cast<int>(st.st_nlink - 1);
      }
    }
    return core::Status();
  };
  const bool must_be_new = as_read && !as_read->exists;
  auto st = core::WriteFileAtIf(at.dir.get(), at.name, data, mode, nullptr, at.shown, last_look,
                                must_be_new);
  if (!st && must_be_new) {
    // A new file that could not take its name: something was made there.
    if (auto now = AsRead::At(at.dir.get(), at.name, at.shown); now && now->exists) {
      return core::Fail(ChangedMeanwhile(at.shown));
    }
  }
  return st;
}

core::Status Root::Remove(const Place& at, const AsRead* as_read) const {
  if (as_read) TRY(StillAsRead(at.dir.get(), at.name, *as_read, at.shown));
  if (::unlinkat(at.dir.get(), at.name.c_str(), 0) != 0 && errno != ENOENT) {
    return core::Fail(core::ErrnoError("remove", at.shown, errno));
  }
  return {};
}

core::Status Root::MakeFolder(const Place& at, mode_t mode) const {
  if (::mkdirat(at.dir.get(), at.name.c_str(), mode) != 0) {
    return core::Fail(core::ErrnoError("mkdir", at.shown, errno));
  }
  return {};
}

core::Status Root::MakeFolders(std::string_view rel, mode_t mode) const {
  Beneath at = TRY(Check(rel, true));
  if (at.exists) return {};
  // Outermost first: each below one that is there by then.
  std::vector<std::string> missing;
  for (std::string dir = at.rel; !dir.empty(); dir = SplitLast(dir).first) {
    Fd fd(OpenRaw(dir, O_PATH | O_DIRECTORY));
    if (fd) break;
    if (errno != ENOENT) return core::Fail(core::ErrnoError("open", Shown(dir), errno));
    missing.push_back(dir);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    Place p = TRY(Exact(*it));
    if (::mkdirat(p.dir.get(), p.name.c_str(), mode) != 0 && errno != EEXIST) {
      return core::Fail(core::ErrnoError("mkdir", p.shown, errno));
    }
  }
  return {};
}

core::Status Root::MakeLink(const Place& at, const std::string& text) const {
  if (::symlinkat(text.c_str(), at.dir.get(), at.name.c_str()) != 0) {
    return core::Fail(core::ErrnoError("symlink", at.shown, errno));
  }
  return {};
}

core::Status Root::Rename(const Place& from, const Place& to) const {
  // Never over an entry: one made meanwhile is not replaced.
  int moved = ::renameat2(from.dir.get(), from.name.c_str(), to.dir.get(), to.name.c_str(),
                          RENAME_NOREPLACE);
  if (moved != 0 && errno == EINVAL) {  // a file system without the flag
    struct stat st;
    if (::fstatat(to.dir.get(), to.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      errno = EEXIST;
    } else {
      moved = ::renameat(from.dir.get(), from.name.c_str(), to.dir.get(), to.name.c_str());
    }
  }
  if (moved != 0) return core::Fail(core::ErrnoError("rename " + from.shown, to.shown, errno));
  return {};
}

std::pair<std::string, std::string> SplitLast(std::string_view rel) {
  size_t slash = rel.rfind('/');
  if (slash == std::string_view::npos) return {"", std::string(rel)};
  return {std::string(rel.substr(0, slash)), std::string(rel.substr(slash + 1))};
}

core::Status WriteFileAt(int dir_fd, const std::string& name, std::string_view data, mode_t mode,
                         std::string_view shown) {
  return core::WriteFileAt(dir_fd, name, data, mode, nullptr, shown);
}

core::Result<std::pair<Fd, std::string>> OpenParentBelow(std::string_view root_path,
                                                         const std::string& abs) {
  Root root = TRY(Root::Open(root_path));
  std::string clean = core::CleanPath(abs);
  auto rel = Below(root.real_, clean);
  if (!rel) rel = Below(root.path_, clean);
  if (!rel || rel->empty()) return core::Fail(escapeError(abs));
  // Folder links that stay inside are followed here, once.
  Place at = TRY(root.Target(*rel, false));
  return std::make_pair(std::move(at.dir), std::move(at.name));
}

core::Status WriteFileBelow(std::string_view root_path, const std::string& abs,
                            std::string_view data, mode_t mode) {
  auto [folder, name] = TRY(OpenParentBelow(root_path, abs));
  struct stat st;
  if (::fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
    return core::Fail(core::ErrnoError("open", abs, ELOOP));
  }
  return WriteFileAt(folder.get(), name, data, mode, abs);
}

namespace testing {
void SetOpenat2Disabled(bool disabled) { g_openat2_disabled.store(disabled); }
void SetWrittenHook(std::function<void(const std::string&)> hook) {
  std::lock_guard lock(g_hook_mu);
  delete g_written_hook;
  g_written_hook = hook ? new std::function<void(const std::string&)>(std::move(hook)) : nullptr;
}
}  // namespace testing

}  // namespace safepath
