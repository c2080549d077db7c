#include "internal/quendaldesktop/changes/fsops.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "internal/quendaldesktop/safepath/beneath.h"
#include "internal/quendaldesktop/safepath/safepath.h"
#include "internal/shared/core/files.h"

namespace changes {
namespace {

// Reads an open file to its end.
core::Result<std::string> ReadAll(int fd, const std::string& shown) {
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return core::Fail(core::ErrnoError("read", shown, errno));
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// The regular file at `path` itself (no link followed): bytes and mode.
core::Result<std::pair<std::string, mode_t>> ReadNoFollow(const std::string& path) {
  int fd = TRY(safepath::OpenNoFollow(path, O_RDONLY | O_NONBLOCK, 0));
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return core::Fail(core::ErrnoError("stat", path, err));
  }
  auto data = ReadAll(fd, path);
  ::close(fd);
  if (!data) return std::unexpected(data.error());
  return std::make_pair(std::move(*data), static_cast<mode_t>(st.st_mode & 07777));
}

}  // namespace

std::optional<std::string> readRegularFile(const std::string& abs) {
  auto real = core::RealPath(abs);
  if (!real) return std::nullopt;
  auto fd = safepath::OpenNoFollow(*real, O_RDONLY | O_NONBLOCK, 0);
  if (!fd) return std::nullopt;
  struct stat st;
  std::optional<std::string> out;
  if (::fstat(*fd, &st) == 0 && S_ISREG(st.st_mode)) {
    if (auto data = ReadAll(*fd, abs)) out = std::move(*data);
  }
  ::close(*fd);
  return out;
}

core::Status Journal::Remember(const std::string& path) {
  Entry e;
  e.path = path;
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return core::Fail(core::ErrnoError("stat", path, errno));
    e.kind = Entry::kMissing;
  } else if (S_ISLNK(st.st_mode)) {
    std::string target(PATH_MAX, '\0');
    ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) return core::Fail(core::ErrnoError("readlink", path, errno));
    target.resize(static_cast<size_t>(n));
    e.kind = Entry::kLink;
    e.bytes = std::move(target);
  } else if (S_ISREG(st.st_mode)) {
    auto [bytes, mode] = TRY(ReadNoFollow(path));
    e.kind = Entry::kRegular;
    e.bytes = std::move(bytes);
    e.mode = mode;
  } else {
    return core::Fail(core::ErrnoError("open", path, S_ISDIR(st.st_mode) ? EISDIR : EINVAL));
  }
  entries_.push_back(std::move(e));
  return {};
}

core::Status Journal::MakeParents(const std::string& abs, std::string_view shown) {
  std::vector<std::string> missing;
  std::string dir = core::DirName(abs);
  struct stat st;
  while (::stat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT) return core::Fail(core::ErrnoError("mkdir", dir, errno));
    missing.push_back(dir);
    std::string up = core::DirName(dir);
    if (up == dir) break;
    dir = up;
  }
  if (!S_ISDIR(st.st_mode)) return core::Fail(core::ErrnoError("mkdir", dir, ENOTDIR));
  TRY(safepath::CheckResolved(workspace_, dir, shown));
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0755) != 0) {
      if (errno == EEXIST) continue;
      return core::Fail(core::ErrnoError("mkdir", *it, errno));
    }
    dirs_.push_back(*it);
  }
  return {};
}

core::Status Journal::Write(const std::string& abs, std::string_view shown, std::string_view data) {
  std::string target = abs;
  struct stat lst;
  if (::lstat(abs.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
    auto real = core::RealPath(abs);
    if (!real) return core::Fail(core::ErrnoError("open", abs, ELOOP));
    TRY(safepath::CheckResolved(workspace_, *real, shown));
    target = *real;
  }
  TRY(MakeParents(target, shown));
  TRY(Remember(target));
  const Entry& prior = entries_.back();
  mode_t mode = prior.kind == Entry::kRegular ? prior.mode : 0644;
  // Written in its folder opened below the workspace root: a folder swapped
  // for a link after the checks above cannot move the write.
  return safepath::WriteFileBelow(workspace_, target, data, mode);
}

core::Status Journal::Remove(const std::string& abs, std::string_view shown) {
  struct stat st;
  if (::lstat(abs.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return {};
  TRY(safepath::CheckResolved(workspace_, core::DirName(abs), shown));
  // Through its folder opened below the workspace: a folder swapped for a
  // link after the check cannot carry the removal out of it.
  auto [dir, name] = TRY(safepath::OpenParentBelow(workspace_, abs));
  TRY(Remember(abs));
  if (::unlinkat(dir.get(), name.c_str(), 0) != 0) entries_.pop_back();  // nothing changed
  return {};
}

core::Status Journal::Rollback() {
  core::Status first;
  auto note = [&first](core::Status st) {
    if (!st && first) first = std::move(st);
  };
  // Every entry is put back through its folder opened below the workspace,
  // never through a path a link may have been put into since.
  auto removeEntry = [&](const Entry& e) -> core::Status {
    auto [dir, name] = TRY(safepath::OpenParentBelow(workspace_, e.path));
    struct stat st;
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return {};
    if (S_ISDIR(st.st_mode)) return core::Fail(core::ErrnoError("remove", e.path, EISDIR));
    if (::unlinkat(dir.get(), name.c_str(), 0) != 0) {
      return core::Fail(core::ErrnoError("remove", e.path, errno));
    }
    return {};
  };
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    const Entry& e = *it;
    switch (e.kind) {
      case Entry::kMissing:
        note(removeEntry(e));
        break;
      case Entry::kRegular:
        note(safepath::WriteFileBelow(workspace_, e.path, e.bytes, e.mode));
        break;
      case Entry::kLink: {
        auto put = [&]() -> core::Status {
          TRY(removeEntry(e));
          auto [dir, name] = TRY(safepath::OpenParentBelow(workspace_, e.path));
          if (::symlinkat(e.bytes.c_str(), dir.get(), name.c_str()) != 0) {
            return core::Fail(core::ErrnoError("symlink", e.path, errno));
          }
          return {};
        };
        note(put());
        break;
      }
    }
  }
  for (auto it = dirs_.rbegin(); it != dirs_.rend(); ++it) {
    if (auto parent = safepath::OpenParentBelow(workspace_, *it)) {
      (void)::unlinkat(parent->first.get(), parent->second.c_str(), AT_REMOVEDIR);
    }
  }
  entries_.clear();
  dirs_.clear();
  return first;
}

}  // namespace changes
