#include "internal/shared/core/removal.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <grp.h>
#include <limits.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/shared/core/gitfolders.h"
#include "internal/shared/core/log.h"
#include "internal/shared/core/openfailed.h"
#include "internal/shared/core/ownplace.h"
#include "internal/shared/core/tempfiles.h"

namespace core {
namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr size_t kSubtrees = 64;  // enough to keep the workers busy
constexpr int kExpandDepth = 3;
constexpr int kMaxWorkers = 8;

// The subfolder `name` of `dir`, never through a link; a folder a test
// locked is made ours again first (only when it is a folder there).
int openSubdir(int dir, const char* name) {
  int fd = ::openat(dir, name, kDirFlags);
  if (fd >= 0 || errno != EACCES) return fd;
  struct stat st;
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) {
    errno = EACCES;
    return -1;
  }
  ::fchmodat(dir, name, S_IRWXU, 0);
  return ::openat(dir, name, kDirFlags);
}

// Lets us write into the open folder (a test may have taken that away).
void ownFolder(int fd) {
  struct stat st;
  if (::fstat(fd, &st) == 0 && (st.st_mode & S_IRWXU) != S_IRWXU) ::fchmod(fd, S_IRWXU);
}

// Whether `errno` after unlinkat says the entry is a folder (or may be one
// that a missing permission hides).
bool mayBeFolder(int err) { return err == EISDIR || err == EPERM || err == EACCES; }

// Removes `name` in the open folder `parent`; gives the errno of the first
// failure (ECANCELED once the context ended), 0 on success.
int removeAt(int parent, const char* name, const Context& ctx) {
  if (ctx.Done()) return ECANCELED;
  if (::unlinkat(parent, name, 0) == 0 || errno == ENOENT) return 0;
  if (!mayBeFolder(errno)) return errno;
  int fd = openSubdir(parent, name);
  if (fd < 0) return errno;
  ownFolder(fd);
  DIR* d = ::fdopendir(fd);
  if (!d) {
    int err = errno;
    ::close(fd);
    return err;
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  int first = 0;
  for (const auto& n : names) {
    int err = removeAt(::dirfd(d), n.c_str(), ctx);
    if (err && !first) first = err;
    if (err == ECANCELED) break;
  }
  ::closedir(d);
  if (first) return first;
  if (::unlinkat(parent, name, AT_REMOVEDIR) != 0 && errno != ENOENT) return errno;
  return 0;
}

// A folder whose entries are being removed, kept open so that everything
// below it is reached through descriptors, never through a path that may
// have changed.
struct Opened {
  int parent;
  std::string name;
  int fd;
};

// Opens folder `name` in `parent` for removal and removes the files right in
// it; gives its subfolders.
int expandAt(int parent, const std::string& name, std::vector<Opened>& opened,
             std::vector<std::pair<int, std::string>>& subdirs) {
  int fd = openSubdir(parent, name.c_str());
  if (fd < 0) return errno;
  ownFolder(fd);
  opened.push_back({parent, name, fd});
  int dup = ::dup(fd);
  DIR* d = dup >= 0 ? ::fdopendir(dup) : nullptr;
  if (!d) {
    if (dup >= 0) ::close(dup);
    return errno;
  }
  int first = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    if (::unlinkat(fd, e->d_name, 0) == 0 || errno == ENOENT) continue;
    if (mayBeFolder(errno)) {
      subdirs.emplace_back(fd, std::string(n));
    } else if (!first) {
      first = errno;
    }
  }
  ::closedir(d);
  return first;
}

// Whether the group `gid` is our own personal one: our primary group, named
// as we are, with nobody else listed in it.
bool lookUpPersonalGroup(gid_t gid) {
  std::vector<char> buf(16384);
  struct passwd pw, *me = nullptr;
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &me) != 0 || !me) return false;
  if (me->pw_gid != gid) return false;
  const std::string user = me->pw_name;
  std::vector<char> gbuf(65536);
  struct group gr, *g = nullptr;
  if (::getgrgid_r(gid, &gr, gbuf.data(), gbuf.size(), &g) != 0 || !g) return false;
  if (user != g->gr_name) return false;
  for (char** m = g->gr_mem; m && *m; ++m) {
    if (user != *m) return false;
  }
  return true;
}

// The answer for the one group our folders have, kept once known (sweeps
// ask for every folder they enter).
bool personalGroup(gid_t gid) {
  static std::mutex mu;
  static std::optional<std::pair<gid_t, bool>> known;
  std::lock_guard lock(mu);
  if (!known || known->first != gid) known.emplace(gid, lookUpPersonalGroup(gid));
  return known->second;
}

// Logs, once per path, that a link below a base was not followed.
void logLinkOnce(const std::string& shown) {
  constexpr size_t kRemembered = 4096;
  static std::mutex mu;
  static std::set<std::string>* logged = new std::set<std::string>();
  {
    std::lock_guard lock(mu);
    if (logged->size() >= kRemembered) logged->clear();
    if (!logged->insert(shown).second) return;
  }
  Logf("{} is a link, not a file of ours: read as absent", shown);
}

// The error of a failed open of `name` in `dir`: when reading, a link there
// reads as absent (and is logged).
Error openError(int dir, const std::string& name, const std::string& shown, int err, bool reading) {
  struct stat st;
  if (reading && (err == ELOOP || err == ENOTDIR) &&
      ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
    logLinkOnce(shown);
    return Error("open " + shown + ": a link, read as absent", &kNotExist);
  }
  return OpenFailed(dir, name, shown, err);
}

// Opens each element of `rel` below the open folder `dir` (which `shown`
// names) without a link; with `make`, a missing level is made with that
// mode first (one made by someone else meanwhile is as good, when it is a
// folder), and nothing is made in a git folder: the first folder and each
// level below it are judged before anything is made there.
Result<Fd> walkFrom(Fd dir, std::string shown, std::string_view rel, std::optional<mode_t> make,
                    bool reading) {
  if (make) TRY(RefuseInGitFolder(dir.get(), "", shown));
  size_t at = 0;
  while (at < rel.size()) {
    size_t end = rel.find('/', at);
    if (end == std::string_view::npos) end = rel.size();
    std::string name(rel.substr(at, end - at));
    at = end + 1;
    if (name.empty() || name == ".") continue;
    shown = JoinPath(shown, name);
    if (name == "..") return Fail("open " + shown + ": a path that climbs out");
    Fd next(::openat(dir.get(), name.c_str(), kDirFlags));
    if (!next && errno == ENOENT && make) {
      if (::mkdirat(dir.get(), name.c_str(), *make) != 0 && errno != EEXIST) {
        return Fail(ErrnoError("mkdir", shown, errno));
      }
      next = Fd(::openat(dir.get(), name.c_str(), kDirFlags));
    }
    if (!next) return Fail(openError(dir.get(), name, shown, errno, reading));
    // Its parents were judged on the way down: only the level itself now.
    if (make) TRY(RefuseIfGitFolder(next.get(), shown));
    dir = std::move(next);
  }
  return dir;
}

// Opens `base` as named and each element of `rel` below it without a link.
Result<Fd> walkBelow(const std::string& base, std::string_view rel, std::optional<mode_t> make,
                     bool reading = false) {
  Fd dir(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return Fail(ErrnoError("open", base, errno));
  return walkFrom(std::move(dir), base, rel, make, reading);
}

// Opens the file `rel` below the open folder `dir` to read (see
// OpenFileBelow); `dir` is taken over.
Result<Fd> openFileFrom(Fd dir, const std::string& shown_dir, std::string_view rel,
                        struct stat* st) {
  const std::string clean = CleanPath(rel);
  const std::string shown = JoinPath(shown_dir, clean);
  const std::string name = BaseName(clean);
  if (clean == "." || name == ".." || IsAbsPath(clean)) return Fail("read: refusing " + shown);
  const std::string parent = DirName(clean);
  Fd folder =
      TRY(walkFrom(std::move(dir), shown_dir, parent == "." ? "" : parent, std::nullopt, true));
  // Never blocks on a pipe: the type is checked before anything is read.
  Fd fd(::openat(folder.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return Fail(openError(folder.get(), name, shown, errno, true));
  struct stat own;
  struct stat& got = st ? *st : own;
  if (::fstat(fd.get(), &got) != 0) return Fail(ErrnoError("stat", shown, errno));
  TRY(OnlyRegularFile(got, shown));
  return fd;
}

Result<std::string> readOpened(Result<Fd> fd, std::string_view shown, struct stat* read_from) {
  if (!fd) return std::unexpected(fd.error());
  return ReadAll(fd->get(), shown, read_from ? read_from->st_size : 0);
}

}  // namespace

Result<Fd> OpenDirBelow(const std::string& base, std::string_view rel) {
  return walkBelow(base, rel, std::nullopt);
}

Result<Fd> OpenDirBelowToRead(const std::string& base, std::string_view rel) {
  return walkBelow(base, rel, std::nullopt, /*reading=*/true);
}

Result<Fd> OpenFileBelow(const std::string& base, std::string_view rel, struct stat* st) {
  Fd dir(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return Fail(ErrnoError("open", base, errno));
  return openFileFrom(std::move(dir), base, rel, st);
}

Result<Fd> OpenFileBelowAt(int dir, std::string_view rel, std::string_view shown, struct stat* st) {
  Fd own(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
  if (!own) return Fail(ErrnoError("open", shown, errno));
  return openFileFrom(std::move(own), std::string(shown), rel, st);
}

Result<std::string> ReadFileBelow(const std::string& base, std::string_view rel,
                                  struct stat* read_from) {
  struct stat st;
  struct stat& got = read_from ? *read_from : st;
  return readOpened(OpenFileBelow(base, rel, &got), JoinPath(base, rel), &got);
}

Result<std::string> ReadFileBelowAt(int dir, std::string_view rel, std::string_view shown,
                                    struct stat* read_from) {
  struct stat st;
  struct stat& got = read_from ? *read_from : st;
  return readOpened(OpenFileBelowAt(dir, rel, shown, &got), JoinPath(shown, rel), &got);
}

std::string PathBelow::Sub(std::string_view path) const {
  return rel.empty() ? CleanPath(path) : JoinPath(rel, path);
}

PathBelow SplitBelow(const std::string& top, const std::string& folder) {
  const std::string dir = CleanPath(folder);
  const std::string base = top.empty() ? "" : CleanPath(top);
  if (!base.empty() && dir != base && PathWithin(dir, base)) {
    return {base, dir.substr(base == "/" ? 1 : base.size() + 1)};
  }
  return {folder, ""};
}

Result<Fd> MakeDirBelow(const std::string& base, std::string_view rel, mode_t mode) {
  if (!IsDir(base)) TRY(MkdirAll(base, mode));
  return walkBelow(base, rel, mode);
}

Result<std::string> MakeFreshDirAt(int dir, std::string_view prefix, mode_t mode,
                                   const std::string& shown) {
  constexpr int kTries = 100;
  for (int attempt = 0;; ++attempt) {
    std::string name = std::string(prefix) + TempSuffix(6);
    if (::mkdirat(dir, name.c_str(), mode) == 0) return name;
    if (errno != EEXIST || attempt >= kTries) {
      return Fail(ErrnoError("mkdir", JoinPath(shown, name), errno));
    }
  }
}

Status WriteFileBelow(const std::string& base, std::string_view rel, std::string_view data,
                      mode_t mode, struct stat* written) {
  const std::string clean = CleanPath(rel);
  const std::string name = BaseName(clean);
  const std::string shown = JoinPath(base, clean);
  if (clean == "." || name == ".." || IsAbsPath(clean)) return Fail("write: refusing " + shown);
  const std::string folder = DirName(clean);
  Fd dir = TRY(MakeDirBelow(base, folder == "." ? "" : folder));
  TRY(RefuseInGitFolder(dir.get(), name, shown));
  return WriteFileAt(dir.get(), name, data, mode, written, shown);
}

Status RemoveBelow(const std::string& base, std::string_view rel, const ContextPtr& ctx) {
  const std::string clean = CleanPath(rel);
  const std::string shown = JoinPath(base, clean);
  if (clean == "." || IsAbsPath(clean)) return Fail("remove: refusing " + shown);
  const std::string folder = DirName(clean);
  auto dir = OpenDirBelow(base, folder == "." ? "" : folder);
  if (!dir) {
    if (dir.error().Is(kNotExist)) return {};
    return Fail(dir.error());
  }
  TRY(RefuseInGitFolder(dir->get(), BaseName(clean), shown));
  return RemoveAt(dir->get(), BaseName(clean), ctx, shown);
}

std::vector<std::string> EntryNames(int dir) {
  std::vector<std::string> names;
  int fd = ::dup(dir);
  DIR* d = fd >= 0 ? ::fdopendir(fd) : nullptr;
  if (!d) {
    if (fd >= 0) ::close(fd);
    return names;
  }
  ::rewinddir(d);  // the offset is shared with `dir`
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  return names;
}

bool OnlyWeCanWrite(const struct stat& st) {
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & S_IWOTH) != 0) {
    return false;
  }
  return (st.st_mode & S_IWGRP) == 0 || personalGroup(st.st_gid);
}

namespace {

// Whether a user other than us may write, or reach at all, what has this
// status: by the bits for others, or for a group that is not our personal
// one.
bool othersMayWrite(const struct stat& st) {
  if ((st.st_mode & S_IWOTH) != 0) return true;
  return (st.st_mode & S_IWGRP) != 0 && !personalGroup(st.st_gid);
}
bool othersMayReach(const struct stat& st) {
  if ((st.st_mode & S_IRWXO) != 0) return true;
  return (st.st_mode & S_IRWXG) != 0 && !personalGroup(st.st_gid);
}

// A path as a shell takes it, for the sentence that says what to run.
std::string shellWord(std::string_view s) {
  if (!s.empty() && s.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                        "0123456789/._-+") == std::string_view::npos) {
    return std::string(s);
  }
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string userText(uid_t uid) {
  std::vector<char> buf(16384);
  struct passwd pw, *found = nullptr;
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found) {
    return fmt::format("{}, user id {}", found->pw_name, uid);
  }
  return fmt::format("user id {}", uid);
}

std::string modeText(mode_t mode) { return fmt::format("{:04o}", mode & 07777); }

Error notOurs(std::string message) { return Error(std::move(message), &kErrNotOurs); }

// What another user could do with a place of ours they can write.
Error writableByOthers(std::string_view shown, const struct stat& st) {
  return notOurs(fmt::format(
      "{} can be written by other users (mode {}), who could change what the program keeps "
      "there: make it yours alone with chmod go-w {}",
      shown, modeText(st.st_mode), shellWord(shown)));
}

// The place itself.
Status judgePlace(const struct stat& st, std::string_view shown, OwnPlace kind) {
  const uid_t me = ::geteuid();
  if (st.st_uid != me) {
    return Fail(notOurs(fmt::format(
        "{} belongs to another user ({}), who could change what the program keeps there: "
        "use a place of your own",
        shown, userText(st.st_uid))));
  }
  if (kind == OwnPlace::kKeyFile) {
    if (!S_ISREG(st.st_mode)) return Fail(notOurs(fmt::format("{} is not a file", shown)));
    if (othersMayReach(st)) {
      return Fail(notOurs(fmt::format(
          "{} can be read or written by other users (mode {}), who could learn or change the "
          "key it holds: make it yours alone with chmod 600 {}",
          shown, modeText(st.st_mode), shellWord(shown))));
    }
    return {};
  }
  if (!S_ISDIR(st.st_mode)) return Fail(notOurs(fmt::format("{} is not a folder", shown)));
  if (othersMayWrite(st)) return Fail(writableByOthers(shown, st));
  return {};
}

// A folder above the place (or holding a link on the way to it): another
// user who owns it, or may rename in it, can put something else there.
Status judgeAbove(const struct stat& st, const std::string& above, const std::string& place) {
  const uid_t me = ::geteuid();
  if (st.st_uid != me && st.st_uid != 0) {
    return Fail(notOurs(
        fmt::format("{}, a folder on the way to {}, belongs to another user ({}), who could put "
                    "something else in its place: use a place only you and the system can change",
                    above, place, userText(st.st_uid))));
  }
  if (othersMayWrite(st) && (st.st_mode & S_ISVTX) == 0) {
    return Fail(notOurs(fmt::format(
        "{}, a folder on the way to {}, can be written by other users (mode {}, without the "
        "sticky bit), who could put something else in place of what lies in it: make it "
        "yours alone with chmod go-w {}, or use another place",
        above, place, modeText(st.st_mode), shellWord(above))));
  }
  return {};
}

}  // namespace

Status RefuseUnlessOurs(const std::string& path, OwnPlace kind) {
  std::string abs = path;
  if (!IsAbsPath(abs)) {
    char cwd[PATH_MAX];
    if (!::getcwd(cwd, sizeof cwd)) return Fail(ErrnoError("getcwd", path, errno));
    abs = JoinPath(cwd, abs);
  }
  abs = CleanPath(abs);
  // The folders that hold something on the way: every folder above the
  // place as named, where their links lead, and the folders above those.
  std::set<std::string> holders;
  auto hold = [&](std::string folder) {
    for (;;) {
      if (!holders.insert(folder).second) return;
      if (folder == "/") return;
      folder = DirName(folder);
    }
  };
  for (size_t at = abs.find('/', 1); at != std::string::npos || abs != "/";
       at = abs.find('/', at + 1)) {
    const std::string prefix = at == std::string::npos ? abs : abs.substr(0, at);
    struct stat st;
    if (::lstat(prefix.c_str(), &st) != 0) return Fail(ErrnoError("stat", prefix, errno));
    if (S_ISLNK(st.st_mode) && st.st_uid != ::geteuid() && st.st_uid != 0) {
      return Fail(notOurs(fmt::format(
          "{}, a link on the way to {}, belongs to another user ({}), who could point it "
          "elsewhere: use a place only you and the system can change",
          prefix, path, userText(st.st_uid))));
    }
    char real[PATH_MAX];
    if (!::realpath(DirName(prefix).c_str(), real)) {
      return Fail(ErrnoError("resolve", DirName(prefix), errno));
    }
    hold(real);
    if (at == std::string::npos) break;
  }
  char real[PATH_MAX];
  if (!::realpath(abs.c_str(), real)) return Fail(ErrnoError("resolve", path, errno));
  hold(DirName(real));
  holders.erase(real);  // the place itself is judged as such
  for (const auto& folder : holders) {
    struct stat st;
    if (::stat(folder.c_str(), &st) != 0) return Fail(ErrnoError("stat", folder, errno));
    TRY(judgeAbove(st, folder, path));
  }
  const int flags = kind == OwnPlace::kKeyFile ? O_RDONLY | O_NONBLOCK : O_RDONLY | O_DIRECTORY;
  Fd fd(::open(real, flags | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return Fail(ErrnoError("open", path, errno));
  return RefuseUnlessOursAt(fd.get(), path, kind);
}

Status RefuseUnlessOursAt(int fd, std::string_view shown, OwnPlace kind) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return Fail(ErrnoError("stat", std::string(shown), errno));
  TRY(judgePlace(st, shown, kind));
  if (kind != OwnPlace::kFolderAndEntries) return {};
  // What lies in it: put there by another user while it was open to them,
  // or opened to others since.
  for (const std::string& name : EntryNames(fd)) {
    struct stat e;
    if (::fstatat(fd, name.c_str(), &e, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const std::string entry = JoinPath(std::string(shown), name);
    if (e.st_uid != ::geteuid() && e.st_uid != 0) {
      return Fail(notOurs(fmt::format(
          "{} belongs to another user ({}), who put it there: remove it, or use another place",
          entry, userText(e.st_uid))));
    }
    // A link is the user's own (nobody else can write the folder): what it
    // leads to is kept in all the same.
    if (S_ISLNK(e.st_mode)) {
      struct stat target;
      if (::fstatat(fd, name.c_str(), &target, 0) != 0) continue;
      if (target.st_uid != ::geteuid() && target.st_uid != 0) {
        return Fail(notOurs(fmt::format(
            "{} leads to a place of another user ({}), who could change what the program "
            "keeps there: use a place of your own",
            entry, userText(target.st_uid))));
      }
      e = target;
    }
    if (othersMayWrite(e)) return Fail(writableByOthers(entry, e));
  }
  return {};
}

Result<OwnRoot> OwnRoot::Open(const std::string& base, std::string_view rel) {
  Fd fd = TRY(OpenDirBelow(base, rel));
  std::string path = JoinPath(base, rel);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return Fail(ErrnoError("stat", path, errno));
  if (!OnlyWeCanWrite(st)) return Fail(path + " is not a folder of ours that only we can write");
  return OwnRoot(std::move(fd), std::move(path));
}

Result<OwnRoot> OwnRoot::Open(const std::string& root) {
  const std::string clean = CleanPath(root);
  return Open(DirName(clean), BaseName(clean));
}

std::string OwnRoot::Shown(std::string_view name) const { return JoinPath(path_, name); }

Status RemoveAt(int dir, std::string_view name_view, const ContextPtr& ctx,
                std::string_view shown) {
  const std::string name(name_view);
  const std::string what = shown.empty() ? name : std::string(shown);
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    return Fail("remove: refusing " + what);
  }
  if (auto err = ctx->Err()) return Fail(err->Wrap("remove " + what));
  if (::unlinkat(dir, name.c_str(), 0) == 0 || errno == ENOENT) return {};
  if (!mayBeFolder(errno)) return Fail(ErrnoError("remove", what, errno));

  // Unlinking is slow one by one on a busy journaling file system, and
  // independent subtrees can go at the same time: open the top levels
  // until there are enough subtrees, remove those on workers, then the
  // opened folders, deepest first.
  std::vector<Opened> opened;
  std::vector<std::pair<int, std::string>> level = {{dir, name}};
  int first = 0;
  for (int depth = 0; depth < kExpandDepth && !level.empty() && level.size() < kSubtrees; ++depth) {
    std::vector<std::pair<int, std::string>> next;
    for (const auto& [dirfd, sub] : level) {
      int err = ctx->Done() ? ECANCELED : expandAt(dirfd, sub, opened, next);
      if (err && !first) first = err;
    }
    level = std::move(next);
  }
  std::atomic<size_t> at{0};
  std::atomic<int> worker_err{0};
  auto work = [&] {
    for (size_t i = at.fetch_add(1); i < level.size(); i = at.fetch_add(1)) {
      int err = removeAt(level[i].first, level[i].second.c_str(), *ctx);
      int none = 0;
      if (err) worker_err.compare_exchange_strong(none, err);
    }
  };
  int workers = std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 1, kMaxWorkers);
  workers = std::min<int>(workers, static_cast<int>(level.size()));
  std::vector<std::thread> pool;
  for (int i = 1; i < workers; ++i) pool.emplace_back(work);
  work();
  for (auto& t : pool) t.join();
  if (!first) first = worker_err.load();
  for (auto it = opened.rbegin(); it != opened.rend(); ++it) {
    ::close(it->fd);
    if (::unlinkat(it->parent, it->name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT && !first) {
      first = errno;
    }
  }
  if (first == ECANCELED) {
    if (auto err = ctx->Err()) return Fail(err->Wrap("remove " + what));
  }
  if (first) return Fail(ErrnoError("remove", what, first));
  return {};
}

Status RemoveTree(const std::string& path, const ContextPtr& ctx) {
  const std::string clean = CleanPath(path);
  const std::string base = BaseName(clean);
  if (base == "/" || base == "." || base == "..") return Fail("remove: refusing " + path);
  auto dir = OpenDirBelow(DirName(clean));
  if (!dir) {
    if (dir.error().Is(kNotExist)) return {};
    return Fail(dir.error());
  }
  return RemoveAt(dir->get(), base, ctx, clean);
}

bool RemoveIfStill(int dir, std::string_view name, int made) {
  return StillNamedAt(made, dir, name) && ::unlinkat(dir, std::string(name).c_str(), 0) == 0;
}

}  // namespace core
