#include "internal/shared/core/tempfiles.h"

#include <sys/random.h>

#include "internal/shared/core/files.h"
#include "internal/shared/core/hash.h"
#include "internal/shared/core/uuid.h"

namespace core {
namespace {

constexpr std::string_view kTempMark = ".tmp-";
constexpr size_t kTempSuffixLen = 8;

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

std::string AtomicTempName(std::string_view name) {
  return "." + std::string(name) + std::string(kTempMark) + TempSuffix();
}

std::string AtomicTempPath(const std::string& path) {
  return JoinPath(DirName(path), AtomicTempName(BaseName(path)));
}

}  // namespace core
