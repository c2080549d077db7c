#include "internal/shared/core/tempfiles.h"

#include <sys/random.h>

#include <algorithm>
#include <atomic>

#include "internal/shared/core/files.h"
#include "internal/shared/core/hash.h"
#include "internal/shared/core/uuid.h"

namespace core {
namespace {

constexpr std::string_view kTempMark = ".tmp-";
constexpr size_t kTempSuffixLen = 8;
constexpr size_t kMaxSuffixLen = 16;

std::atomic<TempNameRecorder*> recorder{nullptr};

}  // namespace

void SetTempNameRecorder(TempNameRecorder* r) { recorder.store(r, std::memory_order_release); }

TempNameRecorder* CurrentTempNameRecorder() { return recorder.load(std::memory_order_acquire); }

// A temporary name only has to be unlikely to collide, so the kernel's random
// source serves it directly: OpenSSL's generator, kept for identifiers and
// keys, is then set up (a few MiB of the library touched) only when one of
// those is first made, not by the files every start writes.
std::string TempSuffix(size_t digits) {
  digits = std::min(digits, kMaxSuffixLen);
  char raw[kMaxSuffixLen / 2];
  const size_t bytes = (digits + 1) / 2;
  std::string hex;
  if (::getrandom(raw, bytes, 0) == static_cast<ssize_t>(bytes)) {
    hex = HexEncode(std::string_view(raw, bytes));
  } else {
    hex = NewUUID();
    std::erase(hex, '-');
  }
  return hex.substr(0, digits);
}

std::string AtomicTempName(std::string_view name) {
  return "." + std::string(name) + std::string(kTempMark) + TempSuffix(kTempSuffixLen);
}

std::string AtomicTempPath(const std::string& path) {
  return JoinPath(DirName(path), AtomicTempName(BaseName(path)));
}

}  // namespace core
