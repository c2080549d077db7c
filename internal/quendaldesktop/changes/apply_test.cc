/*
 * Runs the store's keep, undo and discard operations on real files in a temporary workspace. Sets
 * get in by two ways: Record makes them from proposed edits, and WriteSets puts a ready change
 * file in place for states that Record would not give. After each operation the tests look at both
 * sides, the files with their modes and the saved change file, since a failed operation must leave
 * both as they were. Steps within a test build on each other, so their order matters.
 */
#include <unistd.h>

#include "internal/quendaldesktop/changes/store_fixture_test.h"
#include "internal/shared/core/strings.h"

namespace changes {
namespace {

using Json = jsonutil::Json;

// The workspace files a round trip works on.
struct FileState {
  bool exists;
  std::string content;
  unsigned mode;
  // Compares existence, text and mode together, so a file restored with the right text but the
  // wrong mode still fails a test.
  bool operator==(const FileState&) const = default;
};

// Adds to the store fixture a way to compare files before and after, and builders for sets written
// by hand.
class ApplyTest : public StoreTest {
 protected:
  FileState State(const std::string& rel) const {
    // A missing file gets mode 0, so its mode isn't asked for.
    return {Exists(rel), Read(rel), Exists(rel) ? Mode(rel) : 0u};
  }
  // Paths without a file are recorded too, so a file that appears later shows up as a difference.
  std::map<std::string, FileState> Snapshot(const std::vector<std::string>& rels) const {
    std::map<std::string, FileState> out;
    for (const auto& r : rels) out[r] = State(r);
    return out;
  }
  // Fields not given here keep their defaults, so such a file carries no link, mode or folder
  // details from an earlier keep.
  static PendingFileChange File(std::string path, std::string type, std::string before,
                                std::string after) {
    PendingFileChange f;
    f.path = std::move(path);
    f.change_type = std::move(type);
    f.before = std::move(before);
    f.after = std::move(after);
    return f;
  }
  // The session id is fixed, so these sets belong in the change file of thread "s".
  static PendingChangeSet Set(std::string id, std::string status,
                              std::vector<PendingFileChange> files) {
    PendingChangeSet s;
    s.id = std::move(id);
    s.session_id = "s";
    s.created_at = "2024-01-01T00:00:00Z";
    s.status = std::move(status);
    s.files = std::move(files);
    return s;
  }
};

TEST_F(ApplyTest, RecordKeepUndoRoundTripRestoresBytesAndModes) {
  tmp_.Write("run.sh", "#!/bin/sh\necho old\n", 0755);
  tmp_.Write("secret-ish/private.txt", "keep me private\n", 0600);
  tmp_.Write("gone.txt", "bye\n", 0644);
  tmp_.Write("crlf.txt", "a\r\nb\r\n");
  // The last path has no file yet; its snapshot records that absence.
  const std::vector<std::string> rels = {"run.sh", "secret-ish/private.txt", "gone.txt", "crlf.txt",
                                         "new/deep/file.txt"};
  auto original = Snapshot(rels);

  // One file for each thing that could get lost: the execute bits, a private mode, a deleted file,
  // CRLF line ends, and a new file two folders deep.
  PendingChangeSet set = Record("s", {{"run.sh", "#!/bin/sh\necho new\n", "modified"},
                                      {"secret-ish/private.txt", "changed\n", "modified"},
                                      {"gone.txt", "", "deleted"},
                                      {"crlf.txt", "a\nb\n", "modified"},
                                      {"new/deep/file.txt", "fresh\n", "created"}});
  ASSERT_EQ(set.files.size(), 5u);
  EXPECT_EQ(Snapshot(rels), original) << "recording writes nothing";

  auto kept = store_.Keep(ctx_, "s", set.id);
  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_EQ(kept->status, "kept");
  // A write over an existing file keeps its mode, here 0755 and 0600 below; the newly created file
  // gets 0644.
  EXPECT_EQ(State("run.sh"), (FileState{true, "#!/bin/sh\necho new\n", 0755}));
  EXPECT_EQ(State("secret-ish/private.txt"), (FileState{true, "changed\n", 0600}));
  EXPECT_FALSE(Exists("gone.txt"));
  EXPECT_EQ(State("crlf.txt"), (FileState{true, "a\nb\n", 0644}));
  EXPECT_EQ(State("new/deep/file.txt"), (FileState{true, "fresh\n", 0644}));
  EXPECT_EQ(Mode("new/deep"), 0755u);
  EXPECT_EQ(Raw("s")[0].status, "kept");

  // Keeping a kept set again writes nothing.
  tmp_.Write("new/deep/file.txt", "edited by the user\n");
  auto again = store_.Keep(ctx_, "s", set.id);
  ASSERT_TRUE(again);
  EXPECT_EQ(Read("new/deep/file.txt"), "edited by the user\n");
  // Puts back exactly what the keep wrote. Undo compares the file with that text and would
  // otherwise leave it as edited by the user.
  tmp_.Write("new/deep/file.txt", "fresh\n");

  auto undone = store_.Undo(ctx_, "s", set.id);
  ASSERT_TRUE(undone) << undone.error().message();
  EXPECT_EQ(undone->status, "undone");
  auto after_undo = Snapshot(rels);
  EXPECT_EQ(after_undo["run.sh"], original["run.sh"]);
  EXPECT_EQ(after_undo["secret-ish/private.txt"], original["secret-ish/private.txt"]);
  EXPECT_EQ(after_undo["crlf.txt"], original["crlf.txt"]);
  // Its recorded original is empty and its type is "created", so undo removes the file instead of
  // writing an empty one.
  EXPECT_FALSE(after_undo["new/deep/file.txt"].exists);
  // A deleted file comes back with its text and mode.
  EXPECT_EQ(after_undo["gone.txt"], (FileState{true, "bye\n", 0644}));

  // An undone set can be kept again: afters written, befores refreshed.
  tmp_.Write("run.sh", "#!/bin/sh\necho edited meanwhile\n", 0755);
  // Only a set that is already kept is skipped. An undone one is applied again, and its originals
  // are read anew from the disk.
  auto rekept = store_.Keep(ctx_, "s", set.id);
  ASSERT_TRUE(rekept);
  EXPECT_EQ(rekept->files[0].before, "#!/bin/sh\necho edited meanwhile\n");
  EXPECT_EQ(Read("run.sh"), "#!/bin/sh\necho new\n");
  // This goes back to the text the second keep found, not to the "echo old" of the first.
  ASSERT_TRUE(store_.Undo(ctx_, "s", set.id));
  EXPECT_EQ(State("run.sh"), (FileState{true, "#!/bin/sh\necho edited meanwhile\n", 0755}));
}

TEST_F(ApplyTest, StatusRulesAndMessages) {
  // The empty change type is left for Record to fill in. The set stays pending through the whole
  // test.
  PendingChangeSet set = Record("s", {{"a.txt", "a", ""}});
  struct Case {
    std::string name;
    core::Result<PendingChangeSet> got;
    std::string error;
  };
  // The operations run while the table is being filled, one after another on the same store. Each
  // is refused before anything is saved, so none affects the next.
  std::vector<Case> cases;
  cases.push_back({"undo pending", store_.Undo(ctx_, "s", set.id),
                   "change set is pending; only kept changes can be undone"});
  cases.push_back({"keep unknown", store_.Keep(ctx_, "s", "nope"), "change set not found: nope"});
  cases.push_back({"undo unknown", store_.Undo(ctx_, "s", "nope"), "change set not found: nope"});
  for (const auto& c : cases) {
    ASSERT_FALSE(c.got) << c.name;
    EXPECT_EQ(c.got.error().message(), c.error) << c.name;
  }
  struct PathCase {
    std::string name;
    core::Result<std::vector<PendingChangeSet>> got;
    std::string error;
  };
  std::vector<PathCase> path_cases;
  // Paths are trimmed before the check, so a space and a tab count as no path at all.
  path_cases.push_back({"keep blank", store_.KeepPath(ctx_, "s", " \t"), "path is required"});
  path_cases.push_back({"discard blank", store_.DiscardPath(ctx_, "s", ""), "path is required"});
  path_cases.push_back({"undo blank", store_.UndoPath(ctx_, "s", ""), "path is required"});
  path_cases.push_back(
      {"keep unknown", store_.KeepPath(ctx_, "s", "b.txt"), "no pending change for path: b.txt"});
  // The message names the trimmed path, without the spaces it was given with.
  path_cases.push_back({"discard unknown", store_.DiscardPath(ctx_, "s", " b.txt "),
                        "no pending change for path: b.txt"});
  // a.txt is in a pending set only, and UndoPath looks through kept sets alone.
  path_cases.push_back(
      {"undo not kept", store_.UndoPath(ctx_, "s", "a.txt"), "no kept change for path: a.txt"});
  for (const auto& c : path_cases) {
    ASSERT_FALSE(c.got) << c.name;
    EXPECT_EQ(c.got.error().message(), c.error) << c.name;
  }
  EXPECT_FALSE(Exists("a.txt"));
}

// The last of four files needs a folder where a regular file stands, so the keep fails after a
// change, a creation and a deletion have gone before it.
TEST_F(ApplyTest, KeepThatFailsPartWayPutsEverythingBack) {
  tmp_.Write("a.txt", "a0\n", 0755);
  tmp_.Write("c.txt", "c0\n", 0600);
  tmp_.Write("blocker", "a file where a folder is needed");
  const std::vector<std::string> rels = {"a.txt", "c.txt", "blocker", "newdir/n.txt"};
  PendingChangeSet set = Record("s", {{"a.txt", "a1\n", ""},
                                      {"newdir/n.txt", "n1\n", ""},
                                      {"c.txt", "", "deleted"},
                                      {"blocker/x.txt", "x1\n", ""}});
  ASSERT_EQ(set.files.size(), 4u);
  auto original = Snapshot(rels);
  // The raw text is compared later, so even a changed status in the change file would be noticed.
  std::string file_before = ChangesFile("s");

  auto kept = store_.Keep(ctx_, "s", set.id);
  ASSERT_FALSE(kept);
  EXPECT_TRUE(core::Contains(kept.error().message(), "blocker")) << kept.error().message();
  EXPECT_EQ(Snapshot(rels), original);
  EXPECT_FALSE(Exists("newdir")) << "folders made for the batch are removed again";
  EXPECT_EQ(ChangesFile("s"), file_before);

  // The same through KeepAll and KeepPath-free retries: once the obstacle
  // is gone everything keeps and undoes.
  auto all = store_.KeepAll(ctx_, "s");
  ASSERT_FALSE(all);
  EXPECT_EQ(Snapshot(rels), original);
  EXPECT_EQ(ChangesFile("s"), file_before);

  // With the file out of the way, the keep can make a folder of that name.
  ASSERT_EQ(::unlink(Ws("blocker").c_str()), 0);
  original.erase("blocker");
  ASSERT_TRUE(store_.Keep(ctx_, "s", set.id));
  EXPECT_EQ(Read("blocker/x.txt"), "x1\n");
  EXPECT_FALSE(Exists("c.txt"));
  ASSERT_TRUE(store_.Undo(ctx_, "s", set.id));
  auto restored = Snapshot({"a.txt", "c.txt", "newdir/n.txt"});
  EXPECT_EQ(restored["a.txt"], original["a.txt"]);
  // The mode recorded by the keep is masked on undo: 0600 & 0755 is still 0600. Only the text is
  // checked here.
  EXPECT_EQ(restored["c.txt"].content, "c0\n");
  EXPECT_FALSE(restored["newdir/n.txt"].exists);
  EXPECT_FALSE(Exists("blocker/x.txt"));
}

// KeepAll plans its sets into one journal, so the failure of P2 must also take back P1, which
// could have been kept alone.
TEST_F(ApplyTest, KeepAllWhoseSecondSetFailsLeavesBothPendingAndTheWorkspaceAsItWas) {
  tmp_.Write("one.txt", "1\n");
  tmp_.Write("wall", "not a folder");
  WriteSets("s", {Set("P1", "pending", {File("one.txt", "modified", "1\n", "one\n")}),
                  Set("P2", "pending", {File("wall/two.txt", "created", "", "two\n")})});
  std::string file_before = ChangesFile("s");
  auto all = store_.KeepAll(ctx_, "s");
  ASSERT_FALSE(all);
  EXPECT_EQ(Read("one.txt"), "1\n");
  // An identical change file shows that both sets are still pending.
  EXPECT_EQ(ChangesFile("s"), file_before);
}

TEST_F(ApplyTest, FailedSaveOfTheChangeFilePutsTheWorkspaceBack) {
  // The workspace files are written before the change file is saved, so a save that fails has to
  // undo writes already made.
  tmp_.Write("small.txt", "s0");
  // History large enough that the change file outgrows the limit below,
  // while every workspace file stays under it.
  WriteSets(
      "s",
      {Set("K", "kept", {File("big.txt", "created", "", std::string(64 * 1024, 'b'))}),
       Set("P", "pending",
           {File("small.txt", "modified", "s0", "s1"), File("fresh.txt", "created", "", "f1")})});
  std::string file_before = ChangesFile("s");
  {
    // The kept set alone holds 64 * 1024 = 65536 bytes of text, over the limit of 16384, while the
    // files being kept have two bytes each. The limit ends with this block, before the files are
    // checked.
    testutil::FileSizeLimit limit(16 * 1024);
    auto kept = store_.Keep(ctx_, "s", "P");
    ASSERT_FALSE(kept);
    // Makes sure that the size limit caused the failure and not some earlier refusal.
    EXPECT_TRUE(core::Contains(kept.error().message(), "file too large")) << kept.error().message();
  }
  EXPECT_EQ(Read("small.txt"), "s0");
  EXPECT_FALSE(Exists("fresh.txt"));
  EXPECT_EQ(ChangesFile("s"), file_before);
}

TEST_F(ApplyTest, KeepRefusesAFileThatIsNoLongerText) {
  tmp_.Write("a.txt", "a0");
  tmp_.Write("b.txt", "b0");
  PendingChangeSet set = Record("s", {{"a.txt", "a1", ""}, {"b.txt", "b1", ""}});
  // Changed only after recording, so it is the keep that meets the bad bytes; 0xff can't occur in
  // UTF-8 text.
  tmp_.Write("b.txt", "\xff\xfe binary now");
  auto kept = store_.Keep(ctx_, "s", set.id);
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error().message(),
            "cannot keep b.txt: the file on disk is not valid UTF-8 text, so an undo could not "
            "restore its bytes");
  // a.txt comes first and was already planned when b.txt was refused. Planning writes nothing to
  // disk, so it still holds its old text.
  EXPECT_EQ(Read("a.txt"), "a0");
  EXPECT_EQ(Read("b.txt"), "\xff\xfe binary now");
}

TEST_F(ApplyTest, CreatedAndDeletedEdgeCases) {
  // A deletion whose file is already gone keeps without error.
  tmp_.Write("d.txt", "d");
  PendingChangeSet del = Record("s", {{"d.txt", "", "deleted"}});
  // Removed behind the store's back, so the keep finds nothing to read or delete.
  ASSERT_EQ(::unlink(Ws("d.txt").c_str()), 0);
  auto kept = store_.Keep(ctx_, "s", del.id);
  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_EQ(kept->files[0].before, "d");  // nothing read: the recorded text stays

  // A creation whose path meanwhile holds a file: overwritten, and undo
  // writes that file's text back instead of removing it.
  PendingChangeSet created = Record("s", {{"c.txt", "mine", ""}});
  // Written after recording, when the path was still free, so the set's type stays "created".
  tmp_.Write("c.txt", "theirs", 0640);
  kept = store_.Keep(ctx_, "s", created.id);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->files[0].change_type, "created");
  EXPECT_EQ(kept->files[0].before, "theirs");
  EXPECT_EQ(State("c.txt"), (FileState{true, "mine", 0640}));
  // The type alone doesn't decide: undo deletes a created file only if its recorded original is
  // empty. Here that is "theirs", so the text is written back, and the file keeps its mode 0640.
  ASSERT_TRUE(store_.Undo(ctx_, "s", created.id));
  EXPECT_EQ(State("c.txt"), (FileState{true, "theirs", 0640}));
}

TEST_F(ApplyTest, WritesStayInsideTheWorkspace) {
  testutil::TempDir outside;
  std::string target = outside.Write("t.txt", "outside");
  tmp_.Write("inner.txt", "inner");
  // An edited change file naming paths that escape, directly or by a link.
  ASSERT_EQ(::symlink(outside.path().c_str(), Ws("out").c_str()), 0);
  // An absolute link target is fine as long as it lies inside the workspace.
  ASSERT_EQ(::symlink(Ws("inner.txt").c_str(), Ws("in-link.txt").c_str()), 0);
  tmp_.Write("sub/f.txt", "f");
  ASSERT_EQ(::symlink("sub", Ws("sublink").c_str()), 0);
  // Written straight to the change file, so these paths reach Keep just as they stand.
  WriteSets("s", {Set("E1", "pending", {File("../t.txt", "modified", "", "x")}),
                  Set("E2", "pending", {File("out/t.txt", "modified", "", "x")}),
                  Set("L", "pending", {File("in-link.txt", "modified", "inner", "via link")}),
                  Set("D", "pending", {File("sublink/f.txt", "modified", "f", "via folder")})});
  // One path climbs out with "..", the other leaves through a link; both are refused when the path
  // is resolved, before anything is planned.
  for (std::string id : {"E1", "E2"}) {
    auto kept = store_.Keep(ctx_, "s", id);
    ASSERT_FALSE(kept) << id;
    EXPECT_TRUE(core::Contains(kept.error().message(), "path escapes the workspace"))
        << kept.error().message();
  }
  EXPECT_EQ(testutil::ReadFileOrEmpty(target), "outside");
  // A link inside the workspace is written at the file it names.
  ASSERT_TRUE(store_.Keep(ctx_, "s", "L"));
  EXPECT_EQ(Read("inner.txt"), "via link");
  struct stat st;
  // lstat looks at the link itself, so this shows the keep wrote through the link and did not put
  // a regular file in its place.
  ASSERT_EQ(::lstat(Ws("in-link.txt").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  // So is a file reached through a folder link that stays inside.
  ASSERT_TRUE(store_.Keep(ctx_, "s", "D"));
  EXPECT_EQ(Read("sub/f.txt"), "via folder");
}

// Follows one thread through a series of path operations. The list positions below depend on the
// sets added before them.
TEST_F(ApplyTest, PathOperations) {
  tmp_.Write("a.txt", "a0");
  tmp_.Write("b.txt", "b0");
  PendingChangeSet set =
      Record("s", {{"a.txt", "a1", ""}, {"b.txt", "b1", ""}, {"c.txt", "c1", ""}});

  // KeepPath out of a set of three: two stay pending, one kept set added.
  auto list = store_.KeepPath(ctx_, "s", " b.txt ");
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].id, set.id);
  EXPECT_EQ((*list)[0].status, "pending");
  // Only b.txt was taken out; the other two keep their order and their pending state.
  EXPECT_EQ(Paths((*list)[0]), (std::vector<std::string>{"a.txt", "c.txt"}));
  EXPECT_EQ((*list)[1].status, "kept");
  // The kept file moves to a set of its own with a new id, so it can be undone apart from the
  // rest.
  EXPECT_NE((*list)[1].id, set.id);
  EXPECT_EQ(Paths((*list)[1]), (std::vector<std::string>{"b.txt"}));
  EXPECT_EQ((*list)[1].files[0].before, "b0");
  EXPECT_EQ(Read("b.txt"), "b1");
  EXPECT_EQ(Read("a.txt"), "a0");

  // DiscardPath touches nothing; the last file of a set discards the set
  // with an empty list.
  list = store_.DiscardPath(ctx_, "s", "a.txt");
  ASSERT_TRUE(list);
  EXPECT_EQ(Read("a.txt"), "a0");
  list = store_.KeepPath(ctx_, "s", "c.txt");
  ASSERT_TRUE(list);
  EXPECT_EQ((*list)[0].status, "discarded");
  EXPECT_TRUE((*list)[0].files.empty());
  // A set emptied path by path is saved with an empty array, whereas DiscardAll saves null.
  EXPECT_EQ(ChangesJson("s")[0]["files"], Json::array());
  // The recorded set, now discarded, plus one kept set each for b.txt and c.txt.
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ(Read("c.txt"), "c1");

  // UndoPath for a path kept twice undoes the older set, all of its files;
  // the later keep changed b.txt since, so it stays and is reported.
  PendingChangeSet second = Record("s", {{"b.txt", "b2", ""}, {"d.txt", "d2", ""}});
  // This set lands at index 3, and its recorded original for b.txt is "b1", the text the first
  // keep wrote.
  ASSERT_TRUE(store_.Keep(ctx_, "s", second.id));
  EXPECT_EQ(Read("b.txt"), "b2");
  std::vector<LeftFile> left;
  list = store_.UndoPath(ctx_, "s", "b.txt", &left);
  ASSERT_TRUE(list);
  // The set counts as undone even though its only file was left alone. It had written "b1" but the
  // disk holds "b2", so undo doesn't touch it.
  EXPECT_EQ((*list)[1].status, "undone");  // the first kept b.txt
  EXPECT_EQ((*list)[3].status, "kept");
  EXPECT_EQ(Read("b.txt"), "b2");
  EXPECT_EQ(Read("d.txt"), "d2");
  EXPECT_EQ(left, (std::vector<LeftFile>{{"b.txt", "changed after the change was kept"}}));
  // Undoing the later set first takes the file back step by step.
  ASSERT_TRUE(store_.Undo(ctx_, "s", second.id));
  // Back to "b1", not "b0": the older set is already undone and won't be applied again.
  EXPECT_EQ(Read("b.txt"), "b1");
  EXPECT_FALSE(Exists("d.txt"));
}

TEST_F(ApplyTest, DiscardAllAndUndoAll) {
  // On a thread without a change file: folder and an empty list written.
  auto none = store_.DiscardAll(ctx_, "empty");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // The list is saved even when the action changed nothing, which is what creates the file.
  EXPECT_EQ(ChangesFile("empty"), "[]\n");

  tmp_.Write("a.txt", "a0");
  PendingChangeSet first = Record("s", {{"a.txt", "a1", ""}});
  ASSERT_TRUE(store_.KeepAll(ctx_, "s"));
  PendingChangeSet second = Record("s", {{"b.txt", "b1", ""}});
  auto list = store_.DiscardAll(ctx_, "s");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[1].status, "discarded");
  // DiscardAll drops the files of a pending set and marks the list as null; the kept set before it
  // is skipped.
  EXPECT_TRUE(ChangesJson("s")[1]["files"].is_null());
  EXPECT_FALSE(Exists("b.txt"));

  // Nothing pending: the list comes back unchanged.
  std::string text = ChangesFile("s");
  // Sets that aren't pending are skipped, and saving the same list again gives the same text.
  ASSERT_TRUE(store_.DiscardAll(ctx_, "s"));
  EXPECT_EQ(ChangesFile("s"), text);

  // A discarded set can still be kept (it only changes status).
  auto kept = store_.Keep(ctx_, "s", second.id);
  // Discarding removed the set's files, so this keep has nothing to write and b.txt isn't made.
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->status, "kept");
  // Goes from the newest set to the oldest, so stacked edits of one file come off in reverse
  // order. The second set has no files left but still becomes undone.
  list = store_.UndoAll(ctx_, "s");
  ASSERT_TRUE(list) << list.error().message();
  EXPECT_EQ((*list)[0].status, "undone");
  EXPECT_EQ((*list)[1].status, "undone");
  EXPECT_EQ(Read("a.txt"), "a0");
}

}  // namespace
}  // namespace changes
