// When a stamp may stand for what was read: times a file system keeps to
// whole seconds (or two) tell a change apart only from the next granule on.
#include "internal/shared/core/filestamp.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

namespace core {
namespace {

constexpr int64_t kSec = 1'000'000'000;
constexpr int64_t kMs = 1'000'000;

TEST(FileStamp, SettledWhenTheReadingBeganPastTheTimesGranule) {
  const auto margin = std::chrono::milliseconds(100);
  auto stamp = [](int64_t mtime, int64_t ctime) {
    FileStamp s;
    s.exists = true;
    s.mtime_ns = mtime;
    s.ctime_ns = ctime;
    return s;
  };
  // 1001 s is odd (whole seconds), 1000 s even (whole: perhaps FAT's two).
  const int64_t fine = 1001 * kSec + 123'456'789;
  struct Case {
    std::string name;
    FileStamp s;
    int64_t read;
    bool want;
  } cases[] = {
      {"fine times, read past the margin", stamp(fine, fine), fine + 150 * kMs, true},
      {"fine times, read within the margin", stamp(fine, fine), fine + 50 * kMs, false},
      {"whole second, read later in that second", stamp(1001 * kSec, 1001 * kSec),
       1001 * kSec + 900 * kMs, false},
      {"whole second, read in the next second within the margin", stamp(1001 * kSec, 1001 * kSec),
       1002 * kSec + 50 * kMs, false},
      {"whole second, read past the next second's margin", stamp(1001 * kSec, 1001 * kSec),
       1002 * kSec + 150 * kMs, true},
      {"even whole second, read in the second after", stamp(1000 * kSec, 1000 * kSec),
       1001 * kSec + 500 * kMs, false},
      {"even whole second, read past two seconds", stamp(1000 * kSec, 1000 * kSec),
       1002 * kSec + 150 * kMs, true},
      {"fine mtime, whole-second ctime", stamp(fine, 1001 * kSec), fine + 500 * kMs, false},
      {"a time after the reading began", stamp(fine + kSec, fine), fine + 500 * kMs, false},
      {"no file", FileStamp{}, fine, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StampSettled(c.s, c.read, margin), c.want) << c.name;
  }
}

// A test's stand-in file system: stamps cut down to its granule, judged by
// it and read against its clock.
TEST(FileStamp, TestTimesStandInForACoarseFileSystem) {
  const int64_t origin = 5000 * kSec + 300 * kMs;
  int64_t now = origin + 10 * kSec;
  SetStampTimesForTesting(std::chrono::hours(1), origin, [&] { return now; });
  struct stat st {};
  st.st_mtim = {static_cast<time_t>(5100), 700};
  st.st_ctim = {static_cast<time_t>(5000), 400'000'000};
  FileStamp s = StampOf(st);
  EXPECT_EQ(s.mtime_ns, origin);
  EXPECT_EQ(s.ctime_ns, origin);
  EXPECT_EQ(StampClock(), now);
  EXPECT_FALSE(StampSettled(s, StampClock(), std::chrono::milliseconds(100)));
  now = origin + 3600 * kSec + 200 * kMs;
  EXPECT_TRUE(StampSettled(s, StampClock(), std::chrono::milliseconds(100)));
  SetStampTimesForTesting(std::chrono::nanoseconds(0));
  EXPECT_EQ(StampOf(st).mtime_ns, 5100 * kSec + 700);
  EXPECT_NE(StampClock(), now);
}

}  // namespace
}  // namespace core
