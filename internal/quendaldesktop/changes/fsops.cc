/*
 * Plans a batch of file writes, removals and links below one workspace, carries it out, and can
 * undo it. Write, Remove and Link change nothing on disk: they store per path what it held when
 * first planned and what it is to hold afterwards, and Read, Mode and LinkAt answer from that plan
 * before they look at the disk. Apply then makes the folders and takes the entries in order, each
 * only if its path still holds what was remembered. It does not undo its own steps on failure:
 * Rollback does, in reverse, leaving alone what others have changed since. Record and FromRecord
 * carry the plan through JSON, so that a journal rebuilt from it can be inspected and rolled back
 * too.
 */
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
#include "internal/shared/core/hash.h"
#include "internal/shared/core/strings.h"

namespace changes {
namespace {

constexpr std::string_view kChangedSince = "changed since it was written";

// The permission bits a batch ever sets: never setuid, setgid or sticky.
constexpr mode_t kPermissionBits = 0777;

// Whether a workspace-relative path names a `.git` entry at any level: a
// record naming one is not the program's (the write rule refuses every
// git folder besides, by what it is).
bool InGitFolder(std::string_view rel) {
  // Compares whole components and ignores ASCII case: "a/.GIT/config" matches, "a/.gitignore" does
  // not.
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
    // A signal that arrives before any byte was read is no error; the read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return core::Fail(core::ErrnoError("read", shown, errno));
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// What a link-free path holds now, reached below the workspace with no link
// on the way: nothing, a regular file's bytes and mode, a link's target, or
// something else; and what was read, for the check right before a write.
struct Current {
  enum Kind { kMissing, kRegular, kLink, kOther } kind = kMissing;
  std::string bytes;
  mode_t mode = 0;
  nlink_t links = 1;  // names of a regular file
  bool dir = false;
  safepath::AsRead read;
};

// Opens the parent folder first and reaches the name through that descriptor, so the stat and the
// read look in the same folder even if its path is swapped meanwhile. An absent folder or name is
// kMissing. Any other error fails, so that a path that cannot be looked at is not taken for an
// empty one.
core::Result<Current> CurrentAt(const safepath::Root& root, const std::string& rel) {
  auto [dir_rel, name] = safepath::SplitLast(rel);
  core::Fd dir(root.OpenRaw(dir_rel, O_RDONLY | O_DIRECTORY));
  if (!dir) {
    if (errno == ENOENT) return Current{};
    return core::Fail(core::ErrnoError("open", root.Shown(dir_rel), errno));
  }
  const std::string shown = root.Shown(rel);
  struct stat st;
  if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return Current{};
    return core::Fail(core::ErrnoError("stat", shown, errno));
  }
  Current cur;
  cur.read = {true, core::StampOf(st)};
  if (S_ISLNK(st.st_mode)) {
    std::string target(PATH_MAX, '\0');
    ssize_t n = ::readlinkat(dir.get(), name.c_str(), target.data(), target.size());
    if (n < 0) return core::Fail(core::ErrnoError("readlink", shown, errno));
    // readlinkat adds no terminating zero; its count alone says where the target ends.
    target.resize(static_cast<size_t>(n));
    cur.kind = Current::kLink;
    cur.bytes = std::move(target);
  } else if (S_ISREG(st.st_mode)) {
    // The name may have changed hands since the stat: O_NOFOLLOW refuses a link put there, and
    // O_NONBLOCK keeps the open from hanging on a pipe. The descriptor itself is then checked to
    // be a regular file.
    core::Fd fd(::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return core::Fail(core::ErrnoError("open", shown, errno));
    struct stat opened_st;
    if (::fstat(fd.get(), &opened_st) != 0)
      return core::Fail(core::ErrnoError("stat", shown, errno));
    TRY(core::OnlyRegularFile(opened_st, shown));
    const safepath::AsRead opened = safepath::AsRead::Of(fd.get());
    cur.bytes = TRY(ReadAll(fd.get(), shown));
    // The version read is the one that was opened, and nobody wrote into
    // it while it was read; else it is being changed, which no batch takes.
    cur.read = safepath::AsRead::Of(fd.get());
    // A stamp that moved during the read gives kOther with dir unset. AsRemembered and AsWritten
    // match that with nothing, and remember refuses it.
    cur.kind = cur.read.stamp == opened.stamp ? Current::kRegular : Current::kOther;
    // Masked, so a file with mode 04755 is remembered, and later restored, as 0755.
    cur.mode = static_cast<mode_t>(st.st_mode & kPermissionBits);
    cur.links = st.st_nlink;
  } else {
    cur.kind = Current::kOther;
    cur.dir = S_ISDIR(st.st_mode);
  }
  return cur;
}

// Whether a path holds what a journal entry remembers of it (what was there
// before the batch).
template <typename Entry>
bool AsRemembered(const Entry& e, const Current& cur) {
  // Only the kind and the bytes count. A file whose permissions alone changed since planning still
  // passes as remembered.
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

// Whether a path holds what the batch leaves there.
template <typename Entry>
bool AsWritten(const Entry& e, const Current& cur) {
  // The order matters: a removal is judged before a link, and a link before contents. Contents are
  // compared by hash because a journal rebuilt from its record has the hash but not the data that
  // was written.
  if (e.removes) return cur.kind == Current::kMissing;
  if (e.link) return cur.kind == Current::kLink && cur.bytes == *e.link;
  return cur.kind == Current::kRegular && core::SHA256Hex(cur.bytes) == e.wrote;
}

std::string_view KindName(int kind) {
  // The numbers must follow the values of Entry's kinds, since Record passes e.kind straight in.
  // FromRecord turns the words back into kinds, so both places have to change together.
  switch (kind) {
    case 1:
      return "file";
    case 2:
      return "link";
    default:
      return "missing";
  }
}

core::Error ChangedWhileRunning(std::string_view rel) {
  return core::Error(std::string(rel) +
                     " was changed by something else while this ran, so nothing was changed; "
                     "try again");
}

}  // namespace

jsonutil::Json ToJson(const LeftFile& v) {
  return jsonutil::Object().Put("path", v.path).Put("reason", v.reason);
}

// Resolves links first, then opens the resolved path and checks the open descriptor, not the name.
// Every failure gives nullopt, so a caller cannot tell a missing file from an unreadable one.
// O_NONBLOCK keeps a pipe from blocking the open.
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

Journal::Journal(std::string workspace) : workspace_(std::move(workspace)) {}

core::Result<const safepath::Root*> Journal::root() const {
  // Opened on first use and kept for later calls. A failure is not kept, so the next call tries
  // again.
  if (!root_) root_ = TRY(safepath::Root::Open(workspace_));
  return &*root_;
}

Journal::Entry* Journal::find(const std::string& rel) {
  auto it = by_rel_.find(rel);
  return it == by_rel_.end() ? nullptr : &entries_[it->second];
}

const Journal::Entry* Journal::find(const std::string& rel) const {
  auto it = by_rel_.find(rel);
  return it == by_rel_.end() ? nullptr : &entries_[it->second];
}

// The position is taken before the push, so it is the new entry's own. emplace does not replace an
// existing key, which is why Write, Remove and Link ask find first. Entries are not taken out
// singly, so positions stay right until Rollback clears both containers.
Journal::Entry& Journal::add(Entry e) {
  by_rel_.emplace(e.rel, entries_.size());
  entries_.push_back(std::move(e));
  return entries_.back();
}

// Makes a path relative to the workspace, tried first as it was given and then with its links
// resolved. For workspace "/w", "/w/a/b.txt" is cut at 3 and gives "a/b.txt"; for "/" only the one
// slash goes. The workspace itself, or a path outside it, comes back unchanged, and callers
// compare with the input to notice that.
std::string Journal::named(const std::string& abs) const {
  for (const std::string& root : {workspace_, core::RealOrCleanPath(workspace_)}) {
    if (abs != root && core::PathWithin(abs, root)) {
      return abs.substr(root == "/" ? 1 : root.size() + 1);
    }
  }
  return abs;
}

// Gives the relative path that keys the entries. With follow_last a final link stands for the file
// it leads to, as Write needs; without it for the link itself, as Remove and Link need.
core::Result<Located> Journal::Locate(const std::string& abs, bool follow_last) const {
  const safepath::Root* r = TRY(root());
  Located out;
  safepath::Beneath at = TRY(r->Check(named(abs), follow_last, &out.through_link));
  out.rel = std::move(at.rel);
  out.exists = at.exists;
  return out;
}

std::optional<std::string> Journal::Read(const std::string& abs) const {
  auto planned = [](const Entry& e) -> std::optional<std::string> {
    if (e.removes || e.link) return std::nullopt;
    return e.data;
  };
  // The entry itself first (a link the batch removes or makes), then what
  // it leads to.
  for (bool follow : {false, true}) {
    auto at = Locate(abs, follow);
    if (!at) return std::nullopt;
    // A plan for the path outranks the disk, even when it yields nothing. A link the batch removes
    // therefore reads as absent, where following it at once would still return its target's text.
    if (const Entry* e = find(at->rel)) return planned(*e);
    if (!follow) continue;
    auto r = root();
    if (!r) return std::nullopt;
    auto cur = CurrentAt(**r, at->rel);
    if (!cur || cur->kind != Current::kRegular) return std::nullopt;
    return std::move(cur->bytes);
  }
  return std::nullopt;
}

std::optional<mode_t> Journal::Mode(const std::string& abs) const {
  auto planned = [](const Entry& e) -> std::optional<mode_t> {
    if (e.removes || e.link) return std::nullopt;
    return e.write_mode;
  };
  for (bool follow : {false, true}) {
    auto at = Locate(abs, follow);
    if (!at) return std::nullopt;
    // The same two passes as in Read: the planned mode if there is an entry, otherwise the
    // permission bits on disk.
    if (const Entry* e = find(at->rel)) return planned(*e);
    if (!follow) continue;
    auto r = root();
    if (!r) return std::nullopt;
    auto cur = CurrentAt(**r, at->rel);
    if (!cur || cur->kind != Current::kRegular) return std::nullopt;
    return cur->mode;
  }
  return std::nullopt;
}

std::vector<std::string> Journal::FoldersMadeFor(const std::string& abs) const {
  std::vector<std::string> out;
  auto at = Locate(abs, true);
  if (!at) return out;
  for (const auto& dir : folders_) {
    // The slash test keeps folder names whole: "a/b" counts for "a/b/c.txt" but not for
    // "a/bc.txt".
    if (at->rel.size() > dir.size() && at->rel.starts_with(dir) && at->rel[dir.size()] == '/') {
      out.push_back(dir);
    }
  }
  return out;
}

core::Status Journal::RemoveFolders(const std::vector<std::string>& rels) {
  for (const auto& rel : rels) {
    std::string abs = TRY(safepath::Join(workspace_, rel));
    std::string clean = named(abs);
    // A path that named returns unchanged is the workspace itself or lies outside it. Those and
    // git folders are passed over silently, while a path that Join refuses fails the call.
    if (clean.empty() || clean == abs || InGitFolder(clean)) continue;
    if (std::find(rmdirs_.begin(), rmdirs_.end(), clean) == rmdirs_.end()) {
      rmdirs_.push_back(std::move(clean));
    }
  }
  // Outermost first; removed innermost first.
  std::sort(rmdirs_.begin(), rmdirs_.end());
  return {};
}

int Journal::OtherNames(const std::string& abs) const {
  auto at = Locate(abs, true);
  if (!at) return 0;
  const Entry* e = find(at->rel);
  // Answers only for an existing file that the batch rewrites. The count includes the file's own
  // name, so 3 links mean 2 others.
  if (!e || e->kind != Entry::kRegular || e->removes || e->link || e->links < 2) return 0;
  return static_cast<int>(e->links - 1);
}

std::optional<std::string> Journal::LinkAt(const std::string& abs) const {
  auto at = Locate(abs, false);
  if (!at) return std::nullopt;
  // An entry that writes a regular file has no link set, so it gives nullopt here even if a link
  // is still on disk.
  if (const Entry* e = find(at->rel)) return e->removes ? std::nullopt : e->link;
  auto r = root();
  if (!r) return std::nullopt;
  auto cur = CurrentAt(**r, at->rel);
  if (!cur || cur->kind != Current::kLink) return std::nullopt;
  return std::move(cur->bytes);
}

// Takes down what the path holds before the batch touches it; Apply checks against this and
// Rollback restores it. The entry is returned, not added, so a caller that fails afterwards leaves
// the plan as it was. Folders and other special files are refused, since an entry has no way to
// bring them back.
core::Result<Journal::Entry> Journal::remember(const std::string& rel,
                                               std::string_view shown) const {
  const safepath::Root* r = TRY(root());
  Current cur = TRY(CurrentAt(*r, rel));
  Entry e;
  e.rel = rel;
  switch (cur.kind) {
    case Current::kMissing:
      e.kind = Entry::kMissing;
      break;
    case Current::kLink:
      e.kind = Entry::kLink;
      e.bytes = std::move(cur.bytes);
      break;
    case Current::kRegular:
      e.kind = Entry::kRegular;
      e.bytes = std::move(cur.bytes);
      e.mode = cur.mode;
      e.links = cur.links;
      break;
    case Current::kOther:
      if (cur.dir) return core::Fail(core::ErrnoError("open", shown, EISDIR));
      return core::Fail(std::string(shown) + " is not a regular file, or it is being written");
  }
  return e;
}

// Climbs from the parent until a folder exists or is already planned. For "a/b/c/f.txt" with only
// "a" on disk it collects "a/b/c", then "a/b". Nothing is stored until the climb has succeeded, so
// a failure leaves no half-planned chain.
core::Status Journal::planParents(const std::string& rel, std::string_view shown) {
  const safepath::Root* r = TRY(root());
  std::vector<std::string> missing;
  std::string dir = safepath::SplitLast(rel).first;
  while (!dir.empty() && !planned_folders_.contains(dir)) {
    core::Fd fd(r->OpenRaw(dir, O_PATH | O_DIRECTORY));
    if (fd) break;
    // Only absence can be cured by making the folder. A file or a link in the way is an error.
    if (errno != ENOENT) return core::Fail(core::ErrnoError("mkdir", r->Shown(dir), errno));
    missing.push_back(dir);
    dir = safepath::SplitLast(dir).first;
  }
  (void)shown;
  // Walked backwards, so "a/b" comes before "a/b/c" and Apply can make each folder inside the one
  // before it.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    planned_folders_.insert(*it);
    folders_.push_back(std::move(*it));
  }
  return {};
}

core::Status Journal::Write(const std::string& abs, std::string_view shown, std::string_view data,
                            std::optional<mode_t> new_mode) {
  // Written where it lands: through a link of the workspace, at the file
  // it leads to (judged there).
  Located at = TRY(Locate(abs, true));
  Entry* e = find(at.rel);
  // The original is read only the first time a path is planned. A second Write changes what will
  // be written, but Rollback still returns to the state before the batch.
  if (!e) {
    Entry fresh = TRY(remember(at.rel, shown));
    TRY(planParents(at.rel, shown));
    e = &add(std::move(fresh));
  }
  e->removes = false;
  e->link.reset();
  e->data = std::string(data);
  e->wrote = core::SHA256Hex(data);
  // An existing file keeps its own mode and new_mode is ignored: a 0755 script rewritten with 0644
  // stays 0755. A path that was missing or a link takes new_mode, or 0644 without one.
  if (e->kind == Entry::kRegular) {
    e->write_mode = e->mode;
  } else {
    e->write_mode = new_mode.value_or(0644) & kPermissionBits;
  }
  return {};
}

core::Status Journal::Remove(const std::string& abs, std::string_view shown) {
  Located at = TRY(Locate(abs, false));
  // A path already planned keeps its entry and its remembered original; only the outcome turns
  // into a removal. A file this batch meant to create is thus dropped from the plan's result while
  // its entry stays.
  if (Entry* e = find(at.rel)) {
    e->removes = true;
    e->link.reset();
    e->data.clear();
    e->wrote.clear();
    return {};
  }
  const safepath::Root* r = TRY(root());
  Current cur = TRY(CurrentAt(*r, at.rel));
  // Nothing there, or a folder: success without an entry. Folders go through RemoveFolders
  // instead.
  if (cur.kind == Current::kMissing || cur.dir) return {};
  Entry e = TRY(remember(at.rel, shown));
  e.removes = true;
  add(std::move(e));
  return {};
}

core::Status Journal::Link(const std::string& abs, std::string_view shown,
                           const std::string& text) {
  const safepath::Root* r = TRY(root());
  Located at = TRY(Locate(abs, false));
  auto refuse = [&](const std::string& why) {
    return core::Fail("cannot bring back the link " + std::string(shown) + " -> " + text + ": " +
                      why);
  };
  // A zero byte would cut the text short once it is passed on as a C string.
  if (text.empty() || text.find('\0') != std::string::npos || !core::ValidUTF8(text)) {
    return refuse("not a link's text");
  }
  // Where it would lead, judged as a write through it is: inside the
  // workspace and in no git folder.
  std::string leads = core::IsAbsPath(text)
                          ? core::CleanPath(text)
                          : core::JoinPath(r->Shown(safepath::SplitLast(at.rel).first), text);
  // A relative text counts from the folder that holds the link: in workspace "/w", the link "d/l"
  // with text "../x" is judged as "/w/x". This comes before the entry is touched, so a refused
  // link leaves the plan unchanged.
  if (auto judged = r->Check(leads, true); !judged) return refuse(judged.error().message());
  Entry* e = find(at.rel);
  if (!e) {
    Entry fresh = TRY(remember(at.rel, shown));
    TRY(planParents(at.rel, shown));
    e = &add(std::move(fresh));
  }
  e->removes = false;
  e->link = text;
  e->data.clear();
  e->wrote.clear();
  return {};
}

// Stops at the first failure and leaves the finished steps in place. The message that nothing was
// changed becomes true only once the caller has run Rollback, which finds out from the disk how
// far this got.
core::Status Journal::Apply(const std::function<void(size_t)>& after_step) {
  const safepath::Root* r = TRY(root());
  // Every step goes through its folder opened below the workspace with no
  // link on the way: a folder swapped for a link after planning cannot
  // carry it anywhere.
  for (const auto& dir : folders_) {
    safepath::Place at = TRY(r->Exact(dir));
    if (::mkdirat(at.dir.get(), at.name.c_str(), 0755) != 0) {
      // A folder that someone else made in the meantime is used but not put in made_, so Rollback
      // will not remove it.
      if (errno == EEXIST) continue;
      return core::Fail(core::ErrnoError("mkdir", at.shown, errno));
    }
    made_.push_back(dir);
  }
  size_t done = 0;
  for (const auto& e : entries_) {
    // Under the changes lock nothing of ours writes here; anything else
    // (an editor outside, a tool, a command) may have since planning read
    // the file, and what it wrote is never overwritten: checked now, and
    // again right before the new file takes the name.
    Current cur = TRY(CurrentAt(*r, e.rel));
    if (!AsRemembered(e, cur)) return core::Fail(ChangedWhileRunning(e.rel));
    safepath::Place at = TRY(r->Exact(e.rel));
    core::Status st;
    if (e.removes) {
      st = r->Remove(at, &cur.read);
      // A file that is already gone, or cannot be removed, is no failure.
      if (!st && !st.error().Is(safepath::kErrChangedMeanwhile)) st = {};
    } else if (e.link) {
      st = r->MakeLink(at, *e.link);
    } else {
      // cur.read says which version was compared above, so that Write can refuse if the path has
      // changed between that check and the replacement.
      st = r->Write(at, e.data, e.write_mode, &cur.read);
    }
    if (!st) {
      if (st.error().Is(safepath::kErrChangedMeanwhile)) {
        return core::Fail(ChangedWhileRunning(e.rel));
      }
      return st;
    }
    // Called once per finished entry with 1, 2, 3 and so on; folders are not counted.
    if (after_step) after_step(++done);
  }
  // The folders the undone keep made, each only while it is empty now.
  for (auto it = rmdirs_.rbegin(); it != rmdirs_.rend(); ++it) {
    auto at = r->Exact(*it);
    if (!at) continue;
    // The list is sorted, so walking it backwards takes "a/b" before "a", which can then be empty.
    // A folder still in use makes unlinkat fail and stays. Only those really removed are noted for
    // Rollback.
    if (::unlinkat(at->dir.get(), at->name.c_str(), AT_REMOVEDIR) == 0) removed_.push_back(*it);
  }
  return {};
}

core::Status Journal::restore(const Entry& e, const safepath::AsRead& now) const {
  const safepath::Root* r = TRY(root());
  safepath::Place at = TRY(r->Exact(e.rel));
  // Undoes by what was there before: a path that was missing loses what the batch made, a file
  // gets its bytes and mode back, a link is made again from its text. now is what Rollback has
  // just read, so a change after that reading is noticed.
  switch (e.kind) {
    case Entry::kMissing:
      return r->Remove(at, &now);
    case Entry::kRegular:
      return r->Write(at, e.bytes, e.mode, &now);
    case Entry::kLink:
      TRY(r->Remove(at, &now));
      return r->MakeLink(at, e.bytes);
  }
  return {};
}

core::Status Journal::Rollback(std::vector<LeftFile>* left) {
  core::Status first;
  // Keeps the first error and lets the work go on, so one path that cannot be restored does not
  // hold back the others.
  auto note = [&first](core::Status st) {
    if (!st && first) first = std::move(st);
  };
  auto r = root();
  if (!r) {
    note(std::unexpected(r.error()));
  } else {
    // The folders a plan removed come back first, for the files in them.
    std::vector<std::string> again = removed_;
    // Sorted so that an outer folder is back before the ones inside it. One that already exists is
    // no error.
    std::sort(again.begin(), again.end());
    for (const auto& dir : again) {
      auto at = (*r)->Exact(dir);
      if (!at) continue;
      if (::mkdirat(at->dir.get(), at->name.c_str(), 0755) != 0 && errno != EEXIST) {
        note(core::Fail(core::ErrnoError("mkdir", at->shown, errno)));
      }
    }
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
      const Entry& e = *it;
      auto cur = CurrentAt(**r, e.rel);
      if (!cur) {
        note(std::unexpected(cur.error()));
        continue;
      }
      // Holds for entries Apply did not reach as well as for those already restored, so Rollback
      // works after an Apply that stopped anywhere.
      if (AsRemembered(e, *cur)) continue;
      if (!AsWritten(e, *cur)) {
        // Someone wrote there since: theirs stays.
        if (left) left->push_back({e.rel, std::string(kChangedSince)});
        continue;
      }
      auto st = restore(e, cur->read);
      // The path changed between the reading above and the restore. It is reported as left, not as
      // an error.
      if (!st && st.error().Is(safepath::kErrChangedMeanwhile)) {
        if (left) left->push_back({e.rel, std::string(kChangedSince)});
        continue;
      }
      note(std::move(st));
    }
    // Backwards, so inner folders go before the outer ones. One that holds someone's file stays,
    // and that failure is ignored on purpose.
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) {
      // Only while empty.
      if (auto at = (*r)->Exact(*it))
        (void)::unlinkat(at->dir.get(), at->name.c_str(), AT_REMOVEDIR);
    }
  }
  // The plan is emptied even if some paths failed, so the same journal cannot try again. States,
  // Texts and Record have to be called before this to tell anything about the batch.
  entries_.clear();
  by_rel_.clear();
  folders_.clear();
  planned_folders_.clear();
  made_.clear();
  rmdirs_.clear();
  removed_.clear();
  return first;
}

std::vector<Journal::PathState> Journal::States() const {
  std::vector<PathState> out;
  out.reserve(entries_.size());
  auto r = root();
  for (const auto& e : entries_) {
    // A path that cannot be read now holds neither.
    Current cur{.kind = Current::kOther};
    if (r) {
      if (auto now = CurrentAt(**r, e.rel)) cur = std::move(*now);
    }
    PathState st;
    st.path = e.rel;
    st.was_link = e.kind == Entry::kLink;
    st.was_missing = e.kind == Entry::kMissing;
    st.removes = e.removes;
    st.wrote = e.wrote;
    // The original is tested first: if the batch writes the very bytes that were there, both tests
    // would match and the path counts as kOriginal. A path that matches neither keeps the default
    // of holds.
    if (AsRemembered(e, cur)) {
      st.holds = PathState::kOriginal;
    } else if (AsWritten(e, cur)) {
      st.holds = PathState::kWritten;
    }
    out.push_back(std::move(st));
  }
  return out;
}

std::vector<Journal::PathText> Journal::Texts() const {
  std::vector<PathText> out;
  auto r = root();
  for (const auto& e : entries_) {
    Current cur{.kind = Current::kOther};
    if (r) {
      if (auto now = CurrentAt(**r, e.rel)) cur = std::move(*now);
    }
    // Paths that hold their original are left out, so the result lists just those that differ from
    // before the batch or cannot be read.
    if (AsRemembered(e, cur)) continue;
    PathText t;
    t.path = e.rel;
    t.was = e.kind == Entry::kRegular ? PathText::kRegular
            : e.kind == Entry::kLink  ? PathText::kLink
                                      : PathText::kMissing;
    t.original = e.bytes;
    t.mode = e.mode;
    t.now = cur.kind == Current::kRegular   ? PathText::kRegular
            : cur.kind == Current::kLink    ? PathText::kLink
            : cur.kind == Current::kMissing ? PathText::kMissing
                                            : PathText::kOther;
    t.current = std::move(cur.bytes);
    t.current_mode = cur.mode;
    out.push_back(std::move(t));
  }
  return out;
}

// Stores the full originals but only the hash of what is written. That is enough for Rollback to
// recognise and undo the batch, not to apply it again. The mode is a plain number, so 0644 appears
// as 420.
jsonutil::Json Journal::Record(std::string_view changes) const {
  jsonutil::Json files = jsonutil::Json::array();
  for (const auto& e : entries_) {
    jsonutil::Object o;
    o.Put("path", e.rel).Put("was", KindName(e.kind)).Put("mode", int64_t{e.mode});
    // Text as it is; other bytes (a link's target may hold any) in hex.
    if (core::ValidUTF8(e.bytes)) {
      o.PutOmitEmpty("text", e.bytes);
    } else {
      o.Put("hex", core::HexEncode(e.bytes));
    }
    o.Put("removes", e.removes).PutOmitEmpty("wrote", e.wrote);
    o.PutOmitEmpty("link", e.link.value_or(""));
    files.push_back(std::move(o).Build());
  }
  return jsonutil::Object()
      .Put("changes", std::string(changes))
      .Put("folders", folders_)
      .PutOmitEmpty("removesFolders", rmdirs_)
      .Put("files", std::move(files));
}

// Rebuilds a journal from a stored record. The first entry that is malformed or not allowed fails
// the whole load, so no partly read plan is returned.
core::Result<Journal> Journal::FromRecord(std::string workspace, const jsonutil::Json& record,
                                          std::string* changes) {
  struct FileRecord {
    std::string path, was, text, hex, wrote, link;
    int64_t mode = 0644;
    bool removes = false;
  };
  Journal j(std::move(workspace));
  jsonutil::ObjectReader rd(record);
  std::vector<std::string> folders;
  std::vector<std::string> rmdirs;
  std::string hash;
  rd("changes", hash)("folders", folders)("removesFolders", rmdirs);
  TRY(rd.status());
  // Confined like every path of a batch: the record is a file on disk.
  auto confined = [&](const std::string& path) -> core::Result<std::string> {
    std::string abs = TRY(safepath::Join(j.workspace_, path));
    std::string rel = j.named(abs);
    if (rel.empty() || rel == abs)
      return core::Fail("journal entry outside the workspace: " + path);
    // Tested both as written and as cleaned, since cleaning can change which components the path
    // has.
    if (InGitFolder(path) || InGitFolder(rel)) {
      return core::Fail("journal entry in a .git folder: " + path);
    }
    return rel;
  };
  const jsonutil::Json* files = jsonutil::Find(record, "files");
  if (files && files->is_array()) {
    for (const auto& f : *files) {
      FileRecord fr;
      jsonutil::ObjectReader frd(f);
      frd("path", fr.path)("was", fr.was)("mode", fr.mode)("text", fr.text)("hex", fr.hex)(
          "removes", fr.removes)("wrote", fr.wrote)("link", fr.link);
      TRY(frd.status());
      Entry e;
      e.rel = TRY(confined(fr.path));
      // A word other than "file" or "link" counts as missing, and Rollback would then remove what
      // the batch wrote there.
      e.kind = fr.was == "file"   ? Entry::kRegular
               : fr.was == "link" ? Entry::kLink
                                  : Entry::kMissing;
      // hex wins over text when both are present; Record writes only one of them.
      if (!fr.hex.empty()) {
        auto bytes = core::HexDecode(fr.hex);
        if (!bytes) return core::Fail("unreadable journal entry for " + fr.path);
        e.bytes = std::move(*bytes);
      } else {
        e.bytes = std::move(fr.text);
      }
      e.mode = static_cast<mode_t>(fr.mode) & kPermissionBits;
      e.removes = fr.removes;
      // A removal has no link, whatever the record says, which keeps the two outcomes apart.
      if (!fr.removes && !fr.link.empty()) e.link = std::move(fr.link);
      e.wrote = std::move(fr.wrote);
      j.add(std::move(e));
    }
  }
  for (const auto& f : folders) {
    j.folders_.push_back(TRY(confined(f)));
    j.planned_folders_.insert(j.folders_.back());
  }
  // The record does not say which folders were really made, so all planned ones are taken as made.
  // Rollback removes only those that are empty.
  j.made_ = j.folders_;
  for (const auto& f : rmdirs) j.rmdirs_.push_back(TRY(confined(f)));
  // Likewise all are taken as removed: Rollback makes the absent ones again and accepts those
  // still there.
  j.removed_ = j.rmdirs_;
  if (changes) *changes = std::move(hash);
  return j;
}

}  // namespace changes
