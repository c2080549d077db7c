// What every guarded git run reads first, kept per folder while nothing git
// would read for it has changed: where git reads and writes for the folder
// (its .git entries on the way up to the top of the work tree, and the
// repository's commondir), the configuration listing (the files it came
// from, the files its includes name, the places where a user or system file
// could appear, the folder's .git) and the .git entries of the work tree
// (every folder of the tree, by its own stamp), all tied to the environment
// git reads its configuration from. A file changed just before it was read
// (within what its file system's times tell apart, core::StampSettled) is
// not trusted to show a later change in its stamp, so such a reading is not
// kept.
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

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

  const int64_t started = core::StampClock();
  Fresh fresh = TRY(read());
  if (fresh.watched) {
    std::vector<std::string>& files = *fresh.watched;
    std::sort(files.begin(), files.end());
    files.erase(std::unique(files.begin(), files.end()), files.end());
    Reading r{env, {}, fresh.value, {}};
    bool settled = true;
    auto keep = [&](std::string path, Stamp s, std::vector<std::pair<std::string, Stamp>>& into) {
      if (!core::StampSettled(s, started, ConfigSettleTime())) settled = false;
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

std::chrono::nanoseconds ConfigSettleTime() { return std::chrono::nanoseconds(g_settle_ns.load()); }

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

namespace {

// The repository git finds when it starts in the folder `real` (a real
// path): the first .git entry it can use on the way up, or a repository
// folder it stands in.
std::optional<Repository> enclosingRepository(const std::string& real) {
  for (std::string dir = real;; dir = core::DirName(dir)) {
    const std::string dot_git = core::JoinPath(dir, ".git");
    struct stat st;
    if (::lstat(dot_git.c_str(), &st) == 0) {
      if (auto repo = repositoryAt(dot_git)) return repo;
      // git stops at a .git file it cannot use, and passes a folder by.
      if (!S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode)) return std::nullopt;
    } else if (isGitDirectory(dir)) {
      return Repository{.git_dir = core::RealOrCleanPath(dir),
                        .common_dir = core::RealOrCleanPath(commonDirOf(dir)),
                        .bare = true};
    }
    if (dir == "/" || dir.empty()) return std::nullopt;
  }
}

// Whether a link of a walk below `root` (one that follows no link) stays
// below it by its own text: a relative one whose ".." all come first climbs
// real folders of the walk and descends from there, so it ends below the
// root unless a link on the way down leads elsewhere, and every such link
// of the walk is judged itself.
bool staysInside(const std::string& link, const std::string& root) {
  auto text = core::ReadLink(link);
  if (!text || text->empty() || core::IsAbsPath(*text)) return false;
  bool descending = false;
  for (const auto& part : core::Split(*text, "/")) {
    if (part == "..") {
      if (descending) return false;
    } else if (!part.empty() && part != ".") {
      descending = true;
    }
  }
  return core::PathWithin(core::CleanPath(core::JoinPath(core::DirName(link), *text)), root);
}

// What a link that leads to no folder lets a writer change: the folder of
// the file it leads to when that file may be written, or the folder that
// would hold what a broken one names when files may be made there; and the
// path judged (the file, or what a broken one names).
std::optional<std::pair<std::string, std::string>> writableThrough(const std::string& link) {
  if (auto real = core::RealPath(link)) {
    if (::access(real->c_str(), W_OK) != 0) return std::nullopt;
    return std::pair{core::DirName(*real), *real};
  }
  auto text = core::ReadLink(link);
  if (!text) return std::nullopt;
  std::string named =
      core::CleanPath(core::IsAbsPath(*text) ? *text : core::JoinPath(core::DirName(link), *text));
  auto folder = core::RealPath(core::DirName(named));
  if (!folder || ::access(folder->c_str(), W_OK) != 0) return std::nullopt;
  return std::pair{*folder, core::JoinPath(*folder, core::BaseName(named))};
}

}  // namespace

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
  // bare repositories, then the other links.
  constexpr char kDotGit = 'e', kBare = 'b', kLink = 'l';
  auto walk = [&](const std::string& folder) -> core::Result<std::vector<std::string>> {
    auto listed = KeptReading("git entries\n" + folder, [&]() -> core::Result<Fresh> {
      GitEntries found = TRY_WRAP(findGitEntries(folder), "find repositories");
      std::vector<std::string> marked;
      for (const auto& e : found.dot_gits) marked.push_back(kDotGit + e);
      for (const auto& b : found.bare) marked.push_back(kBare + b);
      // Only links that may lead out of the walked folder matter; judged
      // by their text, which stays while no folder changes.
      for (const auto& l : found.links) {
        if (!staysInside(l, folder)) marked.push_back(kLink + l);
      }
      return Fresh{.value = core::Join(marked, std::string_view("\0", 1)),
                   .watched = std::vector<std::string>{},
                   .listed = std::move(found.folders)};
    });
    if (!listed) return std::unexpected(listed.error());
    return core::Split(*listed, std::string_view("\0", 1));
  };
  std::vector<std::string> links;
  auto take = [&](const std::vector<std::string>& entries) {
    for (const auto& entry : entries) {
      if (entry.empty()) continue;
      const std::string path = entry.substr(1);
      if (entry[0] == kDotGit) {
        if (auto repo = repositoryAt(path)) add(std::move(*repo));
      } else if (entry[0] == kBare) {
        if (isGitDirectory(path)) {
          add({.git_dir = core::RealOrCleanPath(path),
               .common_dir = core::RealOrCleanPath(commonDirOf(path)),
               .bare = true});
        }
      } else {
        links.push_back(path);
      }
    }
  };
  take(TRY(walk(tree)));
  // Links of the tree that lead out of it: git enters a repository through
  // one (-C vendor), and what a test writes through one lands there. What
  // they lead to counts, with the repository that holds it and those below
  // it, and so on for the links found there; each folder once.
  std::vector<std::string> walked = {core::RealOrCleanPath(tree)};
  auto inWalked = [&](const std::string& real) {
    return std::any_of(walked.begin(), walked.end(),
                       [&](const std::string& w) { return core::PathWithin(real, w); });
  };
  std::set<std::string> outward;
  auto note = [&](const std::string& place) {
    if (outward.insert(place).second) r.outward.push_back(place);
  };
  for (size_t i = 0; i < links.size(); ++i) {
    if (auto err = ctx->Err()) return core::Fail(*err);
    if (outward.size() > kMaxModuleFolders) {
      return core::Failf("find repositories: links lead to more than {} places outside {}",
                         kMaxModuleFolders, tree);
    }
    const std::string link = links[i];
    struct stat st;
    if (::stat(link.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      auto through = writableThrough(link);
      if (through && !inWalked(through->second)) note(through->first);
      continue;
    }
    auto real = core::RealPath(link);
    if (!real || inWalked(*real)) continue;
    note(*real);
    if (auto repo = enclosingRepository(*real)) add(std::move(*repo));
    walked.push_back(*real);
    take(TRY(walk(*real)));
  }
  // Every repository kept under their modules/ folders, looked up afresh
  // (reading folders costs no process): git enters one to diff a
  // submodule's commits also where nothing is checked out.
  ModuleWalk modules;
  const size_t found = r.repos.size();
  for (size_t i = 0; i < found; ++i) {
    const Repository& repo = r.repos[i];
    TRY_WRAP(findModuleRepos(repo.git_dir, modules), "find repositories");
    if (repo.common_dir != repo.git_dir) {
      TRY_WRAP(findModuleRepos(repo.common_dir, modules), "find repositories");
    }
  }
  for (auto& m : modules.repos) add(std::move(m));
  r.module_links = std::move(modules.linked);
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
