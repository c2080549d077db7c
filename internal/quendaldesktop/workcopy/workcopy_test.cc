#include "internal/quendaldesktop/workcopy/workcopy.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include "internal/shared/core/environ.h"
#include "internal/shared/core/files.h"
#include "internal/shared/core/strings.h"
#include "internal/shared/testutil/testutil.h"

namespace workcopy {
namespace {

// Every entry below a folder: its kind, bytes or link target, mode and
// modification time (links are not followed).
struct Entry {
  char kind;  // 'd', 'f' or 'l'
  std::string data;
  mode_t mode = 0;
  int64_t mtime_ns = 0;
  bool operator==(const Entry&) const = default;
};
using Snapshot = std::map<std::string, Entry>;

void snap(const std::string& root, const std::string& rel, Snapshot& out) {
  std::string dir = rel.empty() ? root : root + "/" + rel;
  DIR* d = ::opendir(dir.c_str());
  ASSERT_TRUE(d) << dir;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(d);
  for (const auto& n : names) {
    std::string r = rel.empty() ? n : rel + "/" + n;
    std::string p = root + "/" + r;
    struct stat st;
    ASSERT_EQ(::lstat(p.c_str(), &st), 0) << p;
    Entry e;
    e.mode = st.st_mode & 07777;
    e.mtime_ns = int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
    if (S_ISLNK(st.st_mode)) {
      char buf[4096];
      ssize_t len = ::readlink(p.c_str(), buf, sizeof buf);
      e.kind = 'l';
      e.data.assign(buf, static_cast<size_t>(len));
    } else if (S_ISDIR(st.st_mode)) {
      e.kind = 'd';
      e.mtime_ns = 0;  // changes with its entries
      snap(root, r, out);
    } else {
      e.kind = 'f';
      e.data = testutil::ReadFileOrEmpty(p);
    }
    out[r] = e;
  }
}

Snapshot Snap(const std::string& root) {
  Snapshot s;
  snap(root, "", s);
  return s;
}

// The entries that differ between two snapshots (for a readable failure).
// git freshens the time of an object it is asked to write again, also in
// an alternate store, so a commit in the copy may touch the time (never the
// bytes) of the workspace's objects.
std::string Diff(const Snapshot& a, const Snapshot& b) {
  std::string out;
  for (const auto& [k, v] : a) {
    auto it = b.find(k);
    if (it == b.end()) {
      out += "only before: " + k + "\n";
      continue;
    }
    Entry want = v, got = it->second;
    if (k.starts_with(".git/objects/")) want.mtime_ns = got.mtime_ns = 0;
    if (!(got == want)) out += "changed: " + k + "\n";
  }
  for (const auto& [k, v] : b) {
    if (!a.contains(k)) out += "only after: " + k + "\n";
  }
  return out;
}

std::string Git(const std::string& args, const std::string& cwd) {
  return testutil::Sh(
      "export GIT_AUTHOR_NAME=t GIT_AUTHOR_EMAIL=t@example.com GIT_COMMITTER_NAME=t "
      "GIT_COMMITTER_EMAIL=t@example.com; git " +
          args,
      cwd);
}

class WorkcopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ws_ = tmp_.Mkdir("ws");
    parent_ = tmp_.Mkdir("thread");
  }
  // A small project under git: committed, modified, untracked and ignored
  // files, an ignored node_modules and .venv, a tracked build folder, a link
  // and the app's own folder.
  void MakeProject() {
    tmp_.Write("ws/calc.py", "def add(a, b):\n    return a - b\n");
    tmp_.Write("ws/old.txt", "old\n");
    tmp_.Write("ws/run.sh", "#!/bin/sh\necho hi\n", 0755);
    tmp_.Write("ws/build/keep.txt", "tracked build file\n");
    tmp_.Write("ws/.gitignore", "node_modules/\n.venv/\n*.log\n");
    Git("init -q .", ws_);
    Git("add -A && git commit -q -m init", ws_);
    tmp_.Write("ws/old.txt", "old, edited by the user\n");  // uncommitted
    tmp_.Write("ws/notes.md", "untracked\n");
    tmp_.Write("ws/debug.log", "ignored\n");
    tmp_.Write("ws/node_modules/pkg/index.js", "module.exports = 1;\n");
    tmp_.Write("ws/web/node_modules/dep/index.js", "module.exports = 2;\n");
    tmp_.Write("ws/.venv/lib/site.py", "x = 1\n");
    tmp_.Write("ws/.quendal/sessions/t1/session.json", "{}\n");
    ASSERT_EQ(::symlink("calc.py", (ws_ + "/calc_link.py").c_str()), 0);
  }

  // Every entry below the temporary folder but the copies: kind, link
  // target and the bytes of every file.
  std::string TreeBytes() {
    return testutil::Sh(
        "find . -path ./thread -prune -o -printf '%p %y %l\\n' | sort; find . -path ./thread "
        "-prune -o -type f -print0 | sort -z | xargs -0 sha256sum",
        tmp_.path());
  }

  testutil::TempDir tmp_;
  std::string ws_;
  std::string parent_;
};

TEST_F(WorkcopyTest, CopyWithPendingChangesLeavesTheWorkspaceAlone) {
  MakeProject();
  Snapshot before = Snap(ws_);

  Options opts;
  opts.workspace = ws_;
  opts.parent = parent_;
  // Every ignored folder counts as large, with too many files to clone:
  // linked.
  opts.link_above_bytes = 0;
  opts.link_above_files = 0;
  opts.pending = {
      {"calc.py", "modified", "def add(a, b):\n    return a + b\n"},
      {"pkg/new/mod.py", "created", "VALUE = 3\n"},
      {"notes.md", "deleted", ""},
      {ws_ + "/run.sh", "modified", "#!/bin/sh\necho changed\n"},  // absolute, in the workspace
      {".venv/lib/site.py", "modified", "x = 2\n"},                // inside a linked folder
  };
  auto copy = Prepare(core::Context::Background(), opts);
  ASSERT_TRUE(copy) << copy.error().message();
  const std::string root = (*copy)->root();
  EXPECT_TRUE(root.starts_with(parent_ + "/" + std::string(kCopyPrefix))) << root;

  EXPECT_EQ((*copy)->applied(), 5);
  EXPECT_EQ((*copy)->linked(), (std::vector<std::string>{"node_modules", "web/node_modules"}));
  EXPECT_EQ((*copy)->Describe(),
            "Ran in a scratch copy of the workspace with 5 pending changes applied. Linked, not "
            "copied, so the tests' writes there reach the workspace: node_modules, "
            "web/node_modules.");
  EXPECT_EQ(testutil::ReadFileOrEmpty(root + "/calc.py"), "def add(a, b):\n    return a + b\n");
  EXPECT_EQ(testutil::ReadFileOrEmpty(root + "/pkg/new/mod.py"), "VALUE = 3\n");
  EXPECT_FALSE(core::PathExists(root + "/notes.md"));
  EXPECT_EQ(testutil::ReadFileOrEmpty(root + "/run.sh"), "#!/bin/sh\necho changed\n");
  EXPECT_EQ(testutil::ReadFileOrEmpty(root + "/old.txt"), "old, edited by the user\n");
  EXPECT_EQ(testutil::ReadFileOrEmpty(root + "/debug.log"), "ignored\n");
  EXPECT_EQ(testutil::ReadFileOrEmpty(root + "/build/keep.txt"), "tracked build file\n");
  EXPECT_EQ(testutil::ReadFileOrEmpty(root + "/.venv/lib/site.py"), "x = 2\n");
  EXPECT_FALSE(core::PathExists(root + "/.quendal"));

  Snapshot copied = Snap(root);
  // Copies keep mode and time; links stay links; linked folders point at
  // the workspace's.
  EXPECT_EQ(copied["build/keep.txt"], before["build/keep.txt"]);
  EXPECT_EQ(copied["run.sh"].mode, 0755u);
  EXPECT_EQ(copied["calc_link.py"].kind, 'l');
  EXPECT_EQ(copied["calc_link.py"].data, "calc.py");
  EXPECT_EQ(copied["node_modules"].kind, 'l');
  EXPECT_EQ(copied["node_modules"].data, ws_ + "/node_modules");
  EXPECT_EQ(copied[".venv"].kind, 'd');  // copied for real to take the pending change
  EXPECT_EQ(testutil::ReadFileOrEmpty(root + "/node_modules/pkg/index.js"),
            "module.exports = 1;\n");

  // git works in the copy: it sees the user's edit and the pending ones, and
  // what it writes stays in the copy.
  std::string status = Git("status --porcelain", root);
  EXPECT_NE(status.find(" M calc.py"), std::string::npos) << status;
  EXPECT_NE(status.find(" M old.txt"), std::string::npos) << status;
  EXPECT_NE(status.find("?? pkg/"), std::string::npos) << status;
  Git("add -A && git commit -q -m 'from the tests'", root);
  EXPECT_EQ(Git("log --format=%s -1", root), "from the tests\n");
  EXPECT_EQ(Git("log --format=%s -1", ws_), "init\n");

  EXPECT_EQ(Diff(before, Snap(ws_)), "");
  ASSERT_TRUE((*copy)->Remove());
  EXPECT_FALSE(core::PathExists(root));
  EXPECT_EQ(Diff(before, Snap(ws_)), "");  // removing never follows the links
}

// Whatever reaches a linked folder while the tests run is named, also a
// write that keeps the size and puts the time back.
TEST_F(WorkcopyTest, ChangesThroughLinkedFoldersAreNamed) {
  struct Case {
    std::string name;
    std::string script;  // run in the copy
    std::string named;   // "" when nothing changed
  } cases[] = {
      {"reads only", "cat data/a.txt data/sub/b.txt >/dev/null", ""},
      {"new file", "echo x > data/new.txt", "data/new.txt"},
      {"same size, time put back",
       "t=$(stat -c %y data/a.txt) && printf 'A\\n' > data/a.txt && touch -d \"$t\" data/a.txt",
       "data/a.txt"},
      {"mode", "chmod 600 data/sub/b.txt", "data/sub/b.txt"},
      {"new folder", "mkdir data/cache", "data/cache"},
      {"folder replaced by a file", "rm -r data/sub && touch data/sub", "data/sub, data/sub/b.txt"},
  };
  for (const auto& c : cases) {
    testutil::TempDir tmp;
    std::string ws = tmp.Mkdir("ws");
    tmp.Write("ws/data/a.txt", "a\n");
    tmp.Write("ws/data/sub/b.txt", "b\n");
    Options opts{.workspace = ws, .parent = tmp.Mkdir("parent")};
    opts.ignored = [](const core::ContextPtr&, const std::string&) {
      return std::vector<std::string>{"data"};
    };
    opts.link_above_files = 1;
    auto copy = Prepare(core::Context::Background(), opts);
    ASSERT_TRUE(copy) << copy.error().message();
    testutil::Sh(c.script, (*copy)->root());
    std::string want =
        "Ran in a scratch copy of the workspace with 0 pending changes applied. Linked, not "
        "copied, so the tests' writes there reach the workspace: data.";
    if (!c.named.empty()) {
      want += " Changed in the workspace through those links while the tests ran: " + c.named + ".";
    }
    EXPECT_EQ((*copy)->Describe(), want) << c.name;
  }
}

// A folder of checkouts of every kind: each gets a repository of its own in
// the copy, and git there never reaches the user's.
TEST_F(WorkcopyTest, EveryRepositoryInTheCopyIsItsOwn) {
  auto repo = [&](const std::string& rel) {
    std::string dir = tmp_.Mkdir(rel);
    tmp_.Write(rel + "/f.txt", rel + "\n");
    Git("init -q -b main && git add -A && git commit -q -m init", dir);
    return dir;
  };
  // A repository with a worktree in the folder and one outside it; a
  // worktree of a repository outside;
  // a submodule whose repository is a link out of the folder; a .git link
  // to a repository outside.
  std::string proj = repo("ws/proj");
  Git("worktree add -q ../proj-feature -b feature", proj);
  Git("worktree add -q " + tmp_.Sub("proj-outside") + " -b outside", proj);
  Git("worktree add -q " + ws_ + "/vendor/lib -b lib", repo("other"));
  std::string app = repo("ws/app");
  Git("-c protocol.file.allow=always submodule add -q " + repo("sub-src") +
          " sub >/dev/null 2>&1 && git commit -q -m sub",
      app);
  std::string moved = tmp_.Mkdir("elsewhere") + "/sub.git";
  testutil::Sh("mv .git/modules/sub " + moved + " && ln -s " + moved +
                   " .git/modules/sub && git config --file " + moved + "/config core.worktree " +
                   app + "/sub",
               app);
  // Links under modules/ to a folder of the user's that holds no
  // repository, and back to the repository itself.
  tmp_.Write("users-folder/notes.txt", "mine\n");
  testutil::Sh("ln -s " + tmp_.Sub("users-folder") + " .git/modules/elsewhere && ln -s .. " +
                   ".git/modules/loop",
               app);
  repo("linked-src");
  testutil::Sh("mkdir -p ws/linked && ln -s " + tmp_.Sub("linked-src/.git") + " ws/linked/.git",
               tmp_.path());
  const std::string before = TreeBytes();

  auto copy = Prepare(core::Context::Background(), Options{.workspace = ws_, .parent = parent_});
  ASSERT_TRUE(copy) << copy.error().message();
  const std::string root = (*copy)->root();
  const std::string box = core::RealPath(core::DirName(root)).value();
  std::vector<std::string> checkouts;
  for (const auto& line : core::Split(testutil::Sh("find . -name .git | sort", root), "\n")) {
    if (!line.empty()) checkouts.push_back(core::DirName(line.substr(2)));
  }
  std::sort(checkouts.begin(), checkouts.end());
  EXPECT_EQ(checkouts, (std::vector<std::string>{"app", "app/sub", "linked", "proj", "proj-feature",
                                                 "vendor/lib"}));
  for (const auto& rel : checkouts) {
    std::string dir = root + "/" + rel;
    for (const auto& where : core::Split(
             Git("rev-parse --path-format=absolute --absolute-git-dir --git-common-dir", dir),
             "\n")) {
      if (where.empty()) continue;
      EXPECT_TRUE(core::PathWithin(core::RealPath(where).value_or(where), box))
          << rel << ": " << where;
    }
    std::string top = core::TrimSpaceCopy(Git("rev-parse --show-toplevel", dir));
    EXPECT_EQ(core::RealPath(top), core::RealPath(dir)) << rel;
    Git("add -A && git commit -q --allow-empty -m 'from the tests'", dir);
  }
  for (const char* link : {"app/.git/modules/elsewhere", "app/.git/modules/loop"}) {
    std::string to = core::RealPath(root + "/" + link).value_or("");
    EXPECT_TRUE(core::PathWithin(to, box)) << link << " leads to " << to;
  }
  // The copy's worktrees are its own.
  EXPECT_NE(Git("worktree list", root + "/proj").find(root + "/proj-feature"), std::string::npos);
  const std::string worktrees = Git("worktree list --porcelain", root + "/proj");
  EXPECT_EQ(worktrees.find(ws_), std::string::npos) << worktrees;
  EXPECT_EQ(worktrees.find("proj-outside"), std::string::npos) << worktrees;
  EXPECT_EQ(TreeBytes(), before);
}

// Links of a workspace below the top of its work tree that lead out of it:
// where git would work in one of the workspace's repositories from there
// (or in another repository of the user's, which git enters through the
// link), the copy's link leads to the copy's stand-in (the rest of the work
// tree copied, the copy's own repository) or is left out, so that git
// through it never writes the user's repository; one to a small folder
// leads to a private copy of it.
TEST_F(WorkcopyTest, LinksOutOfTheWorkspaceNeverLeadGitIntoTheUsersRepository) {
  const std::string top = tmp_.Mkdir("top");
  tmp_.Write("top/shared/s.txt", "s\n");
  tmp_.Write("top/app/a.txt", "a\n");
  Git("init -q -b main && git add -A && git commit -q -m init && "
      "git worktree add -q ../feature -b feature",
      top);
  tmp_.Write("outside-data/d.txt", "d\n");
  const std::string other = tmp_.Mkdir("other");
  Git("init -q -b main && git commit -q --allow-empty -m other", other);
  const std::string ws = top + "/app";
  // The rest of the work tree links back into the workspace.
  ASSERT_EQ(::symlink(ws.c_str(), (top + "/shared/to-app").c_str()), 0);
  struct Link {
    std::string name, target;
  } links[] = {
      {"up", ".."},
      {"shared", "../shared"},
      {"gitdir", top + "/.git"},
      {"data", tmp_.Sub("outside-data")},
      {"other", other},
      {"feature", tmp_.Sub("feature")},
  };
  for (const auto& l : links) {
    ASSERT_EQ(::symlink(l.target.c_str(), (ws + "/" + l.name).c_str()), 0) << l.name;
  }
  const std::string before = TreeBytes();

  auto copy = Prepare(core::Context::Background(), Options{.workspace = ws, .parent = parent_});
  ASSERT_TRUE(copy) << copy.error().message();
  const std::string root = (*copy)->root();
  const std::string base = core::RealPath(core::DirName(root)).value();
  auto leads = [&](const std::string& name) {
    return core::RealPath(root + "/" + name).value_or("(none)");
  };
  EXPECT_EQ(leads("up"), base);
  EXPECT_EQ(leads("shared"), base + "/shared");
  EXPECT_EQ(leads("gitdir"), base + "/.git");
  EXPECT_TRUE(leads("data").starts_with(core::DirName(base) + "/")) << leads("data");
  EXPECT_EQ(leads("other"), "(none)");
  EXPECT_EQ(leads("feature"), "(none)");
  EXPECT_EQ(leads("shared/to-app"), core::RealPath(root).value());
  EXPECT_EQ(testutil::ReadFileOrEmpty(root + "/up/shared/s.txt"), "s\n");
  EXPECT_EQ(testutil::ReadFileOrEmpty(root + "/shared/s.txt"), "s\n");
  EXPECT_EQ(testutil::ReadFileOrEmpty(root + "/data/d.txt"), "d\n");
  for (const char* left : {"feature", "other"}) {
    EXPECT_NE((*copy)->Describe().find(std::string(left) +
                                       " (a link to where git works in a repository the copy "
                                       "does not hold)"),
              std::string::npos)
        << (*copy)->Describe();
  }
  // git through the links works in the copy's own repository.
  for (const char* through : {"up", "shared", "up/app"}) {
    std::string dir = root + "/" + through;
    EXPECT_EQ(core::RealPath(core::TrimSpaceCopy(Git("rev-parse --absolute-git-dir", dir))),
              base + "/.git")
        << through;
    Git("add -A && git commit -q --allow-empty -m tests", dir);
  }
  Git("--git-dir=gitdir commit -q --allow-empty -m tests", root);
  EXPECT_EQ(TreeBytes(), before);
}

// Links out of the workspace to places that are no repository: the tests'
// writes through them stay in the copy where they can (a small folder or a
// file copied privately, a broken link left out); a place too large to copy
// stays linked, and the record says so.
TEST_F(WorkcopyTest, LinksOutOfTheWorkspaceLeadToPrivateCopies) {
  tmp_.Write("ws/a.txt", "a\n");
  tmp_.Write("outside-data/d.txt", "d\n");
  tmp_.Write("outside-big/1.txt", "1\n");
  tmp_.Write("outside-big/2.txt", "2\n");
  tmp_.Write("cfg/app.ini", "a=1\n");
  tmp_.Mkdir("spool");
  testutil::Sh(
      "ln -s ../outside-data data && ln -s ../outside-big big && ln -s ../cfg/app.ini app.ini && "
      "ln -s ../spool/new.txt spooled",
      ws_);
  const std::string before = TreeBytes();
  Options opts{.workspace = ws_, .parent = parent_};
  opts.link_above_files = 1;
  auto copy = Prepare(core::Context::Background(), opts);
  ASSERT_TRUE(copy) << copy.error().message();
  const std::string root = (*copy)->root();
  EXPECT_EQ(testutil::ReadFileOrEmpty(root + "/data/d.txt"), "d\n");
  EXPECT_EQ(testutil::ReadFileOrEmpty(root + "/app.ini"), "a=1\n");
  EXPECT_FALSE(core::PathExists(root + "/spooled"));
  EXPECT_EQ((*copy)->linked_out(), (std::vector<std::string>{"big"}));
  const std::string said = (*copy)->Describe();
  EXPECT_NE(said.find(" Linked out of the workspace, so the tests' writes there reach where the "
                      "links lead: big."),
            std::string::npos)
      << said;
  EXPECT_NE(said.find("spooled (a link out of the workspace to nothing)"), std::string::npos)
      << said;
  // What tests write through the others stays in the copy.
  tmp_.Write(root.substr(tmp_.path().size() + 1) + "/data/new.txt", "x\n");
  testutil::Sh("echo b=2 > app.ini && echo s > spooled", root);
  EXPECT_EQ(TreeBytes(), before);
}

TEST_F(WorkcopyTest, WithoutGitNothingIsLinked) {
  tmp_.Write("ws/node_modules/pkg/index.js", "x\n");
  tmp_.Write("ws/a.txt", "a\n");
  auto copy = Prepare(core::Context::Background(), Options{.workspace = ws_, .parent = parent_});
  ASSERT_TRUE(copy) << copy.error().message();
  EXPECT_TRUE((*copy)->linked().empty());
  EXPECT_EQ((*copy)->Describe(),
            "Ran in a scratch copy of the workspace with 0 pending changes applied.");
  EXPECT_EQ(testutil::ReadFileOrEmpty((*copy)->root() + "/node_modules/pkg/index.js"), "x\n");
  EXPECT_EQ((*copy)->files(), 2u);
}

TEST_F(WorkcopyTest, RefusedChangesLeaveNothingBehind) {
  std::string outside = tmp_.Mkdir("outside");
  tmp_.Write("ws/a.txt", "a\n");
  ASSERT_EQ(::symlink(outside.c_str(), (ws_ + "/out").c_str()), 0);
  struct Case {
    std::string name;
    PendingFile pending;
    std::string error;
  } cases[] = {
      {"escapes the workspace", {"../x.txt", "created", "x"}, "path escapes the workspace"},
      {"through a link that leaves the copy",
       {"out/x.txt", "created", "x"},
       "path escapes the workspace: \"out/x.txt\""},
  };
  for (const auto& c : cases) {
    auto copy = Prepare(core::Context::Background(),
                        Options{.workspace = ws_, .parent = parent_, .pending = {c.pending}});
    ASSERT_FALSE(copy) << c.name;
    EXPECT_NE(copy.error().message().find(c.error), std::string::npos)
        << c.name << ": " << copy.error().message();
    EXPECT_EQ(testutil::Sh("ls -A " + parent_), "") << c.name;
    EXPECT_EQ(testutil::Sh("ls -A " + outside), "") << c.name;
  }

  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  cancel();
  auto stopped = Prepare(ctx, Options{.workspace = ws_, .parent = parent_});
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().Is(core::kCanceled)) << stopped.error().message();
  EXPECT_EQ(testutil::Sh("ls -A " + parent_), "");
}

// A build tree that cannot be configured again in the copy is taken out of
// it from the copy's root without following a link: a configure run that
// put a link in the copy (here one to a folder of the user's) cannot make
// that removal reach the folder it leads to.
TEST_F(WorkcopyTest, FailedReconfigureRemovesNothingThroughALink) {
  tmp_.Write("ws/a.txt", "a\n");
  tmp_.Write("ws/out/build/CMakeCache.txt", "CMAKE_HOME_DIRECTORY:INTERNAL=" + ws_ + "\n");
  const std::string theirs = tmp_.Write("victim/build/keep.txt", "theirs");
  testutil::WriteScript(tmp_.Sub("bin/cmake"),
                        "#!/bin/sh\nd=$(dirname \"$1\")\nmv \"$d\" \"$d.moved\"\n"
                        "ln -s '" +
                            tmp_.Sub("victim") + "' \"$d\"\nexit 1\n");
  testutil::ScopedEnv path("PATH", tmp_.Sub("bin") + ":" + core::Getenv("PATH"));
  auto copy = Prepare(core::Context::Background(),
                      Options{.workspace = ws_,
                              .parent = parent_,
                              .ignored = [](const core::ContextPtr&, const std::string&) {
                                return std::vector<std::string>{"out/build"};
                              }});
  ASSERT_TRUE(copy) << copy.error().message();
  EXPECT_NE((*copy)->Describe().find("configuring it again in the copy failed"), std::string::npos)
      << (*copy)->Describe();
  EXPECT_EQ(testutil::ReadFileOrEmpty(theirs), "theirs");
  copy->reset();
  EXPECT_EQ(testutil::ReadFileOrEmpty(theirs), "theirs");
}

// CMake configuring a build tree again runs the project's scripts, which
// may start git: it gets what every program of the folder gets, for the
// copy; where that cannot be had, the build tree is left out.
TEST_F(WorkcopyTest, ConfiguringAgainGetsTheEnvironmentOfTheFoldersPrograms) {
  tmp_.Write("ws/a.txt", "a\n");
  tmp_.Write("ws/out/build/CMakeCache.txt", "CMAKE_HOME_DIRECTORY:INTERNAL=" + ws_ + "\n");
  const std::string seen = tmp_.Sub("seen");
  testutil::WriteScript(tmp_.Sub("bin/cmake"),
                        "#!/bin/sh\necho \"$QD_PROGRAM_ENV\" > '" + seen + "'\n");
  testutil::ScopedEnv path("PATH", tmp_.Sub("bin") + ":" + core::Getenv("PATH"));
  std::string asked_for;
  Options opts{.workspace = ws_,
               .parent = parent_,
               .ignored = [](const core::ContextPtr&, const std::string&) {
                 return std::vector<std::string>{"out/build"};
               }};
  opts.program_env = [&](const std::string& folder) -> core::Result<std::vector<std::string>> {
    asked_for = folder;
    return std::vector<std::string>{"QD_PROGRAM_ENV=guarded"};
  };
  auto copy = Prepare(core::Context::Background(), opts);
  ASSERT_TRUE(copy) << copy.error().message();
  EXPECT_EQ(testutil::ReadFileOrEmpty(seen), "guarded\n");
  EXPECT_EQ(asked_for, (*copy)->root());
  EXPECT_EQ((*copy)->reconfigured(), std::vector<std::string>{"out/build"});
  copy->reset();

  ::unlink(seen.c_str());
  opts.program_env = [](const std::string&) -> core::Result<std::vector<std::string>> {
    return core::Fail("read git config: refused");
  };
  auto refused = Prepare(core::Context::Background(), opts);
  ASSERT_TRUE(refused) << refused.error().message();
  EXPECT_FALSE(core::PathExists(seen)) << "CMake ran without the folder's guard";
  EXPECT_NE((*refused)->Describe().find("read git config: refused"), std::string::npos)
      << (*refused)->Describe();
}

TEST_F(WorkcopyTest, RemovalAndStaleCopies) {
  tmp_.Write("ws/a.txt", "a\n");
  // Folders named as copies are, old or new, are nobody's to remove by
  // their name: only the copy made here goes with it.
  std::string old_copy = tmp_.Write("thread/test-copy-old/x/y.txt", "y");
  testutil::Sh("touch -d '2 hours ago' " + parent_ + "/test-copy-old");
  tmp_.Write("thread/test-copy-new/z.txt", "z");

  auto copy = Prepare(core::Context::Background(), Options{.workspace = ws_, .parent = parent_});
  ASSERT_TRUE(copy) << copy.error().message();
  EXPECT_EQ(testutil::ReadFileOrEmpty(old_copy), "y");
  EXPECT_TRUE(core::PathExists(parent_ + "/test-copy-new"));

  // A test that locked folders of the copy does not keep it from going.
  std::string root = (*copy)->root();
  tmp_.Write(root.substr(tmp_.path().size() + 1) + "/locked/inner/f.txt", "f");
  ::chmod((root + "/locked/inner").c_str(), 0);
  ::chmod((root + "/locked").c_str(), 0500);
  copy->reset();
  EXPECT_FALSE(core::PathExists(root));

  // No parent that takes it: the system temp folder.
  testutil::ScopedEnv tmpdir("TMPDIR", tmp_.Mkdir("tmp"));
  auto fallback = Prepare(core::Context::Background(),
                          Options{.workspace = ws_, .parent = tmp_.Sub("missing/folder")});
  ASSERT_TRUE(fallback) << fallback.error().message();
  EXPECT_TRUE((*fallback)->root().starts_with(tmp_.Sub("tmp/test-copy-")));
}

}  // namespace
}  // namespace workcopy
