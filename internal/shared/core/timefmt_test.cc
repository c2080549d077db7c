/*
 * Pins the time and duration texts with fixed examples, in both directions. Most cases are
 * independent of the machine's zone because they ask for UTC or carry an offset; the last test
 * sets a zone itself.
 */
#include "internal/shared/core/timefmt.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace core {
namespace {

using namespace std::chrono_literals;

TEST(TimeFmt, DurationTextMatchesGo) {
  struct Case {
    Nanos d;
    std::string want;
  } cases[] = {
      {0ns, "0s"},      {1ns, "1ns"},      {850us, "850µs"},  {1500us, "1.5ms"},
      {45s, "45s"},     {60s, "1m0s"},     {2010ms, "2.01s"}, {3723s + 500ms, "1h2m3.5s"},
      {-90s, "-1m30s"}, {1100ns, "1.1µs"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want);
}

TEST(TimeFmt, ParseDuration) {
  struct Case {
    std::string in;
    bool ok;
    Nanos want;
  } cases[] = {
      {"90s", true, 90s},  {"1.5h", true, 5400s}, {"2h45m", true, 9900s}, {"300ms", true, 300ms},
      {"0", true, 0ns},    {"-5m", true, -300s},  {"10µs", true, 10us},   {"10us", true, 10us},
      {"300", false, 0ns}, {"", false, 0ns},      {"5x", false, 0ns},     {".s", false, 0ns},
  };
  for (const auto& c : cases) {
    auto r = ParseDuration(c.in);
    EXPECT_EQ(r.has_value(), c.ok) << c.in;
    // A refused input has no value to compare.
    if (r && c.ok) {
      EXPECT_EQ(*r, c.want) << c.in;
    }
  }
}

TEST(TimeFmt, RFC3339RoundTrip) {
  auto t = SystemTime(std::chrono::seconds(1700000000) + 120ms);
  EXPECT_EQ(FormatRFC3339(t, true), "2023-11-14T22:13:20Z");
  EXPECT_EQ(FormatRFC3339Nano(t, true), "2023-11-14T22:13:20.12Z");
  // The same moment as t, written one hour ahead of UTC.
  auto back = ParseRFC3339("2023-11-14T23:13:20.12+01:00");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, t);
  // Refused for the space in place of "T"; the next one for its missing zone.
  EXPECT_FALSE(ParseRFC3339("2023-11-14 23:13:20Z"));
  EXPECT_FALSE(ParseRFC3339("2023-11-14T23:13:20"));
}

TEST(TimeFmt, LocalOffsetIsWritten) {
  setenv("TZ", "America/New_York", 1);
  // Makes the C library read the changed TZ.
  tzset();
  auto t = SystemTime(std::chrono::seconds(1700000000));
  EXPECT_EQ(FormatRFC3339(t), "2023-11-14T17:13:20-05:00");
  // TZ belongs to the whole process, so New York time must not stay for later tests.
  unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace core
