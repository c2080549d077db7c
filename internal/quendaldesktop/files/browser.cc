#include "internal/quendaldesktop/files/browser.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "internal/quendaldesktop/files/fsutil.h"
#include "internal/quendaldesktop/safepath/safepath.h"
#include "internal/shared/core/files.h"
#include "internal/shared/core/strings.h"
#include "internal/shared/core/timefmt.h"

namespace files {
namespace {

std::string ModTimeUTC(const struct stat& st) {
  auto t = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec));
  return core::FormatRFC3339(t, true);
}

// Stat of the parent folder for the operations that never create one.
core::Status CheckParent(const std::string& abs) {
  std::string parent = core::DirName(abs);
  struct stat st;
  if (::stat(parent.c_str(), &st) != 0) {
    if (errno == ENOENT) return core::Fail("parent directory does not exist");
    if (errno == ENOTDIR) return core::Fail("parent path is not a directory");
    return core::Fail(core::ErrnoError("stat", parent, errno));
  }
  if (!S_ISDIR(st.st_mode)) return core::Fail("parent path is not a directory");
  return {};
}

core::Status RefuseBlocked(const std::string& rel) {
  BlockResult b = Blocked(rel);
  if (b.blocked) return core::Fail(b.reason);
  return {};
}

}  // namespace

Browser::Browser(std::string root, Limits limits) : root_(core::CleanPath(root)), limits_(limits) {}

core::Result<std::string> Browser::NormalizePath(std::string_view path) const {
  std::string_view p = core::TrimSpace(path);
  if (p.empty() || p == "." || p == "/") return std::string();
  std::string abs = TRY(safepath::Join(root_, p));
  std::string rel = relOf(root_, abs);
  return rel == "." ? std::string() : rel;
}

core::Result<std::vector<TreeItem>> Browser::List(std::string_view dir) const {
  std::string abs = root_;
  if (!core::TrimSpace(dir).empty() && dir != ".") abs = TRY(safepath::Resolve(root_, dir));
  std::string prefix = relOf(root_, abs);
  if (prefix == ".") prefix.clear();
  int fd = ::open(abs.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return core::Fail(core::ErrnoError("open", abs, errno));
  auto entries = ReadDirEntries(fd, abs);
  ::close(fd);
  if (!entries) return std::unexpected(entries.error());
  std::vector<TreeItem> items;
  for (const auto& e : *entries) {
    if (isIgnoredDir(e.name)) continue;
    TreeItem it;
    it.path = prefix.empty() ? e.name : prefix + "/" + e.name;
    it.name = e.name;
    it.kind = e.type == DT_DIR ? "directory" : "file";
    BlockResult b = Blocked(it.path);
    it.is_blocked = b.blocked;
    it.reason = b.reason;
    items.push_back(std::move(it));
  }
  // Entries come sorted by name; a stable partition puts folders first.
  std::stable_partition(items.begin(), items.end(),
                        [](const TreeItem& i) { return i.kind == "directory"; });
  return items;
}

core::Result<TreeItem> Browser::Info(std::string_view path) const {
  std::string abs = TRY(safepath::Resolve(root_, path));
  struct stat st;
  if (::stat(abs.c_str(), &st) != 0) return core::Fail(core::ErrnoError("stat", abs, errno));
  TreeItem it;
  it.path = relOf(root_, abs);
  it.name = core::BaseName(abs);
  it.kind = S_ISDIR(st.st_mode) ? "directory" : "file";
  it.size = st.st_size;
  it.modified_at = ModTimeUTC(st);
  BlockResult b = Blocked(it.path);
  it.is_blocked = b.blocked;
  it.reason = b.reason;
  return it;
}

core::Result<Preview> Browser::Read(std::string_view path) const {
  std::string abs = TRY(safepath::Resolve(root_, path));
  Preview p;
  p.path = relOf(root_, abs);
  p.name = core::BaseName(abs);
  BlockResult b = Blocked(p.path);
  if (b.blocked) {
    p.kind = "blocked";
    p.reason = b.reason;
    return p;
  }
  struct stat st;
  if (::stat(abs.c_str(), &st) != 0) {
    if (errno != ENOENT) return core::Fail(core::ErrnoError("stat", abs, errno));
    p.kind = "missing";
    p.reason = "file not found";
    return p;
  }
  if (S_ISDIR(st.st_mode)) {
    p.kind = "blocked";
    p.reason = "path is a directory";
    return p;
  }
  p.size = st.st_size;
  p.modified_at = ModTimeUTC(st);
  p.language = languageFor(p.name);
  // Open what the checked path names now; a fifo must not block the read.
  auto real = RealPath(abs);
  if (!real) return core::Fail(core::ErrnoError("open", abs, errno));
  int fd = TRY(safepath::OpenNoFollow(*real, O_RDONLY | O_NONBLOCK, 0));
  std::string buf(kPreviewBytes + 1, '\0');
  size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // a failed read counts as what was read so far
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  buf.resize(got);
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

core::Status Browser::Write(std::string_view path, std::string_view content) const {
  std::string abs = TRY(safepath::Resolve(root_, path));
  TRY(RefuseBlocked(relOf(root_, abs)));
  struct stat st;
  mode_t mode = 0644;
  if (::stat(abs.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return core::Fail("path is a directory");
    mode = st.st_mode & 07777;
  } else if (errno != ENOENT && errno != ENOTDIR) {  // ENOTDIR: the parent check names it
    return core::Fail(core::ErrnoError("stat", abs, errno));
  }
  TRY(CheckParent(abs));
  // The new file replaces the old one by rename, never writing through a
  // link: a link at the last element is written at the file it names (inside
  // the workspace, checked above); a dangling one is refused.
  std::string target;
  struct stat lst;
  if (::lstat(abs.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
    auto real = RealPath(abs);
    if (!real) return core::Fail(core::ErrnoError("open", abs, ELOOP));
    target = *real;
  } else {
    auto parent = RealPath(core::DirName(abs));
    if (!parent) return core::Fail(core::ErrnoError("open", core::DirName(abs), errno));
    target = core::JoinPath(*parent, core::BaseName(abs));
  }
  TRY(safepath::CheckResolved(root_, target, path));
  return core::WriteFileAtomic(target, content, mode);
}

core::Status Browser::Mkdir(std::string_view path) const {
  std::string abs = TRY(safepath::Resolve(root_, path));
  TRY(RefuseBlocked(relOf(root_, abs)));
  struct stat st;
  if (::lstat(abs.c_str(), &st) == 0) return core::Fail("path already exists");
  if (errno != ENOENT && errno != ENOTDIR) return core::Fail(core::ErrnoError("stat", abs, errno));
  if (core::DirName(abs) != root_) TRY(CheckParent(abs));
  if (::mkdir(abs.c_str(), 0755) != 0) return core::Fail(core::ErrnoError("mkdir", abs, errno));
  return {};
}

core::Status Browser::Rename(std::string_view from, std::string_view to) const {
  std::string from_abs = TRY(safepath::Join(root_, from));
  std::string to_abs = TRY(safepath::Join(root_, to));
  std::string from_rel = relOf(root_, from_abs);
  std::string to_rel = relOf(root_, to_abs);
  TRY(RefuseBlocked(from_rel));
  TRY(RefuseBlocked(to_rel));
  if (from_rel == "." || to_rel == ".") return core::Fail("cannot rename workspace root");
  // The entry itself moves (a link as a link), so its folder must lie
  // inside the workspace; the target must resolve inside as a whole.
  TRY(safepath::CheckResolved(root_, core::DirName(from_abs), from));
  TRY(safepath::CheckResolved(root_, to_abs, to));
  struct stat st;
  if (::lstat(from_abs.c_str(), &st) != 0) {
    if (errno == ENOENT) return core::Fail("path does not exist");
    return core::Fail(core::ErrnoError("stat", from_abs, errno));
  }
  TRY(CheckParent(to_abs));
  struct stat tst;
  if (::lstat(to_abs.c_str(), &tst) == 0) return core::Fail("target path already exists");
  if (errno != ENOENT) return core::Fail(core::ErrnoError("stat", to_abs, errno));
  if (S_ISDIR(st.st_mode) && (to_abs + "/").starts_with(from_abs + "/")) {
    return core::Fail("cannot move a folder into itself");
  }
  if (::rename(from_abs.c_str(), to_abs.c_str()) != 0) {
    return core::Fail(core::ErrnoError("rename " + from_abs, to_abs, errno));
  }
  return {};
}

core::Status Browser::Delete(std::string_view path) const {
  std::string abs = TRY(safepath::Join(root_, path));
  std::string rel = relOf(root_, abs);
  if (rel == ".") return core::Fail("cannot delete workspace root");
  TRY(RefuseBlocked(rel));
  // The entry itself goes (a link as a link), so its folder must lie inside.
  TRY(safepath::CheckResolved(root_, core::DirName(abs), path));
  struct stat st;
  if (::lstat(abs.c_str(), &st) != 0) {
    if (errno == ENOENT) return core::Fail("path does not exist");
    return core::Fail(core::ErrnoError("stat", abs, errno));
  }
  return RemoveAllNoFollow(abs);
}

}  // namespace files
