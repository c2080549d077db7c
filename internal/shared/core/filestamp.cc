#include "internal/shared/core/filestamp.h"

#include <sys/stat.h>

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

}  // namespace core
