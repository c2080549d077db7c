#include "internal/quendaldesktop/models/partial.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <utility>

#include "internal/shared/core/filestamp.h"
#include "internal/shared/core/removal.h"
#include "internal/shared/jsonutil/json.h"

namespace quendaldesktop::models {
namespace {

constexpr std::string_view kRecordSuffix = ".json";

using Identity = core::FileOrigin;

// The origin of the open regular file `fd`.
std::optional<Identity> identityOf(int fd) {
  mode_t mode = 0;
  auto id = core::OriginOf(fd, &mode);
  if (!id || !S_ISREG(mode)) return std::nullopt;
  return id;
}

// One record: where the file is and which file it is.
struct Record {
  std::string path;
  Identity id;
};

std::string recordName(const Identity& id) {
  return fmt::format("{:x}-{:x}{}", id.device, id.inode, kRecordSuffix);
}

core::Status writeRecord(const std::string& path, const Record& r) {
  jsonutil::Json doc = jsonutil::Object()
                           .Put("path", r.path)
                           .Put("device", r.id.device)
                           .Put("inode", r.id.inode)
                           .Put("born", r.id.born);
  return jsonutil::WriteFile(path, doc, 0600);
}

std::optional<Record> readRecord(const std::string& path) {
  auto doc = jsonutil::ReadFile(path);
  if (!doc || !*doc || !(*doc)->is_object()) return std::nullopt;
  Record r;
  jsonutil::ObjectReader in(**doc);
  in("path", r.path)("device", r.id.device)("inode", r.id.inode)("born", r.id.born);
  if (!in.status() || !core::IsAbsPath(r.path)) return std::nullopt;
  return r;
}

// Removes the recorded file unless a living process holds it: true when it
// went, false when it is held; nullopt when it is not there any more (gone,
// or its name holds another file now).
std::optional<bool> removeRecorded(const Record& r) {
  auto dir = core::OpenDirBelow(core::DirName(r.path));
  if (!dir) return std::nullopt;
  const std::string name = core::BaseName(r.path);
  core::Fd fd(::openat(dir->get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd || identityOf(fd.get()) != r.id) return std::nullopt;
  // A download or copy that is still running holds its lock on the file.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return false;
  if (!core::RemoveIfStill(dir->get(), name, fd.get())) return std::nullopt;
  return true;
}

}  // namespace

core::Result<Partial> Partial::Make(const std::string& records, const std::string& dir,
                                    const std::function<std::string(int)>& name_at, int tries) {
  TRY(core::MkdirAll(records, 0700));
  core::Fd folder = TRY(core::OpenDirBelow(dir));
  for (int n = 0; n < tries; ++n) {
    const std::string name = name_at(n);
    const std::string path = core::JoinPath(dir, name);
    // Never an existing file: one of that name is someone else's (the
    // user's, or another download's).
    core::Fd fd(::openat(folder.get(), name.c_str(),
                         O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd) {
      if (errno == EEXIST) continue;
      return core::Fail(core::ErrnoError("create", path, errno));
    }
    std::optional<Identity> id;
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 || !(id = identityOf(fd.get()))) {
      int err = errno;
      core::RemoveIfStill(folder.get(), name, fd.get());
      return core::Fail(core::ErrnoError("lock", path, err));
    }
    // Recorded while locked, so that a clean-up at another start that
    // finds the record also finds the file held.
    const std::string record = core::JoinPath(records, recordName(*id));
    Partial made(path, std::move(fd), record);
    auto wrote = writeRecord(record, {path, *id});
    if (!wrote) return core::Fail(wrote.error().Wrap("record " + path));
    return made;
  }
  return core::Fail("no free name for " + core::JoinPath(dir, name_at(0)));
}

Partial::Partial(Partial&& o) noexcept
    : path_(std::exchange(o.path_, "")),
      fd_(std::move(o.fd_)),
      record_(std::exchange(o.record_, "")) {}

Partial::~Partial() { Discard(); }

void Partial::dropRecord() {
  if (!record_.empty()) ::unlink(record_.c_str());
  record_.clear();
}

void Partial::Keep() {
  dropRecord();
  fd_ = core::Fd();
}

void Partial::Discard() {
  if (fd_ && !path_.empty()) {
    if (auto dir = core::OpenDirBelow(core::DirName(path_))) {
      core::RemoveIfStill(dir->get(), core::BaseName(path_), fd_.get());
    }
  }
  dropRecord();
  fd_ = core::Fd();
}

std::vector<std::string> RemoveStalePartials(const std::string& records) {
  std::vector<std::string> removed;
  auto root = core::OwnRoot::Open(records);
  if (!root) return removed;
  for (const auto& name : core::EntryNames(root->fd())) {
    if (name.starts_with('.') || !name.ends_with(kRecordSuffix)) continue;
    auto record = readRecord(root->Shown(name));
    std::optional<bool> went = record ? removeRecorded(*record) : std::nullopt;
    if (went && !*went) continue;  // still being written
    if (went) removed.push_back(core::BaseName(record->path));
    ::unlinkat(root->fd(), name.c_str(), 0);
  }
  std::ranges::sort(removed);
  return removed;
}

}  // namespace quendaldesktop::models
