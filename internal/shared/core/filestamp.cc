#include "internal/shared/core/filestamp.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace core {
namespace {

int64_t Nanos(const timespec& t) { return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; }

}  // namespace

FileStamp StampOf(const struct stat& st) {
  return {true,       S_ISDIR(st.st_mode), st.st_dev,        st.st_ino,
          st.st_size, Nanos(st.st_mtim),   Nanos(st.st_ctim)};
}

FileStamp StampOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return {};
  return StampOf(st);
}

std::optional<FileOrigin> OriginOf(int fd, mode_t* mode) {
  struct statx sx;
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_TYPE | STATX_INO | STATX_BTIME, &sx) != 0) {
    return std::nullopt;
  }
  if (mode) *mode = sx.stx_mode;
  FileOrigin id{.device = makedev(sx.stx_dev_major, sx.stx_dev_minor), .inode = sx.stx_ino};
  if ((sx.stx_mask & STATX_BTIME) != 0) {
    id.born = sx.stx_btime.tv_sec * int64_t{1000000000} + sx.stx_btime.tv_nsec;
  }
  return id;
}

}  // namespace core
