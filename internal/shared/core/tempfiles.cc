#include "internal/shared/core/tempfiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

#include "internal/shared/core/files.h"
#include "internal/shared/core/hash.h"
#include "internal/shared/core/removal.h"
#include "internal/shared/core/uuid.h"

namespace core {
namespace {

constexpr std::string_view kTempMark = ".tmp-";
constexpr size_t kTempSuffixLen = 8;
// Deeper folders are not ours to clean.
constexpr int kMaxDepth = 16;

bool IsLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

size_t CleanDir(int dfd, std::time_t cutoff, int depth) {
  DIR* d = fdopendir(dfd);
  if (!d) {
    ::close(dfd);
    return 0;
  }
  rewinddir(d);  // a descriptor shared with its root's starts at the top
  size_t removed = 0;
  while (dirent* e = readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      if (depth >= kMaxDepth) continue;
      int sub = openat(dirfd(d), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) continue;
      // A folder others can write may hold their files under our names.
      if (fstat(sub, &st) != 0 || !OnlyWeCanWrite(st)) {
        ::close(sub);
        continue;
      }
      removed += CleanDir(sub, cutoff, depth + 1);
      continue;
    }
    if (!S_ISREG(st.st_mode) || !IsAtomicTempName(name)) continue;
    if (st.st_mtime >= cutoff) continue;
    if (unlinkat(dirfd(d), e->d_name, 0) == 0) ++removed;
  }
  closedir(d);
  return removed;
}

// A temporary name only has to be unlikely to collide, so the kernel's random
// source serves it directly: OpenSSL's generator, kept for identifiers and
// keys, is then set up (a few MiB of the library touched) only when one of
// those is first made, not by the files every start writes.
std::string TempSuffix() {
  char raw[kTempSuffixLen / 2];
  if (::getrandom(raw, sizeof raw, 0) != static_cast<ssize_t>(sizeof raw)) {
    return NewUUID().substr(0, kTempSuffixLen);
  }
  return HexEncode(std::string_view(raw, sizeof raw));
}

}  // namespace

std::string AtomicTempPath(const std::string& path) {
  return JoinPath(DirName(path), "." + BaseName(path) + std::string(kTempMark) + TempSuffix());
}

bool IsAtomicTempName(std::string_view name) {
  // "." + a name of at least one byte + ".tmp-" + 8 lower-case hex digits
  if (name.size() < 1 + 1 + kTempMark.size() + kTempSuffixLen || name.front() != '.') {
    return false;
  }
  std::string_view suffix = name.substr(name.size() - kTempSuffixLen);
  for (char c : suffix) {
    if (!IsLowerHex(c)) return false;
  }
  return name.substr(name.size() - kTempSuffixLen - kTempMark.size(), kTempMark.size()) ==
         kTempMark;
}

size_t RemoveStaleTempFiles(const OwnRoot& root, std::chrono::seconds age) {
  int dfd = ::dup(root.fd());
  if (dfd < 0) return 0;
  std::time_t cutoff = std::time(nullptr) - static_cast<std::time_t>(age.count());
  return CleanDir(dfd, cutoff, 0);
}

}  // namespace core
