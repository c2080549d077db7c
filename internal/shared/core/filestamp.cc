/*
 * Turns the status of a file into a stamp of its identity, size and times, and judges when that
 * stamp is old enough to reveal any later change. StampSettled takes the step of a time from
 * TimeGranularity and compares the end of that step with a clock reading such as StampClock gives.
 * Tests can replace granularity and clock through shared values guarded by g_test_mu. OriginOf
 * works apart from these, identifying an open file by device, inode and birth time.
 */
#include "internal/shared/core/filestamp.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>

#include <atomic>
#include <mutex>

namespace core {
namespace {

constexpr int64_t kSecond = 1'000'000'000;

int64_t Nanos(const timespec& t) { return int64_t{t.tv_sec} * kSecond + t.tv_nsec; }

// What a test stands in for (SetStampTimesForTesting); read on every
// stamp, so the common case is one relaxed load.
std::atomic<bool> g_test_times{false};
std::mutex g_test_mu;
int64_t g_test_granularity = 0;
int64_t g_test_origin = 0;
std::function<int64_t()> g_test_now;

// A time cut down to the test's granularity.
int64_t TestTime(int64_t t) {
  std::lock_guard lock(g_test_mu);
  if (g_test_granularity <= 0 || t == 0) return t;
  int64_t since = t - g_test_origin;
  int64_t cut = since / g_test_granularity * g_test_granularity;
  // Division rounds toward zero, so times before the origin need one more step down: with
  // granularity 10 and origin 0, -3 becomes -10.
  if (since < 0 && cut != since) cut -= g_test_granularity;
  return g_test_origin + cut;
}

}  // namespace

FileStamp StampOf(const struct stat& st) {
  FileStamp s{true,       S_ISDIR(st.st_mode), st.st_dev,        st.st_ino,
              st.st_size, Nanos(st.st_mtim),   Nanos(st.st_ctim)};
  if (g_test_times.load(std::memory_order_relaxed)) {
    s.mtime_ns = TestTime(s.mtime_ns);
    s.ctime_ns = TestTime(s.ctime_ns);
  }
  return s;
}

std::chrono::nanoseconds TimeGranularity(int64_t time_ns) {
  if (g_test_times.load(std::memory_order_relaxed)) {
    std::lock_guard lock(g_test_mu);
    if (g_test_granularity > 0) return std::chrono::nanoseconds(g_test_granularity);
  }
  // A fraction of a second proves finer times. An odd whole second rules out two-second steps, an
  // even one does not: 7 s gives 1 s, 8 s gives 2 s.
  if (time_ns % kSecond != 0) return std::chrono::nanoseconds(0);
  return std::chrono::seconds((time_ns / kSecond) % 2 != 0 ? 1 : 2);
}

bool StampSettled(const FileStamp& stamp, int64_t read_ns, std::chrono::nanoseconds margin) {
  if (!stamp.exists) return true;
  // The end of the granule a time falls in: a change after it gets a later
  // time.
  auto settled = [&](int64_t t) {
    const int64_t granule = TimeGranularity(t).count();
    int64_t end = t;
    if (granule > 0) {
      int64_t origin = 0;
      if (g_test_times.load(std::memory_order_relaxed)) {
        std::lock_guard lock(g_test_mu);
        if (g_test_granularity > 0) origin = g_test_origin;
      }
      int64_t since = t - origin;
      int64_t cut = since / granule * granule;
      if (since < 0 && cut != since) cut -= granule;
      // For 8 s the granule is 2 s, so the stamp settles once read_ns reaches 10 s plus the
      // margin.
      end = origin + cut + granule;
    }
    return end + margin.count() <= read_ns;
  };
  return settled(stamp.mtime_ns) && settled(stamp.ctime_ns);
}

int64_t StampClock() {
  if (g_test_times.load(std::memory_order_relaxed)) {
    std::lock_guard lock(g_test_mu);
    // Runs with g_test_mu held, so the test's clock must not call functions here that lock it.
    if (g_test_now) return g_test_now();
  }
  timespec t;
  ::clock_gettime(CLOCK_REALTIME, &t);
  return Nanos(t);
}

void SetStampTimesForTesting(std::chrono::nanoseconds granularity, int64_t origin_ns,
                             std::function<int64_t()> now) {
  std::lock_guard lock(g_test_mu);
  g_test_granularity = granularity.count();
  g_test_origin = origin_ns;
  g_test_now = std::move(now);
  g_test_times.store(g_test_granularity > 0 || g_test_now != nullptr);
}

FileStamp StampOf(const std::string& path) {
  struct stat st;
  // Any failure of stat, not only a missing file, gives the default stamp.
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
  // Not every file system records a birth time; without one, `born` keeps its default.
  if ((sx.stx_mask & STATX_BTIME) != 0) {
    id.born = sx.stx_btime.tv_sec * int64_t{1000000000} + sx.stx_btime.tv_nsec;
  }
  return id;
}

}  // namespace core
