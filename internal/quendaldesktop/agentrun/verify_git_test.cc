// Tests that use git: whatever they stage, commit or merely refresh stays in
// the verification, for every place a workspace's git keeps its repository,
// in both ways a verification runs.
#include <gtest/gtest.h>
#include <unistd.h>

#include "internal/quendaldesktop/agentrun/run.h"
#include "internal/quendaldesktop/agentrun/run_fixture_test.h"
#include "internal/quendaldesktop/gitstore/git_fixture_test.h"
#include "internal/quendaldesktop/testsite/testsite.h"
#include "internal/shared/core/strings.h"
#include "internal/shared/process/process.h"
#include "internal/shared/testutil/testutil.h"

namespace agentrun {
namespace {

// The test command stages everything, shows and commits it, says what the
// commit holds, stashes a new file at the top of the work tree and switches
// to a new branch and back.
constexpr std::string_view kMakefile =
    "test:\n"
    "\tgit status --short\n"
    "\tgit add -A\n"
    "\tgit diff --cached --stat\n"
    "\tgit commit -q -m x\n"
    "\tgit show --stat --format=commit:%s HEAD\n"
    "\ttop=$$(git rev-parse --show-toplevel) && echo stashed > \"$$top/stash.txt\" && "
    "git add -- \"$$top/stash.txt\" && git stash -q && git stash list --format=stash:%gs\n"
    "\tgit checkout -q -b tested && git checkout -q -\n";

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

  // Runs "make test" in the workspace `ws` as a run does, with one pending
  // change; gives the result, or an error that has failed the test.
  static core::Result<PendingTestRun> Verify(const std::string& ws, const std::string& root,
                                             changes::PendingFileChange change) {
    PendingTestSpec spec;
    spec.workspace = ws;
    spec.thread_id = "t";
    spec.test_root = root;
    spec.pending = [change](const core::ContextPtr&, const std::string&)
        -> core::Result<std::map<std::string, changes::PendingFileChange>> {
      return std::map<std::string, changes::PendingFileChange>{{change.path, change}};
    };
    spec.run = RunTestAsTheAppDoes;
    spec.command = "make test";
    auto ran = RunPendingTests(core::Context::Background(), spec);
    EXPECT_TRUE(ran) << ws << ": " << ran.error().message();
    return ran;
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

      const std::string pending = l.tests.empty() ? "lib.sh" : l.tests + "/lib.sh";
      auto ran = Verify(ws, tmp_.Sub("verify"),
                        {.path = pending, .change_type = "modified", .after = "echo agent\n"});
      ASSERT_TRUE(ran) << name;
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

// Every other repository git may enter from the workspace, each with the
// tests committing, stashing and switching branches in it: whatever git
// writes for them stays in the verification.
TEST_F(VerifyGitTest, TestsThatEnterAnyRepositoryLeaveItAsItWas) {
  // A layout whose repository `setup` (run in the workspace, TREE standing
  // for a folder outside it) makes name that folder its work tree.
  auto namesTreeOutside = [](std::string setup) {
    return [setup](testutil::TempDir& t, const std::string& c) {
      t.Write("case/elsewhere/tree/o.txt", "o\n");
      testutil::Sh(core::ReplaceAll(setup, "TREE", c + "/elsewhere/tree") +
                       " && git add -A && git commit -q -m o",
                   c + "/ws");
      return c + "/ws";
    };
  };
  struct Layout {
    std::string name;
    // Makes the workspace below `c` (the case's folder) and gives it.
    std::function<std::string(testutil::TempDir&, const std::string& c)> make;
    // Where in the workspace the tests run.
    std::string tests;
    // Lines that open the tests' Makefile.
    std::string prelude = "";
  } layouts[] = {
      // git takes the work tree a repository's configuration names.
      {"a nested repository whose configuration names a work tree outside",
       namesTreeOutside("git init -q -b main nested && cd nested && git config core.worktree TREE"),
       "nested"},
      {"a nested repository whose worktree configuration names a work tree outside",
       namesTreeOutside("git init -q -b main nested && cd nested && "
                        "git config extensions.worktreeConfig true && "
                        "git config --worktree core.worktree TREE"),
       "nested"},
      {"the workspace's own repository names a work tree outside",
       namesTreeOutside("git config core.worktree TREE"), ""},
      // A .git file names a repository elsewhere by a relative path.
      {"a .git file naming a repository outside by a relative path",
       [](testutil::TempDir& t, const std::string& c) {
         t.Write("case/ws/sep/s.txt", "s\n");
         testutil::Sh(
             "mkdir -p ../../elsewhere && git init -q -b main --separate-git-dir "
             "../../elsewhere/sep.git && "
             "echo 'gitdir: ../../elsewhere/sep.git' > .git && "
             "git add s.txt && git commit -q -m s",
             c + "/ws/sep");
         return c + "/ws";
       },
       "sep"},
      {"a .git file naming a worktree of a repository outside by a relative path",
       [](testutil::TempDir& t, const std::string& c) {
         std::string outside = c + "/elsewhere/repo";
         t.Write("case/elsewhere/repo/r.txt", "r\n");
         testutil::Sh(
             "git init -q -b main && git add -A && git commit -q -m r && "
             "git worktree add -q " +
                 c + "/ws/wt -b wt",
             outside);
         testutil::Sh("echo 'gitdir: ../../elsewhere/repo/.git/worktrees/wt' > .git", c + "/ws/wt");
         return c + "/ws";
       },
       "wt"},
      // A submodule of a submodule keeps its repository under the outer
      // one's, below the workspace's modules/.
      {"a nested submodule",
       [](testutil::TempDir& t, const std::string& c) {
         t.Write("case/inner-src/i.txt", "i\n");
         t.Write("case/lib-src/l.txt", "l\n");
         testutil::Sh("git init -q -b main && git add -A && git commit -q -m i", c + "/inner-src");
         testutil::Sh(
             "git init -q -b main && git add -A && git commit -q -m l && "
             "git -c protocol.file.allow=always submodule add -q ../inner-src inner "
             ">/dev/null 2>&1 && git commit -q -m inner",
             c + "/lib-src");
         testutil::Sh(
             "git -c protocol.file.allow=always submodule add -q ../lib-src lib "
             ">/dev/null 2>&1 && git commit -q -m lib && "
             "git -c protocol.file.allow=always submodule update -q --init --recursive",
             c + "/ws");
         return c + "/ws";
       },
       "lib/inner"},
      // The repository's own parts are links to another one's (a second
      // work directory of a repository sharing its objects, refs and
      // configuration): git writes through them.
      {"a repository whose parts are links to a repository outside",
       [](testutil::TempDir&, const std::string& c) {
         testutil::Sh(
             "mkdir -p ../elsewhere/orig && mv .git ../elsewhere/orig/.git && mkdir .git && "
             "for x in config refs logs/refs objects info hooks packed-refs remotes "
             "rr-cache svn; do mkdir -p \"$(dirname .git/$x)\" && "
             "ln -s " +
                 c +
                 "/elsewhere/orig/.git/$x .git/$x; done && "
                 "cp ../elsewhere/orig/.git/HEAD .git/HEAD && git checkout -q -f",
             c + "/ws");
         return c + "/ws";
       },
       ""},
      // git enters a bare repository it is pointed at.
      {"a bare repository committed inside the tree",
       [](testutil::TempDir& t, const std::string& c) {
         t.Write("case/ws/work/w.txt", "w\n");
         testutil::Sh(
             "git init -q --bare -b main fixtures/x.git && cd work && "
             "GIT_DIR=../fixtures/x.git GIT_WORK_TREE=. git add -A && "
             "GIT_DIR=../fixtures/x.git GIT_WORK_TREE=. git commit -q -m w",
             c + "/ws");
         return c + "/ws";
       },
       "work", "export GIT_DIR := ../fixtures/x.git\nexport GIT_WORK_TREE := .\n"},
      // Tests may go through a link to a folder of the work tree outside
      // the workspace: git finds the work tree's repository from there.
      {"a link to a folder of the work tree outside the workspace",
       [](testutil::TempDir& t, const std::string& c) {
         t.Write("case/ws/shared/sh.txt", "sh\n");
         t.Write("case/ws/app/a.txt", "a\n");
         testutil::Sh("git add -A && git commit -q -m app && ln -s ../shared app/shared",
                      c + "/ws");
         return c + "/ws/app";
       },
       "shared"},
  };
  const bool overlay = OverlayWorks();
  for (const char* mode : {"", "copy"}) {
    testutil::ScopedEnv force(std::string(testsite::kModeEnv), mode);
    for (const auto& l : layouts) {
      std::string name = l.name + " (" + (*mode ? mode : "default") + ")";
      testutil::Sh("rm -rf case verify", tmp_.path());
      const std::string c = tmp_.Mkdir("case");
      std::string main = tmp_.Mkdir("case/ws");
      tmp_.Write("case/ws/README.md", "top\n");
      tmp_.Write("case/ws/.gitignore", ".quendal/\n");
      testutil::Sh("git init -q -b main && git add -A && git commit -q -m init", main);
      std::string ws = l.make(tmp_, c);
      const std::string rel = ws.substr(tmp_.path().size() + 1);
      // The tests' own Makefile is the user's work in progress there; the
      // tests first change a file of the work tree git uses there.
      const std::string makefile = l.prelude +
                                   "test: change\nchange:\n\techo tested > "
                                   "\"$$(git rev-parse --show-toplevel)/tested.txt\"\n" +
                                   std::string(kMakefile);
      if (l.tests.empty()) {
        tmp_.Write(rel + "/Makefile", makefile);
      } else {
        tmp_.Write(rel + "/" + l.tests + "/Makefile", makefile);
        tmp_.Write(rel + "/Makefile",
                   "test:\n\t$(MAKE) --no-print-directory -C " + l.tests + " test\n");
      }
      tmp_.Write(rel + "/.quendal/sessions/t/session.json", "{}\n");
      const std::string before = Bytes(tmp_.Sub("case"));

      auto ran = Verify(ws, tmp_.Sub("verify"),
                        {.path = "agent.txt", .change_type = "created", .after = "agent\n"});
      ASSERT_TRUE(ran) << name;
      EXPECT_EQ(ran->note.starts_with("Ran in an overlay"), overlay && !*mode)
          << name << ": " << ran->note;
      const runner::Result& r = ran->result;
      EXPECT_EQ(r.exit_code, 0) << name << "\n" << r.stdout_text << r.stderr_text << ran->note;
      for (const char* said : {"commit:x", "stash:WIP on "}) {
        EXPECT_NE(r.stdout_text.find(said), std::string::npos) << name << ": " << said << "\n"
                                                               << r.stdout_text;
      }
      // Every repository and work tree, byte for byte.
      EXPECT_EQ(Bytes(tmp_.Sub("case")), before) << name << "\n" << ran->note;
      EXPECT_EQ(testutil::Sh("ls -A " + tmp_.Sub("verify")), "") << name;
    }
  }
}

// A link of the workspace that leads out of it into another repository of
// the user's: tests that commit, stash and switch branches through it leave
// that repository as it was. The overlay shows it through a layer of its
// own, where the tests pass; the copy holds no stand-in for it, so it
// leaves the link out and says so.
TEST_F(VerifyGitTest, TestsThroughALinkOutOfTheWorkspaceLeaveThatRepositoryAsItWas) {
  const bool overlay = OverlayWorks();
  for (const char* mode : {"", "copy"}) {
    testutil::ScopedEnv force(std::string(testsite::kModeEnv), mode);
    std::string name = *mode ? mode : "default";
    testutil::Sh("rm -rf case verify", tmp_.path());
    const std::string c = tmp_.Mkdir("case");
    tmp_.Write("case/ws/README.md", "top\n");
    tmp_.Write("case/ws/.gitignore", ".quendal/\n");
    tmp_.Write("case/ws/Makefile", "test:\n\t$(MAKE) --no-print-directory -C vendor test\n");
    tmp_.Write("case/other/lib/l.txt", "l\n");
    tmp_.Write("case/other/lib/Makefile",
               "test: change\nchange:\n\techo tested > "
               "\"$$(git rev-parse --show-toplevel)/tested.txt\"\n" +
                   std::string(kMakefile));
    for (const char* repo : {"ws", "other"}) {
      testutil::Sh("git init -q -b main && git add -A && git commit -q -m init", c + "/" + repo);
    }
    ASSERT_EQ(::symlink("../other/lib", (c + "/ws/vendor").c_str()), 0);
    tmp_.Write("case/ws/.quendal/sessions/t/session.json", "{}\n");
    const std::string before = Bytes(c);

    auto ran = Verify(c + "/ws", tmp_.Sub("verify"),
                      {.path = "agent.txt", .change_type = "created", .after = "agent\n"});
    ASSERT_TRUE(ran) << name;
    const runner::Result& r = ran->result;
    if (overlay && !*mode) {
      EXPECT_TRUE(ran->note.starts_with("Ran in an overlay")) << ran->note;
      EXPECT_EQ(r.exit_code, 0) << r.stdout_text << r.stderr_text;
      for (const char* said : {"commit:x", "stash:WIP on "}) {
        EXPECT_NE(r.stdout_text.find(said), std::string::npos) << said << "\n" << r.stdout_text;
      }
    } else {
      EXPECT_NE(ran->note.find("Left out: vendor (a link to where git works in a repository the "
                               "copy does not hold)."),
                std::string::npos)
          << name << ": " << ran->note;
      EXPECT_NE(r.exit_code, 0) << name << "\n" << r.stdout_text;
    }
    EXPECT_EQ(Bytes(c), before) << name << "\n" << ran->note;
    EXPECT_EQ(testutil::Sh("ls -A " + tmp_.Sub("verify")), "") << name;
  }
}

}  // namespace
}  // namespace agentrun
