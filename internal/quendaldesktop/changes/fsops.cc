#include "internal/quendaldesktop/changes/fsops.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/quendaldesktop/safepath/beneath.h"
#include "internal/quendaldesktop/safepath/safepath.h"
#include "internal/shared/core/files.h"
#include "internal/shared/core/hash.h"
#include "internal/shared/core/strings.h"

namespace changes {
namespace {

constexpr std::string_view kChangedSince = "changed since it was written";

// The permission bits a batch ever sets: never setuid, setgid or sticky.
constexpr mode_t kPermissionBits = 0777;

// Whether a workspace-relative path lies in a git folder at any level
// (hooks and configuration there run code).
bool InGitFolder(std::string_view rel) {
  for (const auto& part : core::Split(rel, "/")) {
    if (core::EqualFoldASCII(part, ".git")) return true;
  }
  return false;
}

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
  return std::make_pair(std::move(*data), static_cast<mode_t>(st.st_mode & kPermissionBits));
}

// What a path holds now, reached below the workspace without following a
// link: nothing, a regular file's bytes, a link's target, or something else.
struct Current {
  enum Kind { kMissing, kRegular, kLink, kOther } kind = kMissing;
  std::string bytes;
};

core::Result<Current> CurrentAt(const std::string& workspace, const std::string& path) {
  auto parent = safepath::OpenParentBelow(workspace, path);
  if (!parent) {
    if (parent.error().Is(core::kNotExist)) return Current{};
    return std::unexpected(parent.error());
  }
  const int dir = parent->first.get();
  const std::string& name = parent->second;
  struct stat st;
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return Current{};
    return core::Fail(core::ErrnoError("stat", path, errno));
  }
  Current cur;
  if (S_ISLNK(st.st_mode)) {
    std::string target(PATH_MAX, '\0');
    ssize_t n = ::readlinkat(dir, name.c_str(), target.data(), target.size());
    if (n < 0) return core::Fail(core::ErrnoError("readlink", path, errno));
    target.resize(static_cast<size_t>(n));
    cur.kind = Current::kLink;
    cur.bytes = std::move(target);
  } else if (S_ISREG(st.st_mode)) {
    core::Fd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return core::Fail(core::ErrnoError("open", path, errno));
    cur.kind = Current::kRegular;
    cur.bytes = TRY(ReadAll(fd.get(), path));
  } else {
    cur.kind = Current::kOther;
  }
  return cur;
}

// Whether a path holds what a journal entry remembers of it (what was there
// before the batch).
template <typename Entry>
bool AsRemembered(const Entry& e, const Current& cur) {
  switch (e.kind) {
    case Entry::kMissing:
      return cur.kind == Current::kMissing;
    case Entry::kRegular:
      return cur.kind == Current::kRegular && cur.bytes == e.bytes;
    case Entry::kLink:
      return cur.kind == Current::kLink && cur.bytes == e.bytes;
  }
  return false;
}

core::Status UnlinkBelow(const std::string& workspace, const std::string& path, int flags) {
  auto [dir, name] = TRY(safepath::OpenParentBelow(workspace, path));
  if (::unlinkat(dir.get(), name.c_str(), flags) != 0 && errno != ENOENT) {
    return core::Fail(core::ErrnoError("remove", path, errno));
  }
  return {};
}

std::string_view KindName(int kind) {
  switch (kind) {
    case 1:
      return "file";
    case 2:
      return "link";
    default:
      return "missing";
  }
}

}  // namespace

jsonutil::Json ToJson(const LeftFile& v) {
  return jsonutil::Object().Put("path", v.path).Put("reason", v.reason);
}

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

Journal::Entry* Journal::find(const std::string& path) {
  auto it = by_path_.find(path);
  return it == by_path_.end() ? nullptr : &entries_[it->second];
}

const Journal::Entry* Journal::find(const std::string& path) const {
  auto it = by_path_.find(path);
  return it == by_path_.end() ? nullptr : &entries_[it->second];
}

Journal::Entry& Journal::add(Entry e) {
  by_path_.emplace(e.path, entries_.size());
  entries_.push_back(std::move(e));
  return entries_.back();
}

std::optional<std::string> Journal::Read(const std::string& abs) const {
  auto planned = [](const Entry& e) -> std::optional<std::string> {
    if (e.removes) return std::nullopt;
    return e.data;
  };
  if (const Entry* e = find(abs)) return planned(*e);
  // A path through a link: the file it leads to.
  if (auto real = core::RealPath(abs)) {
    if (const Entry* e = find(*real)) return planned(*e);
  }
  return readRegularFile(abs);
}

std::optional<mode_t> Journal::Mode(const std::string& abs) const {
  auto planned = [](const Entry& e) -> std::optional<mode_t> {
    if (e.removes) return std::nullopt;
    return e.write_mode;
  };
  if (const Entry* e = find(abs)) return planned(*e);
  if (auto real = core::RealPath(abs)) {
    if (const Entry* e = find(*real)) return planned(*e);
  }
  struct stat st;
  if (::stat(abs.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<mode_t>(st.st_mode & kPermissionBits);
}

core::Status Journal::refuseGit(const std::string& abs, std::string_view shown) const {
  if (InGitFolder(relative(abs)) || InGitFolder(shown)) {
    return core::Fail("refusing " + std::string(shown) +
                      ": nothing in a .git folder is written by a keep or undo");
  }
  return {};
}

core::Result<Journal::Entry> Journal::remember(const std::string& path) const {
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
  return e;
}

bool Journal::plannedFolder(const std::string& dir) const { return planned_folders_.contains(dir); }

core::Status Journal::planParents(const std::string& abs, std::string_view shown) {
  std::vector<std::string> missing;
  std::string dir = core::DirName(abs);
  while (!plannedFolder(dir)) {
    struct stat st;
    if (::stat(dir.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return core::Fail(core::ErrnoError("mkdir", dir, ENOTDIR));
      TRY(safepath::CheckResolved(workspace_, dir, shown));
      break;
    }
    if (errno != ENOENT) return core::Fail(core::ErrnoError("mkdir", dir, errno));
    missing.push_back(dir);
    std::string up = core::DirName(dir);
    if (up == dir) return core::Fail(core::ErrnoError("mkdir", dir, ENOENT));
    dir = std::move(up);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    planned_folders_.insert(*it);
    folders_.push_back(std::move(*it));
  }
  return {};
}

core::Status Journal::Write(const std::string& abs, std::string_view shown, std::string_view data,
                            std::optional<mode_t> new_mode) {
  TRY(refuseGit(abs, shown));
  std::string target = abs;
  struct stat lst;
  if (!find(abs) && ::lstat(abs.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
    auto real = core::RealPath(abs);
    if (!real) return core::Fail(core::ErrnoError("open", abs, ELOOP));
    TRY(safepath::CheckResolved(workspace_, *real, shown));
    target = *real;
    TRY(refuseGit(target, shown));
  }
  TRY(planParents(target, shown));
  Entry* e = find(target);
  if (!e) e = &add(TRY(remember(target)));
  e->removes = false;
  e->data = std::string(data);
  e->wrote = core::SHA256Hex(data);
  if (e->kind == Entry::kRegular) {
    e->write_mode = e->mode;
  } else {
    e->write_mode = new_mode.value_or(0644) & kPermissionBits;
  }
  return {};
}

core::Status Journal::Remove(const std::string& abs, std::string_view shown) {
  TRY(refuseGit(abs, shown));
  if (Entry* e = find(abs)) {
    e->removes = true;
    e->data.clear();
    e->wrote.clear();
    return {};
  }
  struct stat st;
  if (::lstat(abs.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return {};
  TRY(safepath::CheckResolved(workspace_, core::DirName(abs), shown));
  Entry e = TRY(remember(abs));
  e.removes = true;
  add(std::move(e));
  return {};
}

core::Status Journal::Apply(const std::function<void(size_t)>& after_step) {
  // Every step goes through its folder opened below the workspace: a folder
  // swapped for a link after planning cannot carry it outside.
  for (const auto& dir : folders_) {
    auto [parent, name] = TRY(safepath::OpenParentBelow(workspace_, dir));
    if (::mkdirat(parent.get(), name.c_str(), 0755) != 0) {
      if (errno == EEXIST) continue;
      return core::Fail(core::ErrnoError("mkdir", dir, errno));
    }
    made_.push_back(dir);
  }
  size_t done = 0;
  for (const auto& e : entries_) {
    // Under the changes lock nothing of ours writes here; anything else
    // (an editor outside, a tool, a command) may have since planning read
    // the file, and what it wrote is never overwritten.
    auto cur = TRY(CurrentAt(workspace_, e.path));
    if (!AsRemembered(e, cur)) {
      return core::Fail(relative(e.path) +
                        " was changed by something else while this ran, so nothing was changed; "
                        "try again");
    }
    if (e.removes) {
      // A file that is already gone, or cannot be removed, is no failure.
      (void)UnlinkBelow(workspace_, e.path, 0);
    } else {
      TRY(safepath::WriteFileBelow(workspace_, e.path, e.data, e.write_mode));
    }
    if (after_step) after_step(++done);
  }
  return {};
}

core::Status Journal::restore(const Entry& e) const {
  switch (e.kind) {
    case Entry::kMissing:
      return UnlinkBelow(workspace_, e.path, 0);
    case Entry::kRegular:
      return safepath::WriteFileBelow(workspace_, e.path, e.bytes, e.mode);
    case Entry::kLink: {
      TRY(UnlinkBelow(workspace_, e.path, 0));
      auto [dir, name] = TRY(safepath::OpenParentBelow(workspace_, e.path));
      if (::symlinkat(e.bytes.c_str(), dir.get(), name.c_str()) != 0) {
        return core::Fail(core::ErrnoError("symlink", e.path, errno));
      }
      return {};
    }
  }
  return {};
}

core::Status Journal::Rollback(std::vector<LeftFile>* left) {
  core::Status first;
  auto note = [&first](core::Status st) {
    if (!st && first) first = std::move(st);
  };
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    const Entry& e = *it;
    auto cur = CurrentAt(workspace_, e.path);
    if (!cur) {
      note(std::unexpected(cur.error()));
      continue;
    }
    if (AsRemembered(e, *cur)) continue;
    const bool as_written =
        e.removes ? cur->kind == Current::kMissing
                  : cur->kind == Current::kRegular && core::SHA256Hex(cur->bytes) == e.wrote;
    if (!as_written) {
      // Someone wrote there since: theirs stays.
      if (left) left->push_back({relative(e.path), std::string(kChangedSince)});
      continue;
    }
    note(restore(e));
  }
  for (auto it = made_.rbegin(); it != made_.rend(); ++it) {
    (void)UnlinkBelow(workspace_, *it, AT_REMOVEDIR);  // only while empty
  }
  entries_.clear();
  by_path_.clear();
  folders_.clear();
  planned_folders_.clear();
  made_.clear();
  return first;
}

std::vector<Journal::PathState> Journal::States() const {
  std::vector<PathState> out;
  out.reserve(entries_.size());
  for (const auto& e : entries_) {
    // A path that cannot be read now holds neither.
    Current cur{.kind = Current::kOther};
    if (auto now = CurrentAt(workspace_, e.path)) cur = std::move(*now);
    PathState st;
    st.path = relative(e.path);
    st.was_link = e.kind == Entry::kLink;
    st.was_missing = e.kind == Entry::kMissing;
    st.removes = e.removes;
    st.wrote = e.wrote;
    if (AsRemembered(e, cur)) {
      st.holds = PathState::kOriginal;
    } else if (e.removes ? cur.kind == Current::kMissing
                         : cur.kind == Current::kRegular && core::SHA256Hex(cur.bytes) == e.wrote) {
      st.holds = PathState::kWritten;
    }
    out.push_back(std::move(st));
  }
  return out;
}

std::string Journal::relative(const std::string& abs) const {
  for (const std::string& root : {workspace_, core::RealOrCleanPath(workspace_)}) {
    if (abs != root && core::PathWithin(abs, root)) {
      return abs.substr(root == "/" ? 1 : root.size() + 1);
    }
  }
  return abs;
}

jsonutil::Json Journal::Record(std::string_view changes) const {
  jsonutil::Json files = jsonutil::Json::array();
  for (const auto& e : entries_) {
    jsonutil::Object o;
    o.Put("path", relative(e.path)).Put("was", KindName(e.kind)).Put("mode", int64_t{e.mode});
    // Text as it is; other bytes (a link's target may hold any) in hex.
    if (core::ValidUTF8(e.bytes)) {
      o.PutOmitEmpty("text", e.bytes);
    } else {
      o.Put("hex", core::HexEncode(e.bytes));
    }
    o.Put("removes", e.removes).PutOmitEmpty("wrote", e.wrote);
    files.push_back(std::move(o).Build());
  }
  std::vector<std::string> folders;
  for (const auto& f : folders_) folders.push_back(relative(f));
  return jsonutil::Object()
      .Put("changes", std::string(changes))
      .Put("folders", folders)
      .Put("files", std::move(files));
}

core::Result<Journal> Journal::FromRecord(std::string workspace, const jsonutil::Json& record,
                                          std::string* changes) {
  struct FileRecord {
    std::string path, was, text, hex, wrote;
    int64_t mode = 0644;
    bool removes = false;
  };
  Journal j(std::move(workspace));
  jsonutil::ObjectReader rd(record);
  std::vector<std::string> folders;
  std::string hash;
  rd("changes", hash)("folders", folders);
  TRY(rd.status());
  const jsonutil::Json* files = jsonutil::Find(record, "files");
  if (files && files->is_array()) {
    for (const auto& f : *files) {
      FileRecord fr;
      jsonutil::ObjectReader frd(f);
      frd("path", fr.path)("was", fr.was)("mode", fr.mode)("text", fr.text)("hex", fr.hex)(
          "removes", fr.removes)("wrote", fr.wrote);
      TRY(frd.status());
      // Confined like every path of a batch: the record is a file on disk.
      Entry e;
      e.path = TRY(safepath::Join(j.workspace_, fr.path));
      if (InGitFolder(fr.path)) return core::Fail("journal entry in a .git folder: " + fr.path);
      e.kind = fr.was == "file"   ? Entry::kRegular
               : fr.was == "link" ? Entry::kLink
                                  : Entry::kMissing;
      if (!fr.hex.empty()) {
        auto bytes = core::HexDecode(fr.hex);
        if (!bytes) return core::Fail("unreadable journal entry for " + fr.path);
        e.bytes = std::move(*bytes);
      } else {
        e.bytes = std::move(fr.text);
      }
      e.mode = static_cast<mode_t>(fr.mode) & kPermissionBits;
      e.removes = fr.removes;
      e.wrote = std::move(fr.wrote);
      j.add(std::move(e));
    }
  }
  for (const auto& f : folders) {
    if (InGitFolder(f)) return core::Fail("journal entry in a .git folder: " + f);
    j.folders_.push_back(TRY(safepath::Join(j.workspace_, f)));
    j.planned_folders_.insert(j.folders_.back());
  }
  j.made_ = j.folders_;
  if (changes) *changes = std::move(hash);
  return j;
}

}  // namespace changes
