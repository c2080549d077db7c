#include "internal/quendaldesktop/files/browser.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "internal/quendaldesktop/files/fsutil.h"
#include "internal/quendaldesktop/safepath/beneath.h"
#include "internal/quendaldesktop/safepath/safepath.h"
#include "internal/shared/core/files.h"
#include "internal/shared/core/openfailed.h"
#include "internal/shared/core/strings.h"
#include "internal/shared/core/timefmt.h"

namespace files {
namespace {

std::string ModTimeUTC(const struct stat& st) {
  auto t = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec));
  return core::FormatRFC3339(t, true);
}

// The block list judges a path by the name it was given and by the entry
// it really reaches (a link inside the workspace must not lead to a key).
BlockResult BlockedEither(const std::string& rel, const std::string& resolved) {
  BlockResult b = Blocked(rel);
  if (!b.blocked && resolved != rel) b = Blocked(resolved.empty() ? "." : resolved);
  return b;
}

core::Status RefuseBlocked(const std::string& rel, const std::string& resolved) {
  BlockResult b = BlockedEither(rel, resolved);
  if (b.blocked) return core::Fail(b.reason);
  return {};
}

// The texts of the operations that never create a parent, for a place
// whose folder is missing or no folder.
core::Status ParentOf(const safepath::Beneath& at) {
  if (!at.exists && at.missing_errno == ENOTDIR) {
    return core::Fail("parent path is not a directory");
  }
  return {};
}

// Whether something is at the place now (made meanwhile).
bool Exists(const safepath::Place& at) {
  struct stat st;
  return ::fstatat(at.dir.get(), at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// The place of `path` for a write (Root::Target), with those texts.
core::Result<safepath::Place> TargetOf(const safepath::Root& root, std::string_view path,
                                       bool follow_last) {
  auto place = root.Target(path, follow_last);
  if (!place && place.error().Is(core::kNotExist)) {
    return core::Fail("parent directory does not exist");
  }
  return place;
}

}  // namespace

Browser::Browser(std::string root, Limits limits)
    : root_(core::CleanPath(root)), limits_(limits), kept_listings_(NewKeptListings()) {}

core::Result<std::string> Browser::NormalizePath(std::string_view path) const {
  std::string_view p = core::TrimSpace(path);
  if (p.empty() || p == "." || p == "/") return std::string();
  std::string abs = TRY(safepath::Join(root_, p));
  std::string rel = relOf(root_, abs);
  return rel == "." ? std::string() : rel;
}

core::Result<Browser::Folder> Browser::ListFolder(std::string_view dir,
                                                  const core::FileStamp* unless,
                                                  const std::function<void(int fd)>& opened) const {
  std::string abs = root_;
  safepath::Root root = TRY(safepath::Root::Open(root_));
  safepath::Beneath at{.rel = "", .exists = true};
  if (!core::TrimSpace(dir).empty() && dir != ".") {
    abs = TRY(safepath::Join(root_, dir));
    at = TRY(root.Resolve(dir, true));
  }
  if (!at.exists) return core::Fail(core::ErrnoError("open", abs, at.missing_errno));
  Folder folder;
  folder.prefix = relOf(root_, abs);
  if (folder.prefix == ".") folder.prefix.clear();
  int fd = root.OpenRaw(at.rel, O_RDONLY | O_DIRECTORY);
  if (fd < 0) return core::Fail(core::ErrnoError("open", abs, errno));
  safepath::Fd guard(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return core::Fail(core::ErrnoError("stat", abs, errno));
  folder.stamp = core::StampOf(st);
  if (unless && *unless == folder.stamp) return folder;
  if (opened) opened(fd);
  folder.names = TRY(ReadDirNames(fd, abs));
  folder.read = true;
  return folder;
}

void Browser::EachListed(
    const Folder& folder,
    const std::function<void(std::string_view path, std::string_view name, bool is_dir)>& fn) {
  std::string path = folder.prefix;
  if (!path.empty()) path += '/';
  const size_t base = path.size();
  // Folders first, then the rest, each in name order as the entries come.
  for (const bool folders : {true, false}) {
    for (const auto& e : folder.names.entries) {
      if ((e.type == DT_DIR) != folders) continue;
      std::string_view name = folder.names.name(e);
      if (isIgnoredDir(name)) continue;
      path.resize(base);
      path += name;
      fn(path, name, folders);
    }
  }
}

core::Result<std::vector<TreeItem>> Browser::List(std::string_view dir) const {
  Folder folder = TRY(ListFolder(dir));
  std::vector<TreeItem> items;
  items.reserve(folder.names.entries.size());
  EachListed(folder, [&](std::string_view path, std::string_view name, bool is_dir) {
    TreeItem& it = items.emplace_back();
    it.path = path;
    it.name = name;
    it.kind = is_dir ? "directory" : "file";
    BlockResult b = Blocked(it.path);
    it.is_blocked = b.blocked;
    it.reason = std::move(b.reason);
  });
  return items;
}

core::Result<TreeItem> Browser::Info(std::string_view path) const {
  std::string abs = TRY(safepath::Join(root_, path));
  safepath::Root root = TRY(safepath::Root::Open(root_));
  safepath::Beneath at = TRY(root.Resolve(path, true));
  if (!at.exists) return core::Fail(core::ErrnoError("stat", abs, at.missing_errno));
  int fd = root.OpenRaw(at.rel, O_PATH);
  if (fd < 0) return core::Fail(core::ErrnoError("stat", abs, errno));
  safepath::Fd guard(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return core::Fail(core::ErrnoError("stat", abs, errno));
  TreeItem it;
  it.path = relOf(root_, abs);
  it.name = core::BaseName(abs);
  it.kind = S_ISDIR(st.st_mode) ? "directory" : "file";
  it.size = st.st_size;
  it.modified_at = ModTimeUTC(st);
  BlockResult b = BlockedEither(it.path, at.rel);
  it.is_blocked = b.blocked;
  it.reason = b.reason;
  return it;
}

core::Result<Preview> Browser::Read(std::string_view path) const {
  std::string abs = TRY(safepath::Join(root_, path));
  safepath::Root root = TRY(safepath::Root::Open(root_));
  safepath::Beneath at = TRY(root.Resolve(path, true));
  Preview p;
  p.path = relOf(root_, abs);
  p.name = core::BaseName(abs);
  BlockResult b = BlockedEither(p.path, at.rel);
  if (b.blocked) {
    p.kind = "blocked";
    p.reason = b.reason;
    return p;
  }
  if (!at.exists) {
    if (at.missing_errno != ENOENT) {
      return core::Fail(core::ErrnoError("stat", abs, at.missing_errno));
    }
    p.kind = "missing";
    p.reason = "file not found";
    return p;
  }
  // Opened below the root as resolved; a fifo must not block the read.
  int fd = root.OpenRaw(at.rel, O_RDONLY | O_NONBLOCK);
  struct stat st;
  if (fd < 0) {
    // A socket is met only here: no open reaches one.
    core::Error failed = core::OpenFailed(root.fd(), at.rel, abs, errno, &st);
    if (!failed.Is(core::kNotRegular)) return core::Fail(std::move(failed));
    p.kind = "blocked";
    p.reason = "not a regular file: " + std::string(core::FileKindWords(st.st_mode));
    return p;
  }
  safepath::Fd guard(fd);
  if (::fstat(fd, &st) != 0) return core::Fail(core::ErrnoError("stat", abs, errno));
  if (S_ISDIR(st.st_mode)) {
    p.kind = "blocked";
    p.reason = "path is a directory";
    return p;
  }
  // A named pipe, socket or device is never read: it could wait for a
  // writer, never end, or hand over what another program meant for itself.
  if (auto regular = core::OnlyRegularFile(st, abs); !regular) {
    p.kind = "blocked";
    p.reason = "not a regular file: " + std::string(core::FileKindWords(st.st_mode));
    return p;
  }
  p.size = st.st_size;
  p.modified_at = ModTimeUTC(st);
  p.language = languageFor(p.name);
  // At most one byte past the preview, to tell a longer file. The buffer
  // starts at the file's size and grows only if the file does: a megabyte
  // filled for every small file costs its page faults each time (the chat
  // reads AGENTS.md for every turn).
  const size_t cap = kPreviewBytes + 1;
  std::string buf(std::min<size_t>(cap, static_cast<size_t>(std::max<off_t>(st.st_size, 0)) + 1),
                  '\0');
  size_t got = 0;
  while (got < cap) {
    if (got == buf.size()) buf.resize(std::min(cap, 2 * buf.size()));
    ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // a failed read counts as what was read so far
    got += static_cast<size_t>(n);
  }
  buf.resize(got);
  // A private key is never shown, whatever its name.
  if (BeginsWithPrivateKey(buf)) {
    p.kind = "blocked";
    p.reason = "blocked: private key";
    return p;
  }
  if (std::memchr(buf.data(), '\0', buf.size()) != nullptr) {
    p.kind = "binary";
    p.reason = "Binary file preview not supported";
    return p;
  }
  p.kind = "text";
  bool cut = st.st_size > static_cast<off_t>(kPreviewBytes) || buf.size() > kPreviewBytes;
  if (buf.size() > kPreviewBytes) buf.resize(kPreviewBytes);
  p.content = std::move(buf);
  if (cut) {
    p.content += kTruncationNote;
    p.truncated = true;
    p.reason = "preview truncated at 1 MB";
  }
  return p;
}

core::Result<std::string> Browser::Write(std::string_view path, std::string_view content,
                                         int* other_names) const {
  return writeKnown(path, content, nullptr, other_names);
}

core::Result<std::string> Browser::writeKnown(std::string_view path, std::string_view content,
                                              const core::FileStamp* read, int* other_names) const {
  std::string abs = TRY(safepath::Join(root_, path));
  safepath::Root root = TRY(safepath::Root::Open(root_));
  // A link at the last element is written at the file it names (inside
  // the workspace); a dangling one is refused.
  safepath::Beneath at = TRY(root.Resolve(path, true));
  TRY(RefuseBlocked(relOf(root_, abs), at.rel));
  if (at.dangling) return core::Fail(core::ErrnoError("open", abs, ELOOP));
  if (at.rel.empty()) return core::Fail("path is a directory");
  if (!at.exists && at.missing_errno == ENOTDIR)
    return core::Fail("parent path is not a directory");
  auto place = root.Target(path, true);
  if (!place) {
    if (place.error().Is(core::kNotExist)) return core::Fail("parent directory does not exist");
    return std::unexpected(place.error());
  }
  // The checks and the write act on the folder opened above: a folder
  // swapped for a link meanwhile cannot move the write elsewhere.
  mode_t mode = 0644;
  struct stat st;
  if (::fstatat(place->dir.get(), place->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISDIR(st.st_mode)) return core::Fail("path is a directory");
    if (S_ISLNK(st.st_mode)) return core::Fail(core::ErrnoError("open", abs, ELOOP));
    mode = st.st_mode & 07777;
  } else if (errno != ENOENT) {
    return core::Fail(core::ErrnoError("stat", abs, errno));
  }
  std::optional<safepath::AsRead> as_read;
  if (read) as_read = safepath::AsRead{read->exists, *read};
  TRY(root.Write(*place, content, mode, as_read ? &*as_read : nullptr, other_names));
  return place->through_link ? place->rel : std::string();
}

core::Status Browser::Mkdir(std::string_view path) const {
  std::string abs = TRY(safepath::Join(root_, path));
  safepath::Root root = TRY(safepath::Root::Open(root_));
  safepath::Beneath at = TRY(root.Resolve(path, false));
  TRY(RefuseBlocked(relOf(root_, abs), at.rel));
  if (at.exists) return core::Fail("path already exists");
  TRY(ParentOf(at));
  safepath::Place place = TRY(TargetOf(root, path, false));
  auto made = root.MakeFolder(place);
  if (!made && Exists(place)) return core::Fail("path already exists");
  return made;
}

core::Status Browser::Rename(std::string_view from, std::string_view to) const {
  std::string from_abs = TRY(safepath::Join(root_, from));
  std::string to_abs = TRY(safepath::Join(root_, to));
  std::string from_rel = relOf(root_, from_abs);
  std::string to_rel = relOf(root_, to_abs);
  TRY(RefuseBlocked(from_rel, from_rel));
  TRY(RefuseBlocked(to_rel, to_rel));
  if (from_rel == "." || to_rel == ".") return core::Fail("cannot rename workspace root");
  safepath::Root root = TRY(safepath::Root::Open(root_));
  // The entry itself moves (a link as a link); what it leads to counts for
  // the block list all the same.
  safepath::Beneath src = TRY(root.Resolve(from, false));
  safepath::Beneath dst = TRY(root.Resolve(to, false));
  TRY(RefuseBlocked(from_rel, src.rel));
  TRY(RefuseBlocked(to_rel, dst.rel));
  if (src.exists) {
    if (auto target = root.Resolve(from, true); target) TRY(RefuseBlocked(from_rel, target->rel));
  }
  if (!src.exists) {
    if (src.missing_errno == ENOENT) return core::Fail("path does not exist");
    return core::Fail(core::ErrnoError("stat", from_abs, src.missing_errno));
  }
  TRY(ParentOf(dst));
  // Neither where it is nor where it goes may lie in a git folder.
  safepath::Place source = TRY(TargetOf(root, from, false));
  safepath::Place target = TRY(TargetOf(root, to, false));
  struct stat st;
  if (::fstatat(source.dir.get(), source.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return core::Fail("path does not exist");
    return core::Fail(core::ErrnoError("stat", from_abs, errno));
  }
  struct stat tst;
  if (::fstatat(target.dir.get(), target.name.c_str(), &tst, AT_SYMLINK_NOFOLLOW) == 0) {
    return core::Fail("target path already exists");
  }
  if (errno != ENOENT) return core::Fail(core::ErrnoError("stat", to_abs, errno));
  if (S_ISDIR(st.st_mode) && (dst.rel + "/").starts_with(src.rel + "/")) {
    return core::Fail("cannot move a folder into itself");
  }
  // No replace: a target made meanwhile is not overwritten.
  auto moved = root.Rename(source, target);
  if (!moved && Exists(target)) return core::Fail("target path already exists");
  return moved;
}

core::Status Browser::Delete(std::string_view path) const {
  std::string abs = TRY(safepath::Join(root_, path));
  std::string rel = relOf(root_, abs);
  if (rel == ".") return core::Fail("cannot delete workspace root");
  TRY(RefuseBlocked(rel, rel));
  safepath::Root root = TRY(safepath::Root::Open(root_));
  // The entry itself goes (a link as a link); what it leads to counts for
  // the block list all the same.
  safepath::Beneath at = TRY(root.Resolve(path, false));
  TRY(RefuseBlocked(rel, at.rel));
  if (!at.exists) {
    if (at.missing_errno == ENOENT) return core::Fail("path does not exist");
    return core::Fail(core::ErrnoError("stat", abs, at.missing_errno));
  }
  if (auto target = root.Resolve(path, true); target) TRY(RefuseBlocked(rel, target->rel));
  safepath::Place place = TRY(TargetOf(root, path, false));
  return RemoveAllAt(place.dir.get(), place.name, abs);
}

}  // namespace files
