// A commit that fails leaves the user's index as it found it: whatever it
// staged (forced adds of ignored files included) would otherwise go into the
// user's next plain `git commit`.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/quendaldesktop/gitstore/gitstore.h"
#include "internal/shared/core/files.h"
#include "internal/shared/core/strings.h"

namespace gitstore {
namespace {

struct IndexCopy {
  bool exists = false;
  std::string data;
  struct stat st {};
};

core::Result<IndexCopy> ReadIndex(const std::string& path) {
  IndexCopy copy;
  auto data = core::ReadFile(path, &copy.st);
  if (!data) {
    if (data.error().Is(core::kNotExist)) return copy;
    return std::unexpected(data.error());
  }
  copy.exists = true;
  copy.data = std::move(*data);
  return copy;
}

// Under git's own lock protocol (whoever creates <index>.lock owns the index
// until it renames or removes it), so no git command is midway through it.
core::Status PutBack(const std::string& path, const IndexCopy& was) {
  const std::string lock = path + ".lock";
  const mode_t mode = was.exists ? (was.st.st_mode & 07777) : 0644;
  int fd = open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return core::Failf("Unable to create '{}': {}", lock, std::strerror(errno));
  auto fail = [&](const std::string& what) {
    close(fd);
    unlink(lock.c_str());
    return core::Fail(what + ": " + std::strerror(errno));
  };
  if (!was.exists) {
    if (unlink(path.c_str()) != 0 && errno != ENOENT) return fail("remove " + path);
    close(fd);
    unlink(lock.c_str());
    return {};
  }
  if (auto w = core::WriteAll(fd, was.data, lock); !w) {
    close(fd);
    unlink(lock.c_str());
    return w;
  }
  if (fchmod(fd, mode) != 0) return fail("chmod " + lock);
  // git trusts an entry's recorded file times only where they are older
  // than the index file's own time; the index gets its old time back so
  // that no entry turns trusted that was not.
  const struct timespec times[2] = {was.st.st_atim, was.st.st_mtim};
  if (futimens(fd, times) != 0) return fail("set the time of " + lock);
  if (fsync(fd) != 0) return fail("sync " + lock);
  if (close(fd) != 0) {
    unlink(lock.c_str());
    return core::Fail("close " + lock + ": " + std::strerror(errno));
  }
  if (rename(lock.c_str(), path.c_str()) != 0) {
    int err = errno;
    unlink(lock.c_str());
    return core::Fail("rename " + lock + ": " + std::strerror(err));
  }
  return {};
}

}  // namespace

core::Status Store::keepIndexOnFailure(const core::ContextPtr& ctx,
                                       const std::function<core::Status()>& step) const {
  auto where = Locate(ctx);
  if (!where) return core::Fail(where.error().Wrap("locate the index"));
  if (!*where) return core::Fail("locate the index: not in a git work tree");
  const std::string path = (*where)->index;
  IndexCopy before = TRY_WRAP(ReadIndex(path), "read the index");

  core::Status done = step();
  if (done) return done;
  auto now = ReadIndex(path);
  if (now && now->exists == before.exists && now->data == before.data) return done;
  if (auto put = PutBack(path, before); !put) {
    return core::Fail(core::Error(
        done.error().message() + "; the index could not be put back: " + put.error().message(),
        done.error().kind()));
  }
  return done;
}

}  // namespace gitstore
