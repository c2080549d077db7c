#include "internal/quendaldesktop/gitfacts/gitfacts.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "internal/quendaldesktop/gitfacts/worktree_watch.h"
#include "internal/quendaldesktop/gitstore/git_fixture_test.h"
#include "internal/shared/core/environ.h"
#include "internal/shared/core/files.h"
#include "internal/shared/core/strings.h"
#include "internal/shared/process/process.h"

namespace gitfacts {
namespace {

using namespace std::chrono_literals;

constexpr auto kLong = std::chrono::hours(1);

// What git costs, for tests of keeping the status fresh that are not about
// its cost: nothing (a busy machine makes the smallest status cost more than
// the short bounds of these tests allow).
std::chrono::nanoseconds Free(std::chrono::nanoseconds) { return {}; }

// A clock that moves on by a nanosecond at each reading, like a real one,
// and by as much as a test says: time passes only where a test wants it to.
class TestClock {
 public:
  std::function<std::chrono::steady_clock::time_point()> Fn() {
    return
        [this] { return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(++ns_)); };
  }
  void Advance(std::chrono::nanoseconds d) { ns_ += d.count(); }

 private:
  std::atomic<int64_t> ns_{0};
};

// A repository, and a `git` first on PATH that logs every run before it
// hands over to the real one, so a test can tell whether git ran.
class GitFactsTest : public gitstore::GitTest {
 protected:
  void SetUp() override {
    root_ = InitRepo("repo", {{"a.txt", "one\n"}});
    std::string bin = tmp_.Mkdir("bin");
    log_ = tmp_.Sub("git.log");
    std::string real = *process::LookPath("git");
    testutil::WriteScript(bin + "/git",
                          "echo \"$*\" >> '" + log_ + "'\nexec '" + real + "' \"$@\"\n");
    path_ = std::make_unique<testutil::ScopedEnv>("PATH", bin + ":" + core::Getenv("PATH"));
    // The fixture's configuration was written a moment ago; count it as
    // settled so its reading is kept like any other.
    gitstore::SetConfigSettleTime(std::chrono::nanoseconds(0));
    (void)Runs();
  }
  void TearDown() override { gitstore::SetConfigSettleTime(gitstore::kConfigSettleTime); }

  // Runs of one git command (its arguments contain `word`) since the last
  // call of Runs.
  int RunsOf(const std::string& word) {
    int n = 0;
    for (const auto& line : core::Split(testutil::ReadFileOrEmpty(log_), "\n")) {
      if (core::Contains(" " + line + " ", " " + word + " ")) ++n;
    }
    return n;
  }

  // Git runs since the last call.
  int Runs() {
    std::string text = testutil::ReadFileOrEmpty(log_);
    last_ = text;
    testutil::Sh(": > '" + log_ + "'");
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  }

  Cache MakeCache(std::chrono::nanoseconds bound = kLong) {
    return Cache(gitstore::New(root_), Options{bound, clock_.Fn()});
  }

  TestClock clock_;
  std::string root_;
  std::string log_;
  std::string last_;
  std::unique_ptr<testutil::ScopedEnv> path_;
};

TEST_F(GitFactsTest, AnswersAgainWithoutGitWhileNothingChanged) {
  Cache cache = MakeCache();
  Facts first = cache.Get(ctx(), kAll);
  // Each fact once, side by side, and one reading of the configuration
  // (the folder's repositories are found without git) the guarded ones
  // share; one status run serves both of its readings.
  EXPECT_EQ(Runs(), 7) << last_;
  EXPECT_TRUE(first.available);
  EXPECT_EQ(first.branch, "main");
  EXPECT_EQ(first.head, core::TrimSpaceCopy(Git(root_, "rev-parse --short HEAD")));
  ASSERT_TRUE(first.short_status && first.entries);
  EXPECT_EQ(*first.short_status, "");
  EXPECT_TRUE(first.entries->empty());
  EXPECT_TRUE(first.merge_ok);
  EXPECT_FALSE(first.merge.in_progress);
  (void)Runs();

  Facts again = cache.Get(ctx(), kAll);
  EXPECT_EQ(Runs(), 0);
  EXPECT_EQ(again.head, first.head);
  EXPECT_EQ(again.branch, first.branch);
  EXPECT_TRUE(again.available);
}

TEST_F(GitFactsTest, ChangesGitWouldSeeAreReadAgain) {
  struct Case {
    std::string name;
    std::function<void()> change;
    std::function<void(const Facts&)> check;
  };
  std::vector<Case> cases = {
      {"a commit moves HEAD",
       [&] {
         tmp_.Write("repo/b.txt", "two\n");
         Git(root_, "add b.txt && git commit -qm second");
       },
       [&](const Facts& f) {
         EXPECT_EQ(f.head, core::TrimSpaceCopy(Git(root_, "rev-parse --short HEAD")));
       }},
      {"a checkout switches the branch", [&] { Git(root_, "checkout -q -b feature"); },
       [](const Facts& f) { EXPECT_EQ(f.branch, "feature"); }},
      {"the ref HEAD names moves",
       [&] {
         // A new commit of the same tree: only the ref file changes.
         Git(root_,
             "update-ref refs/heads/feature \"$(git commit-tree 'HEAD^{tree}' -p HEAD -m same)\"");
       },
       [&](const Facts& f) {
         EXPECT_EQ(f.head, core::TrimSpaceCopy(Git(root_, "rev-parse --short HEAD")));
         ASSERT_TRUE(f.entries);
         EXPECT_TRUE(f.entries->empty());
       }},
      {"staging changes the index",
       [&] {
         tmp_.Write("repo/a.txt", "changed\n");
         Git(root_, "add a.txt");
       },
       [](const Facts& f) {
         ASSERT_TRUE(f.entries && f.short_status);
         ASSERT_EQ(f.entries->size(), 1u);
         EXPECT_EQ((*f.entries)[0].path, "a.txt");
         EXPECT_EQ((*f.entries)[0].category, "staged");
         EXPECT_NE(f.short_status->find("a.txt"), std::string::npos);
       }},
      {"a merge stops on a conflict",
       [&] {
         Git(root_, "commit -qm staged");
         Git(root_, "checkout -q -b other HEAD~1");
         tmp_.Write("repo/a.txt", "theirs\n");
         Git(root_, "commit -qam theirs");
         Git(root_, "checkout -q feature");
         testutil::Sh("git merge -q other || true", root_);
       },
       [](const Facts& f) {
         EXPECT_TRUE(f.merge_ok);
         EXPECT_TRUE(f.merge.in_progress);
         EXPECT_EQ(f.merge.unmerged, std::vector<std::string>{"a.txt"});
       }},
      {"the conflict is resolved in the index",
       [&] {
         tmp_.Write("repo/a.txt", "both\n");
         Git(root_, "add a.txt");
       },
       [](const Facts& f) {
         EXPECT_TRUE(f.merge.in_progress);
         EXPECT_TRUE(f.merge.unmerged.empty());
         EXPECT_TRUE(f.merge.can_complete);
       }},
  };
  Cache cache = MakeCache();
  (void)cache.Get(ctx(), kAll);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    (void)Runs();
    Facts f = cache.Get(ctx(), kAll);
    EXPECT_GT(Runs(), 0);
    c.check(f);
    (void)Runs();  // the check's own git
    // Settled again: no git until the next change.
    (void)cache.Get(ctx(), kAll);
    EXPECT_EQ(Runs(), 0) << last_;
  }
}

// The short status and the entries come from one status run, however they
// are asked for; the short text is git's own.
TEST_F(GitFactsTest, OneStatusRunServesBothReadings) {
  tmp_.Write("repo/a.txt", "changed\n");
  tmp_.Write("repo/new file.txt", "new\n");
  const std::string want_short = Git(root_, "status --short");
  for (unsigned asked :
       {unsigned{kShortStatus}, unsigned{kEntries}, kShortStatus | kEntries, unsigned{kAll}}) {
    SCOPED_TRACE(asked);
    Cache cache = MakeCache();
    (void)Runs();
    Facts f = cache.Get(ctx(), asked);
    EXPECT_EQ(RunsOf("status"), 1) << testutil::ReadFileOrEmpty(log_);
    (void)Runs();
    // The other reading came with it.
    Facts both = cache.Get(ctx(), kShortStatus | kEntries);
    EXPECT_EQ(Runs(), 0) << last_;
    ASSERT_TRUE(both.short_status && both.entries);
    EXPECT_EQ(*both.short_status, want_short);
    ASSERT_EQ(both.entries->size(), 2u);
    EXPECT_EQ((*both.entries)[1].path, "new file.txt");
    if (asked & kShortStatus) EXPECT_EQ(f.short_status, both.short_status);
    if (asked & kEntries) EXPECT_EQ(f.entries, both.entries);
  }
}

// Below the top of its work tree the short status is limited to the folder
// (git's run of its own), while the entries stay those of the repository.
TEST_F(GitFactsTest, FolderBelowTheTopKeepsItsOwnShortStatus) {
  tmp_.Write("repo/sub/s.txt", "s\n");
  Git(root_, "add -A && git commit -qm sub");
  tmp_.Write("repo/sub/s.txt", "changed\n");
  tmp_.Write("repo/a.txt", "changed\n");
  Cache cache(gitstore::New(root_ + "/sub"), Options{kLong});
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);  // the second finds where the folder sits in the cache
    Facts f = cache.Get(ctx(), kShortStatus | kEntries, /*fresh_status=*/true);
    ASSERT_TRUE(f.short_status && f.entries);
    EXPECT_EQ(*f.short_status, " M s.txt\n");
    EXPECT_EQ(f.entries->size(), 2u);
  }
}

TEST_F(GitFactsTest, WorkingTreeReadingsExpireAfterTheBound) {
  // The runs of one command among those Runs() counted last.
  auto runs_of = [&](std::string_view command) {
    int n = 0;
    for (const auto& line : core::Split(last_, "\n")) n += core::Contains(line, command);
    return n;
  };
  Cache cache = MakeCache(300ms);
  ASSERT_TRUE(cache.Get(ctx(), kEntries | kHead).entries->empty());
  tmp_.Write("repo/a.txt", "edited in place\n");
  // Within the bound the reading stands: git cannot be asked about every
  // file of the tree each time.
  (void)Runs();
  auto within = cache.Get(ctx(), kEntries | kHead);
  EXPECT_EQ(Runs(), 0);
  EXPECT_TRUE(within.entries->empty());
  // Asked for now, git reads the tree again.
  auto now = cache.Get(ctx(), kEntries, /*fresh_status=*/true);
  (void)Runs();
  EXPECT_EQ(runs_of(" status "), 1) << last_;
  ASSERT_EQ(now.entries->size(), 1u);
  // Once the bound has passed, too; HEAD did not move.
  tmp_.Write("repo/new.txt", "untracked\n");
  (void)Runs();
  clock_.Advance(300ms);
  auto later = cache.Get(ctx(), kEntries | kHead);
  (void)Runs();
  EXPECT_EQ(runs_of(" status "), 1) << last_;
  EXPECT_EQ(runs_of("rev-parse --short HEAD"), 0) << last_;
  EXPECT_EQ(later.entries->size(), 2u);
}

// While the kernel's watch of the work tree holds the whole tree, a status
// reading stands past the work-tree bound as long as nothing changed: a turn
// long after the last runs no git. Any change the status could show marks it
// stale at once, wherever in the tree it is made, and so does a change of
// what git ignores; a change in a folder git ignores as a whole does not.
TEST_F(GitFactsTest, AWatchedWorkTreeKeepsItsStatusUntilItChanges) {
  tmp_.Write("repo/src/deep/d.txt", "d\n");
  tmp_.Write("repo/.gitignore", "build/\n");
  Git(root_, "add -A && git commit -qm tree");
  tmp_.Write("repo/build/out.o", "o\n");
  Cache cache(
      gitstore::New(root_),
      Options{
          .work_tree_bound = 100ms, .now = clock_.Fn(), .cpu_cost = Free, .watch_work_tree = true});
  cache.KeepStatusFresh();  // the watch starts; nothing is kept fresh
  auto status = [&] {
    Facts f = cache.Get(ctx(), kShortStatus);
    return f.short_status.value_or("(failed)");
  };
  // The watch holds the tree, and a reading is made under it; from then on,
  // however long after, no git while nothing changed.
  auto settled = [&] {
    ASSERT_TRUE(testutil::Eventually([&] { return cache.WatchHolds(); }));
    (void)cache.Get(ctx(), kShortStatus, /*fresh_status=*/true);
    (void)Runs();
    clock_.Advance(10s);  // far past the work-tree bound
    (void)status();
    EXPECT_EQ(RunsOf("status"), 0)
        << "an unchanged tree was read again: " << testutil::ReadFileOrEmpty(log_);
  };
  settled();
  tmp_.Write("repo/build/out.o", "o, built again\n");
  EXPECT_EQ(status(), "");
  EXPECT_EQ(RunsOf("status"), 0) << "a change in an ignored folder counted";

  struct Case {
    std::string name;
    std::function<void()> change;
    std::string shows;
  } cases[] = {
      {"a file edited in place", [&] { tmp_.Write("repo/a.txt", "edited\n"); }, " M a.txt"},
      {"a file made deep down", [&] { tmp_.Write("repo/src/deep/new.txt", "n\n"); },
       "?? src/deep/new.txt"},
      {"a folder made with a file in it", [&] { tmp_.Write("repo/src/more/m.txt", "m\n"); },
       "?? src/more/"},
      {"a file in the new folder", [&] { tmp_.Write("repo/src/more/deeper/x.txt", "x\n"); },
       "?? src/more/"},
      {"a file removed", [&] { ASSERT_EQ(::unlink((root_ + "/src/deep/d.txt").c_str()), 0); },
       " D src/deep/d.txt"},
      {"what git ignores", [&] { tmp_.Write("repo/.git/info/exclude", "src/deep/new.txt\n"); },
       "!src/deep/new.txt"},
      {"a folder git ignored no more", [&] { tmp_.Write("repo/.gitignore", "\n"); }, "?? build/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    (void)Runs();
    const std::string now = status();
    EXPECT_EQ(RunsOf("status"), 1) << testutil::ReadFileOrEmpty(log_);
    if (c.shows.starts_with("!")) {
      EXPECT_EQ(now.find(c.shows.substr(1)), std::string::npos) << now;
    } else {
      EXPECT_NE(now.find(c.shows), std::string::npos) << now;
    }
    settled();
  }
  // A change in the folder it ignored before is seen now.
  tmp_.Write("repo/build/out.o", "o, once more\n");
  (void)Runs();
  (void)status();
  EXPECT_EQ(RunsOf("status"), 1) << testutil::ReadFileOrEmpty(log_);
}

// A look at a big tree takes a while (a folder with tens of thousands of
// threads, or a start with no git to say what is ignored). A status asked
// meanwhile is read as with no watch: it never waits for the walk, and
// what changes during it is seen once the watch holds.
TEST_F(GitFactsTest, AStatusNeverWaitsForTheWatchsLookAtTheTree) {
  tmp_.Write("repo/src/deep/d.txt", "d\n");
  Git(root_, "add -A && git commit -qm tree");
  std::mutex mu;
  std::condition_variable cv;
  bool reached = false, go_on = false;
  internal::watch_folder_hook = [&](const std::string& rel) {
    if (rel != "src") return;
    std::unique_lock lock(mu);
    reached = true;
    cv.notify_all();
    cv.wait(lock, [&] { return go_on; });
  };
  auto release = [&] {
    std::lock_guard lock(mu);
    go_on = true;
    cv.notify_all();
  };
  struct Unhook {
    ~Unhook() { internal::watch_folder_hook = nullptr; }
  } unhook;
  {
    Cache cache(gitstore::New(root_), Options{.work_tree_bound = 100ms,
                                              .now = clock_.Fn(),
                                              .cpu_cost = Free,
                                              .watch_work_tree = true});
    cache.KeepStatusFresh();
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return reached; });
    }
    // Held midway: the status is read by git, at once.
    auto asked = std::async(std::launch::async, [&] {
      return cache.Get(ctx(), kShortStatus).short_status.value_or("(failed)");
    });
    if (asked.wait_for(60s) != std::future_status::ready) {
      release();
      asked.wait();
      FAIL() << "the status waited for the watch's walk";
    }
    EXPECT_EQ(asked.get(), "");
    EXPECT_FALSE(cache.WatchHolds());
    tmp_.Write("repo/src/deep/during.txt", "made while the tree was looked at\n");
    release();
    ASSERT_TRUE(testutil::Eventually([&] { return cache.WatchHolds(); }));
    const std::string now = cache.Get(ctx(), kShortStatus).short_status.value_or("(failed)");
    EXPECT_NE(now.find("src/deep/during.txt"), std::string::npos) << now;
  }
}

// Without git there is no status to keep, and nothing says which folders
// it ignores (a folder's threads, tens of thousands of them, among them):
// the watch looks at nothing.
TEST_F(GitFactsTest, AWatchWithoutGitLooksAtNothing) {
  tmp_.Write("repo/src/deep/d.txt", "d\n");
  std::atomic<int> looked{0};
  internal::watch_folder_hook = [&](const std::string&) { ++looked; };
  struct Unhook {
    ~Unhook() { internal::watch_folder_hook = nullptr; }
  } unhook;
  struct Case {
    const char* name;
    std::optional<std::set<std::string>> ignored;
    bool holds;
  } cases[] = {{"git says what it ignores", std::set<std::string>{}, true},
               {"git cannot be run", std::nullopt, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    looked = 0;
    WorkTreeWatch watch(
        [&](const core::ContextPtr&) {
          return WorkTreeWatch::Where{root_, root_ + "/.git"};
        },
        [&](const core::ContextPtr&) { return c.ignored; }, [] {});
    if (c.holds) {
      ASSERT_TRUE(testutil::Eventually([&] { return watch.Sync(); }));
      EXPECT_GE(looked.load(), 3);  // the top, src, src/deep
    } else {
      ASSERT_TRUE(testutil::Eventually([&] { return !watch.MayHold(); }));
      EXPECT_FALSE(watch.Sync());
      EXPECT_EQ(looked.load(), 0);
      EXPECT_EQ(watch.Watched(), 0u);
    }
  }
  // And the question the cache asks tells git missing from git answering.
  bool ran = true;
  {
    testutil::ScopedEnv no_git("PATH", tmp_.Mkdir("empty-bin"));
    EXPECT_TRUE(gitstore::New(root_).IgnoredFolders(ctx(), &ran).empty());
    EXPECT_FALSE(ran);
  }
  (void)gitstore::New(root_).IgnoredFolders(ctx(), &ran);
  EXPECT_TRUE(ran);
}

// Status runs among the lines of a log text. (Every run the store makes
// leaves the index lock to the user; the store's own tests check that.)
int CountStatusRuns(const std::string& log) {
  int n = 0;
  for (const auto& line : core::Split(log, "\n")) {
    if (core::Contains(line, " status ")) ++n;
  }
  return n;
}

TEST_F(GitFactsTest, StatusIsKeptFreshAfterATurn) {
  Cache cache(gitstore::New(root_),
              Options{.work_tree_bound = 200ms, .keep_fresh = kLong, .cpu_cost = Free});
  ASSERT_TRUE(cache.Get(ctx(), kEntries).entries->empty());
  cache.KeepStatusFresh();
  EXPECT_TRUE(cache.KeepingFresh());
  tmp_.Write("repo/new.txt", "untracked\n");
  (void)Runs();
  // The task reads the tree again as each reading nears its bound, never
  // taking the index lock a user's git command may need; the second of its
  // runs since the edit began after it.
  ASSERT_TRUE(testutil::Eventually([&] {
    return CountStatusRuns(testutil::ReadFileOrEmpty(log_)) >= 2;
  })) << testutil::ReadFileOrEmpty(log_);
  Facts got = cache.Get(ctx(), kEntries | kShortStatus);
  ASSERT_TRUE(got.entries && got.short_status);
  ASSERT_EQ(got.entries->size(), 1u);
  EXPECT_EQ(*got.short_status, "?? new.txt\n");
}

TEST_F(GitFactsTest, StatusIsNoLongerKeptOnceNobodyAsks) {
  {
    // The window after a turn passes when the test says so, not when a
    // stalled machine lets it.
    Cache cache(
        gitstore::New(root_),
        Options{
            .work_tree_bound = 100ms, .now = clock_.Fn(), .keep_fresh = 300ms, .cpu_cost = Free});
    (void)cache.Get(ctx(), kHeadFacts);
    EXPECT_FALSE(cache.KeepingFresh());
    (void)cache.Get(ctx(), kEntries);
    EXPECT_FALSE(cache.KeepingFresh());  // asking is no turn
    cache.KeepStatusFresh();
    EXPECT_TRUE(cache.KeepingFresh());
    clock_.Advance(400ms);
    ASSERT_TRUE(testutil::Eventually([&] { return !cache.KeepingFresh(); }));
    (void)Runs();
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(Runs(), 0) << last_;
    cache.KeepStatusFresh();
    EXPECT_TRUE(cache.KeepingFresh());
  }  // and a cache that goes ends its task

  // Opening a workspace starts it without waiting for a first reading,
  // which then comes in the background.
  Cache opened(gitstore::New(root_), Options{.work_tree_bound = kLong, .keep_fresh = kLong});
  (void)Runs();
  opened.KeepStatusFresh();
  EXPECT_TRUE(opened.KeepingFresh());
  ASSERT_TRUE(
      testutil::Eventually([&] { return CountStatusRuns(testutil::ReadFileOrEmpty(log_)) > 0; }));
  // The caller finds that reading; the status ran once, in the background.
  EXPECT_TRUE(opened.Get(ctx(), kEntries).entries->empty());
  (void)Runs();
  EXPECT_EQ(CountStatusRuns(last_), 1) << last_;

  // Without keep_fresh nothing runs in the background.
  Cache plain = MakeCache(100ms);
  plain.KeepStatusFresh();
  (void)plain.Get(ctx(), kEntries);
  plain.KeepStatusFresh();
  EXPECT_FALSE(plain.KeepingFresh());
}

// Closing the workspace (or ending the program) stops the keeping at once
// and for good, while the cache itself may live on with its holders: no git
// runs for it in the background afterwards.
TEST_F(GitFactsTest, StoppedCacheRunsNothingInTheBackground) {
  Cache cache(gitstore::New(root_),
              Options{.work_tree_bound = 50ms, .now = clock_.Fn(), .keep_fresh = kLong});
  cache.KeepStatusFresh();
  ASSERT_TRUE(
      testutil::Eventually([&] { return CountStatusRuns(testutil::ReadFileOrEmpty(log_)) > 0; }));
  cache.Stop();
  EXPECT_FALSE(cache.KeepingFresh());
  cache.KeepStatusFresh();  // a turn after the end
  EXPECT_FALSE(cache.KeepingFresh());
  // Asking still answers (past the last reading's bound, however fast the
  // machine read it).
  clock_.Advance(1s);
  (void)Runs();
  EXPECT_TRUE(cache.Get(ctx(), kEntries).entries);
  EXPECT_EQ(CountStatusRuns(last_), 1) << last_;
}

// The Source Control page asks for the status every 30 s as long as it is
// open: its questions are answered, and keep nothing running once the
// window a turn opened has passed.
TEST_F(GitFactsTest, PollsOfTheStatusDoNotKeepItFresh) {
  Cache cache(
      gitstore::New(root_),
      Options{.work_tree_bound = 100ms, .now = clock_.Fn(), .keep_fresh = 300ms, .cpu_cost = Free});
  cache.KeepStatusFresh();  // a turn
  ASSERT_TRUE(cache.KeepingFresh());
  for (int poll = 0; poll < 4; ++poll) {
    clock_.Advance(100ms);
    tmp_.Write("repo/poll" + std::to_string(poll) + ".txt", "new\n");
    Facts f = cache.Get(ctx(), kEntries | kHead | kMerge, /*fresh_status=*/true);
    ASSERT_TRUE(f.entries);
    EXPECT_EQ(f.entries->size(), static_cast<size_t>(poll + 1));
  }
  // 400 ms after the turn, the window of 300 ms has passed.
  EXPECT_TRUE(testutil::Eventually([&] { return !cache.KeepingFresh(); }));
}

// Keeping the status fresh spends at most the CPU share in git: after a
// reading that cost c, the next comes no sooner than c / share later, also
// where the reading would expire before.
TEST_F(GitFactsTest, BackgroundReadingsAreSpacedByTheirCpuTime) {
  Cache cache(gitstore::New(root_), Options{.work_tree_bound = 1s,
                                            .now = clock_.Fn(),
                                            .keep_fresh = kLong,
                                            .cpu_share = 0.05,
                                            .cpu_cost = [](auto) { return 49ms; }});
  (void)cache.Get(ctx(), kEntries);
  (void)Runs();
  cache.KeepStatusFresh();
  // The reading nears its bound at 950 ms; 49 ms at 5 % allow the next
  // at 980 ms.
  clock_.Advance(960ms);
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(CountStatusRuns(testutil::ReadFileOrEmpty(log_)), 0);
  clock_.Advance(30ms);
  EXPECT_TRUE(
      testutil::Eventually([&] { return CountStatusRuns(testutil::ReadFileOrEmpty(log_)) >= 1; }));
}

// Where one reading costs more than the share of the bound, the background
// cannot keep it fresh: it stops, says so once, and the status is read
// when asked for.
TEST_F(GitFactsTest, StatusTooCostlyToKeepFreshIsReadWhenAsked) {
  testutil::StderrCapture log;
  std::atomic<int64_t> cost_ms{200};
  Cache cache(gitstore::New(root_),
              Options{.work_tree_bound = 2s, .keep_fresh = kLong, .cpu_cost = [&](auto) {
                        return std::chrono::milliseconds(cost_ms.load());
                      }});
  cache.KeepStatusFresh();
  ASSERT_TRUE(testutil::Eventually([&] { return !cache.KeepingFresh(); }));
  EXPECT_EQ(CountStatusRuns(testutil::ReadFileOrEmpty(log_)), 1);
  const std::string said = "costs 200ms of CPU time, more than the 100ms";
  EXPECT_TRUE(core::Contains(log.Text(), said)) << log.Text();
  // Another turn finds it too costly still; asked for, it is read.
  cache.KeepStatusFresh();
  EXPECT_FALSE(cache.KeepingFresh());
  tmp_.Write("repo/new.txt", "untracked\n");
  Facts f = cache.Get(ctx(), kEntries, /*fresh_status=*/true);
  ASSERT_TRUE(f.entries);
  EXPECT_EQ(f.entries->size(), 1u);
  cache.KeepStatusFresh();
  EXPECT_FALSE(cache.KeepingFresh());
  // A reading within the budget (a smaller tree) lets it be kept again.
  cost_ms = 50;
  (void)cache.Get(ctx(), kEntries, /*fresh_status=*/true);
  cache.KeepStatusFresh();
  EXPECT_TRUE(cache.KeepingFresh());
  // Said once.
  size_t times = 0;
  for (size_t at = log.Text().find(said); at != std::string::npos;
       at = log.Text().find(said, at + 1)) {
    ++times;
  }
  EXPECT_EQ(times, 1u) << log.Text();
}

// A background reading that git made before the index changed is not kept
// for the index as it is after: staging during the run is seen next time.
TEST_F(GitFactsTest, StagingDuringABackgroundReadingIsSeenNextTime) {
  tmp_.Write("repo/a.txt", "edited\n");
  // Background status runs read the repository, then wait for the test
  // before they answer.
  const std::string bin = tmp_.Mkdir("slow-bin");
  const std::string read = tmp_.Sub("background-read"), go = tmp_.Sub("go");
  testutil::WriteScript(bin + "/git",
                        "case \"$*\" in *--no-optional-locks*status*) ;; *) exec '" +
                            *process::LookPath("git") +
                            "' \"$@\" ;; esac\n"
                            "out=$(mktemp); '" +
                            *process::LookPath("git") +
                            "' \"$@\" > \"$out\"; rc=$?\n"
                            ": > '" +
                            read +
                            "'\n"
                            "i=0; while [ ! -e '" +
                            go +
                            "' ] && [ $i -lt 6000 ]; do sleep 0.01; i=$((i+1)); done\n"
                            "cat \"$out\"; rm -f \"$out\"; exit $rc\n");
  testutil::ScopedEnv path("PATH", bin + ":" + core::Getenv("PATH"));

  Cache cache(gitstore::New(root_), Options{.work_tree_bound = kLong, .keep_fresh = kLong});
  cache.KeepStatusFresh();
  ASSERT_TRUE(testutil::Eventually([&] { return core::PathExists(read); }));
  Git(root_, "add a.txt");
  ASSERT_TRUE(core::WriteFileAtomic(go, "", 0644));
  Facts f = cache.Get(ctx(), kShortStatus | kEntries);
  ASSERT_TRUE(f.short_status);
  EXPECT_EQ(*f.short_status, "M  a.txt\n");
}

// The server's own writes to the tree are not seen in git's files: they
// mark the status stale, and the next question reads it again, whatever the
// bound; other facts stay.
TEST_F(GitFactsTest, MarkedStaleTheStatusIsReadAgainAtOnce) {
  Cache cache = MakeCache();
  ASSERT_TRUE(cache.Get(ctx(), kAll).entries->empty());
  tmp_.Write("repo/kept.txt", "written by a keep\n");
  (void)Runs();
  EXPECT_TRUE(cache.Get(ctx(), kEntries).entries->empty());  // within the bound
  EXPECT_EQ(Runs(), 0);
  cache.MarkStatusStale();
  Facts after = cache.Get(ctx(), kAll);
  EXPECT_EQ(RunsOf("status"), 1) << last_;
  EXPECT_EQ(RunsOf("rev-parse"), 0) << last_;
  ASSERT_TRUE(after.entries && after.short_status);
  ASSERT_EQ(after.entries->size(), 1u);
  EXPECT_EQ(*after.short_status, "?? kept.txt\n");
  (void)Runs();
  // Read once, it stands again.
  EXPECT_EQ(cache.Get(ctx(), kEntries).entries->size(), 1u);
  EXPECT_EQ(Runs(), 0);
}

// A reading that began before the write stands for nothing once the write
// marks the status stale, and the task that keeps it fresh reads it again
// without waiting for the bound.
TEST_F(GitFactsTest, ReadingUnderWayWhenMarkedStaleIsNotKept) {
  const std::string bin = tmp_.Mkdir("slow-bin");
  const std::string read = tmp_.Sub("background-read"), go = tmp_.Sub("go");
  const std::string real = *process::LookPath("git");
  // The first background status run reads the tree, then waits for the
  // test before it answers; later ones answer at once.
  testutil::WriteScript(bin + "/git",
                        "case \"$*\" in *--no-optional-locks*status*) ;; *) exec '" + real +
                            "' \"$@\" ;; esac\n"
                            "out=$(mktemp); '" +
                            real +
                            "' \"$@\" > \"$out\"; rc=$?\n"
                            "if [ ! -e '" +
                            read + "' ]; then : > '" + read + "'; i=0; while [ ! -e '" + go +
                            "' ] && [ $i -lt 6000 ]; do sleep 0.01; i=$((i+1)); done; fi\n"
                            "cat \"$out\"; rm -f \"$out\"; exit $rc\n");
  testutil::ScopedEnv path("PATH", bin + ":" + core::Getenv("PATH"));

  Cache cache(gitstore::New(root_),
              Options{.work_tree_bound = kLong, .keep_fresh = kLong, .cpu_cost = Free});
  cache.KeepStatusFresh();
  ASSERT_TRUE(testutil::Eventually([&] { return core::PathExists(read); }));
  tmp_.Write("repo/kept.txt", "written by a keep\n");
  cache.MarkStatusStale();
  ASSERT_TRUE(core::WriteFileAtomic(go, "", 0644));
  // The task reads again on its own: the reading it had is stale.
  ASSERT_TRUE(testutil::Eventually([&] {
    return CountStatusRuns(testutil::ReadFileOrEmpty(log_)) >= 2;
  })) << testutil::ReadFileOrEmpty(log_);
  Facts f = cache.Get(ctx(), kShortStatus | kEntries);
  ASSERT_TRUE(f.short_status);
  EXPECT_EQ(*f.short_status, "?? kept.txt\n");
}

TEST_F(GitFactsTest, FolderInsideTheRepositoryReachedThroughALink) {
  // git finds the repository above the real folder, not above the link.
  tmp_.Write("repo/sub/s.txt", "s\n");
  Git(root_, "add -A && git commit -qm sub");
  ASSERT_EQ(::symlink((root_ + "/sub").c_str(), tmp_.Sub("link").c_str()), 0);
  Cache cache(gitstore::New(tmp_.Sub("link")), Options{kLong, clock_.Fn()});
  std::string before = cache.Get(ctx(), kHead).head;
  EXPECT_EQ(before, core::TrimSpaceCopy(Git(root_, "rev-parse --short HEAD")));
  Git(root_, "commit -q --allow-empty -m next");
  EXPECT_EQ(cache.Get(ctx(), kHead).head,
            core::TrimSpaceCopy(Git(root_, "rev-parse --short HEAD")));
}

TEST_F(GitFactsTest, FolderWithoutRepositoryIsAskedAgainAfterTheBound) {
  std::string plain = tmp_.Mkdir("plain");
  Cache cache(gitstore::New(plain), Options{300ms, clock_.Fn()});
  EXPECT_FALSE(cache.Get(ctx(), kAvailable).available);
  testutil::Sh("git init -q -b main", plain);
  clock_.Advance(300ms);
  EXPECT_TRUE(cache.Get(ctx(), kAvailable).available);
}

// Outside a repository git's answer is kept until a ".git" appears: a chat
// turn there runs git once, not on every turn.
TEST_F(GitFactsTest, FolderWithoutRepositoryRunsGitOnceUntilOneAppears) {
  std::string plain = tmp_.Mkdir("plain");
  Cache cache(
      gitstore::New(plain),
      Options{.work_tree_bound = 300ms, .now = clock_.Fn(), .keep_fresh = kLong, .cpu_cost = Free});
  Facts first = cache.Get(ctx(), kAll);
  EXPECT_FALSE(first.available);
  EXPECT_FALSE(first.short_status);
  EXPECT_GT(Runs(), 0);
  // Long past the bound, marked stale, asked for a fresh status: the same
  // answer without git, and nothing to keep fresh in the background.
  clock_.Advance(kLong);
  cache.MarkStatusStale();
  Facts again = cache.Get(ctx(), kAll, /*fresh_status=*/true);
  EXPECT_EQ(Runs(), 0) << last_;
  EXPECT_FALSE(again.available);
  EXPECT_FALSE(again.short_status || again.entries);
  EXPECT_TRUE(again.branch.empty() && again.head.empty());
  cache.KeepStatusFresh();
  EXPECT_FALSE(cache.KeepingFresh());

  // A repository appears, below or above: asked again at once.
  testutil::Sh("git init -q -b main", plain);
  Facts made = cache.Get(ctx(), kAll);
  EXPECT_TRUE(made.available);
  ASSERT_TRUE(made.short_status);
  EXPECT_EQ(*made.short_status, "");
  std::string inner = tmp_.Mkdir("outer/inner");
  Cache below(gitstore::New(inner), Options{.work_tree_bound = 300ms, .now = clock_.Fn()});
  EXPECT_FALSE(below.Get(ctx(), kAvailable).available);
  testutil::Sh("git init -q -b main", tmp_.Sub("outer"));
  EXPECT_TRUE(below.Get(ctx(), kAvailable).available);

  // Where the environment points git elsewhere the answer expires in time.
  std::string other = tmp_.Mkdir("other");
  testutil::ScopedEnv ceiling("GIT_CEILING_DIRECTORIES", tmp_.path());
  Cache redirected(gitstore::New(other), Options{.work_tree_bound = 300ms, .now = clock_.Fn()});
  EXPECT_FALSE(redirected.Get(ctx(), kAvailable).available);
  (void)Runs();
  clock_.Advance(300ms);
  EXPECT_FALSE(redirected.Get(ctx(), kAvailable).available);
  EXPECT_GT(Runs(), 0);
}

TEST_F(GitFactsTest, CallersAtOnceShareOneRun) {
  Cache cache = MakeCache();
  std::vector<Facts> got(8);
  {
    std::vector<std::jthread> callers;
    for (auto& f : got) callers.emplace_back([&] { f = cache.Get(ctx(), kAll); });
  }
  EXPECT_EQ(Runs(), 7) << last_;
  for (const auto& f : got) EXPECT_EQ(f.branch, "main");
}

TEST_F(GitFactsTest, CancelledCallLeavesNothingBehind) {
  Cache cache = MakeCache();
  auto [cancelled, cancel] = core::WithCancel(core::Context::Background());
  cancel();
  (void)cache.Get(cancelled, kHeadFacts);
  (void)Runs();
  EXPECT_EQ(cache.Get(ctx(), kHeadFacts).branch, "main");
  EXPECT_EQ(Runs(), 3);
}

}  // namespace
}  // namespace gitfacts
