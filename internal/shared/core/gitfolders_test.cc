#include "internal/shared/core/gitfolders.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "internal/shared/core/files.h"
#include "internal/shared/core/removal.h"
#include "internal/shared/testutil/testutil.h"

namespace core {
namespace {

Fd OpenDir(const std::string& path) {
  return Fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// A workspace whose repository folder is known under a name that says
// nothing (git keeps it wherever a .git file points), with a link to it
// and a .git file naming it.
struct Fixture {
  testutil::TempDir ws;
  Fixture() {
    ws.Write("store/config", "[core]\n");
    ws.Write("store/hooks/README", "hooks\n");
    ws.Write("src/main.c", "int main;\n");
    ws.Write("sub/.git", "gitdir: ../store\n");
    EXPECT_EQ(::symlink("store", ws.Sub("tools").c_str()), 0);
    KnowGitFolders(ws.path(), GitFoldersAt({ws.Sub("store"), ws.Sub("sub/.git")}));
  }
  ~Fixture() { KnowGitFolders(ws.path(), {}); }
};

TEST(GitFolders, RefusedByWhatTheFolderIsNotByItsName) {
  Fixture f;
  struct Case {
    std::string title;
    std::string dir;   // opened as the process would reach it
    std::string name;  // the entry written there
    bool refused;
  } cases[] = {
      {"the folder itself", "store", "config", true},
      {"a folder below it", "store/hooks", "pre-commit", true},
      {"reached through a link", "tools", "config", true},
      {"below it through a link", "tools/hooks", "pre-commit", true},
      {"the .git file naming it", "sub", ".git", true},
      {"beside it", "src", "main.c", false},
      {"a new file beside the .git file", "sub", "x.txt", false},
      {"the workspace", ".", "store", true},
      {"a link to it is an entry of its own", ".", "tools", false},
  };
  for (const auto& c : cases) {
    Fd dir = OpenDir(f.ws.Sub(c.dir));
    ASSERT_TRUE(dir) << c.title;
    auto st = RefuseInGitFolder(dir.get(), c.name, c.dir + "/" + c.name);
    EXPECT_EQ(!st, c.refused) << c.title;
    if (!st) {
      EXPECT_TRUE(st.error().Is(kErrInGitFolder)) << c.title;
      EXPECT_NE(st.error().message().find("refusing " + c.dir + "/" + c.name), std::string::npos)
          << st.error().message();
    }
  }
  // A repository made after the answer is told by what its folder holds,
  // as git tells one; a folder that only looks half like one is not.
  f.ws.Write("made/HEAD", "ref: refs/heads/main\n");
  f.ws.Mkdir("made/objects");
  f.ws.Mkdir("made/refs");
  f.ws.Write("wt/HEAD", "ref: refs/heads/x\n");
  f.ws.Write("wt/commondir", "../made\n");
  f.ws.Write("nearly/HEAD", "x\n");
  f.ws.Mkdir("nearly/objects");
  for (const auto& [dir, refused] : std::vector<std::pair<std::string, bool>>{
           {"made", true}, {"made/refs", true}, {"wt", true}, {"nearly", false}}) {
    Fd d = OpenDir(f.ws.Sub(dir));
    auto st = RefuseInGitFolder(d.get(), "x", dir + "/x");
    EXPECT_EQ(!st, refused) << dir;
    if (!st) EXPECT_TRUE(st.error().Is(kErrInGitFolder)) << dir;
  }
  // A folder named .git that no repository answer named is not judged by
  // its name here; renaming the known folder does not hide it.
  f.ws.Write("plain/.git/notes", "x");
  Fd plain = OpenDir(f.ws.Sub("plain/.git"));
  EXPECT_TRUE(RefuseInGitFolder(plain.get(), "notes", "plain/.git/notes"));
  ASSERT_EQ(::rename(f.ws.Sub("store").c_str(), f.ws.Sub("renamed").c_str()), 0);
  Fd renamed = OpenDir(f.ws.Sub("renamed/hooks"));
  EXPECT_FALSE(RefuseInGitFolder(renamed.get(), "pre-commit", "renamed/hooks/pre-commit"));
}

TEST(GitFolders, AnswerForATreeReplacesItsLastOne) {
  Fixture f;
  Fd hooks = OpenDir(f.ws.Sub("store/hooks"));
  EXPECT_FALSE(RefuseInGitFolder(hooks.get(), "x", "x"));
  KnowGitFolders(f.ws.path(), {});
  EXPECT_TRUE(RefuseInGitFolder(hooks.get(), "x", "x"));
  // Another tree's answer stays beside this one.
  testutil::TempDir other;
  KnowGitFolders(other.path(), GitFoldersAt({f.ws.Sub("store")}));
  EXPECT_FALSE(RefuseInGitFolder(hooks.get(), "x", "x"));
  KnowGitFolders(f.ws.path(), GitFoldersAt({f.ws.Sub("src")}));
  EXPECT_FALSE(RefuseInGitFolder(hooks.get(), "x", "x"));
  KnowGitFolders(other.path(), {});
  EXPECT_TRUE(RefuseInGitFolder(hooks.get(), "x", "x"));
  // A partial answer adds to what is known and forgets nothing.
  KnowGitFolders(f.ws.path(), GitFoldersAt({f.ws.Sub("store")}));
  KnowGitFolders(f.ws.path(), GitFoldersAt({f.ws.Sub("src")}), /*replace=*/false);
  EXPECT_FALSE(RefuseInGitFolder(hooks.get(), "x", "x"));
  Fd src = OpenDir(f.ws.Sub("src"));
  EXPECT_FALSE(RefuseInGitFolder(src.get(), "main.c", "src/main.c"));
}

// The program's own writes below a folder it names (the workspace's
// .quendal, docs/loops) follow no link, and none lands in a git folder
// either: a repository can commit a folder that git takes for a bare
// repository.
TEST(GitFolders, WritesBelowABaseStayOutOfGitFolders) {
  testutil::TempDir ws;
  ws.Write(".quendal/HEAD", "ref: refs/heads/main\n");
  ws.Write(".quendal/config", "[core]\n");
  ws.Write("docs/ok.md", "x");
  KnowGitFolders(ws.path(), GitFoldersAt({ws.Sub(".quendal")}));
  struct Case {
    std::string title;
    std::function<Status()> op;
    bool refused;
  } cases[] = {
      {"write in it", [&] { return WriteFileBelow(ws.path(), ".quendal/config", "x", 0644); },
       true},
      {"write below it",
       [&] { return WriteFileBelow(ws.path(), ".quendal/sessions/a/session.json", "x", 0644); },
       true},
      {"make a folder below it",
       [&]() -> Status {
         TRY(MakeDirBelow(ws.path(), ".quendal/sessions"));
         return {};
       },
       true},
      {"remove in it", [&] { return RemoveBelow(ws.path(), ".quendal/config"); }, true},
      {"remove it", [&] { return RemoveBelow(ws.path(), ".quendal"); }, true},
      {"write beside it", [&] { return WriteFileBelow(ws.path(), "docs/loops/a.md", "x", 0644); },
       false},
      {"remove beside it", [&] { return RemoveBelow(ws.path(), "docs/ok.md"); }, false},
  };
  for (const auto& c : cases) {
    auto st = c.op();
    EXPECT_EQ(!st, c.refused) << c.title;
    if (!st) EXPECT_TRUE(st.error().Is(kErrInGitFolder)) << c.title << ": " << st.error().message();
  }
  EXPECT_EQ(testutil::ReadFileOrEmpty(ws.Sub(".quendal/config")), "[core]\n");
  EXPECT_FALSE(PathExists(ws.Sub(".quendal/sessions")));
  EXPECT_EQ(testutil::ReadFileOrEmpty(ws.Sub("docs/loops/a.md")), "x");
  KnowGitFolders(ws.path(), {});
}

TEST(Files, WriteIfStillChecksRightBeforeTheRename) {
  testutil::TempDir tmp;
  std::string p = tmp.Write("notes.txt", "theirs\n");
  Fd dir = OpenDir(tmp.path());
  int asked = 0;
  // What another program saved while the new text was written stays.
  auto refuse = [&]() -> Status {
    ++asked;
    EXPECT_EQ(testutil::ReadFileOrEmpty(p), "theirs\n");  // nothing replaced yet
    return Fail("changed meanwhile");
  };
  auto st = WriteFileAtIf(dir.get(), "notes.txt", "ours\n", 0644, nullptr, p, refuse);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "changed meanwhile");
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(testutil::ReadFileOrEmpty(p), "theirs\n");
  EXPECT_EQ(EntryNames(dir.get()), std::vector<std::string>{"notes.txt"});  // no leftover
  // A file that must be new is not written over one made in that moment.
  st = WriteFileAtIf(
      dir.get(), "fresh.txt", "ours\n", 0644, nullptr, tmp.Sub("fresh.txt"),
      [&]() -> Status {
        tmp.Write("fresh.txt", "made meanwhile\n");
        return {};
      },
      true);
  ASSERT_FALSE(st);
  EXPECT_EQ(testutil::ReadFileOrEmpty(tmp.Sub("fresh.txt")), "made meanwhile\n");
  ASSERT_TRUE(
      WriteFileAtIf(dir.get(), "notes.txt", "ours\n", 0644, nullptr, p, [] { return Status{}; }));
  EXPECT_EQ(testutil::ReadFileOrEmpty(p), "ours\n");
}

}  // namespace
}  // namespace core
