// What every guarded git run reads first, kept per folder while nothing git
// would read for it has changed: where git reads and writes for the folder
// (its .git entries on the way up to the top of the work tree, and the
// repository's commondir), the configuration listing (the files it came
// from, the files its includes name, the places where a user or system file
// could appear, the folder's .git) and the list of checked-out submodules
// (the index and each submodule's .git), all tied to the environment git
// reads its configuration from. A file changed just before it was read is not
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
  std::string value;
};

struct Slot {
  std::mutex read_mu;  // one reading per key at a time; the others wait for it
  std::optional<Reading> reading;
};

// Never destroyed: a git run on a task that outlives main may still look
// here while the program's statics go.
struct Slots {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<Slot>> by_key;
};
Slots& TheSlots() {
  static Slots* slots = new Slots;
  return *slots;
}

std::shared_ptr<Slot> SlotFor(const std::string& key) {
  Slots& all = TheSlots();
  std::lock_guard l(all.mu);
  auto& slot = all.by_key[key];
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

bool StillCurrent(const Reading& r, const std::string& env) {
  if (r.env != env) return false;
  return std::all_of(r.files.begin(), r.files.end(),
                     [](const auto& f) { return StampOf(f.first) == f.second; });
}

// A reading and the files whose stamps stand for it; without files it is
// not kept.
struct Fresh {
  std::string value;
  std::optional<std::vector<std::string>> watched;
};

// The reading kept under `key` while it is current; otherwise a new one.
core::Result<std::string> KeptReading(const std::string& key,
                                      const std::function<core::Result<Fresh>()>& read) {
  std::shared_ptr<Slot> slot = SlotFor(key);
  std::lock_guard read_lock(slot->read_mu);
  const std::string env = ConfigEnvironment();
  if (slot->reading && StillCurrent(*slot->reading, env)) return slot->reading->value;
  slot->reading.reset();

  const int64_t started = NowNanos();
  Fresh fresh = TRY(read());
  if (fresh.watched) {
    std::vector<std::string>& files = *fresh.watched;
    std::sort(files.begin(), files.end());
    files.erase(std::unique(files.begin(), files.end()), files.end());
    Reading r{env, {}, fresh.value};
    const int64_t settled_before = started - g_settle_ns.load();
    bool settled = true;
    for (auto& f : files) {
      Stamp s = StampOf(f);
      if (s.exists && (s.mtime_ns >= settled_before || s.ctime_ns >= settled_before)) {
        settled = false;
      }
      r.files.emplace_back(std::move(f), s);
    }
    if (settled) slot->reading = std::move(r);
  }
  return std::move(fresh.value);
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
  return files;
}

}  // namespace

void SetConfigSettleTime(std::chrono::nanoseconds d) { g_settle_ns.store(d.count()); }

core::Result<std::string> Store::configListing(const core::ContextPtr& ctx, bool own_limit,
                                               bool* timed_out, const std::string& git_dir) const {
  *timed_out = false;
  const std::string& where = git_dir.empty() ? repo_root_ : git_dir;
  const std::string key = (git_dir.empty() ? "config\n" : "repository config\n") + where;
  return KeptReading(key, [&]() -> core::Result<Fresh> {
    // A submodule that is not checked out is entered as git enters it to
    // diff its commits: in its repository, which is its own work tree then.
    std::vector<std::string> env;
    if (!git_dir.empty()) env = {"GIT_DIR=" + git_dir, "GIT_WORK_TREE=" + git_dir};
    Raw raw = git_dir.empty() ? exec(ctx, configListArgs(), own_limit)
                              : spawn(ctx, git_dir, configListArgs(), own_limit, gitEnv(env));
    *timed_out = raw.timed_out;
    Output listed = finish(std::move(raw), configListArgs(), 0);
    if (!listed.status) return core::Fail(readFailure(listed));
    auto watched = WatchedFiles(where, parseConfigList(listed.text));
    return Fresh{std::move(listed.text), std::move(watched)};
  });
}

core::Result<std::optional<Locations>> Store::locate(const core::ContextPtr& ctx, bool own_limit,
                                                     bool* timed_out) const {
  *timed_out = false;
  auto answer = KeptReading("locations\n" + repo_root_, [&]() -> core::Result<Fresh> {
    Raw raw = spawn(ctx, repo_root_, locateArgs(), own_limit, gitEnv({}));
    *timed_out = raw.timed_out;
    if (auto err = ctx->Err(); err && !raw.timed_out) return core::Fail(*err);
    if (raw.timed_out || raw.signaled) {
      Output out = finish(std::move(raw), locateArgs(), 0);
      return core::Fail(out.status.error().Wrap("locate git"));
    }
    // Outside a work tree, or no git (or something else named git): nothing
    // to locate, and nothing kept, as a repository may appear.
    auto loc = parseLocations(raw.out);
    if (raw.failed_start || raw.exit_code != 0 || !loc) return Fresh{};
    // What would change the answer: a .git entry appearing or changing
    // between the folder and the top, and where the repository says its
    // common part lies.
    Fresh fresh{raw.out, std::vector<std::string>{}};
    std::vector<std::string>& files = *fresh.watched;
    files.push_back(core::JoinPath(repo_root_, ".git"));
    std::string dir = core::RealPath(repo_root_).value_or(core::CleanPath(repo_root_));
    const std::string top = core::RealPath(loc->top).value_or(loc->top);
    while (dir.starts_with(top + "/")) {
      files.push_back(core::JoinPath(dir, ".git"));
      dir = core::DirName(dir);
    }
    files.push_back(core::JoinPath(loc->top, ".git"));
    files.push_back(loc->git_dir);
    files.push_back(core::JoinPath(loc->git_dir, "commondir"));
    return fresh;
  });
  if (!answer) return std::unexpected(answer.error());
  if (answer->empty()) return std::optional<Locations>();
  auto loc = parseLocations(*answer);
  if (!loc) return core::Fail("locate git: an answer of git rev-parse that cannot be read");
  // Looked up afresh every time: reading a folder costs no process.
  loc->module_repos = TRY_WRAP(findModuleRepos(loc->modules), "locate git");
  return loc;
}

core::Result<std::vector<std::string>> Store::submoduleRoots(
    const core::ContextPtr& ctx, const Locations& loc, bool own_limit, bool* timed_out,
    const std::vector<std::string>& guard_env) const {
  *timed_out = false;
  auto listed = KeptReading("submodules\n" + repo_root_, [&]() -> core::Result<Fresh> {
    const std::string& index = loc.index;
    const std::string& top = loc.top;
    // Reading the index may start the repository's fsmonitor.
    const std::vector<std::string> list = {"ls-files", "--stage", "-z"};
    Raw staged = spawn(ctx, top, list, own_limit, gitEnv(guard_env));
    if (staged.failed_start || staged.timed_out || staged.signaled || staged.exit_code != 0) {
      *timed_out = staged.timed_out;
      return core::Fail(readFailure(finish(std::move(staged), list, 0)));
    }
    Fresh fresh;
    std::vector<std::string> roots;
    fresh.watched = std::vector<std::string>{index, core::JoinPath(top, ".git")};
    // "<mode> <object> <stage>\t<path>"; a submodule is mode 160000.
    for (const auto& rec : core::Split(staged.out, std::string_view("\0", 1))) {
      size_t tab = rec.find('\t');
      if (!rec.starts_with("160000 ") || tab == std::string::npos) continue;
      std::string root = core::JoinPath(top, rec.substr(tab + 1));
      std::string dot_git = core::JoinPath(root, ".git");
      fresh.watched->push_back(dot_git);
      // Only a checked-out submodule has a work tree to enter; the others
      // are read through their repositories under modules/.
      if (StampOf(dot_git).exists) roots.push_back(std::move(root));
    }
    fresh.value = core::Join(roots, std::string_view("\0", 1));
    return fresh;
  });
  if (!listed) return std::unexpected(listed.error());
  std::vector<std::string> roots;
  for (auto& r : core::Split(*listed, std::string_view("\0", 1))) {
    if (!r.empty()) roots.push_back(std::move(r));
  }
  return roots;
}

}  // namespace gitstore
