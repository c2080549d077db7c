#include "internal/quendaldesktop/gitfacts/gitfacts.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "internal/quendaldesktop/gitfacts/worktree_watch.h"
#include "internal/shared/core/environ.h"
#include "internal/shared/core/files.h"
#include "internal/shared/core/filestamp.h"
#include "internal/shared/core/log.h"
#include "internal/shared/core/strings.h"
#include "internal/shared/core/timefmt.h"
#include "internal/shared/process/cpu_meter.h"
#include "internal/shared/process/process.h"

namespace gitfacts {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// One file as git would find it (git always writes a new file and renames
// it over the old one).
using Stamp = core::FileStamp;
using core::StampOf;

// What decides HEAD, the branch and whether git works here.
struct RefsKey {
  std::string git;        // the executable found on PATH
  std::string git_dir;    // empty when no repository was found
  std::string head_text;  // HEAD's content: the ref it names, or a hash
  Stamp head, ref, packed_refs, config, worktree_config;
  bool operator==(const RefsKey&) const = default;
};

// The files of a merge that git stopped in the middle of.
struct MergeKey {
  Stamp merge_head, merge_msg;
  bool operator==(const MergeKey&) const = default;
};

struct Key {
  RefsKey refs;
  Stamp index;
  MergeKey merge;
  // A repository found the way git finds it; otherwise (no repository yet,
  // or git pointed elsewhere by the environment) every fact expires in time,
  // except git's word that there is no repository (below).
  bool watchable = false;
  // No ".git" from the root up to "/", and nothing in the environment that
  // points git elsewhere: git finds no repository until a ".git" appears,
  // which the next key shows.
  bool no_repository = false;
};

std::string ReadSmall(const std::string& path) {
  auto data = core::ReadFile(path);
  return data ? core::TrimSpaceCopy(*data) : std::string();
}

std::string Resolve(const std::string& base, const std::string& p) {
  return core::CleanPath(core::IsAbsPath(p) ? p : core::JoinPath(base, p));
}

// The repository folder git would use for the root: the nearest ".git"
// folder, or the folder a ".git" file names, upwards from the root as git
// walks it (through the real folders, not the links on the way).
std::string FindGitDir(const std::string& root) {
  std::string dir = core::RealPath(root).value_or(core::CleanPath(root));
  for (int depth = 0; depth < 256; ++depth) {
    std::string dot_git = core::JoinPath(dir, ".git");
    struct stat st;
    if (::stat(dot_git.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) return dot_git;
      if (S_ISREG(st.st_mode)) {
        std::string text = ReadSmall(dot_git);
        if (text.starts_with("gitdir:")) {
          return Resolve(dir, core::TrimSpaceCopy(std::string_view(text).substr(7)));
        }
      }
      return "";
    }
    if (dir == "/" || dir.empty()) break;
    dir = core::DirName(dir);
  }
  return "";
}

bool EnvironmentRedirectsGit() {
  for (const char* name : {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_COMMON_DIR",
                           "GIT_CEILING_DIRECTORIES"}) {
    if (core::LookupEnv(name)) return true;
  }
  return false;
}

Key ReadKey(const std::string& root) {
  Key k;
  auto git = process::LookPath("git");
  k.refs.git = git ? *git : std::string();
  k.refs.git_dir = FindGitDir(root);
  if (k.refs.git_dir.empty()) {
    k.no_repository = !EnvironmentRedirectsGit();
    return k;
  }
  const std::string& gd = k.refs.git_dir;
  std::string common = gd;
  // The repository's own files, never read through a link.
  auto own = [&gd](std::string_view rel) {
    auto text = gitstore::readGitFile(gd, rel);
    return text ? core::TrimSpaceCopy(*text) : std::string();
  };
  if (std::string rel = own("commondir"); !rel.empty()) common = Resolve(gd, rel);
  k.refs.head = StampOf(core::JoinPath(gd, "HEAD"));
  k.refs.head_text = own("HEAD");
  if (k.refs.head_text.starts_with("ref:")) {
    std::string ref = core::TrimSpaceCopy(std::string_view(k.refs.head_text).substr(4));
    // Only a plain ref below refs/ is a file we can watch.
    if (ref.starts_with("refs/") && ref.find("..") == std::string::npos) {
      k.refs.ref = StampOf(core::JoinPath(common, ref));
    }
  }
  k.refs.packed_refs = StampOf(core::JoinPath(common, "packed-refs"));
  k.refs.config = StampOf(core::JoinPath(common, "config"));
  k.refs.worktree_config = StampOf(core::JoinPath(gd, "config.worktree"));
  k.index = StampOf(core::JoinPath(gd, "index"));
  k.merge.merge_head = StampOf(core::JoinPath(gd, "MERGE_HEAD"));
  k.merge.merge_msg = StampOf(core::JoinPath(gd, "MERGE_MSG"));
  k.watchable = k.refs.head.exists && !EnvironmentRedirectsGit();
  return k;
}

// Which part of the key a fact depends on.
enum class Deps {
  kRefs,
  kStatus,        // refs, index and merge files
  kNoMerge,       // refs and merge files: no merge stays no merge
  kMergeOngoing,  // refs, index and merge files: the unmerged paths live in the index
};

bool Matches(const Key& a, const Key& b, Deps deps) {
  if (a.refs != b.refs) return false;
  if (deps == Deps::kRefs) return true;
  if (a.merge != b.merge) return false;
  return deps == Deps::kNoMerge || a.index == b.index;
}

template <typename T>
struct Slot {
  std::optional<T> value;
  Key key;                    // as read right after the git run
  Clock::time_point started;  // when the git run began
  bool bounded = true;        // expires after the work-tree bound
  bool watched = false;       // begun while the work tree's watch held it all
  uint64_t writes = 0;        // the state's `writes` when the git run began
  // Git found no repository, and none has appeared: kept until the key
  // shows one, whatever the time, a mark of staleness or a wish for a
  // fresh status (outside a repository there is no status to change).
  bool no_repository = false;
};

struct Merge {
  gitstore::MergeState state;
  bool ok = false;
};

// Whether git works here, and where the root sits in its work tree.
struct Available {
  std::optional<std::string> prefix;  // nullopt: not in a work tree
};

// Without a merge under way the state is only "none"; with one, it names
// the unmerged paths, which live in the index.
Deps MergeDeps(const Slot<Merge>& slot) {
  return slot.value && slot.value->state.in_progress ? Deps::kMergeOngoing : Deps::kNoMerge;
}

std::atomic<int64_t> g_work_tree_bound_ns{
    std::chrono::duration_cast<std::chrono::nanoseconds>(kWorkTreeBound).count()};

}  // namespace

std::chrono::nanoseconds DefaultWorkTreeBound() {
  return std::chrono::nanoseconds(g_work_tree_bound_ns.load());
}

void SetDefaultWorkTreeBound(std::chrono::nanoseconds bound) {
  g_work_tree_bound_ns.store(bound.count());
}

struct Cache::State {
  std::mutex mu;       // guards the slots and the keeping below
  std::mutex fill_mu;  // one round of git runs at a time
  Slot<Available> available;
  Slot<std::string> branch;
  Slot<std::string> head;
  Slot<std::optional<std::string>> short_status;
  Slot<std::optional<std::vector<gitstore::StatusEntry>>> entries;
  Slot<Merge> merge;
  // How often the status was marked stale: a status reading begun before
  // the last mark stands for nothing.
  uint64_t writes = 0;

  // Keeping the status fresh: when it was last asked for, how long its
  // last run took, what it cost in CPU time and when it ended, whether one
  // reading costs more than the background may spend (and whether the log
  // said so), and the task (last: it ends first).
  Clock::time_point status_asked{};
  Clock::duration status_took{};
  std::chrono::nanoseconds status_cpu{};
  Clock::time_point status_ended{};
  Clock::time_point not_before{};
  bool over_budget = false;
  bool said_over_budget = false;
  bool keeping = false;
  bool stopped = false;
  // The work tree's watch, made by the first KeepStatusFresh (set once,
  // under mu; read without it afterwards by whoever saw it set).
  std::shared_ptr<WorkTreeWatch> watch;
  std::condition_variable_any keeper_cv;
  std::jthread keeper;
};

Cache::Cache(gitstore::Store git, Options opts)
    : git_(std::move(git)), opts_(opts), state_(std::make_unique<State>()) {}

// The task uses the store: it ends before anything else goes.
Cache::~Cache() { Stop(); }

void Cache::Stop() {
  std::jthread keeper;
  std::shared_ptr<WorkTreeWatch> watch;
  {
    std::lock_guard lock(state_->mu);
    state_->stopped = true;
    keeper = std::move(state_->keeper);
    watch = std::move(state_->watch);
  }
  // Joined outside the lock, which the tasks take on their way out.
  keeper = {};
  watch.reset();
}

bool Cache::watchHolds() const {
  std::shared_ptr<WorkTreeWatch> watch;
  {
    std::lock_guard lock(state_->mu);
    watch = state_->watch;
  }
  return watch && watch->Sync();
}

bool Cache::WatchHolds() const { return watchHolds(); }

bool Cache::refusedLocked() const {
  const State& s = *state_;
  return s.over_budget && !(s.watch && s.watch->MayHold());
}

void Cache::MarkStatusStale() {
  {
    std::lock_guard lock(state_->mu);
    ++state_->writes;
  }
  state_->keeper_cv.notify_all();
}

bool Cache::KeepingFresh() const {
  std::lock_guard lock(state_->mu);
  return state_->keeping;
}

Facts Cache::Get(const core::ContextPtr& ctx, unsigned want, bool fresh_status) {
  return get(ctx, want, fresh_status, /*background=*/false);
}

void Cache::KeepStatusFresh(std::chrono::nanoseconds first_after) {
  State& s = *state_;
  std::lock_guard lock(s.mu);
  if (s.stopped || (s.entries.value && s.entries.no_repository)) return;
  if (opts_.watch_work_tree && !s.watch) {
    // Where the work tree is, and what git ignores in it, are asked on the
    // watch's own task. A change it sees marks the status stale.
    s.watch = std::make_shared<WorkTreeWatch>(
        [git = git_](const core::ContextPtr& ctx) -> std::optional<WorkTreeWatch::Where> {
          auto where = git.Locate(ctx);
          if (!where || !*where) return std::nullopt;
          return WorkTreeWatch::Where{(*where)->top, (*where)->git_dir};
        },
        [git = git_](const core::ContextPtr& ctx) -> std::optional<std::set<std::string>> {
          std::set<std::string> ignored;
          auto top = git.AtTop(ctx);
          bool git_ran = true;
          for (auto& f : top ? top->IgnoredFolders(ctx, &git_ran) : std::vector<std::string>{}) {
            ignored.insert(f + "/");
          }
          // Without git there is no status to keep, and what it ignores
          // (a folder's threads among them) cannot be left out of the watch.
          if (!git_ran) return std::nullopt;
          return ignored;
        },
        [this] { MarkStatusStale(); });
  }
  if (opts_.keep_fresh <= Clock::duration::zero() || refusedLocked()) return;
  s.status_asked = opts_.now();
  s.not_before = std::max(s.not_before, s.status_asked + first_after);
  if (s.keeping) return;
  // A task that ended on its own touches nothing any more.
  if (s.keeper.joinable()) s.keeper.join();
  s.keeping = true;
  s.keeper = std::jthread([this](std::stop_token stop) { keepFresh(stop); });
}

void Cache::keepFresh(std::stop_token stop) {
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  std::stop_callback cancel_on_stop(stop, cancel);
  State& s = *state_;
  while (true) {
    {
      std::unique_lock lock(s.mu);
      while (true) {
        const auto now = opts_.now();
        const auto until = s.status_asked + opts_.keep_fresh;
        // Outside a repository there is no status to keep fresh.
        const bool no_repository = s.entries.value && s.entries.no_repository;
        if (stop.stop_requested() || now >= until || refusedLocked() || no_repository) {
          s.keeping = false;
          return;
        }
        // Early enough that a run as long as the last one ends before the
        // reading expires; never more than the CPU share in git.
        const Clock::duration lead = std::max<Clock::duration>(2 * s.status_took, 50ms);
        const auto bound =
            s.entries.watched ? opts_.watched_work_tree_bound : opts_.work_tree_bound;
        auto due =
            s.entries.value && s.entries.writes == s.writes
                ? s.entries.started + std::chrono::duration_cast<Clock::duration>(bound) - lead
                : now;
        const auto spacing = std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double, std::nano>(s.status_cpu) / opts_.cpu_share);
        due = std::max({due, s.status_ended + spacing, s.not_before});
        if (now >= due) break;
        // The options' clock may not be the real one: wait for the time left,
        // or for a mark that makes the reading stale.
        const uint64_t writes = s.writes;
        s.keeper_cv.wait_for(lock, stop, std::min(due, until) - now,
                             [&] { return s.writes != writes; });
      }
    }
    (void)get(ctx, kShortStatus | kEntries, /*fresh_status=*/true, /*background=*/true);
  }
}

Facts Cache::get(const core::ContextPtr& caller_ctx, unsigned want, bool fresh_status,
                 bool background) {
  // What git costs in CPU time (its children's included) is counted on the
  // way: every run below takes this context.
  auto meter = std::make_shared<process::CpuMeter>();
  const core::ContextPtr ctx = process::WithCpuMeter(caller_ctx, meter);
  const auto asked_at = opts_.now();
  Facts out;
  State& s = *state_;

  // Whether a slot's reading still stands for the key as it is now (under
  // the state's lock).
  auto good = [&](const auto& slot, const Key& now, Clock::time_point t, Deps deps, bool status) {
    if (slot.value && slot.no_repository) return Matches(slot.key, now, deps) && now.no_repository;
    const auto bound = slot.watched ? opts_.watched_work_tree_bound : opts_.work_tree_bound;
    return slot.value && Matches(slot.key, now, deps) &&
           (!slot.bounded || t - slot.started < bound) &&
           !(status && fresh_status && slot.started < asked_at) &&
           !(status && slot.writes != s.writes);
  };

  // Copies every wanted fact that is still good into `out`; gives the rest.
  auto lookup = [&](unsigned wanted) {
    // What the work tree's watch saw so far marks the status first.
    (void)watchHolds();
    Key now = ReadKey(git_.repoRoot());
    auto t = opts_.now();
    unsigned missing = 0;
    std::lock_guard lock(s.mu);
    auto take = [&](unsigned bit, auto& slot, Deps deps, bool status, auto&& put) {
      if (!(wanted & bit)) return;
      if (good(slot, now, t, deps, status)) {
        put(*slot.value);
      } else {
        missing |= bit;
      }
    };
    take(kAvailable, s.available, Deps::kRefs, false,
         [&](const Available& v) { out.available = v.prefix.has_value(); });
    take(kBranch, s.branch, Deps::kRefs, false, [&](const std::string& v) { out.branch = v; });
    take(kHead, s.head, Deps::kRefs, false, [&](const std::string& v) { out.head = v; });
    take(kShortStatus, s.short_status, Deps::kStatus, true,
         [&](const std::optional<std::string>& v) { out.short_status = v; });
    take(kEntries, s.entries, Deps::kStatus, true,
         [&](const std::optional<std::vector<gitstore::StatusEntry>>& v) { out.entries = v; });
    take(kMerge, s.merge, MergeDeps(s.merge), false, [&](const Merge& v) {
      out.merge = v.state;
      out.merge_ok = v.ok;
    });
    return missing;
  };

  unsigned missing = lookup(want);
  if (!missing) return out;
  // Whoever came first may be asking git for the same facts right now.
  std::lock_guard fill(s.fill_mu);
  missing = lookup(missing);
  if (!missing) return out;
  // One status run reads the working tree for both of its readings.
  if (missing & (kShortStatus | kEntries)) missing |= kShortStatus | kEntries;

  Key before = ReadKey(git_.repoRoot());
  // Whether the watch holds the whole tree as the runs begin (what it saw
  // up to now marked first): a change from here on marks the reading stale.
  const bool watched = before.watchable && watchHolds();
  // The short status is made from that run for a root at the top of its
  // work tree; below the top git limits it to the folder in a run of its
  // own. Where the root sits comes with the question whether git works.
  std::optional<std::optional<std::string>> known_prefix;
  uint64_t writes = 0;  // marks of staleness before this round's git runs
  {
    std::lock_guard lock(s.mu);
    writes = s.writes;
    // A status run may rewrite the index (git refreshes it as it goes): an
    // ongoing merge's state, which depends on the index, is read in the
    // same round, so that both are kept under the index as it is afterwards.
    if ((missing & kEntries) && MergeDeps(s.merge) == Deps::kMergeOngoing) missing |= kMerge;
    if ((missing & kShortStatus) && !(missing & kAvailable)) {
      if (good(s.available, before, opts_.now(), Deps::kRefs, false)) {
        known_prefix = s.available.value->prefix;
      } else {
        missing |= kAvailable;
      }
    }
  }
  const bool folder_status_apart = known_prefix && *known_prefix && !(*known_prefix)->empty();

  auto started = opts_.now();
  Facts got;
  std::optional<std::string> prefix;
  std::optional<std::string> porcelain;
  std::vector<std::function<void()>> runs;
  if (missing & kAvailable) {
    runs.push_back([&] {
      prefix = git_.WorkTreePrefix(ctx);
      got.available = prefix.has_value();
    });
  }
  if (missing & kBranch) runs.push_back([&] { got.branch = git_.CurrentBranch(ctx); });
  if (missing & kHead) runs.push_back([&] { got.head = git_.CurrentHEAD(ctx); });
  if (missing & kEntries) {
    runs.push_back([&] {
      if (auto z = git_.StatusPorcelainZ(ctx)) porcelain = std::move(*z);
    });
  }
  auto folder_status = [&] {
    if (auto st = git_.Status(ctx, ".")) got.short_status = std::move(*st);
  };
  if ((missing & kShortStatus) && folder_status_apart) runs.push_back(folder_status);
  if (missing & kMerge) {
    runs.push_back([&] {
      auto [state, status] = git_.MergeState(ctx);
      got.merge = std::move(state);
      got.merge_ok = status.has_value();
    });
  }
  {
    std::vector<std::jthread> others;
    for (size_t i = 1; i < runs.size(); ++i) others.emplace_back(runs[i]);
    runs[0]();
  }
  if (porcelain) got.entries = gitstore::parsePorcelainZ(*porcelain);
  if ((missing & kShortStatus) && !folder_status_apart) {
    const std::optional<std::string>& where = known_prefix ? *known_prefix : prefix;
    if (where && where->empty()) {
      if (porcelain) {
        if (auto st = git_.ShortStatusAtTop(ctx, *porcelain)) got.short_status = std::move(*st);
      }
    } else if (where && !ctx->Done()) {
      folder_status();
    }
  }
  Key after = ReadKey(git_.repoRoot());
  const auto ended = opts_.now();

  if (missing & kAvailable) out.available = got.available;
  if (missing & kBranch) out.branch = got.branch;
  if (missing & kHead) out.head = got.head;
  if (missing & kShortStatus) out.short_status = got.short_status;
  if (missing & kEntries) out.entries = got.entries;
  if (missing & kMerge) {
    out.merge = got.merge;
    out.merge_ok = got.merge_ok;
  }
  // A run cut short by the caller tells nothing about the repository.
  if (ctx->Done()) return out;

  std::lock_guard lock(s.mu);
  // A fact whose inputs changed while git ran may be from either side of
  // the change: it is kept only for the work-tree bound. A background run
  // takes no optional locks, so it never rewrote the index itself: a change
  // it saw was someone else's (a user staging), and its reading is kept for
  // the inputs as they were before, so that the next question reads again.
  // Git's "no repository" (its answer now, or one kept), from a root where
  // no ".git" was found before or after the runs, is kept until one
  // appears, with every fact of the same round.
  const bool git_found_none =
      (missing & kAvailable) ? !prefix.has_value() : s.available.value && s.available.no_repository;
  const bool no_repository = git_found_none && before.no_repository && after.no_repository &&
                             Matches(before, after, Deps::kStatus);
  auto put = [&](unsigned bit, auto& slot, Deps deps, bool status, auto value) {
    if (!(missing & bit)) return;
    slot.value = std::move(value);
    slot.key = background && !Matches(before, after, deps) ? before : after;
    slot.started = started;
    slot.bounded = status || !after.watchable || !Matches(before, after, deps);
    slot.watched = status && watched && Matches(before, after, deps);
    slot.writes = writes;
    slot.no_repository = no_repository;
  };
  put(kAvailable, s.available, Deps::kRefs, false, Available{prefix});
  put(kBranch, s.branch, Deps::kRefs, false, got.branch);
  put(kHead, s.head, Deps::kRefs, false, got.head);
  put(kShortStatus, s.short_status, Deps::kStatus, true, got.short_status);
  put(kEntries, s.entries, Deps::kStatus, true, got.entries);
  put(kMerge, s.merge, got.merge.in_progress ? Deps::kMergeOngoing : Deps::kNoMerge, false,
      Merge{got.merge, got.merge_ok});
  if (missing & kEntries) {
    s.status_took = ended - started;
    s.status_ended = ended;
    s.status_cpu = opts_.cpu_cost ? opts_.cpu_cost(meter->Total()) : meter->Total();
    noteStatusCost(s.status_cpu,
                   s.entries.watched ? opts_.watched_work_tree_bound : opts_.work_tree_bound);
  }
  return out;
}

void Cache::noteStatusCost(std::chrono::nanoseconds cpu, std::chrono::nanoseconds bound) {
  State& s = *state_;
  // Kept fresh, a reading is made about once per work-tree bound (or per
  // change, while the watch holds the tree).
  const auto budget = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<double, std::nano>(bound) * opts_.cpu_share);
  s.over_budget = cpu > budget;
  if (!s.over_budget || s.said_over_budget || (s.watch && s.watch->MayHold())) return;
  s.said_over_budget = true;
  core::Logf(
      "quendal: git status in {} costs {} of CPU time, more than the {} that keeping it fresh may "
      "spend on one reading ({}% of a core over {}); it is read when asked for",
      git_.repoRoot(), core::FormatDuration(cpu), core::FormatDuration(budget),
      opts_.cpu_share * 100, core::FormatDuration(bound));
}

}  // namespace gitfacts
