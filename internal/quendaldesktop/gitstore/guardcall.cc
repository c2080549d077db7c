#include "internal/quendaldesktop/gitstore/guardcall.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <unordered_set>

extern char** environ;

namespace gitstore {
namespace {

bool IsAbs(std::string_view p) { return !p.empty() && p.front() == '/'; }

// A path with "." and ".." resolved by its text, as core::CleanPath does.
std::string Clean(std::string_view path) {
  const bool abs = IsAbs(path);
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!abs) {
        parts.push_back(part);
      }
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out = abs ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string Join(std::string_view a, std::string_view b) {
  return Clean(std::string(a) + "/" + std::string(b));
}

std::string DirOf(const std::string& p) {
  size_t slash = p.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : p.substr(0, slash);
}

// git's own options in front of the subcommand (git.c), and whether each
// takes the next argument.
enum class Opt { kNone, kFlag, kWithArg };
Opt GlobalOption(std::string_view a) {
  for (std::string_view with :
       {"-C", "-c", "--git-dir", "--work-tree", "--namespace", "--super-prefix", "--config-env"}) {
    if (a == with) return Opt::kWithArg;
  }
  for (std::string_view flag :
       {"-p", "--paginate", "-P", "--no-pager", "--no-replace-objects", "--bare",
        "--literal-pathspecs", "--no-literal-pathspecs", "--glob-pathspecs", "--noglob-pathspecs",
        "--icase-pathspecs", "--no-optional-locks", "--exec-path"}) {
    if (a == flag) return Opt::kFlag;
  }
  for (std::string_view joined : {"--git-dir=", "--work-tree=", "--namespace=", "--super-prefix=",
                                  "--config-env=", "--exec-path=", "--list-cmds="}) {
    if (a.starts_with(joined)) return Opt::kFlag;
  }
  return Opt::kNone;
}

// Subcommands that write nothing of a repository, given no write option:
// git may run them in a repository it may not write through. (With a
// refusal in place they run without optional locks: a status or diff would
// otherwise write the refreshed index, through a link too.)
bool ReadsOnly(const std::vector<std::string>& args) {
  if (args.empty()) return true;  // git's usage
  const std::string& sub = args[0];
  for (std::string_view reads :
       {"status",        "diff",        "log",           "show",       "ls-files",   "ls-tree",
        "cat-file",      "rev-parse",   "check-ignore",  "check-attr", "blame",      "grep",
        "shortlog",      "describe",    "rev-list",      "diff-files", "diff-index", "diff-tree",
        "for-each-ref",  "show-ref",    "name-rev",      "merge-base", "help",       "version",
        "--version",     "--help",      "whatchanged",   "cherry",     "ls-remote",  "var",
        "count-objects", "upload-pack", "upload-archive"}) {
    if (sub == reads) return true;
  }
  if (sub == "config") {
    // Listing or getting; anything else (setting, unsetting, editing)
    // writes the configuration file, through a link too.
    bool reads = false;
    for (size_t i = 1; i < args.size(); ++i) {
      std::string_view a = args[i];
      if (a == "-l" || a == "--list" || a.starts_with("--get")) reads = true;
      if (a == "-e" || a == "--edit" || a == "--add" || a.starts_with("--unset") ||
          a == "--replace-all" || a == "--rename-section" || a == "--remove-section") {
        return false;
      }
    }
    return reads;
  }
  return false;
}

int64_t Nanos(const struct timespec& t) { return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; }

// git's variables that change nothing of what the guard reads: who commits
// and when, what git prints and traces, and how it prompts, pages, edits
// and reaches a server. Test suites set the dates afresh for every commit;
// every other variable of git's counts.
bool ChangesNoReading(std::string_view kv) {
  for (std::string_view prefix :
       {"GIT_AUTHOR_", "GIT_COMMITTER_", "GIT_TRACE", "GIT_TERMINAL_PROMPT=", "GIT_PAGER=",
        "GIT_EDITOR=", "GIT_SEQUENCE_EDITOR=", "GIT_ASKPASS=", "GIT_SSH",
        "GIT_REFLOG_ACTION=", "GIT_MERGE_", "GIT_FLUSH=", "GIT_REDACT_COOKIES=", "GIT_HTTP_",
        "GIT_SSL_", "GIT_CURL_VERBOSE=", "GIT_PROGRESS_DELAY="}) {
    if (kv.starts_with(prefix)) return true;
  }
  return false;
}

std::string Hex(uint64_t v) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  return buf;
}

std::string StampText(const CallStamp& s) {
  char buf[256];
  std::snprintf(buf, sizeof buf, "%c %d %d %llu %llu %llu %llu %lld %lld", s.how, s.exists ? 1 : 0,
                s.dir ? 1 : 0, static_cast<unsigned long long>(s.dev),
                static_cast<unsigned long long>(s.ino), static_cast<unsigned long long>(s.size),
                static_cast<unsigned long long>(s.mode), static_cast<long long>(s.mtime_ns),
                static_cast<long long>(s.ctime_ns));
  return buf;
}

std::optional<CallStamp> ParseStamp(std::string_view text) {
  CallStamp s;
  int exists = 0, dir = 0;
  unsigned long long dev = 0, ino = 0, size = 0, mode = 0;
  long long mtime = 0, ctime = 0;
  const std::string t(text);
  char how = 0;
  if (std::sscanf(t.c_str(), "%c %d %d %llu %llu %llu %llu %lld %lld", &how, &exists, &dir, &dev,
                  &ino, &size, &mode, &mtime, &ctime) != 9 ||
      std::strchr("flmnd", how) == nullptr || how == 0) {
    return std::nullopt;
  }
  s.how = how;
  s.exists = exists != 0;
  s.dir = dir != 0;
  s.dev = dev;
  s.ino = ino;
  s.size = size;
  s.mode = mode;
  s.mtime_ns = mtime;
  s.ctime_ns = ctime;
  return s;
}

// The shared folder as a descriptor, when it is one of the user's own that
// nobody else can read or write; -1 otherwise.
int OpenShared(const std::string& dir) {
  if (!IsAbs(dir)) return -1;
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st;
  if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::string DecisionName(const std::string& key) { return "call-" + Hex(Fnv64(key)); }

constexpr std::string_view kDecisionMagic = "qd-git-call 2\n";

std::vector<std::string> Environ() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

}  // namespace

void PutField(std::string& out, std::string_view field) {
  out += std::to_string(field.size());
  out.push_back(':');
  out += field;
  out.push_back(',');
}

std::optional<std::string_view> TakeField(std::string_view& in) {
  size_t colon = in.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon > 20) return std::nullopt;
  size_t n = 0;
  auto [ptr, ec] = std::from_chars(in.data(), in.data() + colon, n);
  if (ec != std::errc() || ptr != in.data() + colon || in.size() - colon - 1 < n + 1 ||
      in[colon + 1 + n] != ',') {
    return std::nullopt;
  }
  std::string_view field = in.substr(colon + 1, n);
  in.remove_prefix(colon + 2 + n);
  return field;
}

GitInvocation parseGitInvocation(const std::vector<std::string>& args, const std::string& cwd) {
  GitInvocation inv;
  inv.dir = cwd;
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    Opt o = GlobalOption(a);
    if (o == Opt::kNone) {
      if (a.starts_with("-") && a != "--version" && a != "--help" && a != "-v" && a != "-h") {
        inv.unknown_option = true;
      }
      break;
    }
    if (a.starts_with("--git-dir") || a.starts_with("--work-tree")) inv.names_repository = true;
    // Named from the folder git is in at that point of the line.
    auto from_dir = [&](const std::string& p) { return IsAbs(p) ? Clean(p) : Join(inv.dir, p); };
    for (auto [option, into] :
         {std::pair<std::string_view, std::string*>{"--git-dir", &inv.git_dir},
          {"--work-tree", &inv.work_tree}}) {
      if (a.size() > option.size() && a.starts_with(option) && a[option.size()] == '=') {
        *into = from_dir(a.substr(option.size() + 1));
      } else if (a == option && i + 1 < args.size()) {
        *into = from_dir(args[i + 1]);
      }
    }
    if (o == Opt::kWithArg) {
      if (i + 1 >= args.size()) {
        inv.unknown_option = true;
        ++i;
        break;
      }
      // -C names the folder git works from; an empty one is no change.
      if (a == "-C" && !args[i + 1].empty()) {
        inv.dir = IsAbs(args[i + 1]) ? args[i + 1] : Join(inv.dir, args[i + 1]);
      }
      ++i;
    }
  }
  inv.command.assign(args.begin() + static_cast<std::ptrdiff_t>(std::min(i, args.size())),
                     args.end());
  inv.reads_only = !inv.unknown_option && ReadsOnly(inv.command);
  inv.dir = Clean(inv.dir);
  return inv;
}

uint64_t Fnv64(std::string_view data) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : data) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

bool isServingCommand(std::string_view sub) {
  return sub == "receive-pack" || sub == "upload-pack" || sub == "upload-archive";
}

int64_t BirthNs(const std::string& path) {
  struct statx stx;
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME, &stx) != 0 ||
      (stx.stx_mask & STATX_BTIME) == 0) {
    return -1;
  }
  return int64_t{stx.stx_btime.tv_sec} * 1'000'000'000 + stx.stx_btime.tv_nsec;
}

int64_t CommandStartFromEnv() {
  const char* text = ::getenv(std::string(kGitGuardSinceVar).c_str());
  int64_t since = 0;
  if (!text || !*text) return INT64_MAX;
  auto [ptr, ec] = std::from_chars(text, text + std::strlen(text), since);
  if (ec != std::errc() || *ptr != '\0' || since < 0) return INT64_MAX;
  return since;
}

int64_t CommandStartNow() {
  // The coarse clock is the one new files are stamped from: a file made
  // after this reading is never stamped before it.
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

CallStamp StampForCall(const std::string& path, char how) {
  CallStamp s;
  s.path = path;
  s.how = how;
  struct stat st;
  const int r = how == 'n' ? ::lstat(path.c_str(), &st) : ::stat(path.c_str(), &st);
  if (r != 0) return s;
  s.exists = true;
  s.dir = S_ISDIR(st.st_mode);
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  s.size = static_cast<uint64_t>(st.st_size);
  s.mtime_ns = Nanos(st.st_mtim);
  s.ctime_ns = Nanos(st.st_ctim);
  if (how == 'm' || how == 'n') s.mode = st.st_mode;
  if (how != 'l' && s.dir) s.size = s.mtime_ns = s.ctime_ns = 0;
  if (how == 'd') {
    // The entries by name and type, sorted; lock files come and go with
    // every git that runs.
    std::vector<std::string> entries;
    if (DIR* d = s.dir ? ::opendir(path.c_str()) : nullptr) {
      while (dirent* e = ::readdir(d)) {
        std::string_view name = e->d_name;
        if (name == "." || name == ".." || name.ends_with(".lock")) continue;
        unsigned char type = e->d_type;
        struct stat est;
        if (type == DT_UNKNOWN &&
            ::fstatat(::dirfd(d), e->d_name, &est, AT_SYMLINK_NOFOLLOW) == 0) {
          type = IFTODT(est.st_mode);
        }
        entries.push_back(std::string(name) + '\0' + std::to_string(type));
      }
      ::closedir(d);
    } else {
      entries.push_back("\0unreadable");
    }
    std::sort(entries.begin(), entries.end());
    std::string all;
    for (const auto& e : entries) {
      all += e;
      all.push_back('\0');
    }
    s.size = Fnv64(all);
  }
  return s;
}

std::string ReadingEnvironment(const std::vector<std::string>& env) {
  std::vector<std::string> keep;
  for (const auto& kv : env) {
    if ((kv.starts_with("GIT_") && !ChangesNoReading(kv)) || kv.starts_with("HOME=") ||
        kv.starts_with("XDG_CONFIG_HOME=") || kv.starts_with("https_proxy=") ||
        kv.starts_with("HTTPS_PROXY=") || kv.starts_with("all_proxy=") ||
        kv.starts_with("ALL_PROXY=")) {
      keep.push_back(kv);
    }
  }
  std::sort(keep.begin(), keep.end());
  std::string out;
  for (const auto& kv : keep) {
    out += kv;
    out.push_back('\0');
  }
  return out;
}

std::string CallKey(const std::string& folder, const GitInvocation& inv,
                    const std::string& real_git, const std::string& reading_env) {
  std::string key;
  PutField(key, folder);
  PutField(key, inv.dir);
  PutField(key, std::string{inv.reads_only ? 'r' : '-', inv.unknown_option ? 'u' : '-',
                            inv.names_repository ? 'n' : '-'});
  PutField(key, inv.git_dir);
  PutField(key, inv.work_tree);
  // A clone, and the other end of a push or fetch, are decided by the
  // repositories they name: their whole command line.
  std::string named;
  if (!inv.command.empty() && (inv.command[0] == "clone" || isServingCommand(inv.command[0]))) {
    for (const auto& a : inv.command) PutField(named, a);
  }
  PutField(key, named);
  const char* known = ::getenv(std::string(kGitGuardKnownVar).c_str());
  PutField(key, known ? known : "");
  PutField(key, real_git);
  PutField(key, reading_env);
  return key;
}

std::optional<GuardDecision> LoadDecision(const std::string& dir, const std::string& key) {
  const int folder = OpenShared(dir);
  if (folder < 0) return std::nullopt;
  const int fd =
      ::openat(folder, DecisionName(key).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  ::close(folder);
  if (fd < 0) return std::nullopt;
  std::string text;
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
      st.st_size < (16 << 20)) {
    text.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    while (got < text.size()) {
      ssize_t n = ::read(fd, text.data() + got, text.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    text.resize(got);
  }
  ::close(fd);
  // The digest of all before it, then a line feed.
  constexpr size_t kDigest = 16 + 1;
  if (text.size() < kDecisionMagic.size() + kDigest || !text.starts_with(kDecisionMagic)) {
    return std::nullopt;
  }
  std::string_view body = std::string_view(text).substr(0, text.size() - kDigest);
  if (text.substr(body.size()) != Hex(Fnv64(body)) + "\n") return std::nullopt;
  body.remove_prefix(kDecisionMagic.size());
  auto k = TakeField(body);
  auto action = k ? TakeField(body) : std::nullopt;
  auto refusal = action ? TakeField(body) : std::nullopt;
  auto left_out = refusal ? TakeField(body) : std::nullopt;
  auto hooks = left_out ? TakeField(body) : std::nullopt;
  auto above = hooks ? TakeField(body) : std::nullopt;
  auto at_most = above ? TakeField(body) : std::nullopt;
  if (!at_most || *k != key || action->size() != 1) return std::nullopt;
  GuardDecision d;
  d.action = (*action)[0];
  d.refusal = *refusal;
  d.left_out = *left_out;
  d.hooks = *hooks;
  for (auto [field, into] : {std::pair{*above, &d.since_above}, {*at_most, &d.since_at_most}}) {
    auto [ptr, ec] = std::from_chars(field.data(), field.data() + field.size(), *into);
    if (ec != std::errc() || ptr != field.data() + field.size()) return std::nullopt;
  }
  for (int list = 0; list < 2; ++list) {
    auto count = TakeField(body);
    size_t n = 0;
    if (!count ||
        std::from_chars(count->data(), count->data() + count->size(), n).ec != std::errc()) {
      return std::nullopt;
    }
    // The count is only believed as far as the text can hold it.
    if (list == 1) d.watched.reserve(std::min(n, body.size() / 8));
    for (size_t i = 0; i < n; ++i) {
      auto first = TakeField(body);
      if (!first) return std::nullopt;
      if (list == 0) {
        d.env.emplace_back(*first);
        continue;
      }
      auto stamp = TakeField(body);
      auto parsed = stamp ? ParseStamp(*stamp) : std::nullopt;
      if (!parsed) return std::nullopt;
      parsed->path = *first;
      d.watched.push_back(std::move(*parsed));
    }
  }
  if (!body.empty() || std::strchr("pgr", d.action) == nullptr) return std::nullopt;
  return d;
}

void StoreDecision(const std::string& dir, const std::string& key, const GuardDecision& d) {
  const int folder = OpenShared(dir);
  if (folder < 0) return;
  std::string out(kDecisionMagic);
  PutField(out, key);
  PutField(out, std::string(1, d.action));
  PutField(out, d.refusal);
  PutField(out, d.left_out);
  PutField(out, d.hooks);
  PutField(out, std::to_string(d.since_above));
  PutField(out, std::to_string(d.since_at_most));
  PutField(out, std::to_string(d.env.size()));
  for (const auto& e : d.env) PutField(out, e);
  // A folder watched with its times needs no other look (DecisionHolds).
  std::unordered_set<std::string_view> timed;
  for (const auto& s : d.watched) {
    if (s.how == 'l') timed.insert(s.path);
  }
  auto needed = [&](const CallStamp& s) {
    return s.how == 'l' || std::strchr("fmd", s.how) == nullptr || !timed.contains(s.path);
  };
  PutField(out, std::to_string(std::count_if(d.watched.begin(), d.watched.end(), needed)));
  for (const auto& s : d.watched) {
    if (!needed(s)) continue;
    PutField(out, s.path);
    PutField(out, StampText(s));
  }
  out += Hex(Fnv64(out)) + "\n";
  // Written whole under a name of this process's, then renamed: a reader
  // sees the old decision or the new one, and one a crash cut short fails
  // its digest.
  const std::string name = DecisionName(key);
  const std::string temp = "." + name + "." + std::to_string(::getpid());
  int fd =
      ::openat(folder, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  bool ok = fd >= 0;
  for (size_t done = 0; ok && done < out.size();) {
    ssize_t n = ::write(fd, out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  if (fd >= 0) ::close(fd);
  if (!ok || ::renameat(folder, temp.c_str(), folder, name.c_str()) != 0) {
    ::unlinkat(folder, temp.c_str(), 0);
  }
  ::close(folder);
}

bool DecisionHolds(const GuardDecision& d, int64_t since) {
  if (since <= d.since_above || since > d.since_at_most) return false;
  // A folder watched with its times ('l') that is as it was has its entries
  // and mode as they were too (a change of either changes its times), so
  // its other looks need no reading of the folder: in a large work tree
  // those readings were most of what the guard's git costs.
  std::unordered_set<std::string_view> timed;
  timed.reserve(d.watched.size());
  for (const CallStamp& s : d.watched) {
    if (s.how != 'l') continue;
    if (!(StampForCall(s.path, s.how) == s)) return false;
    timed.insert(s.path);
  }
  return std::all_of(d.watched.begin(), d.watched.end(), [&](const CallStamp& s) {
    if (s.how == 'l') return true;
    if (std::strchr("fmd", s.how) != nullptr && timed.contains(s.path)) return true;
    return StampForCall(s.path, s.how) == s;
  });
}

std::string MarkedBlockDigest(const std::vector<std::pair<std::string, std::string>>& settings) {
  std::string all;
  for (const auto& [k, v] : settings) {
    all += k;
    all.push_back('\0');
    all += v;
    all.push_back('\0');
  }
  return Hex(Fnv64(all));
}

void DropMarkedSettings() {
  const std::string var(kGuardBlockVar);
  const char* marker = ::getenv(var.c_str());
  if (!marker) return;
  const std::string mark = marker;
  ::unsetenv(var.c_str());
  auto number = [](std::string_view text, size_t& into) {
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), into);
    return !text.empty() && ec == std::errc() && ptr == text.data() + text.size();
  };
  size_t c1 = mark.find(':'), c2 = c1 == std::string::npos ? c1 : mark.find(':', c1 + 1);
  size_t base = 0, n = 0, count = 0;
  const char* count_text = ::getenv("GIT_CONFIG_COUNT");
  if (c2 == std::string::npos || !number(std::string_view(mark).substr(0, c1), base) ||
      !number(std::string_view(mark).substr(c1 + 1, c2 - c1 - 1), n) || !count_text ||
      !number(count_text, count) || n == 0 || count < base + n) {
    return;
  }
  auto key = [](size_t i) { return "GIT_CONFIG_KEY_" + std::to_string(i); };
  auto value = [](size_t i) { return "GIT_CONFIG_VALUE_" + std::to_string(i); };
  std::vector<std::pair<std::string, std::string>> block;
  for (size_t i = base; i < base + n; ++i) {
    const char* k = ::getenv(key(i).c_str());
    const char* v = ::getenv(value(i).c_str());
    if (!k || !v) return;
    block.emplace_back(k, v);
  }
  // Settings someone put in their place since are theirs.
  if (MarkedBlockDigest(block) != mark.substr(c2 + 1)) return;
  // What came after the block moves down in its place.
  for (size_t i = base + n; i < count; ++i) {
    const char* k = ::getenv(key(i).c_str());
    const char* v = ::getenv(value(i).c_str());
    ::setenv(key(i - n).c_str(), k ? k : "", 1);
    ::setenv(value(i - n).c_str(), v ? v : "", 1);
  }
  for (size_t i = count - n; i < count; ++i) {
    ::unsetenv(key(i).c_str());
    ::unsetenv(value(i).c_str());
  }
  if (count == n) {
    ::unsetenv("GIT_CONFIG_COUNT");
  } else {
    ::setenv("GIT_CONFIG_COUNT", std::to_string(count - n).c_str(), 1);
  }
}

void NoteForRun(std::string_view kind, std::string_view text) {
  const char* path = ::getenv(std::string(kGitGuardNotesVar).c_str());
  if (!path || !*path) return;
  int fd = ::open(path, O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return;
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid()) {
    // One write, so lines of calls at the same time stay whole.
    std::string line = std::string(kind) + "\t" + std::string(text) + "\n";
    ssize_t ignored = ::write(fd, line.data(), line.size());
    (void)ignored;
  }
  ::close(fd);
}

std::optional<std::pair<uint64_t, uint64_t>> GuardGitIdentity() {
  // Asked once: the launcher and the full guard ask it more than once.
  static const std::optional<std::pair<uint64_t, uint64_t>> identity =
      []() -> std::optional<std::pair<uint64_t, uint64_t>> {
    char self[PATH_MAX];
    struct stat guard;
    if (::realpath("/proc/self/exe", self) == nullptr ||
        ::stat((DirOf(self) + "/git").c_str(), &guard) != 0) {
      return std::nullopt;
    }
    return std::pair<uint64_t, uint64_t>{guard.st_dev, guard.st_ino};
  }();
  return identity;
}

std::optional<RealGit> FindRealGit(const std::string& path) {
  // The guard's own git: the one beside the running program.
  const auto guard = GuardGitIdentity();
  RealGit out;
  std::string rest;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find(':', i);
    if (j == std::string::npos) j = path.size();
    const std::string entry = path.substr(i, j - i);
    i = j + 1;
    if (entry.empty()) continue;
    const std::string candidate = entry + "/git";
    struct stat st;
    const bool found = ::stat(candidate.c_str(), &st) == 0;
    if (found && guard && st.st_dev == guard->first && st.st_ino == guard->second) continue;
    if (!rest.empty()) rest += ':';
    rest += entry;
    if (out.git.empty() && found && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      out.git = candidate;
    }
  }
  if (out.git.empty()) return std::nullopt;
  out.rest_path = rest;
  return out;
}

std::optional<RealGit> GitStartedFor(const std::string& argv0, const std::string& path) {
  auto git = FindRealGit(path);
  // The exec guard starts the guard's git with the full path of the git a
  // program asked for first (never the guard's own: a program may name it
  // by its path too).
  struct stat asked;
  if (argv0.find('/') == std::string::npos || ::stat(argv0.c_str(), &asked) != 0 ||
      !S_ISREG(asked.st_mode) || ::access(argv0.c_str(), X_OK) != 0) {
    return git;
  }
  const auto guard = GuardGitIdentity();
  if (guard && guard->first == asked.st_dev && guard->second == asked.st_ino) return git;
  RealGit out;
  out.git = argv0;
  out.rest_path = git ? git->rest_path : path;
  const std::string base = argv0.substr(argv0.rfind('/') + 1);
  if (base.starts_with("git-")) out.name = base;
  return out;
}

std::vector<std::string> CommandLineOf(const RealGit& git, const std::vector<std::string>& args) {
  if (!git.name.starts_with("git-")) return args;
  std::vector<std::string> line = {git.name.substr(4)};
  line.insert(line.end(), args.begin(), args.end());
  return line;
}

std::string DecidedMark(const std::string& cwd, const std::vector<std::string>& args) {
  std::string all = cwd;
  all.push_back('\0');
  for (const auto& a : args) {
    all += a;
    all.push_back('\0');
  }
  return std::string(kGitDecidedVar) + "=" + Hex(Fnv64(all));
}

std::vector<std::string> PreloadEntries(const std::string& guard_dir,
                                        const std::optional<std::string>& ld_preload,
                                        const std::optional<std::string>& asan_options) {
  std::vector<std::string> out;
  const std::string lib = Join(guard_dir, kExecGuardName);
  // The loader reads a list apart by spaces or colons.
  bool there = false;
  if (ld_preload) {
    size_t i = 0;
    while (i <= ld_preload->size()) {
      size_t j = ld_preload->find_first_of(" :", i);
      if (j == std::string::npos) j = ld_preload->size();
      if (ld_preload->compare(i, j - i, lib) == 0) there = true;
      i = j + 1;
    }
  }
  if (!there) {
    out.push_back("LD_PRELOAD=" + (ld_preload && !ld_preload->empty() ? *ld_preload + " " : "") +
                  lib);
  }
  // AddressSanitizer, loaded as a library of the program, refuses to run
  // unless it comes first; the program's own options, later, win.
  constexpr std::string_view kOrder = "verify_asan_link_order";
  if (!asan_options || asan_options->find(kOrder) == std::string::npos) {
    out.push_back("ASAN_OPTIONS=" + std::string(kOrder) + "=0" +
                  (asan_options && !asan_options->empty() ? ":" + *asan_options : ""));
  }
  return out;
}

int CarryOut(const GuardDecision& d, const RealGit& git, const std::string& path,
             const std::vector<std::string>& args) {
  if (d.action == 'r') {
    NoteForRun("refused", d.refusal);
    std::fprintf(stderr, "%s\n", d.refusal.c_str());
    return 128;
  }
  if (d.action == 'g' && !d.left_out.empty()) NoteForRun("left out", d.left_out);
  if (d.action == 'g' && !d.hooks.empty()) NoteForRun("hooks left out", d.hooks);
  // The environment, with the decision's entries over it and PATH as it
  // came, so that git and what it starts find the guard first again.
  std::vector<std::string> on_top = d.action == 'g' ? d.env : std::vector<std::string>{};
  on_top.push_back("PATH=" + path);
  // And a git git starts by its path (a subcommand of its own, the other
  // end of a local push) meets the guard's git too, whatever the program
  // did to the preloaded library.
  auto value = [](std::string_view name) -> std::optional<std::string> {
    const char* v = ::getenv(std::string(name).c_str());
    return v ? std::optional<std::string>(v) : std::nullopt;
  };
  const auto folder = value(kGitGuardFolderVar), real = value(kGitRealVar),
             guard_dir = value(kGitGuardPathVar);
  if (folder && !folder->empty() && real && !real->empty() && guard_dir && !guard_dir->empty()) {
    for (auto& e : PreloadEntries(*guard_dir, value("LD_PRELOAD"), value("ASAN_OPTIONS"))) {
      on_top.push_back(std::move(e));
    }
    // A wrapper in between that starts git with these very arguments here
    // needs no second decision.
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) != nullptr) on_top.push_back(DecidedMark(cwd, args));
  }
  std::vector<std::string> env;
  for (const auto& kv : Environ()) {
    const std::string name = kv.substr(0, kv.find('='));
    const bool replaced = std::any_of(on_top.begin(), on_top.end(), [&](const std::string& o) {
      return o.size() > name.size() && o.compare(0, name.size(), name) == 0 &&
             o[name.size()] == '=';
    });
    if (!replaced) env.push_back(kv);
  }
  // Of a name the decision gives twice, the later entry wins.
  for (size_t i = 0; i < on_top.size(); ++i) {
    const std::string name = on_top[i].substr(0, on_top[i].find('='));
    const bool later = std::any_of(
        on_top.begin() + static_cast<std::ptrdiff_t>(i) + 1, on_top.end(),
        [&](const std::string& o) { return o.compare(0, name.size() + 1, name + "=") == 0; });
    if (!later) env.push_back(on_top[i]);
  }
  std::vector<char*> cargv, cenv;
  std::string zero = git.name;
  cargv.push_back(zero.data());
  std::vector<std::string> owned = args;
  for (auto& a : owned) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  for (auto& e : env) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  // The system call itself: the full guard has the exec guard loaded,
  // which would start the guard's git again in its place.
  ::syscall(SYS_execve, git.git.c_str(), cargv.data(), cenv.data());
  std::fprintf(stderr, "git: exec %s: %s\n", git.git.c_str(), std::strerror(errno));
  return 128;
}

int GuardLauncherMain(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const char* path_env = ::getenv("PATH");
  const std::string path = path_env ? path_env : "";
  // Settings a program was started with stand for the configuration as it
  // was then.
  DropMarkedSettings();
  const char* folder = ::getenv(std::string(kGitGuardFolderVar).c_str());
  auto git = GitStartedFor(argc > 0 ? argv[0] : "", path);
  if (git && (!folder || !*folder)) return CarryOut(GuardDecision{}, *git, path, args);
  const char* cache = ::getenv(std::string(kGitCacheVar).c_str());
  char cwd[PATH_MAX];
  if (git && ::getcwd(cwd, sizeof cwd) != nullptr) {
    const GitInvocation inv = parseGitInvocation(CommandLineOf(*git, args), cwd);
    // A folder git cannot enter: git says so in its own words.
    struct stat st;
    if (::stat(inv.dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return CarryOut(GuardDecision{}, *git, path, args);
    }
    if (cache && *cache) {
      const std::string key = CallKey(folder, inv, git->git, ReadingEnvironment(Environ()));
      if (auto d = LoadDecision(cache, key); d && DecisionHolds(*d, CommandStartFromEnv())) {
        return CarryOut(*d, *git, path, args);
      }
    }
  }
  // Decided afresh by the full guard beside this program.
  char self[PATH_MAX];
  if (::realpath("/proc/self/exe", self) == nullptr) {
    std::fprintf(stderr, "git: cannot find the git guard: %s\n", std::strerror(errno));
    return 128;
  }
  const std::string full = DirOf(self) + "/" + std::string(kFullGuardName);
  ::execv(full.c_str(), argv);
  std::fprintf(stderr, "git: exec %s: %s\n", full.c_str(), std::strerror(errno));
  return 128;
}

}  // namespace gitstore
