// Keep and undo write where a path really lands: never into a git folder,
// however the path reaches it; through a link the user had only inside the
// workspace, saying so, and an undo puts back what was there, the link
// included; and never over what another program saved while the new text
// was being written.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "internal/quendaldesktop/changes/journals.h"
#include "internal/quendaldesktop/changes/store_fixture_test.h"
#include "internal/quendaldesktop/gitstore/git_fixture_test.h"
#include "internal/quendaldesktop/safepath/beneath.h"
#include "internal/shared/core/strings.h"

namespace changes {
namespace {

namespace fs = std::filesystem;

template <typename T>
core::Status Status(const core::Result<T>& r) {
  if (!r) return std::unexpected(r.error());
  return {};
}

class LinksTest : public StoreTest {
 protected:
  void Link(const std::string& target, const std::string& rel) {
    ASSERT_EQ(::symlink(target.c_str(), Ws(rel).c_str()), 0) << rel;
  }
  bool IsLink(const std::string& rel) const { return fs::is_symlink(Ws(rel)); }
  // A thread's change file as a repository can commit it: one set.
  void Committed(const std::string& status, std::vector<PendingFileChange> files) {
    PendingChangeSet set = newSet("s", status);
    set.files = std::move(files);
    WriteSets("s", {set});
    id_ = set.id;
  }
  std::string id_;
};

class GitFolderTest : public LinksTest {
 protected:
  GitFolderTest() {
    testutil::Sh("git init -q -b main", tmp_.path());
    config_ = Read(".git/config");
  }
  // The repository is as it was: its configuration, no hook, no file made.
  void ExpectGitUntouched() {
    EXPECT_EQ(Read(".git/config"), config_);
    EXPECT_FALSE(Exists(".git/hooks/pre-commit"));
    EXPECT_FALSE(Exists(".git/info/attributes"));
    EXPECT_EQ(Read("store/config"), "[core]\n\tbare = false\n");
  }
  gitstore::IsolatedGit git_;
  std::string config_;
};

// Every way a path of a batch can reach a git folder, through keep (from a
// chat's proposal and from a committed thread), undo and a deletion: each
// is refused, and the repository stays as it was.
TEST_F(GitFolderTest, NoBatchWritesIntoAGitFolderWhateverThePathCrosses) {
  // A second repository whose folder has another name: a .git file names it.
  testutil::Sh("git init -q --bare store && printf '[core]\\n\\tbare = false\\n' > store/config",
               tmp_.path());
  tmp_.Write("sub/.git", "gitdir: ../store\n");
  Link(".git", "tools");            // a committed link to the repository
  Link(".git/config", "cfg");       // a link to its configuration
  Link("store", "vendor");          // a link to the repository named by a .git file
  Link("tools/hooks", "hooks-in");  // a link through a link
  const std::string evil = "[core]\n\tfsmonitor = ./x.sh\n";
  struct Case {
    std::string path;
    std::string change_type;  // "" writes
  } cases[] = {
      {"tools/config", ""}, {"tools/hooks/pre-commit", ""},   {"tools/info/attributes", ""},
      {"cfg", ""},          {"hooks-in/pre-commit", ""},      {"vendor/config", ""},
      {"store/config", ""},  // named without a link or a .git at all
      {"sub/.git", ""},     {"tools/description", "deleted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Recorded from a proposal: refused at once, nothing recorded.
    auto recorded = store_.RecordEdits(ctx_, "r", {{c.path, evil, c.change_type}});
    if (recorded) {
      EXPECT_TRUE(recorded->files.empty()) << "recorded " << c.path;
    } else {
      EXPECT_TRUE(core::Contains(recorded.error().message(), "git folder"))
          << recorded.error().message();
    }
    // Kept from a committed thread.
    PendingFileChange f{.path = c.path,
                        .change_type = c.change_type.empty() ? "modified" : "deleted",
                        .after = c.change_type.empty() ? evil : ""};
    Committed("pending", {f});
    auto kept = store_.Keep(ctx_, "s", id_);
    ASSERT_FALSE(kept);
    EXPECT_TRUE(core::Contains(kept.error().message(), "git folder")) << kept.error().message();
    // Undone from a committed thread that says it was kept.
    f.before = evil;
    f.after = Read(".git/config");
    Committed("kept", {f});
    auto undone = store_.Undo(ctx_, "s", id_);
    ASSERT_FALSE(undone);
    EXPECT_TRUE(core::Contains(undone.error().message(), "git folder")) << undone.error().message();
    ExpectGitUntouched();
    EXPECT_TRUE(Exists(".git/description"));
  }
  // A file beside them keeps as ever.
  PendingChangeSet ok = Record("s2", {{"src/main.c", "int main;\n", ""}});
  ASSERT_TRUE(store_.Keep(ctx_, "s2", ok.id));
  EXPECT_EQ(Read("src/main.c"), "int main;\n");
}

// A folder moved into a git folder while a keep writes in it (another
// process of the user's, in that moment) gets nothing: the place is judged
// again right before the rename.
TEST_F(GitFolderTest, AFolderMovedIntoAGitFolderMidwayGetsNothing) {
  tmp_.Write("notes/a.txt", "a0\n");
  PendingChangeSet set = Record("s", {{"notes/a.txt", "a1\n", ""}});
  int moved = 0;
  safepath::testing::SetWrittenHook([&](const std::string& shown) {
    if (shown != Ws("notes/a.txt") || moved++) return;
    ASSERT_EQ(::rename(Ws("notes").c_str(), Ws(".git/notes").c_str()), 0);
  });
  auto kept = store_.Keep(ctx_, "s", set.id);
  safepath::testing::SetWrittenHook(nullptr);
  ASSERT_EQ(moved, 1);
  ASSERT_FALSE(kept);
  EXPECT_TRUE(core::Contains(kept.error().message(), "git folder")) << kept.error().message();
  EXPECT_EQ(Read(".git/notes/a.txt"), "a0\n");
}

// A link the user had is written through only inside the workspace, and the
// set says where the text went; undo writes back there, leaves the link as
// it is, and claims no link was put there.
TEST_F(LinksTest, KeepAndUndoThroughALinkTheUserHad) {
  tmp_.Write("docs/README.md", "original\n");
  tmp_.Write("lib/a.txt", "a0\n");
  Link("docs/README.md", "README.md");
  Link("lib", "src");
  PendingChangeSet set = Record("s", {{"README.md", "kept\n", ""}, {"src/a.txt", "a1\n", ""}});
  auto kept = store_.Keep(ctx_, "s", set.id);
  ASSERT_TRUE(kept) << kept.error().message();
  ASSERT_EQ(kept->files.size(), 2u);
  EXPECT_EQ(kept->files[0].through, "docs/README.md");
  EXPECT_EQ(kept->files[1].through, "lib/a.txt");
  EXPECT_TRUE(IsLink("README.md"));
  EXPECT_EQ(Read("docs/README.md"), "kept\n");
  EXPECT_EQ(Read("lib/a.txt"), "a1\n");
  EXPECT_TRUE(core::Contains(ChangesFile("s"), "\"through\": \"docs/README.md\""));

  std::vector<LeftFile> left;
  auto undone = store_.Undo(ctx_, "s", set.id, &left);
  ASSERT_TRUE(undone) << undone.error().message();
  EXPECT_TRUE(left.empty()) << left[0].path << ": " << left[0].reason;
  EXPECT_TRUE(IsLink("README.md"));
  EXPECT_EQ(fs::read_symlink(Ws("README.md")), "docs/README.md");
  EXPECT_EQ(Read("docs/README.md"), "original\n");
  EXPECT_EQ(Read("lib/a.txt"), "a0\n");

  // Once the link leads elsewhere, undo writes nothing through it and says
  // why; one put where there was none is named as such.
  ASSERT_TRUE(store_.Keep(ctx_, "s", set.id));
  tmp_.Write("other/a.txt", "a1\n");
  ASSERT_EQ(::unlink(Ws("src").c_str()), 0);
  Link("other", "src");
  ASSERT_EQ(::unlink(Ws("README.md").c_str()), 0);
  tmp_.Write("README.md", "kept\n");
  left.clear();
  ASSERT_TRUE(store_.Undo(ctx_, "s", set.id, &left));
  ASSERT_EQ(left.size(), 2u);
  // The file the user put where the link was holds the text the keep
  // wrote, but it is not where the keep wrote.
  EXPECT_EQ(left[0].path, "README.md");
  EXPECT_EQ(left[0].reason,
            "the link this change was written through was replaced; undo writes nothing in its "
            "place");
  EXPECT_EQ(Read("README.md"), "kept\n");
  EXPECT_EQ(Read("docs/README.md"), "kept\n");
  EXPECT_EQ(left[1].path, "src/a.txt");
  EXPECT_EQ(left[1].reason,
            "the link this change was written through leads elsewhere now; undo writes nothing "
            "through it");
  EXPECT_EQ(Read("other/a.txt"), "a1\n");
  EXPECT_EQ(Read("lib/a.txt"), "a1\n");

  PendingChangeSet plain = Record("p", {{"plain.txt", "p1\n", ""}});
  ASSERT_TRUE(store_.Keep(ctx_, "p", plain.id));
  tmp_.Write("elsewhere.txt", "p1\n");
  ASSERT_EQ(::unlink(Ws("plain.txt").c_str()), 0);
  Link("elsewhere.txt", "plain.txt");
  left.clear();
  ASSERT_TRUE(store_.Undo(ctx_, "p", plain.id, &left));
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].reason,
            "a link was put at this path after the change was kept; undo writes nothing through "
            "it");
  EXPECT_EQ(Read("elsewhere.txt"), "p1\n");
}

// A kept deletion of a link removes the link, not what it leads to; its
// undo brings back the link, never a copy of the file.
TEST_F(LinksTest, UndoOfAKeptDeletionOfALinkBringsBackTheLink) {
  tmp_.Write("docs/guide.md", "the guide\n");
  Link("docs/guide.md", "GUIDE.md");
  Link("missing/yet.txt", "dangling");
  PendingChangeSet set = Record("s", {{"GUIDE.md", "", "deleted"}});
  ASSERT_EQ(set.files.size(), 1u);
  auto kept = store_.Keep(ctx_, "s", set.id);
  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_EQ(kept->files[0].before_link, "docs/guide.md");
  EXPECT_FALSE(Exists("GUIDE.md"));
  EXPECT_EQ(Read("docs/guide.md"), "the guide\n");
  ASSERT_TRUE(store_.Undo(ctx_, "s", set.id));
  ASSERT_TRUE(IsLink("GUIDE.md"));
  EXPECT_EQ(fs::read_symlink(Ws("GUIDE.md")), "docs/guide.md");
  EXPECT_EQ(Read("docs/guide.md"), "the guide\n");

  // A change file that came with the folder does not make a link out of
  // the workspace or into a git folder.
  for (const std::string& text :
       {std::string("/etc/passwd"), std::string("../outside"), std::string(".git/config")}) {
    SCOPED_TRACE(text);
    Committed("kept",
              {{.path = "made.txt", .change_type = "deleted", .before = "x", .before_link = text}});
    auto undone = store_.Undo(ctx_, "s", id_);
    ASSERT_FALSE(undone);
    EXPECT_TRUE(core::Contains(undone.error().message(), "cannot bring back the link made.txt"))
        << undone.error().message();
    EXPECT_FALSE(Exists("made.txt"));
  }
}

// A keep through a link cut short, whose journal the thread's folder holds:
// the journal names where the file really is, and the set that wrote there
// still reads "interrupted" until the original is back.
TEST_F(LinksTest, AKeepThroughALinkCutShortHoldsItsSet) {
  tmp_.Write("docs/README.md", "original\n");
  Link("docs/README.md", "README.md");
  PendingChangeSet set = Record("s", {{"README.md", "kept\n", ""}});
  Journal journal(tmp_.path());
  ASSERT_TRUE(journal.Write(Ws("README.md"), "README.md", "kept\n"));
  tmp_.Write(".quendal/sessions/s/changes-journal.json",
             jsonutil::MarshalFile(journal.Record("not yet saved")));
  ASSERT_TRUE(journal.Apply());
  ASSERT_EQ(Read("docs/README.md"), "kept\n");

  ChangesNotes notes;
  auto list = store_.List(ctx_, "s", &notes);
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(notes.interrupted.size(), 1u);
  EXPECT_EQ(notes.interrupted[0].sets, std::vector<std::string>{set.id});
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].status, "interrupted");
  auto back = store_.RestoreInterrupted(ctx_, "s", notes.interrupted[0].id, nullptr);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_TRUE(IsLink("README.md"));
  EXPECT_EQ(Read("docs/README.md"), "original\n");
}

// Another program's atomic save that lands while a keep or undo writes the
// same file (after the check before writing, before the rename) is never
// written over: the batch stops, names the file, and puts the rest back.
TEST_F(LinksTest, ASaveLandingWhileTheNewTextIsWrittenIsKept) {
  tmp_.Write("a.txt", "a0\n");
  tmp_.Write("big.txt", "b0\n");
  PendingChangeSet set =
      Record("s", {{"a.txt", "a1\n", ""}, {"big.txt", "b1\n", ""}, {"new.txt", "n1\n", ""}});
  struct Case {
    std::string title;
    std::string file;   // saved by the other program while it is written
    std::string saved;  // what it saves
    std::function<core::Status()> op;
    std::string left_as;  // what every other file holds afterwards
  } cases[] = {
      {"keep over a file", "big.txt", "the editor's save\n",
       [&] { return Status(store_.Keep(ctx_, "s", set.id)); }, "0"},
      {"keep of a new file", "new.txt", "made meanwhile\n",
       [&] { return Status(store_.Keep(ctx_, "s", set.id)); }, "0"},
      {"undo", "big.txt", "the editor's save\n",
       [&] { return Status(store_.Undo(ctx_, "s", set.id)); }, "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    if (c.left_as == "1") {
      safepath::testing::SetWrittenHook(nullptr);
      ASSERT_TRUE(store_.Keep(ctx_, "s", set.id));
    }
    int landed = 0;
    safepath::testing::SetWrittenHook([&](const std::string& shown) {
      if (shown != Ws(c.file) || landed++) return;
      // An editor's atomic save: a new file renamed over the old one.
      tmp_.Write(c.file + ".swp", c.saved);
      ASSERT_EQ(::rename(Ws(c.file + ".swp").c_str(), Ws(c.file).c_str()), 0);
    });
    auto st = c.op();
    safepath::testing::SetWrittenHook(nullptr);
    ASSERT_EQ(landed, 1);
    ASSERT_FALSE(st);
    EXPECT_TRUE(core::Contains(st.error().message(), c.file + " was changed by something else"))
        << st.error().message();
    EXPECT_EQ(Read(c.file), c.saved);
    EXPECT_EQ(Read("a.txt"), "a" + c.left_as + "\n");
    if (c.file != "big.txt") EXPECT_EQ(Read("big.txt"), "b" + c.left_as + "\n");
    // Put the workspace back as the case began.
    ASSERT_EQ(::unlink(Ws(c.file).c_str()), 0);
    if (c.file == "big.txt") tmp_.Write("big.txt", "b" + c.left_as + "\n");
  }
}

}  // namespace
}  // namespace changes
