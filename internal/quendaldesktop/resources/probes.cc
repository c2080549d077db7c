/*
 * Measures CPU, memory and disk use and adds up folder sizes. The two parsers work on plain text,
 * and CPUPercent and ReadMemory feed them the files below proc_root. Failures of the system probes
 * return to the caller as a Result, while dirSize leaves out what it cannot read and still gives a
 * sum. The functions keep no state between calls, so a CPU percentage needs two readings inside
 * one call.
 */
#include "internal/quendaldesktop/resources/probes.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <map>
#include <vector>

#include "internal/shared/core/files.h"
#include "internal/shared/core/strings.h"

namespace resources {
namespace {

constexpr std::array<std::string_view, 4> kSkippedFolders = {".git", "dist", "node_modules",
                                                             "vendor"};

// Whole names are compared with case, so "Dist" or "dist2" is not skipped.
bool Skipped(std::string_view name) {
  return std::find(kSkippedFolders.begin(), kSkippedFolders.end(), name) != kSkippedFolders.end();
}

bool ParseUint(std::string_view s, uint64_t& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // The whole field must be digits: "12x", "-1", an empty field and a number too large for 64 bits
  // are all refused.
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

core::Result<CPUTimes> ParseProcStat(std::string_view text) {
  for (const auto& line : core::Split(text, "\n")) {
    auto f = core::Fields(line);
    // The exact match passes over the per-core lines such as "cpu0".
    if (f.empty() || f[0] != "cpu") continue;
    // user nice system idle iowait irq softirq steal [guest guest_nice]; the
    // guest times are already part of user and nice.
    if (f.size() < 5) break;
    CPUTimes t;
    for (size_t i = 1; i < f.size() && i <= 8; ++i) {
      uint64_t v = 0;
      if (!ParseUint(f[i], v)) return core::Failf("unexpected /proc/stat value {}", f[i]);
      t.total += v;
      // Field 4 is idle and field 5 iowait, so "cpu 400 100 300 8000 200" gives a total of 9000
      // with 8200 idle.
      if (i == 4 || i == 5) t.idle += v;
    }
    return t;
  }
  return core::Fail("no cpu line in /proc/stat");
}

double CPUPercentBetween(const CPUTimes& a, const CPUTimes& b) {
  // Also keeps the unsigned subtraction below from wrapping and the division from a zero divisor.
  if (b.total <= a.total) return 0;
  double total = static_cast<double>(b.total - a.total);
  double idle = b.idle >= a.idle ? static_cast<double>(b.idle - a.idle) : 0;
  // If the total goes from 1000 to 2000 and idle from 800 to 1550, 750 of 1000 ticks were idle and
  // the result is 25. Idle growing faster than the total would go negative, hence the clamp.
  double pct = (total - idle) / total * 100.0;
  return std::clamp(pct, 0.0, 100.0);
}

core::Result<double> CPUPercent(const std::string& proc_root, std::chrono::milliseconds interval,
                                const core::ContextPtr& ctx) {
  std::string path = core::JoinPath(proc_root, "stat");
  auto first_text = TRY(core::ReadFile(path));
  auto first = TRY(ParseProcStat(first_text));
  if (ctx->WaitFor(interval)) return core::Fail("sampling stopped");
  auto second_text = TRY(core::ReadFile(path));
  auto second = TRY(ParseProcStat(second_text));
  return CPUPercentBetween(first, second);
}

core::Result<Memory> ParseMeminfo(std::string_view text) {
  // std::less<> allows lookups by string_view without building a string.
  std::map<std::string, uint64_t, std::less<>> kv;
  for (const auto& line : core::Split(text, "\n")) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    auto f = core::Fields(std::string_view(line).substr(colon + 1));
    uint64_t v = 0;
    if (f.empty() || !ParseUint(f[0], v)) continue;
    // The kernel's "kB" means 1024 bytes.
    if (f.size() > 1 && f[1] == "kB") v *= 1024;
    kv[line.substr(0, colon)] = v;
  }
  auto get = [&](std::string_view key) -> uint64_t {
    auto it = kv.find(key);
    // A missing key counts as zero, so the sums below work without Buffers or SReclaimable.
    return it == kv.end() ? 0 : it->second;
  };
  if (!kv.contains("MemTotal")) return core::Fail("no MemTotal in /proc/meminfo");
  Memory m;
  m.total = get("MemTotal");
  uint64_t free = get("MemFree");
  uint64_t buffers = get("Buffers");
  uint64_t cache = get("Cached") + get("SReclaimable");
  uint64_t not_used = free + buffers + cache;
  // Guards the unsigned subtraction. With a total of 1000, 600 free and 500 cached, the unused sum
  // of 1100 exceeds the total, so used becomes 1000 - 600 = 400.
  m.used = not_used <= m.total ? m.total - not_used : (free <= m.total ? m.total - free : 0);
  m.available = kv.contains("MemAvailable") ? get("MemAvailable") : std::min(not_used, m.total);
  return m;
}

core::Result<Memory> ReadMemory(const std::string& proc_root) {
  auto text = TRY(core::ReadFile(core::JoinPath(proc_root, "meminfo")));
  return ParseMeminfo(text);
}

core::Result<Disk> DiskUsage(const std::string& path) {
  struct statvfs vfs;
  if (::statvfs(path.c_str(), &vfs) != 0)
    return core::Fail(core::ErrnoError("statvfs", path, errno));
  // Block counts are in units of f_frsize; f_bsize stands in when that is zero.
  uint64_t unit = vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize;
  Disk d;
  d.total = static_cast<uint64_t>(vfs.f_blocks) * unit;
  // f_bavail leaves out blocks reserved for root while f_bfree includes them, so used plus
  // available can be less than total.
  d.available = static_cast<uint64_t>(vfs.f_bavail) * unit;
  d.used = static_cast<uint64_t>(vfs.f_blocks - std::min(vfs.f_bfree, vfs.f_blocks)) * unit;
  return d;
}

std::string diskCheckPath(const std::string& app_dir) {
  std::string p = core::CleanPath(app_dir);
  if (p.empty() || p == ".") {
    std::string home = core::HomeDir();
    if (!home.empty()) p = core::CleanPath(home);
  }
  (void)core::MkdirAll(p, 0755);
  // statvfs needs an existing path. If creating the folder failed, climb until a directory is
  // found; a path that is its own parent ends the search.
  for (std::string cur = p;;) {
    if (core::IsDir(cur)) return cur;
    std::string parent = core::DirName(cur);
    if (parent == cur) break;
    cur = parent;
  }
  return app_dir;
}

int64_t dirSize(const std::string& root, const core::ContextPtr& ctx) {
  if (root.empty() || Skipped(core::BaseName(root))) return 0;
  int64_t total = 0;
  // An explicit stack keeps deep trees off the call stack, and each folder is closed before the
  // next is opened.
  std::vector<std::string> stack{root};
  bool first = true;
  while (!stack.empty()) {
    if (ctx->Done()) break;
    std::string dir = std::move(stack.back());
    stack.pop_back();
    // The starting folder is what the user chose and may itself be a link;
    // everything below it is never followed.
    int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (first ? 0 : O_NOFOLLOW);
    first = false;
    int fd = ::open(dir.c_str(), flags);
    if (fd < 0) continue;
    // On success the stream owns the descriptor and closedir closes it; on failure it is still
    // ours to close.
    DIR* d = ::fdopendir(fd);
    if (!d) {
      ::close(fd);
      continue;
    }
    while (dirent* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      struct stat st;
      if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        if (!Skipped(name)) stack.push_back(core::JoinPath(dir, name));
        continue;
      }
      // This is the file's length, not the disk space it occupies, and a file with two hard links
      // in the tree counts twice.
      total += static_cast<int64_t>(st.st_size);
    }
    ::closedir(d);
  }
  return total;
}

}  // namespace resources
