// What every guarded git run reads first, kept per folder while nothing git
// would read for it has changed: where git reads and writes for the folder
// (its .git entries on the way up to the top of the work tree, and the
// repository's commondir), the configuration listing (the files it came
// from, the files its includes name, the places where a user or system file
// could appear, the folder's .git) and the .git entries of the work tree
// (every folder of the tree, by its own stamp), all tied to the environment
// git reads its configuration from. A file changed just before it was read
// is not trusted to show a later change in its stamp, so such a reading is
// not kept.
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
  // Folders whose entries the reading depends on: their own stamps (a
  // folder's times change when an entry is added, removed or renamed).
  std::vector<std::pair<std::string, Stamp>> listed;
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
                     [](const auto& f) { return StampOf(f.first) == f.second; }) &&
         std::all_of(r.listed.begin(), r.listed.end(),
                     [](const auto& f) { return core::StampOf(f.first) == f.second; });
}

// A reading and the files whose stamps stand for it; without files it is
// not kept.
struct Fresh {
  std::string value;
  std::optional<std::vector<std::string>> watched;
  std::vector<std::string> listed;  // see Reading::listed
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
    Reading r{env, {}, fresh.value, {}};
    const int64_t settled_before = started - g_settle_ns.load();
    bool settled = true;
    auto keep = [&](std::string path, Stamp s, std::vector<std::pair<std::string, Stamp>>& into) {
      if (s.exists && (s.mtime_ns >= settled_before || s.ctime_ns >= settled_before)) {
        settled = false;
      }
      into.emplace_back(std::move(path), s);
    };
    for (auto& f : files) keep(f, StampOf(f), r.files);
    for (auto& f : fresh.listed) keep(f, core::StampOf(f), r.listed);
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
  return loc;
}

core::Result<Reach> Store::reach(const core::ContextPtr& ctx, bool own_limit,
                                 bool* timed_out) const {
  Reach r;
  r.own = TRY(locate(ctx, own_limit, timed_out));
  std::set<std::string> seen;
  auto add = [&](Repository repo) {
    if (seen.insert(repo.git_dir).second) r.repos.push_back(std::move(repo));
  };
  if (r.own) {
    add({core::RealOrCleanPath(r.own->git_dir), core::RealOrCleanPath(r.own->common_dir), ""});
  }
  // Every .git entry of the work tree, whose nested repositories and
  // submodules git enters (status recurses into every checked-out submodule
  // of the work tree, also from a folder below its top), and of the root's
  // tree when it lies in none. Kept while no folder of the tree changed.
  const std::string tree = r.own ? r.own->top : repo_root_;
  // Each entry is kept marked with its kind: ".git" entries first, then
  // bare repositories.
  constexpr char kDotGit = 'e', kBare = 'b';
  auto listed = KeptReading("git entries\n" + tree, [&]() -> core::Result<Fresh> {
    GitEntries found = TRY_WRAP(findGitEntries(tree), "find repositories");
    std::vector<std::string> marked;
    for (const auto& e : found.dot_gits) marked.push_back(kDotGit + e);
    for (const auto& b : found.bare) marked.push_back(kBare + b);
    return Fresh{.value = core::Join(marked, std::string_view("\0", 1)),
                 .watched = std::vector<std::string>{},
                 .listed = std::move(found.folders)};
  });
  if (!listed) return std::unexpected(listed.error());
  for (const auto& entry : core::Split(*listed, std::string_view("\0", 1))) {
    if (entry.empty()) continue;
    const std::string path = entry.substr(1);
    if (entry[0] == kDotGit) {
      if (auto repo = repositoryAt(path)) add(std::move(*repo));
    } else if (isGitDirectory(path)) {
      add({.git_dir = core::RealOrCleanPath(path),
           .common_dir = core::RealOrCleanPath(commonDirOf(path)),
           .bare = true});
    }
  }
  // Every repository kept under their modules/ folders, looked up afresh
  // (reading folders costs no process): git enters one to diff a
  // submodule's commits also where nothing is checked out.
  ModuleWalk walk;
  const size_t found = r.repos.size();
  for (size_t i = 0; i < found; ++i) {
    const Repository& repo = r.repos[i];
    TRY_WRAP(findModuleRepos(repo.git_dir, walk), "find repositories");
    if (repo.common_dir != repo.git_dir) {
      TRY_WRAP(findModuleRepos(repo.common_dir, walk), "find repositories");
    }
  }
  for (auto& m : walk.repos) add(std::move(m));
  r.module_links = std::move(walk.linked);
  return r;
}

core::Result<std::string> Store::configuredWorkTree(const core::ContextPtr& ctx,
                                                    const Repository& repo) {
  const std::string& git_dir = repo.git_dir;
  auto answer = KeptReading("work tree\n" + git_dir, [&]() -> core::Result<Fresh> {
    // Asked of git as it enters the repository by itself: where no work
    // tree is configured, the folder it runs in is the top.
    static const std::vector<std::string> args = {"rev-parse", "--show-toplevel"};
    Raw raw = spawn(ctx, git_dir, args, true, gitEnv({"GIT_DIR=" + git_dir}));
    if (auto err = ctx->Err(); err && !raw.timed_out) return core::Fail(*err);
    if (raw.failed_start || raw.timed_out || raw.signaled) {
      Output out = finish(std::move(raw), args, 0);
      return core::Fail(out.status.error().Wrap("work tree of " + git_dir));
    }
    // git refuses (a bare repository, a work tree that is not there): no
    // work tree it could write.
    std::string top = raw.exit_code == 0 ? core::TrimSpaceCopy(raw.out) : "";
    if (!top.empty() && core::RealOrCleanPath(top) == core::RealOrCleanPath(git_dir)) top.clear();
    std::vector<std::string> watched;
    for (const std::string& dir : {git_dir, repo.common_dir}) {
      for (const char* name : {"config", "config.worktree", "commondir"}) {
        watched.push_back(core::JoinPath(dir, name));
      }
    }
    return Fresh{.value = top, .watched = std::move(watched)};
  });
  if (!answer || answer->empty()) return answer;
  return core::RealOrCleanPath(*answer);
}

}  // namespace gitstore
