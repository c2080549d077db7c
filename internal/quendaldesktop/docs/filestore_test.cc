/*
 * Exercises a file-backed thread store against a temporary workspace, comparing what its calls
 * return with the raw bytes they leave on disk. Most tests share a fixture that owns the workspace
 * and the store: they make a thread, act on it through the store, then read the thread folder
 * directly, so a wrong file cannot hide behind a matching wrong read. Files written past the store
 * set up what it would not produce itself, such as broken JSON, old stamps and symbolic links. The
 * notification tests collect what the callbacks report and compare it with the writes that
 * happened. The link test builds its own workspace for each case, because the link has to stand
 * before the store is first used.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "internal/quendaldesktop/docs/memory.h"
#include "internal/quendaldesktop/docs/store.h"
#include "internal/shared/core/files.h"
#include "internal/shared/core/strings.h"
#include "internal/shared/jsonutil/json.h"
#include "internal/shared/testutil/testutil.h"

namespace docs {
namespace {

namespace fs = std::filesystem;

class FileStoreTest : public ::testing::Test {
 protected:
  // Each member is built from the one before it: the root path from the temporary folder, the
  // store from the root path. The root folder itself is not made here, and some tests rely on it
  // being absent at first.
  FileStoreTest() : root_(tmp_.Sub(".quendal/sessions")), store_(root_) {
    // The blanks around the path are deliberate. Tests later look for files under the unpadded
    // path, such as docs/loops/<id>/goal.md, so they pass only if the store trims the workspace
    // root.
    store_.SetWorkspaceRoot("  " + tmp_.path() + "  ");
  }

  core::ContextPtr ctx() { return core::Context::Background(); }
  std::string ws() const { return tmp_.path(); }
  std::string Read(const std::string& rel) { return testutil::ReadFileOrEmpty(tmp_.Sub(rel)); }
  std::string ThreadFile(const std::string& id, const std::string& name) {
    return testutil::ReadFileOrEmpty(store_.SessionDir(id) + "/" + name);
  }
  // A failed create is recorded as a test failure but does not stop the test; the caller then goes
  // on with a blank Session, whose id is empty.
  Session Create(const std::string& goal) {
    auto s = store_.CreateSession(ctx(), goal);
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().message());
    return s.value_or(Session{});
  }
  // Puts an old `updatedAt` into the stored record, so a later save shows.
  void AgeRecord(const std::string& id) {
    // ASSERT here returns from this helper only, not from the calling test. The record is written
    // past the store, since a save through it would put a fresh updatedAt over the old one.
    auto s = store_.GetSession(ctx(), id);
    ASSERT_TRUE(s);
    s->updated_at = "2000-01-01T00:00:00Z";
    ASSERT_TRUE(jsonutil::WriteFile(store_.SessionDir(id) + "/session.json", ToJson(*s)));
  }
  // Every path under the workspace, to prove an operation touched nothing.
  std::vector<std::string> Tree() {
    // Holds paths only, so it shows added and removed entries but not changed contents. Directory
    // iteration has no fixed order, hence the sort before two trees can be compared.
    std::vector<std::string> out;
    for (auto& e : fs::recursive_directory_iterator(tmp_.path())) out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
  }

  // Declaration order matters: members are initialized in this order whatever the constructor's
  // list says, and destroyed in reverse, so the store goes before the folder it works in.
  testutil::TempDir tmp_;
  std::string root_;
  FileStore store_;
};

TEST_F(FileStoreTest, CreateWritesRecordGoalDocAndMemory) {
  EXPECT_EQ(store_.CreateSession(ctx(), " \n\t ").error().message(), "goal is required");
  // The goal is checked before anything is written, so a refused create does not even leave the
  // root folder behind.
  EXPECT_FALSE(fs::exists(root_));

  Session s = Create("  Fix the parser  ");
  EXPECT_EQ(s.goal, "Fix the parser");
  EXPECT_EQ(s.status, "created");
  // A new thread starts with its trimmed goal as the first user message, stamped with the creation
  // time.
  ASSERT_EQ(s.messages.size(), 1u);
  EXPECT_EQ(s.messages[0].role, "user");
  EXPECT_EQ(s.messages[0].content, "Fix the parser");
  EXPECT_EQ(s.messages[0].at, s.created_at);
  EXPECT_EQ(ThreadFile(s.id, "goal.md"), "# Goal\n\nFix the parser\n");

  // The stored bytes are exactly the record the caller holds.
  std::string stored = ThreadFile(s.id, "session.json");
  EXPECT_EQ(stored, jsonutil::MarshalFile(ToJson(s)));
  // Empty lists are stored as [] and not left out. The missing comma after testResults also pins
  // it as the last key of its object.
  EXPECT_NE(stored.find("\"steps\": [],"), std::string::npos);
  EXPECT_NE(stored.find("\"testResults\": []\n"), std::string::npos);
  // The record holds the memory text without the final newline; the file adds one.
  EXPECT_EQ(ThreadFile(s.id, "thread-memory.md"), s.thread_memory + "\n");
  EXPECT_EQ(s.thread_memory, BuildThreadMemory(s));

  auto got = store_.GetSession(ctx(), s.id);
  ASSERT_TRUE(got);
  EXPECT_EQ(jsonutil::MarshalFile(ToJson(*got)), stored);

  auto missing = store_.GetSession(ctx(), "nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(core::kNotExist));
}

TEST_F(FileStoreTest, SaveSessionRefusesMissingIdAndReportsBadJSON) {
  Session blank;
  blank.id = "  ";
  EXPECT_EQ(store_.SaveSession(ctx(), blank).error().message(), "session id is required");

  // A damaged record must not look like an absent one: the error is something other than
  // kNotExist, so a caller can tell the two apart.
  tmp_.Write(".quendal/sessions/broken/session.json", "{not json");
  auto got = store_.GetSession(ctx(), "broken");
  ASSERT_FALSE(got);
  EXPECT_FALSE(got.error().Is(core::kNotExist));
  // A record file of zero bytes is an error too, unlike an activity log of zero bytes, which reads
  // as no events.
  tmp_.Write(".quendal/sessions/empty/session.json", "");
  EXPECT_FALSE(store_.GetSession(ctx(), "empty"));
}

TEST_F(FileStoreTest, InvalidSessionIdsTouchNothing) {
  Session existing = Create("keep me");
  // The explicit length 3 keeps the NUL inside the string; without it the constructor would stop
  // there and give "x", a plain id. "a..b" shows that two dots are refused anywhere in an id, not
  // just as a path step.
  const std::vector<std::string> bad = {
      "..", ".", "a/b", "/abs", "a..b", "../x", std::string("x\0y", 3), "line\nbreak", "",
  };
  // Taken after the create, so the tree to compare with already holds one real thread.
  auto before = Tree();
  for (const auto& id : bad) {
    std::string want = "invalid session id: " + core::GoQuote(id);
    std::vector<std::pair<std::string, core::Status>> results;
    // Drops the value of a result and keeps its error, so calls with different return types fit in
    // one list.
    auto status = [](auto&& r) -> core::Status {
      if (r) return {};
      return std::unexpected(r.error());
    };
    results.emplace_back("GetSession", status(store_.GetSession(ctx(), id)));
    results.emplace_back("SaveDoc", store_.SaveDoc(ctx(), id, "goal.md", "x"));
    results.emplace_back("ReadDoc", status(store_.ReadDoc(ctx(), id, "goal.md")));
    // The event is blank as well, yet the expected message is about the id, so the id has to be
    // checked first.
    results.emplace_back("AppendActivityEvent", store_.AppendActivityEvent(ctx(), id, {}));
    results.emplace_back("ListActivityEvents", status(store_.ListActivityEvents(ctx(), id)));
    results.emplace_back("ListSessionFiles", status(store_.ListSessionFiles(ctx(), id)));
    results.emplace_back("DeleteSession", store_.DeleteSession(ctx(), id));
    Session rec = existing;
    rec.id = id;
    // The empty id is left out here because these operations answer it with "session id is
    // required", which would not match the expected text; the checks after the loop cover blank
    // ids.
    if (!id.empty()) {
      results.emplace_back("SaveSession", store_.SaveSession(ctx(), rec));
      results.emplace_back("AppendMessages",
                           status(store_.AppendMessages(ctx(), id, {{"user", "hi"}}, "")));
      results.emplace_back("SetArchived", status(store_.SetArchived(ctx(), id, true)));
      results.emplace_back(
          "UpdateSession",
          status(UpdateSession(ctx(), store_, id, [](Session&) { return core::Status(); })));
    }
    for (const auto& [op, st] : results) {
      ASSERT_FALSE(st) << op << " accepted " << core::GoQuote(id);
      EXPECT_EQ(st.error().message(), want) << op;
    }
  }
  EXPECT_EQ(Tree(), before);
  // Blank ids of the operations that trim first.
  EXPECT_EQ(store_.AppendMessages(ctx(), "  ", {}, "g").error().message(),
            "session id is required");
  EXPECT_EQ(store_.SetArchived(ctx(), " ", true).error().message(), "session id is required");
  // Deleting trims too, but has no message of its own for a blank id: " " becomes "" and fails the
  // general id check, which quotes the trimmed value.
  EXPECT_EQ(store_.DeleteSession(ctx(), " ").error().message(), "invalid session id: \"\"");
}

TEST_F(FileStoreTest, DocumentNames) {
  Session s = Create("docs");
  struct Case {
    std::string name;
    std::string error;  // empty: accepted
  };
  // The last name is 12 characters long: 7 for goal.md, the NUL, and 4 for .txt. The error shows
  // the NUL as \x00, so the whole name is reported and not just the part before it.
  const Case cases[] = {
      {"  plan.md \n", ""},
      {"round-1.md", ""},
      {"", "doc name is required"},
      {"   ", "doc name is required"},
      {"a/b.md", "invalid doc name: \"a/b.md\""},
      {"../session.json", "invalid doc name: \"../session.json\""},
      {"..", "invalid doc name: \"..\""},
      {"x..md", "invalid doc name: \"x..md\""},
      {std::string("goal.md\0.txt", 12), "invalid doc name: \"goal.md\\x00.txt\""},
  };
  for (const auto& c : cases) {
    auto saved = store_.SaveDoc(ctx(), s.id, c.name, "content of " + c.name);
    // Read even when the save was refused, so both operations are held to the same name rules and
    // the same message.
    auto read = store_.ReadDoc(ctx(), s.id, c.name);
    if (c.error.empty()) {
      ASSERT_TRUE(saved) << c.name << ": " << saved.error().message();
      ASSERT_TRUE(read);
      EXPECT_EQ(*read, "content of " + c.name);
      std::string trimmed(core::TrimSpace(c.name));
      // The document was saved and read under the untrimmed name, but the file on disk bears the
      // trimmed one: "  plan.md \n" is stored as plan.md.
      EXPECT_EQ(ThreadFile(s.id, trimmed), "content of " + c.name);
    } else {
      ASSERT_FALSE(saved) << c.name;
      EXPECT_EQ(saved.error().message(), c.error);
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().message(), c.error);
    }
  }
  // A name cut at its NUL would have become goal.md and replaced this text.
  EXPECT_EQ(ThreadFile(s.id, "goal.md"), "# Goal\n\ndocs\n");
  auto missing = store_.ReadDoc(ctx(), s.id, "review.md");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(core::kNotExist));

  // A document of a thread that has no folder yet creates the folder.
  ASSERT_TRUE(store_.SaveDoc(ctx(), "fresh", "plan.md", ""));
  // The content is empty, so the test looks for the file itself instead of its text.
  EXPECT_TRUE(core::IsRegularFile(store_.SessionDir("fresh") + "/plan.md"));
}

TEST_F(FileStoreTest, AppendMessagesDeduplicatesAndUpdatesGoal) {
  Session s = Create("Goal one");
  const std::string at = "2025-01-02T15:04:05Z";
  // Messages are told apart by role, content and time after trimming. Of the seven given, three
  // are added: the reply, one undated message and the last one, which repeats the goal's text but
  // carries another time. With the message from the create that makes four.
  auto r = store_.AppendMessages(
      ctx(), "  " + s.id + " ",
      {
          {.role = " assistant ", .content = " Reply \n", .at = at},
          {.role = "assistant", .content = "Reply", .at = at},  // same key: skipped
          {.role = "", .content = "no role"},                   // blank role: skipped
          {.role = "user", .content = "  "},                    // blank content: skipped
          {.role = "user", .content = "undated"},
          {.role = "user", .content = "undated"},  // same stamp in one call: skipped
          {.role = "user", .content = "Goal one", .at = "other"},
      },
      "  Goal one  ");
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ((*r)->messages.size(), 4u);
  EXPECT_EQ((*r)->messages[1].role, "assistant");
  EXPECT_EQ((*r)->messages[1].content, "Reply");
  EXPECT_EQ((*r)->messages[2].content, "undated");
  // A message without a time gets one from the store. Both undated copies get the same stamp
  // within a call, which is why the second counts as a repeat.
  EXPECT_FALSE((*r)->messages[2].at.empty());
  EXPECT_EQ((*r)->goal, "Goal one");
  EXPECT_EQ(ThreadFile(s.id, "goal.md"), "# Goal\n\nGoal one\n") << "same goal leaves goal.md";
  EXPECT_EQ(ThreadFile(s.id, "session.json"), jsonutil::MarshalFile(ToJson(**r)));

  // A stored message given again with its time is not added twice.
  r = store_.AppendMessages(ctx(), s.id, {{.role = "assistant", .content = "Reply", .at = at}},
                            "Goal two");
  ASSERT_TRUE(r);
  // A new goal changes the goal field and goal.md but adds no message, so the count stays at four.
  EXPECT_EQ((*r)->messages.size(), 4u);
  EXPECT_EQ((*r)->goal, "Goal two");
  std::string goal_doc = ThreadFile(s.id, "goal.md");
  // A changed goal is appended below the old text under a dated heading, so earlier goals stay
  // readable. Only the start and the end are compared, because the stamp between them differs on
  // each run.
  EXPECT_TRUE(goal_doc.starts_with("# Goal\n\nGoal one\n\n\n## Update (")) << goal_doc;
  EXPECT_TRUE(goal_doc.ends_with(")\n\nGoal two\n")) << goal_doc;

  // A blank goal.md is rewritten fresh.
  tmp_.Write(".quendal/sessions/" + s.id + "/goal.md", " \n");
  ASSERT_TRUE(store_.AppendMessages(ctx(), s.id, {}, "Goal three"));
  EXPECT_EQ(ThreadFile(s.id, "goal.md"), "# Goal\n\nGoal three\n");

  // Nothing new still saves the record.
  AgeRecord(s.id);
  r = store_.AppendMessages(ctx(), s.id, {}, "");
  ASSERT_TRUE(r);
  EXPECT_NE((*r)->updated_at, "2000-01-01T00:00:00Z");
  EXPECT_EQ(store_.GetSession(ctx(), s.id)->updated_at, (*r)->updated_at);

  auto missing = store_.AppendMessages(ctx(), "unknown", {{.role = "user", .content = "x"}}, "");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(core::kNotExist));
}

TEST_F(FileStoreTest, ListSessionsFiltersAndSortsNewestFirst) {
  // The root folder does not exist yet; that counts as no threads, not as an error.
  auto empty = store_.ListSessions(ctx());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  // Saves a record with a chosen id and creation time, which a create through the store would pick
  // itself.
  auto put = [&](const std::string& id, const std::string& created, const std::string& goal) {
    Session s;
    s.id = id;
    s.created_at = created;
    s.goal = goal;
    s.status = "created";
    ASSERT_TRUE(store_.SaveSession(ctx(), s));
  };
  // The saving order differs from the expected order on purpose: "mid" is saved after "new" yet
  // listed behind it, so the list follows the creation time and not the last write.
  put("old", "2024-01-01T00:00:00Z", "old one");
  put("new", "2025-06-01T00:00:00Z", "new one");
  put("mid", "2025-01-01T00:00:00Z", "mid one");
  // This would head the list as the newest by creation time, but a review thread is left out, even
  // with blanks before its goal.
  put("review", "2025-07-01T00:00:00Z", "  Review changes: src/a.go");
  // An unreadable record, a folder without a record and a plain file among the folders are passed
  // over; one bad entry must not make the whole list fail.
  tmp_.Write(".quendal/sessions/broken/session.json", "[");
  tmp_.Mkdir(".quendal/sessions/no-record");
  tmp_.Write(".quendal/sessions/stray-file", "x");
  auto preset = store_.EnsurePresetThreadSession(ctx(), "tests");
  ASSERT_TRUE(preset);

  auto list = store_.ListSessions(ctx());
  ASSERT_TRUE(list) << list.error().message();
  std::vector<std::string> ids;
  for (const auto& s : *list) ids.push_back(s->id);
  EXPECT_EQ(ids, (std::vector<std::string>{"new", "mid", "old"}));
}

TEST_F(FileStoreTest, SetArchivedWritesOnlyOnChange) {
  Session s = Create("archive me");
  // The old stamp makes a needless save visible: any write through the store would replace it.
  AgeRecord(s.id);
  auto same = store_.SetArchived(ctx(), s.id, false);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->updated_at, "2000-01-01T00:00:00Z") << "unchanged mark writes nothing";

  auto on = store_.SetArchived(ctx(), s.id, true);
  ASSERT_TRUE(on);
  EXPECT_TRUE(on->archived);
  EXPECT_FALSE(on->archived_at.empty());
  EXPECT_NE(ThreadFile(s.id, "session.json").find("\"archivedAt\""), std::string::npos);

  auto off = store_.SetArchived(ctx(), s.id, false);
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->archived);
  std::string stored = ThreadFile(s.id, "session.json");
  // The search text has no closing quote, so it matches both "archived" and "archivedAt"; both
  // keys must be gone, not merely set to false or empty.
  EXPECT_EQ(stored.find("\"archived"), std::string::npos) << stored;

  auto missing = store_.SetArchived(ctx(), "gone", true);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(core::kNotExist));
}

TEST_F(FileStoreTest, DeleteRemovesThreadFolder) {
  Session s = Create("delete me");
  ASSERT_TRUE(fs::exists(store_.SessionDir(s.id)));
  // The store also keeps the goal document under docs/loops in the workspace, so a delete has two
  // folders to clear.
  EXPECT_TRUE(fs::exists(tmp_.Sub("docs/loops/" + s.id + "/goal.md")));
  ASSERT_TRUE(store_.DeleteSession(ctx(), " " + s.id + " "));
  EXPECT_FALSE(fs::exists(store_.SessionDir(s.id)));
  EXPECT_FALSE(fs::exists(tmp_.Sub("docs/loops/" + s.id)));
  EXPECT_EQ(store_.DeleteSession(ctx(), s.id).error().message(), "session not found: " + s.id);

  // A link inside the thread folder is removed, not followed.
  Session linked = Create("linked");
  std::string outside = tmp_.Write("outside/keep.txt", "keep");
  fs::create_directory_symlink(tmp_.Sub("outside"), store_.SessionDir(linked.id) + "/link");
  ASSERT_TRUE(store_.DeleteSession(ctx(), linked.id));
  EXPECT_EQ(testutil::ReadFileOrEmpty(outside), "keep");
}

// Every write of a thread through the store is told once it is on disk,
// with the record as written: made (never "changed" before it has its
// name), changed by any save, and deleted; a write that fails is not told.
TEST_F(FileStoreTest, EveryThreadWriteIsToldOnceWritten) {
  std::vector<std::string> told;
  // The callback reads back through the store, so it has to be called when no lock that GetSession
  // needs is held; otherwise this test would hang.
  store_.SetThreadNotify([&](const ThreadChange& c) {
    // Indexed by the numeric value of the change kind, so the order here must follow the order of
    // the enum.
    static const char* kinds[] = {"made", "changed", "deleted"};
    std::string line = std::string(kinds[static_cast<int>(c.kind)]) + " " + c.id;
    // A deletion comes without a record, so its line holds just the kind and the id.
    if (c.record) {
      line += " " + c.record->goal + (c.record->archived ? " archived" : "");
      // Told after the write: the record is on disk as told.
      EXPECT_EQ(store_.GetSession(ctx(), c.id)->updated_at, c.record->updated_at);
    }
    told.push_back(line);
  });
  // Created after the callback is set, so its "made" line is already collected when the cases
  // start.
  Session s = Create("Told");
  const std::string id = s.id;
  struct Case {
    std::string name;
    // Returns true when the operation ended as the case expects; cases that should fail negate the
    // result.
    std::function<bool()> write;
    std::vector<std::string> want;
  };
  // The cases run in order on one thread and build on each other: the new goal and the archived
  // mark show up in the lines of later cases, and the delete must come last.
  const std::vector<Case> cases = {
      {"made", [&] { return true; }, {"made " + id + " Told"}},
      {"a message",
       [&] {
         return store_
             .AppendMessages(ctx(), id, {Message{.role = "assistant", .content = "hi"}}, "")
             .has_value();
       },
       {"changed " + id + " Told"}},
      {"renamed",
       [&] { return store_.AppendMessages(ctx(), id, {}, "Renamed").has_value(); },
       {"changed " + id + " Renamed"}},
      {"archived",
       [&] { return store_.SetArchived(ctx(), id, true).has_value(); },
       {"changed " + id + " Renamed archived"}},
      {"archived again: nothing written",
       [&] { return store_.SetArchived(ctx(), id, true).has_value(); },
       {}},
      {"saved whole",
       [&] {
         return UpdateSession(ctx(), store_, id,
                              [](Session& r) -> core::Status {
                                r.status = "complete";
                                return {};
                              })
             .has_value();
       },
       {"changed " + id + " Renamed archived"}},
      {"a save that fails", [&] { return !store_.AppendMessages(ctx(), "missing", {}, "x"); }, {}},
      {"deleted", [&] { return store_.DeleteSession(ctx(), id).has_value(); }, {"deleted " + id}},
      {"deleted again: nothing removed", [&] { return !store_.DeleteSession(ctx(), id); }, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The first case writes nothing and checks the line left by the create above, so the list must
    // not be cleared for it.
    if (c.name != "made") told.clear();
    ASSERT_TRUE(c.write());
    EXPECT_EQ(told, c.want);
  }
}

// A link a repository committed at .quendal, .quendal/sessions or a
// thread folder never carries a write or a removal out of the workspace:
// deleting or saving a thread found through it fails, and the folder it
// leads to stays as it was.
TEST(FileStoreLinks, NothingIsWrittenOrRemovedThroughALinkBelowTheWorkspace) {
  const std::string id = "11111111-2222-4333-8444-555555555555";
  // The link always leads to the victim folder, so the thread's place below it depends on how high
  // the link sits. With .quendal linked, ws/.quendal/sessions/<id> is victim/sessions/<id>; with
  // the thread folder itself linked, it is victim.
  struct Case {
    std::string title;
    std::string link;    // below the workspace
    std::string victim;  // the thread's folder as seen through the link
  } cases[] = {
      {".quendal", ".quendal", "victim/sessions/" + id},
      {".quendal/sessions", ".quendal/sessions", "victim/" + id},
      {"the thread folder", ".quendal/sessions/" + id, "victim"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    testutil::TempDir tmp;
    // The workspace is a subfolder, so that the victim folder beside it lies outside the
    // workspace.
    const std::string ws = tmp.Mkdir("ws");
    Session theirs;
    theirs.id = id;
    theirs.goal = "theirs";
    tmp.Write(c.victim + "/session.json", jsonutil::MarshalFile(ToJson(theirs)));
    tmp.Write(c.victim + "/goal.md", "theirs");
    const std::string link = tmp.Sub("ws/" + c.link);
    // Makes only the folders above the link; the link cannot be created if something already
    // stands at its own path.
    fs::create_directories(fs::path(link).parent_path());
    fs::create_directory_symlink(tmp.Sub("victim"), link);
    // Lists each path with its size, so a rewritten file shows as well as an added or removed one:
    // "ours" is 4 bytes, "theirs" is 6. The doubled backslash leaves \n for find to interpret.
    const std::string listing = "cd " + tmp.Sub("victim") + " && find . -printf '%p %s\\n' | sort";
    const std::string before = testutil::Sh(listing);

    FileStore store(ws + "/.quendal/sessions");
    store.SetWorkspaceRoot(ws);
    auto ctx = core::Context::Background();
    // True only for the third case, where .quendal and sessions are real folders. The create and
    // the delete below succeed in that case alone.
    const bool thread_link = c.link != ".quendal" && c.link != ".quendal/sessions";
    EXPECT_FALSE(store.SaveDoc(ctx, id, "goal.md", "ours"));
    EXPECT_FALSE(store.AppendActivityEvent(ctx, id, {}));
    Session ours = theirs;
    ours.goal = "ours";
    EXPECT_FALSE(store.SaveSession(ctx, ours));
    // A new thread gets a folder of its own, so a link at another thread's folder does not stand
    // in its way, while a link higher up does.
    EXPECT_EQ(store.CreateSession(ctx, "a new thread").has_value(), thread_link);
    if (c.link == ".quendal") {
      EXPECT_FALSE(store.RecordSourceTreeReview(ws, "head", "fingerprint"));
    }
    // A thread folder that is a link goes as a link; through a link above
    // it, nothing goes.
    EXPECT_EQ(store.DeleteSession(ctx, id).has_value(), thread_link);
    EXPECT_EQ(fs::is_symlink(link), !thread_link);
    EXPECT_EQ(testutil::Sh(listing), before);
    EXPECT_EQ(testutil::ReadFileOrEmpty(tmp.Sub(c.victim + "/goal.md")), "theirs");
  }
}

TEST_F(FileStoreTest, ListSessionFilesListsFilesByName) {
  // A thread without a folder gives an empty list, where reading its record would give kNotExist.
  auto none = store_.ListSessionFiles(ctx(), "absent");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  Session s = Create("files");
  tmp_.Write(".quendal/sessions/" + s.id + "/b.md", "12345");
  tmp_.Mkdir(".quendal/sessions/" + s.id + "/sub");
  auto files = store_.ListSessionFiles(ctx(), s.id);
  ASSERT_TRUE(files);
  std::vector<std::string> names;
  for (const auto& f : *files) names.push_back(f.name);
  // The subfolder is left out, and the names come sorted. The create wrote the three files besides
  // b.md; activity.json is not among them because no event has been added yet.
  EXPECT_EQ(names,
            (std::vector<std::string>{"b.md", "goal.md", "session.json", "thread-memory.md"}));
  EXPECT_EQ((*files)[0].size, 5);
}

TEST_F(FileStoreTest, ActivityLog) {
  Session s = Create("activity");
  std::vector<std::pair<std::string, size_t>> notified;
  // Records how many events can be read back at the time of each call, which shows that the event
  // was stored before the notice went out.
  store_.SetActivityNotify([&](const std::string& id) {
    // The store lock is free again: reading back through the store works.
    auto events = store_.ListActivityEvents(ctx(), id);
    notified.emplace_back(id, events ? events->size() : 0);
  });

  auto empty = store_.ListActivityEvents(ctx(), s.id);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  // The thread id inside the event is overwritten with that of the thread it is added to; the
  // missing id and time are filled in.
  ActivityEvent given{.session_id = "someone-else", .kind = "plan", .title = "Planned"};
  ASSERT_TRUE(store_.AppendActivityEvent(ctx(), s.id, given));
  // An id and a time that are already given are kept as they are.
  ActivityEvent kept{.id = "fixed", .timestamp = "2025-01-02T15:04:05Z", .kind = "test"};
  ASSERT_TRUE(store_.AppendActivityEvent(ctx(), s.id, kept));
  EmitSessionActivity(ctx(), store_, s.id, "file", "Edited", "success", "", {"a.go"});

  auto events = store_.ListActivityEvents(ctx(), s.id);
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), 3u);
  EXPECT_EQ((*events)[0].session_id, s.id);
  EXPECT_FALSE((*events)[0].id.empty());
  // Twenty characters is the length of a UTC stamp in whole seconds, such as 2025-01-02T15:04:05Z.
  EXPECT_EQ((*events)[0].timestamp.size(), 20u);
  EXPECT_EQ((*events)[1].id, "fixed");
  EXPECT_EQ((*events)[1].timestamp, "2025-01-02T15:04:05Z");
  EXPECT_EQ((*events)[2].files, std::vector<std::string>{"a.go"});
  EXPECT_EQ(ThreadFile(s.id, "activity.json"), jsonutil::MarshalFile(jsonutil::Encode(*events)));
  EXPECT_EQ(notified,
            (std::vector<std::pair<std::string, size_t>>{{s.id, 1}, {s.id, 2}, {s.id, 3}}));

  struct Case {
    std::string content;
    bool ok;
  };
  // Zero bytes read as an empty log, but blanks alone are bad JSON. The order matters: the last
  // content, "{]", stays in the file and makes the append below fail.
  for (const Case& c : {Case{"", true}, Case{" \n", false}, Case{"{]", false}}) {
    tmp_.Write(".quendal/sessions/" + s.id + "/activity.json", c.content);
    EXPECT_EQ(store_.ListActivityEvents(ctx(), s.id).has_value(), c.ok) << c.content;
  }
  // A failed append changes nothing and notifies no one.
  notified.clear();
  EXPECT_FALSE(store_.AppendActivityEvent(ctx(), s.id, {}));
  EXPECT_EQ(ThreadFile(s.id, "activity.json"), "{]");
  EXPECT_TRUE(notified.empty());
}

TEST_F(FileStoreTest, UpdateSessionAppliesChangeToFreshCopy) {
  Session s = Create("update");
  // Copied before the message is added, so it stands for what a caller with an old record would
  // hold.
  Session stale = *store_.GetSession(ctx(), s.id);
  ASSERT_TRUE(store_.AppendMessages(ctx(), s.id, {{.role = "assistant", .content = "new"}}, ""));
  auto updated = UpdateSession(ctx(), store_, s.id, [](Session& fresh) -> core::Status {
    MarkStep(fresh, "plan", "running", "");
    return {};
  });
  ASSERT_TRUE(updated);
  // One message more than the old copy: the change was applied to the record as read at that
  // moment, so the message added in between survives.
  EXPECT_EQ(updated->messages.size(), stale.messages.size() + 1) << "meanwhile change kept";
  EXPECT_EQ(updated->steps.size(), 1u);

  std::string before = ThreadFile(s.id, "session.json");
  // The change function sets the goal and then fails. Its error comes back unchanged and the
  // edited copy is dropped, so the stored bytes stay the same.
  auto refused = UpdateSession(ctx(), store_, s.id, [](Session& fresh) -> core::Status {
    fresh.goal = "changed";
    return core::Fail("nope");
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "nope");
  EXPECT_EQ(ThreadFile(s.id, "session.json"), before);
}

TEST_F(FileStoreTest, SummaryDoc) {
  Session s = Create("sum");
  WriteSummaryDoc(ctx(), store_, s.id, "All done", "sum");
  // The goal passed as the last argument is repeated below the summary text, so the document can
  // be read on its own.
  EXPECT_EQ(ThreadFile(s.id, "summary.md"), "# Summary\n\nAll done\n\nGoal:\n\nsum\n");
}

}  // namespace
}  // namespace docs
