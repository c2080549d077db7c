#include "internal/quendaldesktop/leftovers/temp_names.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <optional>
#include <sstream>
#include <vector>

#include "internal/shared/core/filestamp.h"
#include "internal/shared/core/hash.h"
#include "internal/shared/core/log.h"
#include "internal/shared/core/strings.h"

namespace leftovers {
namespace {

// Tries at making a ledger that a sweep took away meanwhile.
constexpr int kMakeAttempts = 5;

// A name recorded in a ledger: the folder (its path when it was written,
// device and inode) and the file (device and inode) that had the name.
struct Recorded {
  dev_t dir_dev = 0;
  ino_t dir_ino = 0;
  // The file: its origin, and where the file system keeps no birth time
  // (an inode number freed and given again), its size and modification
  // time, which nothing changes once a write names its file.
  core::FileOrigin origin;
  int64_t mtime_ns = 0;
  int64_t size = 0;
  std::string name;
  std::string dir;
};

int64_t Nanos(const struct timespec& ts) {
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The names a ledger holds that were never done, by token.
std::map<uint64_t, Recorded> OpenNames(const std::string& text) {
  std::map<uint64_t, Recorded> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string op;
    uint64_t token = 0;
    if (!(fields >> op >> token)) continue;  // a line cut short by the kill
    if (op == "-") {
      out.erase(token);
      continue;
    }
    Recorded r;
    std::string name, dir;
    unsigned long long dir_dev = 0, dir_ino = 0;
    if (op != "+" || !(fields >> dir_dev >> dir_ino >> r.origin.device >> r.origin.inode >>
                       r.origin.born >> r.mtime_ns >> r.size >> name >> dir)) {
      continue;
    }
    auto n = core::HexDecode(name);
    auto d = core::HexDecode(dir);
    if (!n || !d || n->empty() || *n == "." || *n == ".." || n->find('/') != std::string::npos ||
        !d->starts_with("/")) {
      continue;
    }
    r.dir_dev = static_cast<dev_t>(dir_dev);
    r.dir_ino = static_cast<ino_t>(dir_ino);
    r.name = std::move(*n);
    r.dir = std::move(*d);
    out[token] = std::move(r);
  }
  return out;
}

// Removes the recorded file while its folder and the file at its name are
// the very ones recorded; true when it went.
bool RemoveRecorded(const Recorded& r) {
  // Every level from the root without a link: the path is what the kernel
  // named the folder, links already resolved.
  auto dir = core::OpenDirBelow("/", std::string_view(r.dir).substr(1));
  if (!dir) return false;
  struct stat st;
  if (::fstat(dir->get(), &st) != 0 || st.st_dev != r.dir_dev || st.st_ino != r.dir_ino) {
    return false;
  }
  // The file itself, opened without following a link and without waiting
  // on a pipe, must be the one recorded.
  core::Fd file(
      ::openat(dir->get(), r.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  mode_t mode = 0;
  auto origin = file ? core::OriginOf(file.get(), &mode) : std::nullopt;
  // A folder made under a recorded name (a restore's or an install's
  // staging): removed with what it holds, never following a link, while it
  // is the very folder made. Only its birth time tells it from a folder
  // that got a freed inode number again, so without one it stays.
  if (origin && S_ISDIR(mode) && *origin == r.origin && r.origin.born != 0) {
    return static_cast<bool>(core::RemoveAt(dir->get(), r.name, core::Context::Background(),
                                            core::JoinPath(r.dir, r.name)));
  }
  if (!origin || !S_ISREG(mode) || *origin != r.origin || ::fstat(file.get(), &st) != 0) {
    return false;
  }
  if (r.origin.born == 0 && (Nanos(st.st_mtim) != r.mtime_ns || st.st_size != r.size)) {
    return false;
  }
  return core::RemoveIfStill(dir->get(), r.name, file.get());
}

}  // namespace

core::Result<std::unique_ptr<TempNameLedger>> TempNameLedger::Open(const std::string& app_dir) {
  core::Fd dir = TRY(core::MakeDirBelow(app_dir, kTempNamesFolder, 0700));
  const std::string shown = core::JoinPath(app_dir, kTempNamesFolder);
  for (int attempt = 0; attempt < kMakeAttempts; ++attempt) {
    const std::string name = std::to_string(::getpid()) + "-" + core::TempSuffix(8);
    core::Fd fd(::openat(dir.get(), name.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
      if (errno == EEXIST) continue;
      return core::Fail(core::ErrnoError("open", core::JoinPath(shown, name), errno));
    }
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0 &&
        core::StillNamedAt(fd.get(), dir.get(), name)) {
      return std::unique_ptr<TempNameLedger>(new TempNameLedger(std::move(fd)));
    }
    // A sweep took it between its making and its locking.
  }
  return core::Fail(core::ErrnoError("make a ledger of temporary names in", shown, EEXIST));
}

core::Status TempNameLedger::Install(const std::string& app_dir) {
  auto ledger = TRY(Open(app_dir));
  // Lives as long as the process: writes on any thread may reach it until
  // the end, and the kernel lets its lock go then.
  core::SetTempNameRecorder(ledger.release());
  return {};
}

void TempNameLedger::append(const std::string& line) {
  const char* at = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(fd_.get(), at, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nothing to do about it: the write goes on
    at += n;
    left -= static_cast<size_t>(n);
  }
}

uint64_t TempNameLedger::Naming(int dir, int fd, std::string_view name) {
  const int saved = errno;
  struct stat ds {
  }, fs{};
  std::string path;
  std::optional<core::FileOrigin> origin;
  if (::fstat(dir, &ds) == 0 && ::fstat(fd, &fs) == 0) {
    origin = core::OriginOf(fd);
    if (auto p = core::ReadLink("/proc/self/fd/" + std::to_string(dir))) path = std::move(*p);
  }
  std::lock_guard lock(mu_);
  const uint64_t token = ++next_;
  ++open_;
  if (origin && path.starts_with("/")) {
    append(fmt::format("+ {} {} {} {} {} {} {} {} {} {}\n", token,
                       static_cast<unsigned long long>(ds.st_dev),
                       static_cast<unsigned long long>(ds.st_ino), origin->device, origin->inode,
                       origin->born, Nanos(fs.st_mtim), static_cast<int64_t>(fs.st_size),
                       core::HexEncode(name), core::HexEncode(path)));
  }
  errno = saved;
  return token;
}

void TempNameLedger::Done(uint64_t token) {
  const int saved = errno;
  std::lock_guard lock(mu_);
  if (open_ > 0) --open_;
  if (open_ == 0) {
    // Nothing named now: the ledger starts again empty.
    if (::ftruncate(fd_.get(), 0) != 0) append(fmt::format("- {}\n", token));
  } else {
    append(fmt::format("- {}\n", token));
  }
  errno = saved;
}

size_t SweepTempNames(const core::OwnRoot& ledgers, const core::ContextPtr& ctx) {
  size_t swept = 0;
  for (const auto& name : core::EntryNames(ledgers.fd())) {
    if (ctx->Done()) break;
    core::Fd fd(
        ::openat(ledgers.fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;  // a living process's
    auto text = core::ReadAll(fd.get(), ledgers.Shown(name));
    if (!text) continue;
    for (const auto& [token, recorded] : OpenNames(*text)) {
      if (RemoveRecorded(recorded)) {
        core::Logf("leftovers: removed {}", core::JoinPath(recorded.dir, recorded.name));
        ++swept;
      }
    }
    (void)core::RemoveIfStill(ledgers.fd(), name, fd.get());
  }
  return swept;
}

}  // namespace leftovers
