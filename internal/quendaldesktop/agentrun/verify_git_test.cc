// Tests that use git: whatever they stage, commit or merely refresh stays in
// the verification, for every place a workspace's git keeps its repository,
// in both ways a verification runs.
#include <gtest/gtest.h>

#include "internal/quendaldesktop/agentrun/run.h"
#include "internal/quendaldesktop/agentrun/run_fixture_test.h"
#include "internal/quendaldesktop/gitstore/git_fixture_test.h"
#include "internal/quendaldesktop/testsite/testsite.h"
#include "internal/shared/core/strings.h"
#include "internal/shared/process/process.h"
#include "internal/shared/testutil/testutil.h"

namespace agentrun {
namespace {

// The test command stages everything, shows and commits it, and says what
// the commit holds.
constexpr std::string_view kMakefile =
    "test:\n"
    "\tgit status --short\n"
    "\tgit add -A\n"
    "\tgit diff --cached --stat\n"
    "\tgit commit -q -m x\n"
    "\tgit show --stat --format=commit:%s HEAD\n";

class VerifyGitTest : public gitstore::GitTest {
 protected:
  void SetUp() override {
    for (const char* tool : {"git", "make"}) {
      if (!process::LookPath(tool)) GTEST_SKIP() << tool << " is not installed";
    }
  }

  // Every entry below `dir` but the app's own folder: kind, link target and
  // the bytes of every file. Times are left out: git freshens the time of
  // an object it finds in an alternate store.
  static std::string Bytes(const std::string& dir) {
    return testutil::Sh(
        "find . -name .quendal -prune -o -printf '%p %y %l\\n' | sort; "
        "find . -name .quendal -prune -o -type f -print0 | sort -z | xargs -0 sha256sum",
        dir);
  }

  // Adds a repository with the test command as the submodule lib of `main`.
  static void AddSubmodule(testutil::TempDir& t, const std::string& main) {
    std::string lib = t.Mkdir("case/lib-src");
    t.Write("case/lib-src/l.txt", "l\n");
    t.Write("case/lib-src/lib.sh", "echo lib\n");
    t.Write("case/lib-src/Makefile", std::string(kMakefile));
    testutil::Sh("git init -q -b main && git add -A && git commit -q -m lib", lib);
    testutil::Sh("git -c protocol.file.allow=always submodule add -q " + lib +
                     " lib >/dev/null 2>&1 && git commit -q -m lib",
                 main);
  }

  // Whether the kernel lets a child see a folder through an overlay.
  bool OverlayWorks() {
    auto o = std::make_shared<process::Overlay>();
    o->lower = tmp_.Mkdir("probe/lower");
    o->upper = tmp_.Mkdir("probe/upper");
    o->work = tmp_.Mkdir("probe/work");
    process::Spec s;
    s.path = "/bin/true";
    s.argv = {"true"};
    s.overlay = o;
    auto r = process::RunCapture(core::Context::Background(), s);
    return r || !r.error().Is(process::kErrOverlayUnavailable);
  }
};

TEST_F(VerifyGitTest, TestsThatCommitLeaveTheUsersRepositoryAsItWas) {
  struct Layout {
    std::string name;
    // Makes the workspace below `main` (a repository with one commit) and
    // gives it.
    std::function<std::string(testutil::TempDir&, const std::string& main)> make;
    // Where in the workspace the tests commit ("" for the workspace itself).
    std::string tests = "";
  } layouts[] = {
      {"a plain repository", [](testutil::TempDir&, const std::string& main) { return main; }},
      {"a worktree (its .git file names the main repository)",
       [](testutil::TempDir& t, const std::string& main) {
         testutil::Sh("git worktree add -q ../wt -b wt", main);
         return t.Sub("case/wt");
       }},
      {"a folder below the top of its work tree",
       [](testutil::TempDir&, const std::string& main) { return main + "/app"; }},
      // Its submodule's repository lies under the worktree's own part of the
      // main repository; the user has changed a file in it.
      {"a worktree with a submodule",
       [](testutil::TempDir& t, const std::string& main) {
         AddSubmodule(t, main);
         testutil::Sh("git worktree add -q ../wt -b wt", main);
         std::string wt = t.Sub("case/wt");
         testutil::Sh("git -c protocol.file.allow=always submodule update -q --init", wt);
         t.Write("case/wt/lib/l.txt", "changed by the user\n");
         return wt;
       }},
      // Its repository lies under the main repository's modules/ and names
      // this folder as its work tree.
      {"a submodule's work tree",
       [](testutil::TempDir& t, const std::string& main) {
         AddSubmodule(t, main);
         return main + "/lib";
       }},
      // The tests commit in a folder of the workspace that is a worktree of
      // a repository outside it.
      {"a worktree of a repository outside, in a folder of the workspace",
       [](testutil::TempDir& t, const std::string& main) {
         std::string ws = t.Mkdir("case/ws");
         t.Write("case/ws/.gitignore", ".quendal/\n");
         testutil::Sh("git init -q -b main && git add -A && git commit -q -m ws", ws);
         testutil::Sh("git worktree add -q " + ws + "/vendor/lib -b lib", main);
         return ws;
       },
       "vendor/lib"},
      // A plain folder holding a repository and a worktree of it.
      {"a folder of checkouts",
       [](testutil::TempDir& t, const std::string& main) {
         testutil::Sh("git worktree add -q ../feature -b feature", main);
         return t.Sub("case");
       },
       "feature"},
      // A worktree in a folder the repository ignores.
      {"a worktree in an ignored folder of the workspace",
       [](testutil::TempDir&, const std::string& main) {
         testutil::Sh(
             "echo .worktrees/ >> .gitignore && git commit -qam ignore && "
             "git worktree add -q .worktrees/feat -b feat",
             main);
         return main;
       },
       ".worktrees/feat"},
      // git follows a link under modules/ to the submodule's repository.
      {"a submodule whose repository is a link out of the workspace",
       [](testutil::TempDir& t, const std::string& main) {
         AddSubmodule(t, main);
         std::string repo = t.Mkdir("case/elsewhere") + "/lib.git";
         testutil::Sh("mv .git/modules/lib " + repo + " && ln -s " + repo +
                          " .git/modules/lib && git config --file " + repo +
                          "/config core.worktree " + main + "/lib",
                      main);
         return main;
       },
       "lib"},
  };
  const bool overlay = OverlayWorks();
  for (const char* mode : {"", "copy"}) {
    testutil::ScopedEnv force(std::string(testsite::kModeEnv), mode);
    for (const auto& l : layouts) {
      std::string name = l.name + " (" + (*mode ? mode : "default") + ")";
      testutil::Sh("rm -rf case verify", tmp_.path());
      std::string main = tmp_.Mkdir("case/main");
      tmp_.Write("case/main/README.md", "top\n");
      tmp_.Write("case/main/.gitignore", ".quendal/\n");
      for (const char* dir : {"case/main/", "case/main/app/"}) {
        tmp_.Write(std::string(dir) + "Makefile", std::string(kMakefile));
        tmp_.Write(std::string(dir) + "lib.sh", "echo lib\n");
      }
      testutil::Sh("git init -q -b main && git add -A && git commit -q -m init", main);
      std::string ws = l.make(tmp_, main);
      const std::string rel = ws.substr(tmp_.path().size() + 1);
      const std::string tests = l.tests.empty() ? rel : rel + "/" + l.tests;
      if (!l.tests.empty()) {
        tmp_.Write(rel + "/Makefile",
                   "test:\n\t$(MAKE) --no-print-directory -C " + l.tests + " test\n");
      }
      // The user's own work in progress, and the state folder of the app.
      tmp_.Write(tests + "/check.sh", "echo check\n");
      tmp_.Write(rel + "/.quendal/sessions/t/session.json", "{}\n");
      // (git status may refresh the index: asked before the bytes are taken.)
      const std::string status = testutil::Sh("git status --short", tmp_.Sub(tests));
      const std::string before = Bytes(tmp_.Sub("case"));

      PendingTestSpec spec;
      spec.workspace = ws;
      spec.thread_id = "t";
      spec.test_root = tmp_.Sub("verify");
      const std::string pending = l.tests.empty() ? "lib.sh" : l.tests + "/lib.sh";
      spec.pending = [pending](const core::ContextPtr&, const std::string&)
          -> core::Result<std::map<std::string, changes::PendingFileChange>> {
        return std::map<std::string, changes::PendingFileChange>{
            {pending, changes::PendingFileChange{
                          .path = pending, .change_type = "modified", .after = "echo agent\n"}}};
      };
      spec.run = RunTestAsTheAppDoes;
      spec.command = "make test";
      auto ran = RunPendingTests(core::Context::Background(), spec);

      ASSERT_TRUE(ran) << name << ": " << ran.error().message();
      // Every layout takes the overlay where the kernel allows one.
      EXPECT_EQ(ran->note.starts_with("Ran in an overlay"), overlay && !*mode)
          << name << ": " << ran->note;
      const runner::Result& r = ran->result;
      // git worked where the tests ran, on the workspace as it is plus the
      // pending change, and nothing else.
      EXPECT_EQ(r.exit_code, 0) << name << "\n" << r.stdout_text << r.stderr_text << ran->note;
      EXPECT_NE(r.stdout_text.find("commit:x"), std::string::npos) << name << "\n" << r.stdout_text;
      for (const char* file : {"check.sh", "lib.sh"}) {
        EXPECT_NE(r.stdout_text.find(file), std::string::npos) << name << ": " << file << "\n"
                                                               << r.stdout_text;
      }
      EXPECT_EQ(r.stdout_text.find("README.md"), std::string::npos)
          << name << ": files outside the workspace counted as changed\n"
          << r.stdout_text;
      // The user's repositories (index, objects, refs, logs, HEAD) and work
      // trees, byte for byte.
      EXPECT_EQ(Bytes(tmp_.Sub("case")), before) << name << "\n" << ran->note;
      EXPECT_EQ(testutil::Sh("git status --short", tmp_.Sub(tests)), status) << name;
      EXPECT_EQ(testutil::Sh("ls -A " + tmp_.Sub("verify")), "") << name;
    }
  }
}

}  // namespace
}  // namespace agentrun
