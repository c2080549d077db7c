// A kept decision of the guard's git: used while what it was made from is
// as it was, by its key alone, and only from a folder of the user's own.
#include "internal/quendaldesktop/gitstore/guardcall.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "internal/shared/testutil/testutil.h"

namespace gitstore {
namespace {

int64_t ChangeTime(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_ctim.tv_sec * 1'000'000'000LL + st.st_ctim.tv_nsec;
}

TEST(GuardCall, AKeptDecisionHoldsWhileWhatItWasMadeFromIsAsItWas) {
  testutil::TempDir tmp;
  const std::string cache = tmp.Mkdir("cache");
  ASSERT_EQ(::chmod(cache.c_str(), 0700), 0);
  const std::string git = tmp.Mkdir("repo/.git");
  const std::string config = tmp.Write("repo/.git/config", "[core]\n");
  tmp.Write("repo/.git/HEAD", "ref: refs/heads/main\n");
  // A folder of the work tree, watched with its times as well as by its
  // entries and mode.
  const std::string src = tmp.Mkdir("repo/src");
  tmp.Write("repo/src/a.c", "");
  const std::string key = "the call";
  auto made = [&] {
    // Made for a command that started after 100 and no later than 200.
    GuardDecision d{.action = 'g',
                    .env = {"GIT_CONFIG_COUNT=1"},
                    .left_out = "alias.st",
                    .hooks = "pre-receive update",
                    .since_above = 100,
                    .since_at_most = 200};
    for (auto [path, how] : std::vector<std::pair<std::string, char>>{{git, 'd'},
                                                                      {git, 'm'},
                                                                      {config, 'm'},
                                                                      {git + "/missing", 'n'},
                                                                      {src, 'd'},
                                                                      {src, 'm'},
                                                                      {src, 'l'}}) {
      d.watched.push_back(StampForCall(path, how));
    }
    StoreDecision(cache, key, d);
    return d;
  };
  struct Case {
    std::string name;
    std::function<void()> change;
    bool holds;
  } cases[] = {
      {"nothing changed", [] {}, true},
      // git takes a lock and lets it go at every call.
      {"a lock came and went",
       [&] {
         tmp.Write("repo/.git/index.lock", "");
         ::unlink((git + "/index.lock").c_str());
       },
       true},
      {"a lock is held", [&] { tmp.Write("repo/.git/index.lock", ""); }, true},
      {"the configuration changed", [&] { tmp.Write("repo/.git/config", "[core]\n\tx = y\n"); },
       false},
      {"a file of the folder became a link",
       [&] {
         ::unlink((git + "/HEAD").c_str());
         ASSERT_EQ(::symlink("/etc/hostname", (git + "/HEAD").c_str()), 0);
       },
       false},
      {"a new entry", [&] { tmp.Write("repo/.git/FETCH_HEAD", ""); }, false},
      {"what was missing appeared", [&] { tmp.Write("repo/.git/missing", ""); }, false},
      {"the folder can no longer be entered", [&] { ::chmod(git.c_str(), 0600); }, false},
      {"a new entry in a folder of the work tree", [&] { tmp.Write("repo/src/.git", ""); }, false},
      {"an entry of a folder of the work tree became a link",
       [&] {
         ::unlink((src + "/a.c").c_str());
         ASSERT_EQ(::symlink("/etc", (src + "/a.c").c_str()), 0);
       },
       false},
      {"a folder of the work tree can no longer be entered", [&] { ::chmod(src.c_str(), 0600); },
       false},
      {"a file of the work tree changed", [&] { tmp.Write("repo/src/a.c", "int a;\n"); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::chmod(git.c_str(), 0755);
    ::chmod(src.c_str(), 0755);
    ::unlink((git + "/index.lock").c_str());
    ::unlink((src + "/.git").c_str());
    ::unlink((src + "/a.c").c_str());
    tmp.Write("repo/src/a.c", "");
    // File times follow the clock in coarse steps: a change shows in the
    // folder's times once the step it was stamped in is over (the guard
    // keeps no decision made from times that recent).
    ASSERT_TRUE(
        testutil::Eventually([&] { return ChangeTime(tmp.Write("probe", "")) > ChangeTime(src); }));
    const GuardDecision d = made();
    c.change();
    auto loaded = LoadDecision(cache, key);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->env, d.env);
    EXPECT_EQ(loaded->left_out, "alias.st");
    EXPECT_EQ(loaded->hooks, "pre-receive update");
    // Kept without the looks a folder watched with its times makes needless.
    std::vector<CallStamp> kept = d.watched;
    std::erase_if(kept, [&](const CallStamp& s) { return s.path == src && s.how != 'l'; });
    EXPECT_EQ(loaded->watched, kept);
    EXPECT_EQ(DecisionHolds(*loaded, 150), c.holds);
  }
  ::chmod(git.c_str(), 0755);

  // Which repositories count as a command's own depends on when it
  // started: the decision stands for the commands it was made for alone.
  for (auto [since, holds] : std::vector<std::pair<int64_t, bool>>{
           {100, false}, {101, true}, {200, true}, {201, false}, {INT64_MAX, false}}) {
    SCOPED_TRACE(since);
    auto loaded = LoadDecision(cache, key);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(DecisionHolds(*loaded, since), holds);
  }

  // Another call's key finds nothing; nor does a file cut short, nor a
  // folder others may read.
  made();
  EXPECT_FALSE(LoadDecision(cache, "another call"));
  const std::string kept = cache + "/call-" + [&] {
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(Fnv64(key)));
    return std::string(hex);
  }();
  ASSERT_TRUE(LoadDecision(cache, key));
  ASSERT_EQ(::truncate(kept.c_str(), 40), 0);
  EXPECT_FALSE(LoadDecision(cache, key));
  made();
  ASSERT_EQ(::chmod(cache.c_str(), 0755), 0);
  EXPECT_FALSE(LoadDecision(cache, key));
}

}  // namespace
}  // namespace gitstore
