// The user's index belongs to the user: readings never rewrite it (nor hold
// its lock), and a commit that fails puts it back as it was.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "internal/quendaldesktop/gitstore/git_fixture_test.h"
#include "internal/quendaldesktop/gitstore/gitstore.h"
#include "internal/shared/core/files.h"
#include "internal/shared/core/strings.h"
#include "internal/shared/testutil/testutil.h"

namespace gitstore {
namespace {

using ::testing::HasSubstr;

// What a rewrite of the index changes.
std::string IndexStamp(const std::string& root) {
  struct stat st {};
  if (::stat((root + "/.git/index").c_str(), &st) != 0) return "missing";
  return fmt::format("{} {} {}.{}", st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

// Gives tracked files a modification time other than the one the index
// recorded (a new one at each call), content unchanged: git refreshes such
// entries, and writes the index back when it may.
void StatDirty(const std::string& root, const std::vector<std::string>& files) {
  static time_t when = 1000000000;
  ++when;
  const struct timespec old[2] = {{when, 0}, {when, 0}};
  for (const auto& f : files) {
    ASSERT_EQ(::utimensat(AT_FDCWD, (root + "/" + f).c_str(), old, 0), 0) << f;
  }
}

class IndexTest : public GitTest {
 protected:
  void SetUp() override {
    root_ = InitRepo("repo", {{"a.txt", "one\n"}, {"b.txt", "two\n"}, {"sub/c.txt", "three\n"}});
    tmp_.Write("repo/.gitignore", "*.log\n");
    tmp_.Write("repo/debug.log", "x\n");
    tmp_.Write("repo/a.txt", "one changed\n");
    tmp_.Write("repo/staged.txt", "staged\n");
    Git(root_, "add staged.txt && git tag -a v1.0.0.2501011200 -m t");
    tmp_.Write("repo/untracked.txt", "new\n");
  }
  std::string root_;
};

// Every reading of a store, the guard's own reading of the configuration
// included, leaves the index as it is; and a lock someone else holds on it
// stops none of them.
TEST_F(IndexTest, ReadingsLeaveTheIndexAlone) {
  const Store store(root_);  // untrusted: each run reads the configuration first
  auto ok = [](const auto& r) { return r.has_value(); };
  const std::vector<std::pair<std::string, std::function<bool()>>> readings = {
      {"Available", [&] { return store.Available(ctx()); }},
      {"WorkTreePrefix", [&] { return store.WorkTreePrefix(ctx()).has_value(); }},
      {"IsRepoRoot", [&] { return store.IsRepoRoot(ctx()); }},
      {"Status", [&] { return ok(store.Status(ctx(), ".")); }},
      {"StatusEntries", [&] { return ok(store.StatusEntries(ctx())); }},
      {"ShortStatusAtTop",
       [&] {
         auto z = store.StatusPorcelainZ(ctx());
         return z && ok(store.ShortStatusAtTop(ctx(), *z));
       }},
      {"IgnoredPaths", [&] { return store.IgnoredPaths(ctx(), {"debug.log"}).size() == 1; }},
      {"IgnoredFolders", [&] { return store.IgnoredFolders(ctx()).empty(); }},
      {"FileDiff unstaged", [&] { return ok(store.FileDiff(ctx(), "a.txt", kUnstaged)); }},
      {"FileDiff staged", [&] { return ok(store.FileDiff(ctx(), "staged.txt", kStaged)); }},
      {"FileDiff untracked",
       [&] { return ok(store.FileDiff(ctx(), "untracked.txt", kUntracked)); }},
      {"FileSides", [&] { return ok(store.FileSides(ctx(), "a.txt", kUnstaged)); }},
      {"FileAtHead", [&] { return ok(store.FileAtHead(ctx(), "b.txt")); }},
      {"DiffScope", [&] { return ok(store.DiffScope(ctx(), ".")); }},
      {"DiffScope of a folder", [&] { return ok(store.DiffScope(ctx(), "sub")); }},
      {"DiffStat", [&] { return ok(store.DiffStat(ctx())); }},
      {"DiffSummary", [&] { return ok(store.DiffSummary(ctx(), nullptr)); }},
      {"CurrentBranch", [&] { return store.CurrentBranch(ctx()) == "main"; }},
      {"CurrentHEAD", [&] { return !store.CurrentHEAD(ctx()).empty(); }},
      {"InMerge", [&] { return !store.InMerge(ctx()); }},
      {"MergeState", [&] { return store.MergeState(ctx()).second.has_value(); }},
      {"UnmergedPaths", [&] { return ok(store.UnmergedPaths(ctx())); }},
      {"StageCandidates", [&] { return ok(store.StageCandidates(ctx(), ".")); }},
      {"LatestVersionTag", [&] { return ok(store.LatestVersionTag(ctx())); }},
      {"NextReleaseTag", [&] { return ok(store.NextReleaseTag(ctx(), "patch")); }},
      {"RepoPrograms", [&] { return ok(store.RepoPrograms(ctx())); }},
  };
  const std::vector<std::string> tracked = {"a.txt", "b.txt", "sub/c.txt", "staged.txt"};
  // Plain git would rewrite it here: the fixture is one git refreshes.
  StatDirty(root_, tracked);
  std::string before = IndexStamp(root_);
  Git(root_, "status --porcelain");
  ASSERT_NE(IndexStamp(root_), before) << "git did not refresh the index";

  for (const auto& [name, read] : readings) {
    SCOPED_TRACE(name);
    StatDirty(root_, tracked);
    std::string stamp = IndexStamp(root_);
    EXPECT_TRUE(read());
    EXPECT_EQ(IndexStamp(root_), stamp);
  }
  tmp_.Write("repo/.git/index.lock", "");
  for (const auto& [name, read] : readings) {
    SCOPED_TRACE(name + " while the user's git holds the lock");
    EXPECT_TRUE(read());
  }
}

// However a commit fails, the index is what it was before: nothing the
// commit staged (forced adds of ignored files least of all) is left for the
// user's next plain `git commit`, and what the user had staged stays.
TEST_F(IndexTest, FailedCommitsLeaveTheIndexAsItWas) {
  tmp_.Write("repo/.gitignore", "*.log\n.quendal/sessions/\n");
  Git(root_, "add .gitignore && git commit -qm ignore -- .gitignore");
  const std::string thread = ".quendal/sessions/t1";
  tmp_.Write("repo/" + thread + "/plan.md", "plan\n");
  tmp_.Write("repo/" + thread + "/notes/goal.md", "goal\n");
  auto blocked = [](std::string_view p) { return core::BaseName(p) == "id_rsa"; };
  auto no_identity = [&] {
    Git(root_, "config user.useConfigOnly true");
    return std::vector<std::shared_ptr<testutil::ScopedEnv>>{
        std::make_shared<testutil::ScopedEnv>("GIT_AUTHOR_NAME", std::nullopt),
        std::make_shared<testutil::ScopedEnv>("GIT_AUTHOR_EMAIL", std::nullopt),
        std::make_shared<testutil::ScopedEnv>("GIT_COMMITTER_NAME", std::nullopt),
        std::make_shared<testutil::ScopedEnv>("GIT_COMMITTER_EMAIL", std::nullopt)};
  };
  struct Case {
    std::string name;
    std::function<std::vector<std::shared_ptr<testutil::ScopedEnv>>()> arrange;
    std::function<core::Status()> commit;
    std::string want_error;
  };
  const Store store(root_);
  const Store trusted(root_, true);
  auto thread_commit = [&](const Store& s, const BlockedFunc& b) {
    return [&s, b, thread] {
      auto r = s.Commit(core::Context::Background(), thread, "docs", b);
      return r ? core::Status() : core::Status(std::unexpected(r.error()));
    };
  };
  const std::vector<Case> cases = {
      {"thread commit without an author identity", no_identity, thread_commit(store, nullptr),
       "Author identity unknown"},
      {"thread commit, secrets held back, without an author identity",
       [&] {
         tmp_.Write("repo/" + thread + "/id_rsa", "KEY\n");
         return no_identity();
       },
       thread_commit(store, blocked), "Author identity unknown"},
      {"thread commit refused by the pre-commit hook",
       [&] {
         testutil::WriteScript(root_ + "/.git/hooks/pre-commit", "echo 'not today' >&2; exit 1\n");
         return std::vector<std::shared_ptr<testutil::ScopedEnv>>{};
       },
       thread_commit(trusted, nullptr), "not today"},
      {"workspace commit without an author identity", no_identity,
       [&] {
         auto r = store.WorkspaceCommit(ctx(), "chore: all", nullptr);
         return r ? core::Status() : core::Status(std::unexpected(r.error()));
       },
       "Author identity unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto env = c.arrange();
    std::string index = *core::ReadFile(root_ + "/.git/index");
    std::string status = Git(root_, "status --porcelain");
    ASSERT_THAT(status, HasSubstr("A  staged.txt\n"));
    core::Status done = c.commit();
    ASSERT_FALSE(done);
    EXPECT_THAT(done.error().message(), HasSubstr(c.want_error));
    EXPECT_EQ(Git(root_, "status --porcelain"), status);
    EXPECT_EQ(Git(root_, "diff --cached --name-only"), "staged.txt\n");
    EXPECT_EQ(*core::ReadFile(root_ + "/.git/index"), index);
    EXPECT_FALSE(core::PathExists(root_ + "/.git/index.lock"));
    Git(root_, "config --unset-all user.useConfigOnly || true");
    ::unlink((root_ + "/.git/hooks/pre-commit").c_str());
  }

  // The same commit succeeds once git may: the index then holds it.
  auto ok = store.Commit(ctx(), thread, "docs", blocked);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(Git(root_, "status --porcelain -- .quendal"), "");
  EXPECT_EQ(Git(root_, "ls-files -- .quendal"),
            thread + "/notes/goal.md\n" + thread + "/plan.md\n");
}

}  // namespace
}  // namespace gitstore
