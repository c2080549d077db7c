/*
 * Sends requests through the router of a real App on a temporary workspace and checks both the
 * JSON answers and the files left on disk. A second store on the same folders, recorder_, plays
 * the agent: it records proposed edits, which the routes then list, keep, undo or discard. Each
 * test calls Open first, since it fills the workspace path, the app, the router and that store.
 * Later steps of a test build on the state earlier ones left, so their order matters.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/quendaldesktop/app.h"
#include "internal/quendaldesktop/changes/store.h"
#include "internal/quendaldesktop/docs/store.h"
#include "internal/quendaldesktop/gitstore/git_fixture_test.h"
#include "internal/quendaldesktop/workspacescope/scope.h"
#include "internal/shared/core/files.h"
#include "internal/shared/core/strings.h"
#include "internal/shared/httptest/httptest.h"
#include "internal/shared/jsonutil/json.h"
#include "internal/shared/testutil/testutil.h"

namespace quendaldesktop {
namespace {

using Json = jsonutil::Json;

// One answer, both as raw text and parsed: the raw text shows escapes and exact bytes, which
// parsing hides.
struct Reply {
  int code;
  std::string body;
  Json json;
};

// Holds one app and one recording store for each test.
class ChangesRoutesTest : public ::testing::Test {
 protected:
  // With a workspace, its thread "s1" is there unless `with_thread` is false:
  // the routes answer only for threads the folder holds.
  void Open(bool with_workspace, bool with_thread = true) {
    ws_ = dir_.Mkdir("proj");
    app_ = App::NewApp(dir_.Sub("appdir"), with_workspace ? ws_ : "", false);
    router_ = *app_->Router();
    // Names the workspace's sessions folder and the app's own folder, so that sets recorded here
    // are the ones the routes find.
    recorder_ = changes::NewStore(ws_ + "/.quendal/sessions", ws_, dir_.Sub("appdir"));
    if (!with_workspace || !with_thread) return;
    auto store = app_->workspace().Read(&workspacescope::Scoped::doc_store);
    ASSERT_TRUE(store);
    docs::Session thread;
    thread.id = "s1";
    ASSERT_TRUE(store->SaveSession(ctx_, thread));
  }
  // Hands the request straight to the router, with a recorder in place of a connection, and
  // returns when the handler is done. A body that is not JSON leaves `json` null.
  Reply Call(const std::string& method, const std::string& target, const std::string& body = "") {
    auto req = httpserver::NewLocalRequest(method, target, body);
    httptest::Recorder rec;
    router_->ServeHTTP(rec, req);
    auto j = jsonutil::Parse(rec.body());
    return {rec.code(), rec.body(), j ? *j : Json()};
  }
  // Empty when the answer is no object or has no "error"; the key is tested first because a const
  // object cannot be indexed by a missing one.
  static std::string Err(const Reply& r) {
    return r.json.is_object() && r.json.contains("error") ? r.json["error"].get<std::string>() : "";
  }
  std::string Read(const std::string& rel) { return testutil::ReadFileOrEmpty(ws_ + "/" + rel); }

  // Declared first and so destroyed last: the app and the stores are gone before their folder is.
  testutil::TempDir dir_;
  std::string ws_;
  std::shared_ptr<App> app_;
  std::optional<httpserver::Router> router_;
  std::shared_ptr<changes::Store> recorder_;  // the agent's side, on the same files
  core::ContextPtr ctx_ = core::Context::Background();
};

// Method and suffix after /api/sessions/{id}, for the tests that sweep over the routes; a new
// change route is covered by them only once it is listed here. The preview carries a journal value
// because without one it would stop at "journal is required" before reaching the store.
const std::vector<std::pair<std::string, std::string>> kRoutes = {
    {"GET", "/changes"},
    {"GET", "/changes/c1"},
    {"POST", "/changes/c1/keep"},
    {"POST", "/changes/c1/undo"},
    {"POST", "/changes/keep-all"},
    {"POST", "/changes/undo-all"},
    {"POST", "/changes/discard-all"},
    {"POST", "/changes/keep-path"},
    {"POST", "/changes/discard-path"},
    {"POST", "/changes/undo-path"},
    {"POST", "/changes/restore-interrupted"},
    {"GET", "/changes/restore-interrupted?journal=j"},
    {"GET", "/changes/undo-all"},
};

TEST_F(ChangesRoutesTest, WithoutWorkspaceEveryRouteSaysSo) {
  // Open returns here before saving thread "s1", so the expected code also shows that the missing
  // workspace is reported ahead of the missing thread.
  Open(false);
  for (const auto& [method, suffix] : kRoutes) {
    auto r = Call(method, "/api/sessions/s1" + suffix, R"({"path":"a.txt"})");
    EXPECT_EQ(r.code, 400) << method << suffix;
    EXPECT_EQ(r.json["code"], "no_workspace") << method << suffix;
  }
}

// A made-up id, also one too long to become a file name, is refused
// plainly, naming no folder of the program's.
TEST_F(ChangesRoutesTest, InvalidThreadIDsAreRefusedEverywhere) {
  Open(true, false);
  const std::string made_up(300, 'x');
  // The id as it stands in the URL, and as the error quotes it. The blanks of "%20%20" are decoded
  // and then trimmed, so the error quotes an empty id.
  const std::vector<std::pair<std::string, std::string>> ids = {{"..", "\"..\""},
                                                                {".", "\".\""},
                                                                {"%20%20", "\"\""},
                                                                {"a..b", "\"a..b\""},
                                                                {made_up, "\"" + made_up + "\""}};
  for (const auto& [method, suffix] : kRoutes) {
    for (const auto& [id, quoted] : ids) {
      auto r = Call(method, "/api/sessions/" + id + suffix, R"({"path":"a.txt"})");
      EXPECT_EQ(r.code, 400) << method << " " << id << suffix;
      EXPECT_EQ(Err(r), "invalid session id: " + quoted) << method << " " << id << suffix;
      EXPECT_FALSE(core::Contains(r.body, dir_.Sub("appdir"))) << r.body;
    }
  }
  // No thread was saved, so this folder would be there only if a refused call had created it.
  EXPECT_FALSE(core::PathExists(ws_ + "/.quendal/sessions"));
}

// Takes one set from pending to kept to undone, with the refusals tried while it is still pending.
TEST_F(ChangesRoutesTest, ListKeepUndoAndTheirFailures) {
  Open(true);
  auto empty = Call("GET", "/api/sessions/s1/changes");
  EXPECT_EQ(empty.code, 200);
  // An empty list is still written as [], while the empty "left", "interrupted" and "recovered"
  // are left out.
  EXPECT_EQ(empty.body, "{\"changes\":[]}\n");

  // a.txt exists beforehand and b.txt does not, so the set holds one change and one new file,
  // which an undo must treat differently.
  dir_.Write("proj/a.txt", "a0 <old>\n");
  auto set =
      recorder_->RecordEdits(ctx_, "s1", {{"a.txt", "a1 & <new>\n", ""}, {"b.txt", "b1", ""}});
  ASSERT_TRUE(set);

  auto list = Call("GET", "/api/sessions/s1/changes");
  ASSERT_EQ(list.code, 200);
  ASSERT_EQ(list.json["changes"].size(), 1u);
  EXPECT_EQ(list.json["changes"][0]["id"], set->id);
  // Checked on the raw text, since parsing would turn the escape back into "<".
  EXPECT_TRUE(core::Contains(list.body, "\\u003cnew\\u003e")) << list.body;

  auto one = Call("GET", "/api/sessions/s1/changes/" + set->id);
  ASSERT_EQ(one.code, 200);
  // The text after the final newline counts as an empty, unchanged line, hence the last line of
  // two blanks.
  EXPECT_EQ(one.json["files"][0]["diff"], "- a0 <old>\n+ a1 & <new>\n  \n");

  struct Case {
    std::string method, target, body;
    int code;
    std::string error;
  };
  // These rows need the set still pending: the refused undo of it, and "no kept change" for a.txt.
  // An unknown set gives 404 when read but 400 when kept or undone, and an empty body counts as an
  // empty path, unlike broken JSON.
  const std::vector<Case> failures = {
      {"GET", "/api/sessions/s1/changes/nope", "", 404, "change set not found: nope"},
      {"POST", "/api/sessions/s1/changes/nope/keep", "", 400, "change set not found: nope"},
      {"POST", "/api/sessions/s1/changes/nope/undo", "", 400, "change set not found: nope"},
      {"POST", "/api/sessions/s1/changes/" + set->id + "/undo", "", 400,
       "change set is pending; only kept changes can be undone"},
      {"POST", "/api/sessions/s1/changes/keep-path", "", 400, "path is required"},
      {"POST", "/api/sessions/s1/changes/keep-path", "{not json", 400, "invalid json body"},
      {"POST", "/api/sessions/s1/changes/discard-path", R"({"path":"zz.txt"})", 400,
       "no pending change for path: zz.txt"},
      {"POST", "/api/sessions/s1/changes/undo-path", R"({"path":"a.txt"})", 400,
       "no kept change for path: a.txt"},
  };
  for (const auto& c : failures) {
    auto r = Call(c.method, c.target, c.body);
    EXPECT_EQ(r.code, c.code) << c.method << " " << c.target << " " << c.body;
    EXPECT_EQ(Err(r), c.error) << c.method << " " << c.target << " " << c.body;
  }

  // The refused calls must have left the set alone, as it can still be kept whole.
  auto kept = Call("POST", "/api/sessions/s1/changes/" + set->id + "/keep");
  ASSERT_EQ(kept.code, 200) << kept.body;
  EXPECT_EQ(kept.json["status"], "kept");
  EXPECT_EQ(Read("a.txt"), "a1 & <new>\n");
  EXPECT_EQ(Read("b.txt"), "b1");

  // Naming b.txt undoes the whole kept set that holds it: a.txt gets its old text back as well,
  // and b.txt, which the keep created, is removed.
  auto undone = Call("POST", "/api/sessions/s1/changes/undo-path", R"({"path":"b.txt"})");
  ASSERT_EQ(undone.code, 200) << undone.body;
  EXPECT_EQ(undone.json["changes"][0]["status"], "undone");
  EXPECT_EQ(Read("a.txt"), "a0 <old>\n");
  EXPECT_FALSE(core::PathExists(ws_ + "/b.txt"));

  // Nothing pending: discard-all answers the unchanged list.
  auto discard = Call("POST", "/api/sessions/s1/changes/discard-all");
  ASSERT_EQ(discard.code, 200);
  EXPECT_EQ(discard.json["changes"], undone.json["changes"]);
}

// A keep cut short whose journal the thread's folder holds (where an
// earlier version kept it): the list names it with every file and what
// putting back does there, its set reads "interrupted" and refuses keeping,
// and the user's yes puts the originals back.
TEST_F(ChangesRoutesTest, AKeepCutShortWaitsForTheUsersYes) {
  Open(true);
  dir_.Write("proj/a.txt", "a0\n");
  auto set = recorder_->RecordEdits(ctx_, "s1", {{"a.txt", "a1\n", ""}, {"b.txt", "b1\n", ""}});
  ASSERT_TRUE(set);
  // Cut short with both files written: the journal is what an earlier
  // version left.
  changes::Journal journal(ws_);
  ASSERT_TRUE(journal.Write(ws_ + "/a.txt", "a.txt", "a1\n"));
  ASSERT_TRUE(journal.Write(ws_ + "/b.txt", "b.txt", "b1\n"));
  const std::string found = ws_ + "/.quendal/sessions/s1/changes-journal.json";
  // The record must reach the disk before Apply overwrites a.txt, because the originals are put
  // back from it.
  ASSERT_TRUE(core::WriteFileAtomic(found, jsonutil::MarshalFile(journal.Record("not yet saved"))));
  ASSERT_TRUE(journal.Apply());

  auto list = Call("GET", "/api/sessions/s1/changes");
  ASSERT_EQ(list.code, 200) << list.body;
  EXPECT_EQ(list.json["changes"][0]["status"], "interrupted");
  ASSERT_EQ(list.json["interrupted"].size(), 1u) << list.body;
  // Refers into list.json, so `list` must stay unchanged while this is used; its id is what the
  // later requests send.
  const Json& shown = list.json["interrupted"][0];
  EXPECT_EQ(shown["journal"], found);
  EXPECT_EQ(shown["source"], "workspace");
  // The journal was not given the set's id here; the listing itself ties the two together.
  EXPECT_EQ(shown["sets"], Json::array({set->id}));
  EXPECT_EQ(shown["files"], Json::parse(R"([{"path":"a.txt","action":"put back"},
                                             {"path":"b.txt","action":"removed"}])"));

  // What putting back writes, for the question: the journal's text against
  // each file as it is, and the mode it gets.
  auto asked = Call("GET", "/api/sessions/s1/changes/restore-interrupted?journal=" +
                               shown["id"].get<std::string>());
  ASSERT_EQ(asked.code, 200) << asked.body;
  EXPECT_EQ(asked.json["id"], shown["id"]);
  ASSERT_EQ(asked.json["files"].size(), 2u) << asked.body;
  EXPECT_EQ(asked.json["files"][0]["path"], "a.txt");
  // Octal in the code but a plain number in JSON: 0644 arrives as 420.
  EXPECT_EQ(asked.json["files"][0]["mode"], 0644);
  // The diff runs from the file as it is now to its original, the reverse of the proposal's own
  // diff.
  EXPECT_TRUE(core::Contains(asked.json["files"][0]["diff"].get<std::string>(), "- a1\n+ a0"))
      << asked.body;
  EXPECT_EQ(asked.json["files"][1]["action"], "removed");
  EXPECT_EQ(Call("GET", "/api/sessions/s1/changes/restore-interrupted").code, 400);

  // While the interrupted keep waits, a new one is refused with an error naming the journal's
  // file.
  auto keep = Call("POST", "/api/sessions/s1/changes/keep-all");
  EXPECT_EQ(keep.code, 400);
  EXPECT_TRUE(core::Contains(Err(keep), found)) << keep.body;
  auto wrong =
      Call("POST", "/api/sessions/s1/changes/restore-interrupted", R"({"journal":"another"})");
  EXPECT_EQ(wrong.code, 400);
  // Neither the refused keep nor the unknown journal id may have put anything back.
  EXPECT_EQ(Read("a.txt"), "a1\n");

  auto back = Call("POST", "/api/sessions/s1/changes/restore-interrupted",
                   R"({"journal":")" + shown["id"].get<std::string>() + "\"}");
  ASSERT_EQ(back.code, 200) << back.body;
  // Putting back makes the set pending again, not undone, so the proposal survives and the last
  // keep-all can write it.
  EXPECT_EQ(back.json["changes"][0]["status"], "pending");
  EXPECT_FALSE(back.json.contains("interrupted")) << back.body;
  EXPECT_EQ(Read("a.txt"), "a0\n");
  EXPECT_FALSE(core::PathExists(ws_ + "/b.txt"));
  EXPECT_EQ(Call("POST", "/api/sessions/s1/changes/keep-all").code, 200);
}

// After the user committed the kept work, Undo all would revert it: its
// question is given every file it writes, and which hold committed work.
TEST_F(ChangesRoutesTest, UndoAllsQuestionSaysWhichFilesHoldCommittedWork) {
  gitstore::IsolatedGit isolated;
  Open(true);
  ASSERT_TRUE(core::WriteFileAtomic(ws_ + "/a.txt", "a0\n"));
  // With && the shell stops at the first failing command, so 0 means that every git step worked.
  ASSERT_EQ(std::system(("cd '" + ws_ + "' && git init -q -b main && git add a.txt && " +
                         "git commit -qm base")
                            .c_str()),
            0);
  auto set = recorder_->RecordEdits(
      ctx_, "s1", {{"a.txt", "a1\n", ""}, {"b.txt", "b\n", ""}, {"c.txt", "c\n", ""}});
  ASSERT_TRUE(set) << set.error().message();
  ASSERT_EQ(Call("POST", "/api/sessions/s1/changes/" + set->id + "/keep").code, 200);
  // The user commits a.txt and b.txt as kept, and writes in c.txt.
  ASSERT_EQ(std::system(("cd '" + ws_ + "' && git add a.txt b.txt && git commit -qm kept").c_str()),
            0);
  // c.txt no longer holds what the keep wrote, so the undo has to leave it.
  ASSERT_TRUE(core::WriteFileAtomic(ws_ + "/c.txt", "c, the user's\n"));

  auto asked = Call("GET", "/api/sessions/s1/changes/undo-all");
  ASSERT_EQ(asked.code, 200) << asked.body;
  std::vector<std::string> said;
  // Turns each file into one line, such as "a.txt: put back (committed)", so that a single
  // comparison covers path, action, flag and order.
  for (const auto& f : asked.json["files"]) {
    said.push_back(f["path"].get<std::string>() + ": " + f["action"].get<std::string>() +
                   (f["committed"].get<bool>() ? " (committed)" : ""));
  }
  EXPECT_EQ(said, (std::vector<std::string>{"a.txt: put back (committed)",
                                            "b.txt: removed (committed)", "c.txt: left"}))
      << asked.body;
  // Undo still writes back only what holds what the keep wrote.
  ASSERT_EQ(Call("POST", "/api/sessions/s1/changes/undo-all").code, 200);
  EXPECT_EQ(Read("a.txt"), "a0\n");
  EXPECT_EQ(Read("c.txt"), "c, the user's\n");
}

TEST_F(ChangesRoutesTest, AllAndPathRoutes) {
  Open(true);
  ASSERT_TRUE(recorder_->RecordEdits(ctx_, "s1", {{"a.txt", "a", ""}, {"b.txt", "b", ""}}));
  // The blanks around the path are dropped before it is matched. Keeping one file of two splits
  // the set: the pending rest with b.txt stays at index 0 and the kept part follows at index 1.
  auto r = Call("POST", "/api/sessions/s1/changes/keep-path", R"({"path":" a.txt "})");
  ASSERT_EQ(r.code, 200) << r.body;
  ASSERT_EQ(r.json["changes"].size(), 2u);
  EXPECT_EQ(r.json["changes"][1]["status"], "kept");
  EXPECT_EQ(Read("a.txt"), "a");

  r = Call("POST", "/api/sessions/s1/changes/discard-path", R"({"path":"b.txt"})");
  ASSERT_EQ(r.code, 200) << r.body;
  // A discarded set stays in the list without files, so the indexes below keep counting it:
  // c.txt's set is 2 and d.txt's is 3.
  EXPECT_EQ(r.json["changes"][0]["status"], "discarded");
  EXPECT_EQ(r.json["changes"][0]["files"], Json::array());

  ASSERT_TRUE(recorder_->RecordEdits(ctx_, "s1", {{"c.txt", "c", ""}}));
  r = Call("POST", "/api/sessions/s1/changes/keep-all");
  ASSERT_EQ(r.code, 200) << r.body;
  EXPECT_EQ(r.json["changes"][2]["status"], "kept");
  EXPECT_EQ(Read("c.txt"), "c");

  r = Call("POST", "/api/sessions/s1/changes/undo-all");
  ASSERT_EQ(r.code, 200) << r.body;
  // Both kept sets are undone by one call; their files were new, so they are removed.
  EXPECT_EQ(r.json["changes"][1]["status"], "undone");
  EXPECT_EQ(r.json["changes"][2]["status"], "undone");
  EXPECT_FALSE(core::PathExists(ws_ + "/a.txt"));
  EXPECT_FALSE(core::PathExists(ws_ + "/c.txt"));

  ASSERT_TRUE(recorder_->RecordEdits(ctx_, "s1", {{"d.txt", "d", ""}}));
  r = Call("POST", "/api/sessions/s1/changes/discard-all");
  ASSERT_EQ(r.code, 200) << r.body;
  // Here "files" reads as null, where discard-path left an empty array.
  EXPECT_TRUE(r.json["changes"][3]["files"].is_null());
}

// The editor's save (PUT /api/workspace/file) sent while a keep runs, here
// from another store on the same folder as a second window would, waits for
// it: the keep writes all its files, the save lands after, and an undo
// leaves the saved file as the user wrote it and says so.
TEST_F(ChangesRoutesTest, AnEditorSaveDuringAKeepIsNeverOverwritten) {
  Open(true);
  std::vector<changes::Proposal> proposals;
  // With four files, the keep still has f3 ahead of it after its first step, so a save that did
  // not wait would be overwritten.
  for (int i = 0; i < 4; ++i) {
    dir_.Write("proj/f" + std::to_string(i), "old\n");
    proposals.push_back({"f" + std::to_string(i), "kept\n", ""});
  }
  auto set = recorder_->RecordEdits(ctx_, "s1", proposals);
  ASSERT_TRUE(set);
  // Has to capture before the keep starts, as the hook below looks for the waiting message in it.
  testutil::StderrCapture log;
  // Set by the editor's thread and polled by the hook; 0 means the save has no answer yet.
  std::atomic<int> saved{0};
  std::thread editor;
  // Runs in the middle of the keep, which goes on only when the hook returns. The save waits for
  // the keep, so joining the editor in here would block both for good.
  recorder_->SetStepHookForTest([&](size_t done) {
    // Starts one editor only: assigning to a std::thread that is still joinable ends the program.
    if (done != 1) return;
    editor = std::thread([&] {
      saved =
          Call("PUT", "/api/workspace/file", R"({"path":"f3","content":"the user's save\n"})").code;
    });
    // Waits until the save is either answered or logged as waiting, so the check below cannot pass
    // merely because the request had not got that far.
    ASSERT_TRUE(testutil::Eventually([&] {
      return saved != 0 || core::Contains(log.Text(), "changes: waiting for a keep or undo");
    }));
    EXPECT_EQ(saved, 0) << "the save did not wait for the keep";
  });
  auto kept = recorder_->Keep(ctx_, "s1", set->id);
  // Joined before the first assertion that can leave the test, since destroying a joinable thread
  // ends the program.
  editor.join();
  // The hook refers to locals of this test, and recorder_ outlives them.
  recorder_->SetStepHookForTest(nullptr);
  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_EQ(saved, 200);
  EXPECT_EQ(Read("f3"), "the user's save\n");

  auto undone = Call("POST", "/api/sessions/s1/changes/" + set->id + "/undo");
  ASSERT_EQ(undone.code, 200) << undone.body;
  EXPECT_EQ(Read("f3"), "the user's save\n");
  EXPECT_EQ(Read("f0"), "old\n");
  // f3 differs from the "kept" text the keep wrote, so it alone is left and reported, while f0
  // still matches and goes back to "old".
  ASSERT_EQ(undone.json["left"].size(), 1u) << undone.body;
  EXPECT_EQ(undone.json["left"][0]["path"], "f3");
}

TEST_F(ChangesRoutesTest, UnreadableChangeFileStatuses) {
  Open(true);
  // The thread itself is valid, so each route gets past the id check and fails on this file.
  dir_.Write("proj/.quendal/sessions/s1/changes.json", "{broken");
  for (const auto& [method, suffix] : kRoutes) {
    auto r = Call(method, "/api/sessions/s1" + suffix, R"({"path":"a.txt"})");
    // Reading a set answers 404; the questions' readings fail as the
    // operations they ask about do.
    int want = suffix == "/changes" ? 500 : (suffix == "/changes/c1" ? 404 : 400);
    EXPECT_EQ(r.code, want) << method << suffix;
    EXPECT_FALSE(Err(r).empty());
  }
  // After the writing routes too, the unreadable file is unchanged: a failed read must not end in
  // replacing it with an empty list.
  EXPECT_EQ(Read(".quendal/sessions/s1/changes.json"), "{broken");
}

}  // namespace
}  // namespace quendaldesktop
