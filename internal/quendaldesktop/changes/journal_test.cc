// Undo never overwrites what the user wrote after a keep, and a keep or undo
// killed midway is finished or rolled back from its journal.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "internal/quendaldesktop/changes/killed_keep_fixture_test.h"
#include "internal/quendaldesktop/changes/store_fixture_test.h"
#include "internal/quendaldesktop/provenance/provenance.h"
#include "internal/shared/core/environ.h"
#include "internal/shared/core/strings.h"
#include "internal/shared/process/process.h"

namespace changes {
namespace {

class UndoRuleTest : public StoreTest {};

// The issue's own case through every undo path: the user adds to a kept
// file and writes notes in a created one; undo leaves both, says so, and
// still puts back what nobody touched.
TEST_F(UndoRuleTest, UndoLeavesFilesTheUserChangedSinceTheKeep) {
  enum Op { kUndo, kUndoAll, kUndoPath };
  for (Op op : {kUndo, kUndoAll, kUndoPath}) {
    SCOPED_TRACE(op == kUndo ? "Undo" : op == kUndoAll ? "UndoAll" : "UndoPath");
    testutil::TempDir ws;
    Store store(ws.Sub(".quendal/sessions"), ws.path(), ws.Sub(".app"));
    ws.Write("calc.py", "def add(a, b):\n    return a + b\n");
    ws.Write("untouched.py", "x = 1\n");
    ws.Write("old.txt", "obsolete\n");
    auto set = store.RecordEdits(ctx_, "s",
                                 {{"calc.py", "def add(a, b):\n    return b + a\n", ""},
                                  {"plan.md", "# Plan\n", ""},
                                  {"untouched.py", "x = 2\n", ""},
                                  {"old.txt", "", "deleted"}});
    ASSERT_TRUE(set) << set.error().message();
    ASSERT_TRUE(store.KeepAll(ctx_, "s"));

    const std::string calc_user =
        "def add(a, b):\n    return b + a\n\ndef sub(a, b):\n    return a - b\n";
    const std::string plan_user = "# Plan\n\nTwo hours of notes.\n";
    ws.Write("calc.py", calc_user);
    ws.Write("plan.md", plan_user);
    ws.Write("old.txt", "made again by the user\n");

    std::vector<LeftFile> left;
    auto failure = [](const auto& r) { return r ? std::string() : r.error().message(); };
    std::string failed;
    switch (op) {
      case kUndo:
        failed = failure(store.Undo(ctx_, "s", set->id, &left));
        break;
      case kUndoAll:
        failed = failure(store.UndoAll(ctx_, "s", &left));
        break;
      case kUndoPath:
        failed = failure(store.UndoPath(ctx_, "s", "untouched.py", &left));
        break;
    }
    ASSERT_EQ(failed, "");
    EXPECT_EQ(testutil::ReadFileOrEmpty(ws.Sub("calc.py")), calc_user);
    EXPECT_EQ(testutil::ReadFileOrEmpty(ws.Sub("plan.md")), plan_user);
    EXPECT_EQ(testutil::ReadFileOrEmpty(ws.Sub("old.txt")), "made again by the user\n");
    EXPECT_EQ(testutil::ReadFileOrEmpty(ws.Sub("untouched.py")), "x = 1\n");
    ASSERT_EQ(left.size(), 3u);
    EXPECT_EQ(left[0].path, "calc.py");
    EXPECT_EQ(left[0].reason, "changed after the change was kept");
    EXPECT_EQ(left[1].path, "plan.md");
    EXPECT_EQ(
        left[1].reason,
        "written in after the change created it (a file with edits of yours is never deleted)");
    EXPECT_EQ(left[2].path, "old.txt");
    EXPECT_EQ(left[2].reason, "a file was put at this path after the change deleted it");

    // The set is undone; its record says which files stayed and why.
    auto list = store.List(ctx_, "s");
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0].status, "undone");
    EXPECT_EQ((*list)[0].files[0].undo_left, left[0].reason);
    EXPECT_EQ((*list)[0].files[2].undo_left, "");

    // Keeping it again writes the proposal over the user's text on request,
    // clears the notes, and then an undo brings the user's text back.
    ASSERT_TRUE(store.Keep(ctx_, "s", set->id));
    EXPECT_EQ(testutil::ReadFileOrEmpty(ws.Sub("calc.py")), "def add(a, b):\n    return b + a\n");
    auto undone = store.Undo(ctx_, "s", set->id, &left);
    ASSERT_TRUE(undone);
    EXPECT_TRUE(left.empty());
    EXPECT_EQ(undone->files[0].undo_left, "");
    EXPECT_EQ(testutil::ReadFileOrEmpty(ws.Sub("calc.py")), calc_user);
    EXPECT_EQ(testutil::ReadFileOrEmpty(ws.Sub("plan.md")), plan_user);
  }
}

TEST_F(UndoRuleTest, AFileRemovedOrAlreadyPutBackIsNotWrittenAgain) {
  tmp_.Write("a.txt", "a0");
  tmp_.Write("b.txt", "b0");
  PendingChangeSet set = Record("s", {{"a.txt", "a1", ""}, {"b.txt", "b1", ""}});
  ASSERT_TRUE(store_.Keep(ctx_, "s", set.id));
  ASSERT_EQ(::unlink(Ws("a.txt").c_str()), 0);  // the user removed it
  tmp_.Write("b.txt", "b0");                    // and put this one back by hand
  std::vector<LeftFile> left;
  ASSERT_TRUE(store_.Undo(ctx_, "s", set.id, &left));
  EXPECT_FALSE(Exists("a.txt"));
  EXPECT_EQ(Read("b.txt"), "b0");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0], (LeftFile{"a.txt", "removed after the change was kept"}));
}

// Undo all goes newest first: a file two kept sets changed goes back to
// what it held before the first, and nothing is reported as left.
TEST_F(UndoRuleTest, UndoAllOfAFileKeptTwiceRestoresTheOriginal) {
  tmp_.Write("x.txt", "v0");
  PendingChangeSet first = Record("s", {{"x.txt", "v1", ""}});
  ASSERT_TRUE(store_.Keep(ctx_, "s", first.id));
  PendingChangeSet second = Record("s", {{"x.txt", "v2", ""}, {"y.txt", "y2", ""}});
  ASSERT_TRUE(store_.Keep(ctx_, "s", second.id));
  std::vector<LeftFile> left;
  auto list = store_.UndoAll(ctx_, "s", &left);
  ASSERT_TRUE(list) << list.error().message();
  EXPECT_TRUE(left.empty());
  EXPECT_EQ(Read("x.txt"), "v0");
  EXPECT_FALSE(Exists("y.txt"));
}

// ---- A keep killed midway -------------------------------------------------

// Run as a separate process (a server keeping a large set) by the tests
// below: keeps every pending set of thread "s" and stops after `kStopAfter`
// files, reporting it, until it is killed. With QD_KEEP_HELPER_UNDO it
// undoes instead.
TEST(KeepHelper, KeepsAndStopsMidway) {
  const char* ws = std::getenv("QD_KEEP_HELPER_WS");
  const char* app = std::getenv("QD_KEEP_HELPER_APP");
  if (!ws || !app) GTEST_SKIP() << "started by the killed-keep tests";
  if (std::getenv("QD_KEEP_HELPER_NO_BIRTH_TIMES")) provenance::SetNoBirthTimesForTesting(true);
  Store store(std::string(ws) + "/.quendal/sessions", ws, app);
  const std::string report = std::string(ws) + "/../report";
  store.SetStepHookForTest([&](size_t done) {
    if (done != kStopAfter) return;
    std::ofstream(report + ".tmp") << done;
    std::rename((report + ".tmp").c_str(), report.c_str());
    for (;;) ::pause();
  });
  auto ctx = core::Context::Background();
  if (std::getenv("QD_KEEP_HELPER_UNDO")) {
    (void)store.UndoAll(ctx, "s");
  } else {
    (void)store.KeepAll(ctx, "s");
  }
  std::ofstream(report) << "finished";
}

TEST_F(KilledKeepTest, KilledKeepIsRolledBackAndKeptAgainFromTheOriginals) {
  std::vector<Proposal> proposals;
  for (int i = 0; i < kFiles; ++i) {
    if (i % 4 != 3) top_.Write("ws/" + Name(i), Original(i));  // every fourth is new
    proposals.push_back({Name(i), Proposed(i), ""});
  }
  auto set = store_.RecordEdits(ctx_, "s", proposals);
  ASSERT_TRUE(set) << set.error().message();
  const std::string pending_file =
      testutil::ReadFileOrEmpty(Ws(".quendal/sessions/s/changes.json"));

  KillMidway(/*undo=*/false);
  // Killed with files half written: the journal holds the originals.
  int written = 0;
  for (int i = 0; i < kFiles; ++i) written += Read(Name(i)) == Proposed(i);
  EXPECT_EQ(written, kStopAfter);
  ASSERT_TRUE(core::PathExists(JournalPath()));
  // A file the user edits before the restart is theirs.
  top_.Write("ws/" + Name(0), "the user's edit\n");

  // The next start: the store of the reopened workspace.
  Store reopened = Reopened();
  ASSERT_TRUE(reopened.Recover(ctx_));
  EXPECT_FALSE(core::PathExists(JournalPath()));
  EXPECT_EQ(Read(Name(0)), "the user's edit\n");
  for (int i = 1; i < kFiles; ++i) {
    if (i % 4 == 3) {
      EXPECT_FALSE(core::PathExists(Ws(Name(i)))) << Name(i);
    } else {
      EXPECT_EQ(Read(Name(i)), Original(i)) << Name(i);
    }
  }
  EXPECT_EQ(testutil::ReadFileOrEmpty(Ws(".quendal/sessions/s/changes.json")), pending_file);

  // Kept again, the originals (not the half-written text) are what undo
  // puts back.
  top_.Write("ws/" + Name(0), Original(0));
  ASSERT_TRUE(reopened.KeepAll(ctx_, "s"));
  for (int i = 0; i < kFiles; ++i) ASSERT_EQ(Read(Name(i)), Proposed(i));
  std::vector<LeftFile> left;
  ASSERT_TRUE(reopened.UndoAll(ctx_, "s", &left));
  EXPECT_TRUE(left.empty());
  for (int i = 0; i < kFiles; ++i) {
    if (i % 4 == 3) {
      EXPECT_FALSE(core::PathExists(Ws(Name(i)))) << Name(i);
    } else {
      EXPECT_EQ(Read(Name(i)), Original(i)) << Name(i);
    }
  }
}

TEST_F(KilledKeepTest, KilledUndoIsRolledBackByTheNextOperationOnTheThread) {
  std::vector<Proposal> proposals;
  for (int i = 0; i < kFiles; ++i) {
    top_.Write("ws/" + Name(i), Original(i));
    proposals.push_back({Name(i), Proposed(i), ""});
  }
  ASSERT_TRUE(store_.RecordEdits(ctx_, "s", proposals));
  ASSERT_TRUE(store_.KeepAll(ctx_, "s"));

  KillMidway(/*undo=*/true);
  int restored = 0;
  for (int i = 0; i < kFiles; ++i) restored += Read(Name(i)) == Original(i);
  EXPECT_EQ(restored, kStopAfter);

  // No Recover: reading the thread's changes finishes the job first.
  Store reopened = Reopened();
  auto list = reopened.List(ctx_, "s");
  ASSERT_TRUE(list) << list.error().message();
  EXPECT_EQ((*list)[0].status, "kept");
  EXPECT_FALSE(core::PathExists(JournalPath()));
  for (int i = 0; i < kFiles; ++i) EXPECT_EQ(Read(Name(i)), Proposed(i)) << Name(i);
  ASSERT_TRUE(reopened.UndoAll(ctx_, "s"));
  for (int i = 0; i < kFiles; ++i) EXPECT_EQ(Read(Name(i)), Original(i)) << Name(i);
}

// Killed after the change file was saved but before the journal went: the
// keep had completed and stays.
TEST_F(KilledKeepTest, AJournalLeftAfterACompletedKeepIsOnlyRemoved) {
  top_.Write("ws/a.txt", "a0");
  auto set = store_.RecordEdits(ctx_, "s", {{"a.txt", "a1", ""}, {"b.txt", "b1", ""}});
  ASSERT_TRUE(set);
  std::string journal;
  store_.SetStepHookForTest([&](size_t) { journal = testutil::ReadFileOrEmpty(JournalPath()); });
  ASSERT_TRUE(store_.Keep(ctx_, "s", set->id));
  ASSERT_FALSE(journal.empty());
  ASSERT_FALSE(core::PathExists(JournalPath()));
  ASSERT_TRUE(core::WriteFileAtomic(JournalPath(), journal, 0600));

  Store reopened = Reopened();
  ASSERT_TRUE(reopened.Recover(ctx_));
  EXPECT_FALSE(core::PathExists(JournalPath()));
  EXPECT_EQ(Read("a.txt"), "a1");
  EXPECT_EQ(Read("b.txt"), "b1");
  auto got = reopened.Get(ctx_, "s", set->id);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, "kept");
}

// Two servers on one folder: while the first is keeping, the second neither
// rolls its batch back (at open or on a request) nor changes anything; it
// waits, or says it is busy once its request ends. Once the first is gone,
// its journal is recovered.
TEST_F(KilledKeepTest, ABatchOfALivingProcessIsNeverRolledBackByAnother) {
  std::vector<Proposal> proposals;
  for (int i = 0; i < kFiles; ++i) {
    top_.Write("ws/" + Name(i), Original(i));
    proposals.push_back({Name(i), Proposed(i), ""});
  }
  auto set = store_.RecordEdits(ctx_, "s", proposals);
  ASSERT_TRUE(set) << set.error().message();

  process::Child first;
  StopMidway(/*undo=*/false, first);
  auto written = [&] {
    int n = 0;
    for (int i = 0; i < kFiles; ++i) n += Read(Name(i)) == Proposed(i);
    return n;
  };
  ASSERT_EQ(written(), kStopAfter);

  Store second = Reopened();
  EXPECT_TRUE(second.Recover(ctx_));  // opening is not held up
  auto cancelled = core::WithCancel(ctx_);
  cancelled.second();
  auto status = [](const auto& r) -> core::Status {
    if (r) return {};
    return std::unexpected(r.error());
  };
  struct Case {
    std::string name;
    core::Status got;
  } cases[] = {
      {"list", status(second.List(cancelled.first, "s"))},
      {"keep", status(second.Keep(cancelled.first, "s", set->id))},
      {"undo all", status(second.UndoAll(cancelled.first, "s"))},
      {"record", status(second.RecordEdits(cancelled.first, "s", {{"x.txt", "x", ""}}))},
      {"editor save", second.WhileNoBatch(cancelled.first,
                                          [&]() -> core::Status {
                                            top_.Write("ws/" + Name(kFiles - 1),
                                                       "saved meanwhile\n");
                                            return {};
                                          })},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.got) << c.name;
    EXPECT_TRUE(c.got.error().Is(kErrBusy)) << c.name << ": " << c.got.error().message();
  }
  EXPECT_EQ(written(), kStopAfter) << "nothing rolled back under the living keep";
  EXPECT_EQ(Read(Name(kFiles - 1)), Original(kFiles - 1));
  EXPECT_TRUE(core::PathExists(JournalPath()));

  Kill(first);
  ASSERT_TRUE(second.Recover(ctx_));
  EXPECT_EQ(written(), 0);
  EXPECT_FALSE(core::PathExists(JournalPath()));
  for (int i = 0; i < kFiles; ++i) EXPECT_EQ(Read(Name(i)), Original(i)) << Name(i);
}

// A journal that cannot be read back holds the thread's changes until it
// can: nothing is written from a guess.
TEST_F(KilledKeepTest, AnUnreadableJournalRefusesTheThreadsChangeOperations) {
  top_.Write("ws/a.txt", "a0");
  auto set = store_.RecordEdits(ctx_, "s", {{"a.txt", "a1", ""}});
  ASSERT_TRUE(set);
  ASSERT_TRUE(core::WriteFileAtomic(JournalPath(), "{not json", 0600));
  auto kept = store_.Keep(ctx_, "s", set->id);
  ASSERT_FALSE(kept);
  EXPECT_TRUE(core::Contains(kept.error().message(), "an unfinished keep or undo of thread s"))
      << kept.error().message();
  EXPECT_EQ(Read("a.txt"), "a0");
  EXPECT_FALSE(store_.Recover(ctx_));
  ASSERT_EQ(::unlink(JournalPath().c_str()), 0);
  EXPECT_TRUE(store_.Keep(ctx_, "s", set->id));
}

}  // namespace
}  // namespace changes
