// The configuration listing every guarded git run reads first, kept per
// folder while nothing git would read for it has changed: the files the
// listing came from, the files its includes name, the places where a user or
// system file could appear, the folder's .git and the environment git reads
// its configuration from. A file changed just before it was read is not
// trusted to show a later change in its stamp, so such a reading is not kept.
#include <time.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "internal/quendaldesktop/gitstore/gitstore.h"
#include "internal/shared/core/environ.h"
#include "internal/shared/core/files.h"
#include "internal/shared/core/filestamp.h"
#include "internal/shared/core/strings.h"

namespace gitstore {
namespace {

std::atomic<int64_t> g_settle_ns{
    std::chrono::duration_cast<std::chrono::nanoseconds>(kConfigSettleTime).count()};

using Stamp = core::FileStamp;

// A folder (the repository's .git) is watched for being there only: git
// changes it with every lock file it takes.
Stamp StampOf(const std::string& path) {
  Stamp s = core::StampOf(path);
  if (s.dir) s.size = s.mtime_ns = s.ctime_ns = 0;
  return s;
}

int64_t NowNanos() {
  timespec t;
  ::clock_gettime(CLOCK_REALTIME, &t);
  return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

struct Reading {
  std::string env;
  std::vector<std::pair<std::string, Stamp>> files;
  std::string listing;
};

struct Slot {
  std::mutex read_mu;  // one reading per folder at a time; the others wait for it
  std::optional<Reading> reading;
};

std::mutex g_mu;
std::map<std::string, std::shared_ptr<Slot>> g_slots;

std::shared_ptr<Slot> SlotFor(const std::string& root) {
  std::lock_guard l(g_mu);
  auto& slot = g_slots[root];
  if (!slot) slot = std::make_shared<Slot>();
  return slot;
}

// The environment entries that decide which files git reads and what the
// command line adds.
std::string ConfigEnvironment() {
  std::vector<std::string> keep;
  for (auto& kv : core::Environ()) {
    if (kv.starts_with("GIT_") || kv.starts_with("HOME=") || kv.starts_with("XDG_CONFIG_HOME=")) {
      keep.push_back(std::move(kv));
    }
  }
  std::sort(keep.begin(), keep.end());
  return core::Join(keep, std::string_view("\0", 1));
}

std::string ExpandPath(const std::string& value, const std::string& base_dir) {
  if (value.starts_with("~/")) return core::JoinPath(core::Getenv("HOME"), value.substr(2));
  if (core::IsAbsPath(value)) return value;
  return core::JoinPath(base_dir, value);
}

// The files whose stamps stand for the listing, or nothing when the listing
// cannot be kept (no repository of its own yet, or includes that depend on
// more than files).
std::optional<std::vector<std::string>> WatchedFiles(const std::string& root,
                                                     const std::vector<ConfigEntry>& entries) {
  std::vector<std::string> files = {core::JoinPath(root, ".git")};
  bool local = false;
  for (const auto& e : entries) {
    if (e.scope == "local") local = true;
    std::string key = core::ToLowerASCII(e.key);
    if (key.starts_with("includeif.")) return std::nullopt;
    if (!e.origin.starts_with("file:")) continue;
    std::string origin = ExpandPath(e.origin.substr(5), root);
    if (key == "include.path") files.push_back(ExpandPath(e.value, core::DirName(origin)));
    files.push_back(std::move(origin));
  }
  if (!local) return std::nullopt;
  // Where a user or system file could appear later.
  std::string home = core::Getenv("HOME");
  if (auto global = core::LookupEnv("GIT_CONFIG_GLOBAL")) {
    files.push_back(*global);
  } else {
    if (!home.empty()) files.push_back(core::JoinPath(home, ".gitconfig"));
    std::string xdg = core::Getenv("XDG_CONFIG_HOME");
    if (xdg.empty() && !home.empty()) xdg = core::JoinPath(home, ".config");
    if (!xdg.empty()) files.push_back(core::JoinPath(xdg, "git/config"));
  }
  if (core::Getenv("GIT_CONFIG_NOSYSTEM").empty()) {
    auto system = core::LookupEnv("GIT_CONFIG_SYSTEM");
    files.push_back(system ? *system : "/etc/gitconfig");
  }
  std::sort(files.begin(), files.end());
  files.erase(std::unique(files.begin(), files.end()), files.end());
  return files;
}

bool StillCurrent(const Reading& r, const std::string& env) {
  if (r.env != env) return false;
  return std::all_of(r.files.begin(), r.files.end(),
                     [](const auto& f) { return StampOf(f.first) == f.second; });
}

}  // namespace

void SetConfigSettleTime(std::chrono::nanoseconds d) { g_settle_ns.store(d.count()); }

core::Result<std::string> Store::configListing(const core::ContextPtr& ctx, bool own_limit,
                                               bool* timed_out) const {
  *timed_out = false;
  std::shared_ptr<Slot> slot = SlotFor(repo_root_);
  std::lock_guard read_lock(slot->read_mu);
  const std::string env = ConfigEnvironment();
  if (slot->reading && StillCurrent(*slot->reading, env)) return slot->reading->listing;
  slot->reading.reset();

  const int64_t started = NowNanos();
  Raw raw = exec(ctx, configListArgs(), own_limit);
  *timed_out = raw.timed_out;
  Output listed = finish(std::move(raw), configListArgs(), 0);
  if (!listed.status) return core::Fail(readFailure(listed));

  if (auto files = WatchedFiles(repo_root_, parseConfigList(listed.text))) {
    Reading r{env, {}, listed.text};
    const int64_t settled_before = started - g_settle_ns.load();
    bool settled = true;
    for (auto& f : *files) {
      Stamp s = StampOf(f);
      if (s.exists && (s.mtime_ns >= settled_before || s.ctime_ns >= settled_before)) {
        settled = false;
      }
      r.files.emplace_back(std::move(f), s);
    }
    if (settled) slot->reading = std::move(r);
  }
  return std::move(listed.text);
}

}  // namespace gitstore
