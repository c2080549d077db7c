/*
 * Turns points in time and durations into text and back. The time formatters share one path: Break
 * splits the moment into calendar fields, nanoseconds and offset, and small helpers print those
 * parts. The parsers walk the text from the left and refuse it at the first thing that does not
 * fit, returning an error that quotes the input. Nothing is kept between calls, but local output
 * depends on the process's time zone.
 */
#include "internal/shared/core/timefmt.h"

#include <fmt/format.h>

#include <cmath>
#include <ctime>
#include <limits>

namespace core {
namespace {

struct Broken {
  std::tm tm{};
  long offset_seconds = 0;
  int64_t nanos = 0;
};

// Splits t into whole seconds for the C library and the nanoseconds left over. The offset stays 0
// for UTC.
Broken Break(SystemTime t, bool utc) {
  Broken b;
  auto since = t.time_since_epoch();
  // Rounding down rather than toward zero keeps nanos in 0..999999999 before 1970 too: -0.25 s
  // becomes second -1 plus 750000000 ns.
  auto secs = std::chrono::floor<std::chrono::seconds>(since);
  b.nanos = std::chrono::duration_cast<Nanos>(since - secs).count();
  std::time_t tt = secs.count();
  if (utc) {
    gmtime_r(&tt, &b.tm);
  } else {
    localtime_r(&tt, &b.tm);
    b.offset_seconds = b.tm.tm_gmtoff;
  }
  return b;
}

// Writes the offset as sign, hours and minutes: -18000 seconds gives "-05:00". The sign is taken
// off first so that the division works on a positive number.
std::string Zone(const Broken& b, bool utc) {
  if (utc || b.offset_seconds == 0) return "Z";
  long off = b.offset_seconds;
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  return fmt::format("{}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60);
}

std::string DateTime(const Broken& b) {
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", b.tm.tm_year + 1900, b.tm.tm_mon + 1,
                     b.tm.tm_mday, b.tm.tm_hour, b.tm.tm_min, b.tm.tm_sec);
}

}  // namespace

std::string FormatRFC3339(SystemTime t, bool utc) {
  Broken b = Break(t, utc);
  return DateTime(b) + Zone(b, utc);
}

std::string FormatRFC3339Nano(SystemTime t, bool utc) {
  Broken b = Break(t, utc);
  std::string frac;
  if (b.nanos) {
    // Padded to nine digits so that leading zeros count: 120000000 becomes ".120000000", then
    // ".12". As nanos is not zero, the trimming stops at a digit before it reaches the point.
    frac = fmt::format(".{:09}", b.nanos);
    while (frac.back() == '0') frac.pop_back();
  }
  return DateTime(b) + frac + Zone(b, utc);
}

std::string FormatDate(SystemTime t, bool utc) {
  Broken b = Break(t, utc);
  return fmt::format("{:04}-{:02}-{:02}", b.tm.tm_year + 1900, b.tm.tm_mon + 1, b.tm.tm_mday);
}

Result<SystemTime> ParseRFC3339(std::string_view s) {
  auto bad = [&] { return Failf("parsing time {:?} as RFC 3339: invalid", std::string(s)); };
  // Reads exactly len digits at pos into out; false if the text ends sooner or another character
  // is found.
  auto num = [&](size_t pos, size_t len, int& out) {
    if (pos + len > s.size()) return false;
    out = 0;
    for (size_t i = pos; i < pos + len; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int Y, M, D, h, m, sec;
  // The order matters: the length test comes before the first s[...] access, so every fixed
  // position up to 18 exists when it is read.
  if (!num(0, 4, Y) || s.size() < 19 || s[4] != '-' || !num(5, 2, M) || s[7] != '-' ||
      !num(8, 2, D) || (s[10] != 'T' && s[10] != 't') || !num(11, 2, h) || s[13] != ':' ||
      !num(14, 2, m) || s[16] != ':' || !num(17, 2, sec))
    return bad();
  if (M < 1 || M > 12 || D < 1 || D > 31 || h > 23 || m > 59 || sec > 59) return bad();
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    // Worth of the first fractional digit in nanoseconds. ".12" adds 100000000 and 20000000; after
    // nine digits the scale is 0, so further digits are accepted but add nothing.
    int64_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      nanos += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return bad();
  }
  // A zone is required, so a text that ends after the seconds or the fraction is refused.
  if (pos >= s.size()) return bad();
  long offset = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!num(pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !num(pos + 4, 2, om))
      return bad();
    offset = (oh * 3600L + om * 60L) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  std::tm tm{};
  tm.tm_year = Y - 1900;
  tm.tm_mon = M - 1;
  tm.tm_mday = D;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = sec;
  // timegm reads the fields as UTC, so the offset is taken away: 23:13:20+01:00 is 22:13:20 UTC.
  std::time_t tt = timegm(&tm) - offset;
  return SystemTime(
      std::chrono::duration_cast<SystemTime::duration>(std::chrono::seconds(tt) + Nanos(nanos)));
}

std::string FormatDuration(Nanos d) {
  // Port of Go's time.Duration.String.
  int64_t v = d.count();
  if (v == 0) return "0s";
  bool neg = v < 0;
  // Negating the lowest int64 would overflow, so v + 1 is negated and the 1 is added back
  // unsigned: -5 gives 4 + 1.
  uint64_t u = neg ? static_cast<uint64_t>(-(v + 1)) + 1 : static_cast<uint64_t>(v);
  char buf[40];
  // The text is built from the end of buf towards its front; w is the index of the first character
  // written, so units go in before their numbers.
  int w = sizeof(buf);
  // Writes the lowest prec digits of val as a fraction without trailing zeros and returns the
  // rest. With prec 6, 1500000 writes ".5" and returns 1, giving "1.5ms"; a zero fraction writes
  // no point either.
  auto fmt_frac = [&](uint64_t val, int prec) {
    bool print = false;
    for (int i = 0; i < prec; i++) {
      int digit = static_cast<int>(val % 10);
      print = print || digit != 0;
      if (print) buf[--w] = static_cast<char>(digit + '0');
      val /= 10;
    }
    if (print) buf[--w] = '.';
    return val;
  };
  auto fmt_int = [&](uint64_t val) {
    if (val == 0) {
      buf[--w] = '0';
    } else {
      while (val > 0) {
        buf[--w] = static_cast<char>(val % 10 + '0');
        val /= 10;
      }
    }
  };
  // Below one second a single unit with a fraction is used; from there on, hours, minutes and
  // seconds.
  if (u < 1000000000ULL) {
    int prec;
    w--;
    buf[w] = 's';
    w--;
    if (u < 1000) {
      prec = 0;
      buf[w] = 'n';
    } else if (u < 1000000) {
      prec = 3;
      // "µ" is two bytes; write them backwards.
      w--;
      buf[w] = static_cast<char>(0xC2);
      buf[w + 1] = static_cast<char>(0xB5);
    } else {
      prec = 6;
      buf[w] = 'm';
    }
    u = fmt_frac(u, prec);
    fmt_int(u);
  } else {
    buf[--w] = 's';
    u = fmt_frac(u, 9);
    fmt_int(u % 60);
    u /= 60;
    // Once a larger unit is present the smaller ones are written even when zero: 3600 s gives
    // "1h0m0s".
    if (u > 0) {
      buf[--w] = 'm';
      fmt_int(u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        fmt_int(u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof(buf) - w);
}

// Sums number and unit pairs in nanoseconds: "2h45m" is 7200e9 + 2700e9, that is 9900 s. One sign
// at the front applies to the whole sum.
Result<Nanos> ParseDuration(std::string_view orig) {
  auto invalid = [&] { return Failf("time: invalid duration \"{}\"", std::string(orig)); };
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Only a bare zero may go without a unit; "300" fails below.
  if (s == "0") return Nanos(0);
  if (s.empty()) return invalid();
  long double total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    size_t i = 0;
    long double value = 0;
    bool digits = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      value = value * 10 + (s[i] - '0');
      ++i;
      digits = true;
    }
    if (i < s.size() && s[i] == '.') {
      ++i;
      long double scale = 0.1L;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        value += (s[i] - '0') * scale;
        scale /= 10;
        ++i;
        digits = true;
      }
    }
    // A lone point, as in ".s", is not a number, while "1." and ".5" are.
    if (!digits) return invalid();
    s.remove_prefix(i);
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) ++u;
    if (u == 0) return Failf("time: missing unit in duration \"{}\"", std::string(orig));
    std::string_view unit = s.substr(0, u);
    s.remove_prefix(u);
    long double mult;
    if (unit == "ns")
      mult = 1;
    else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs")
      mult = 1e3L;
    else if (unit == "ms")
      mult = 1e6L;
    else if (unit == "s")
      mult = 1e9L;
    else if (unit == "m")
      mult = 60e9L;
    else if (unit == "h")
      mult = 3600e9L;
    else
      return Failf("time: unknown unit \"{}\" in duration \"{}\"", std::string(unit),
                   std::string(orig));
    total += value * mult;
    // Checked after each term so that an oversized sum is refused before llround has to convert
    // it.
    if (total > static_cast<long double>(std::numeric_limits<int64_t>::max())) return invalid();
  }
  int64_t n = static_cast<int64_t>(std::llround(total));
  return Nanos(neg ? -n : n);
}

}  // namespace core
