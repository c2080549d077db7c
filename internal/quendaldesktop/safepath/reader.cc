#include "internal/quendaldesktop/safepath/reader.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "internal/quendaldesktop/safepath/safepath.h"
#include "internal/quendaldesktop/safepath/secretpath.h"
#include "internal/shared/core/files.h"
#include "internal/shared/core/gitfolders.h"
#include "internal/shared/core/removal.h"
#include "internal/shared/core/strings.h"

namespace safepath {
namespace {

// The program's own folder, which no reader hands on at any level.
constexpr std::string_view kOwnFolder = ".quendal";

core::Error leftOut(std::string message) { return core::Error(std::move(message), &kErrLeftOut); }

bool namesElement(std::string_view rel, std::string_view element, bool fold) {
  for (const auto& part : core::Split(rel, "/")) {
    if (fold ? core::EqualFoldASCII(part, element) : part == element) return true;
  }
  return false;
}

// The path as named, cleaned, without a leading "./".
std::string named(std::string_view rel) {
  std::string clean = core::CleanPath(rel);
  return clean == "." ? "" : clean;
}

// A git refusal becomes the reader's.
core::Status asLeftOut(core::Status st, std::string_view shown, bool through_link) {
  if (st) return st;
  if (!st.error().Is(core::kErrInGitFolder)) return st;
  return core::Fail(
      leftOut(fmt::format("{} {} a git folder", shown, through_link ? "leads into" : "lies in")));
}

}  // namespace

std::string NotAFile(mode_t mode, std::string_view shown) {
  if (S_ISFIFO(mode)) return std::string(shown) + " is a pipe, not a regular file";
  if (S_ISSOCK(mode)) return std::string(shown) + " is a socket, not a regular file";
  if (S_ISCHR(mode) || S_ISBLK(mode))
    return std::string(shown) + " is a device, not a regular file";
  return "";
}

core::Result<FolderReader> FolderReader::Open(const std::string& workspace, std::string_view rel) {
  Root ws = TRY(Root::Open(workspace));
  const std::string want = named(rel);
  const std::string shown = want.empty() ? ws.path() : want;
  Beneath at = TRY(ws.Resolve(want.empty() ? std::string_view(".") : rel, true));
  if (!at.exists) return core::Fail(core::ErrnoError("open", ws.Shown(want), ENOENT));
  const bool through_link = at.rel != want;
  const std::string how = through_link ? "leads into" : "is";
  if (namesElement(at.rel, kOwnFolder, false)) {
    return core::Fail(
        leftOut(fmt::format("{} {} the program's own folder ({})", shown, how, kOwnFolder)));
  }
  if (namesElement(at.rel, ".git", true)) {
    return core::Fail(leftOut(fmt::format("{} {} a git folder", shown, how)));
  }
  if (through_link) {
    if (auto b = AgentBlocked(at.rel); b.blocked) {
      return core::Fail(
          leftOut(fmt::format("{} leads into a secret folder ({})", shown, b.reason)));
    }
  }
  // No link from here on: the folder is opened as it was resolved.
  core::Fd dir = TRY(ws.OpenAt(at.rel, O_RDONLY | O_DIRECTORY));
  TRY(asLeftOut(core::RefuseInGitFolder(dir.get(), "", shown), shown, through_link));
  Root root = TRY(Root::Open(ws.Shown(at.rel)));
  struct stat a, b;
  if (::fstat(dir.get(), &a) != 0 || ::fstat(root.fd(), &b) != 0 || a.st_dev != b.st_dev ||
      a.st_ino != b.st_ino) {
    return core::Fail("open " + ws.Shown(want) + ": it changed while it was opened");
  }
  return FolderReader(std::move(root), std::move(dir));
}

core::Result<Beneath> FolderReader::judged(std::string_view rel, bool* through_link) const {
  const std::string want = named(rel);
  const std::string shown = want.empty() ? path() : want;
  auto resolved = root_.Resolve(want.empty() ? std::string_view(".") : rel, true);
  if (!resolved) {
    if (resolved.error().Is(kErrEscapes)) {
      return core::Fail(leftOut(shown + " is a link that leads outside " + path()));
    }
    return std::unexpected(resolved.error());
  }
  Beneath at = std::move(*resolved);
  const bool link = at.rel != want;
  if (through_link) *through_link = link;
  const std::string how = link ? "leads into" : "lies in";
  if (namesElement(at.rel, kOwnFolder, false)) {
    return core::Fail(
        leftOut(fmt::format("{} {} the program's own folder ({})", shown, how, kOwnFolder)));
  }
  if (namesElement(at.rel, ".git", true)) {
    return core::Fail(leftOut(fmt::format("{} {} a git folder", shown, how)));
  }
  if (link) {
    if (auto b = AgentBlocked(at.rel); b.blocked) {
      return core::Fail(
          leftOut(fmt::format("{} is a link to a secret file ({})", shown, b.reason)));
    }
  }
  if (!at.exists) return at;
  // Where it lies, judged by what each folder is (a git folder under any
  // name).
  auto [dir, name] = SplitLast(at.rel);
  core::Fd parent = TRY(root_.OpenAt(dir, O_PATH | O_DIRECTORY));
  TRY(asLeftOut(core::RefuseInGitFolder(parent.get(), name, shown), shown, link));
  return at;
}

core::Result<core::Fd> FolderReader::OpenFile(std::string_view rel, struct stat* st) const {
  const std::string shown = named(rel);
  Beneath at = TRY(judged(rel, nullptr));
  if (!at.exists || at.rel.empty()) {
    if (at.rel.empty()) return core::Fail(core::ErrnoError("read", path(), EISDIR));
    return core::Fail(core::ErrnoError("open", root_.Shown(shown), ENOENT));
  }
  struct stat own;
  struct stat& got = st ? *st : own;
  auto fd = core::OpenFileBelowAt(dir_.get(), at.rel, path(), &got);
  if (!fd) {
    // What stands there instead, named.
    struct stat there;
    if (::fstatat(dir_.get(), at.rel.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0) {
      if (std::string why = NotAFile(there.st_mode, shown); !why.empty()) {
        return core::Fail(leftOut(why));
      }
    }
    return std::unexpected(fd.error());
  }
  return fd;
}

core::Result<std::string> FolderReader::ReadFile(std::string_view rel, size_t max_bytes) const {
  struct stat st;
  core::Fd fd = TRY(OpenFile(rel, &st));
  const std::string shown = root_.Shown(named(rel));
  if (max_bytes == std::numeric_limits<size_t>::max()) {
    return core::ReadAll(fd.get(), shown, st.st_size);
  }
  std::string out;
  out.resize(std::min<size_t>(max_bytes, 1 << 16));
  size_t have = 0;
  while (have < max_bytes) {
    if (have == out.size()) out.resize(std::min(max_bytes, out.size() * 2));
    ssize_t n = ::read(fd.get(), out.data() + have, out.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::Fail(core::ErrnoError("read", shown, errno));
    }
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  out.resize(have);
  return out;
}

bool FolderReader::IsFile(std::string_view rel) const { return OpenFile(rel).has_value(); }

core::Result<core::Fd> FolderReader::OpenDir(std::string_view rel) const {
  const std::string want = named(rel);
  if (want.empty()) return core::Fd(::fcntl(dir_.get(), F_DUPFD_CLOEXEC, 0));
  Beneath at = TRY(judged(rel, nullptr));
  if (!at.exists) {
    return core::Fail(core::ErrnoError("open", root_.Shown(want), ENOENT));
  }
  return root_.OpenAt(at.rel, O_RDONLY | O_DIRECTORY);
}

core::Result<core::Fd> FolderReader::OpenDirAt(int dir, std::string_view dir_rel,
                                               std::string_view name) const {
  const std::string shown =
      dir_rel.empty() ? std::string(name) : std::string(dir_rel) + "/" + std::string(name);
  if (name == kOwnFolder) {
    return core::Fail(
        leftOut(fmt::format("{} is the program's own folder ({})", shown, kOwnFolder)));
  }
  core::Fd fd(
      ::openat(dir, std::string(name).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return core::Fail(core::ErrnoError("open", root_.Shown(shown), errno));
  // Its parents were judged on the way down: only the level itself now.
  TRY(asLeftOut(core::RefuseIfGitFolder(fd.get(), shown), shown, false));
  return fd;
}

core::Result<core::Fd> FolderReader::OpenFileAt(int dir, std::string_view dir_rel,
                                                std::string_view name, struct stat* st) const {
  const std::string shown =
      dir_rel.empty() ? std::string(name) : std::string(dir_rel) + "/" + std::string(name);
  // Never blocks on a pipe: the type is checked before anything is read.
  core::Fd fd(::openat(dir, std::string(name).c_str(),
                       O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) return core::Fail(core::ErrnoError("open", root_.Shown(shown), errno));
  struct stat own;
  struct stat& got = st ? *st : own;
  if (::fstat(fd.get(), &got) != 0) return core::Fail(core::ErrnoError("stat", shown, errno));
  if (std::string why = NotAFile(got.st_mode, shown); !why.empty()) {
    return core::Fail(leftOut(why));
  }
  if (!S_ISREG(got.st_mode)) return core::Fail(core::ErrnoError("read", shown, EISDIR));
  // Reads that follow go on from where they start, blocking as usual.
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  return fd;
}

core::Status FolderReader::CheckLink(std::string_view rel) const {
  TRY(judged(rel, nullptr));
  return {};
}

}  // namespace safepath
