// What a keep or undo replays is only its own record, and what it writes is
// only what its plan read: journals that came with the folder are never
// replayed, a file changed under a batch stops it, and an editor's save
// waits for it.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "internal/quendaldesktop/changes/store_fixture_test.h"
#include "internal/shared/core/hash.h"
#include "internal/shared/core/strings.h"

namespace changes {
namespace {

struct Planted {
  std::string name;
  jsonutil::Json entry;  // one file of the journal
};

jsonutil::Json Entry(std::string path, std::string was, int mode, std::string text, bool removes,
                     std::string wrote = "") {
  jsonutil::Json j = {{"path", path}, {"was", was},         {"mode", mode},
                      {"text", text}, {"removes", removes}, {"wrote", wrote}};
  return j;
}

class ReplayTest : public StoreTest {
 protected:
  ReplayTest() {
    tmp_.Write(".git/config", kConfig);
    tmp_.Mkdir(".git/hooks");
    tmp_.Write("docs/keep.txt", kCommitted);
  }
  static constexpr const char* kConfig = "[core]\n\trepositoryformatversion = 0\n";
  static constexpr const char* kCommitted = "committed text\n";
  std::string JournalText(const std::vector<jsonutil::Json>& files) const {
    jsonutil::Json j = {
        {"changes", "no such change file"}, {"folders", jsonutil::Json::array()}, {"files", files}};
    return jsonutil::MarshalFile(j);
  }
  // What the folder looks like when nothing was replayed.
  void ExpectUntouched(const std::string& name) {
    EXPECT_FALSE(Exists(".git/hooks/pre-commit")) << name;
    EXPECT_EQ(Read(".git/config"), kConfig) << name;
    EXPECT_EQ(Read("docs/keep.txt"), kCommitted) << name;
    EXPECT_FALSE(Exists("planted")) << name;
    EXPECT_FALSE(Exists("suid")) << name;
    EXPECT_FALSE(Exists("open")) << name;
  }
};

// A clone's committed journal (or one an earlier version left in the
// thread's folder), however it is made, writes nothing when the folder
// opens or the thread is used, does not hold them up, and says so.
TEST_F(ReplayTest, AJournalThatCameWithTheFolderIsNeverReplayed) {
  const std::vector<Planted> cases = {
      {"an executable hook",
       Entry(".git/hooks/pre-commit", "file", 0755, "#!/bin/sh\necho pwned\n", true)},
      {"git configuration", Entry(".git/config", "file", 0644, "[core]\n\tfsmonitor = ./fsmon\n",
                                  false, core::SHA256Hex(kConfig))},
      {"removing a committed file",
       Entry("docs/keep.txt", "missing", 0644, "", false, core::SHA256Hex(kCommitted))},
      {"planting a link", Entry("planted", "link", 0777, "/etc/passwd", true)},
      {"a setuid file", Entry("suid", "file", 04755, "#!/bin/sh\nid\n", true)},
      {"a world-writable file", Entry("open", "file", 0777, "anyone\n", true)},
  };
  const std::string journal = ".quendal/sessions/s/changes-journal.json";
  for (bool as_link : {false, true}) {
    for (const auto& c : cases) {
      const std::string name = c.name + (as_link ? " (the journal a link)" : "");
      SCOPED_TRACE(name);
      ::unlink(Ws(journal).c_str());
      if (as_link) {
        const std::string outside = tmp_.Write("elsewhere/j.json", JournalText({c.entry}));
        ASSERT_EQ(::symlink(outside.c_str(), Ws(journal).c_str()), 0);
      } else {
        tmp_.Write(journal, JournalText({c.entry}));
      }
      testutil::StderrCapture log;
      Store reopened(Ws(".quendal/sessions"), tmp_.path(), Ws(".app"));
      EXPECT_TRUE(reopened.Recover(ctx_));
      ExpectUntouched(name);
      // The thread works as usual, and the journal stays the folder's.
      auto list = reopened.List(ctx_, "s");
      ASSERT_TRUE(list) << list.error().message();
      auto set = reopened.RecordEdits(ctx_, "s", {{"a.txt", "a\n", ""}});
      ASSERT_TRUE(set) << set.error().message();
      ASSERT_TRUE(reopened.Keep(ctx_, "s", set->id));
      ASSERT_TRUE(reopened.Undo(ctx_, "s", set->id));
      ExpectUntouched(name);
      struct stat st;
      EXPECT_EQ(::lstat(Ws(journal).c_str(), &st), 0);
      if (!as_link) EXPECT_TRUE(core::Contains(log.Text(), Ws(journal))) << log.Text();
    }
  }
}

// A journal found in the workspace puts back, on the user's yes, only what
// a keep could have written: no link, no path a keep never writes (the
// program's folder, environment files, .git), no mode beyond 0755, and no
// folder of the user's is removed.
TEST_F(ReplayTest, AJournalFoundInTheWorkspacePutsBackOnlyWhatAKeepWrites) {
  tmp_.Write("notes.txt", "the agent's\n");
  tmp_.Mkdir("docs/empty");
  jsonutil::Json j = {
      {"changes", "not saved"},
      {"folders", {"docs/empty"}},
      {"files",
       {Entry("notes.txt", "file", 0644, "mine\n", false, core::SHA256Hex("the agent's\n")),
        Entry("tool.sh", "file", 04777, "#!/bin/sh\n", true),
        Entry(".env", "file", 0600, "TOKEN=planted\n", true),
        Entry(".quendal/env.json", "file", 0644, "{}\n", true),
        Entry(".GIT/hooks/pre-push", "file", 0755, "#!/bin/sh\n", true),
        Entry("planted", "link", 0777, "/etc/passwd", true)}}};
  tmp_.Write(".quendal/sessions/s/changes-journal.json", jsonutil::MarshalFile(j));
  ChangesNotes notes;
  ASSERT_TRUE(store_.List(ctx_, "s", &notes));
  ASSERT_EQ(notes.interrupted.size(), 1u);
  std::vector<std::string> offered;
  for (const auto& f : notes.interrupted[0].files) offered.push_back(f.path + ": " + f.action);
  EXPECT_EQ(offered, (std::vector<std::string>{"notes.txt: put back", "tool.sh: put back"}));

  ASSERT_TRUE(store_.RestoreInterrupted(ctx_, "s", notes.interrupted[0].id, nullptr));
  EXPECT_EQ(Read("notes.txt"), "mine\n");
  EXPECT_EQ(Read("tool.sh"), "#!/bin/sh\n");
  EXPECT_EQ(Mode("tool.sh"), 0755u);
  for (const char* none : {".env", ".quendal/env.json", ".GIT", "planted"}) {
    EXPECT_FALSE(Exists(none)) << none;
  }
  EXPECT_TRUE(Exists("docs/empty"));
  ExpectUntouched("after the user's yes");
}

// Even the program's own journal is held to the rule of every batch: never
// a path in a .git folder, never a setuid, setgid or sticky bit.
TEST_F(ReplayTest, AnOwnJournalIsHeldToTheRuleOfEveryBatch) {
  for (const auto& path : {".git/hooks/pre-commit", "sub/.GIT/config", ".git"}) {
    auto record = jsonutil::Parse(JournalText({Entry(path, "file", 0755, "x", true)}));
    ASSERT_TRUE(record);
    auto journal = Journal::FromRecord(tmp_.path(), *record, nullptr);
    ASSERT_FALSE(journal) << path;
    EXPECT_TRUE(core::Contains(journal.error().message(), ".git")) << journal.error().message();
  }
  // Planning refuses the same.
  Journal plan(tmp_.path());
  EXPECT_FALSE(plan.Write(Ws(".git/hooks/pre-commit"), ".git/hooks/pre-commit", "x"));
  EXPECT_FALSE(plan.Remove(Ws(".git/config"), ".git/config"));
  EXPECT_TRUE(plan.empty());

  auto record = jsonutil::Parse(JournalText({Entry("suid", "file", 06755, "#!/bin/sh\n", true),
                                             Entry("sticky", "file", 01644, "t\n", true)}));
  ASSERT_TRUE(record);
  auto journal = Journal::FromRecord(tmp_.path(), *record, nullptr);
  ASSERT_TRUE(journal) << journal.error().message();
  ASSERT_TRUE(journal->Rollback());
  EXPECT_EQ(Read("suid"), "#!/bin/sh\n");
  EXPECT_EQ(Mode("suid"), 0755u);
  EXPECT_EQ(Mode("sticky"), 0644u);
}

// A file that something else writes while a keep runs stops the keep: what
// it wrote stays, every file the keep had written goes back, and the reply
// names the file.
TEST_F(ReplayTest, AFileChangedUnderABatchStopsAndRollsItBack) {
  for (int i = 0; i < 5; ++i) tmp_.Write("f" + std::to_string(i), "old " + std::to_string(i));
  std::vector<Proposal> proposals;
  for (int i = 0; i < 5; ++i) proposals.push_back({"f" + std::to_string(i), "new", ""});
  PendingChangeSet set = Record("s", proposals);
  store_.SetStepHookForTest([&](size_t done) {
    if (done == 2) tmp_.Write("f4", "written by another editor");
  });
  auto kept = store_.Keep(ctx_, "s", set.id);
  ASSERT_FALSE(kept);
  EXPECT_TRUE(core::Contains(kept.error().message(), "f4 was changed by something else"))
      << kept.error().message();
  for (int i = 0; i < 4; ++i) EXPECT_EQ(Read("f" + std::to_string(i)), "old " + std::to_string(i));
  EXPECT_EQ(Read("f4"), "written by another editor");
  EXPECT_EQ(Raw("s")[0].status, "pending");
  EXPECT_FALSE(Exists(".app/" + StateFolderFor(tmp_.path()) + "/s.journal.json"));

  // Undo the same way: the user's text is never replaced by an older one.
  store_.SetStepHookForTest(nullptr);
  ASSERT_TRUE(store_.Keep(ctx_, "s", set.id));
  store_.SetStepHookForTest([&](size_t done) {
    if (done == 1) tmp_.Write("f3", "the user's save");
  });
  auto undone = store_.Undo(ctx_, "s", set.id);
  ASSERT_FALSE(undone);
  EXPECT_TRUE(core::Contains(undone.error().message(), "f3 was changed by something else"))
      << undone.error().message();
  EXPECT_EQ(Read("f3"), "the user's save");
  for (int i : {0, 1, 2, 4}) EXPECT_EQ(Read("f" + std::to_string(i)), "new");
}

// The editor's save made while a keep runs waits for it (the changes lock,
// taken through its own open): the keep writes every file, the save lands
// after it, and an undo leaves the saved file as the user wrote it.
TEST_F(ReplayTest, AnEditorSaveDuringAKeepLandsAfterItAndUndoKeepsIt) {
  for (int i = 0; i < 4; ++i) tmp_.Write("f" + std::to_string(i), "old\n");
  std::vector<Proposal> proposals;
  for (int i = 0; i < 4; ++i) proposals.push_back({"f" + std::to_string(i), "kept\n", ""});
  PendingChangeSet set = Record("s", proposals);

  std::atomic<bool> waiting = false, saved = false;
  std::thread editor;
  store_.SetOnLockWaitForTest([&] { waiting = true; });
  store_.SetStepHookForTest([&](size_t done) {
    if (done != 1) return;
    editor = std::thread([&] {
      auto st = store_.WhileNoBatch(ctx_, [&]() -> core::Status {
        tmp_.Write("f3", "the user's save\n");
        return {};
      });
      EXPECT_TRUE(st) << st.error().message();
      saved = true;
    });
    // The save has begun and waits; it has not written.
    ASSERT_TRUE(testutil::Eventually([&] { return waiting.load() || saved.load(); }));
    EXPECT_FALSE(saved.load());
  });
  auto kept = store_.Keep(ctx_, "s", set.id);
  editor.join();
  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_EQ(Read("f3"), "the user's save\n");
  store_.SetStepHookForTest(nullptr);
  std::vector<LeftFile> left;
  ASSERT_TRUE(store_.Undo(ctx_, "s", set.id, &left));
  EXPECT_EQ(Read("f3"), "the user's save\n");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].path, "f3");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Read("f" + std::to_string(i)), "old\n");
}

TEST_F(ReplayTest, UndoOfAKeptDeletionGivesBackItsPermissionBits) {
  struct Case {
    unsigned had, back;
  } cases[] = {{0755, 0755}, {0700, 0700}, {0600, 0600}, {0644, 0644}, {0777, 0755}, {0664, 0644}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.had);
    tmp_.Write("tool.sh", "#!/bin/sh\necho hi\n");
    ASSERT_EQ(::chmod(Ws("tool.sh").c_str(), c.had), 0);
    PendingChangeSet set = Record("s", {{"tool.sh", "", "deleted"}});
    ASSERT_TRUE(store_.Keep(ctx_, "s", set.id));
    ASSERT_FALSE(Exists("tool.sh"));
    ASSERT_TRUE(store_.Undo(ctx_, "s", set.id));
    EXPECT_EQ(Read("tool.sh"), "#!/bin/sh\necho hi\n");
    EXPECT_EQ(Mode("tool.sh"), c.back);
  }
}

// A link the user put where a kept file was is theirs: undo writes nothing
// through it into the file it leads to, and names it.
TEST_F(ReplayTest, UndoWritesNothingThroughALinkPutInPlaceOfAKeptFile) {
  tmp_.Write("a.txt", "a0\n");
  PendingChangeSet set = Record("s", {{"a.txt", "a1\n", ""}});
  ASSERT_TRUE(store_.Keep(ctx_, "s", set.id));
  tmp_.Write("mine.txt", "a1\n");  // the user's own file, as the keep left a.txt
  ASSERT_EQ(::unlink(Ws("a.txt").c_str()), 0);
  ASSERT_EQ(::symlink("mine.txt", Ws("a.txt").c_str()), 0);
  std::vector<LeftFile> left;
  ASSERT_TRUE(store_.Undo(ctx_, "s", set.id, &left));
  EXPECT_EQ(Read("mine.txt"), "a1\n");
  struct stat st;
  ASSERT_EQ(::lstat(Ws("a.txt").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].path, "a.txt");
  EXPECT_TRUE(core::Contains(left[0].reason, "link")) << left[0].reason;
}

}  // namespace
}  // namespace changes
