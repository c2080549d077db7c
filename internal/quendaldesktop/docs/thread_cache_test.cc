/*
 * Checks that a thread's file text and reply form are byte for byte what a full encoding gives,
 * whatever was reused from the write before, and that a store serves a kept record only while its
 * file looks unchanged. The first two tests drive EncodeSessionFile and Wire directly over a table
 * of before and after records. The rest go through a FileStore on a temporary directory, change
 * files behind its back and look at what it then returns. Where exact bytes matter, the expected
 * value comes from a newly built FileStore on the same directory.
 */
#include "internal/quendaldesktop/docs/thread_cache.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include "internal/quendaldesktop/docs/store.h"
#include "internal/shared/core/files.h"
#include "internal/shared/jsonutil/json.h"
#include "internal/shared/testutil/testutil.h"

namespace docs {
namespace {

// The default time is fixed, so two calls with the same role and content give messages with the
// same MessageKey; the append test at the end relies on this for its repeats.
Message Msg(std::string role, std::string content, std::string at = "2025-01-02T15:04:05Z") {
  Message m;
  m.role = std::move(role);
  m.content = std::move(content);
  m.at = std::move(at);
  return m;
}

// The id, times, goal and status are constants, so two records made here differ only in their
// messages until a case changes something else.
Session Record(std::vector<Message> messages) {
  Session s;
  s.id = "t1";
  s.created_at = "2025-01-01T00:00:00Z";
  s.updated_at = "2025-01-01T00:00:01Z";
  s.goal = "goal";
  s.status = "created";
  s.messages = std::move(messages);
  return s;
}

// One write following another. `same_prefix` must not exceed the number of leading messages that
// really are equal in both records, because the encoder takes them over without comparing.
struct EncodeCase {
  std::string name;
  Session before;          // what the cache holds (written before)
  Session now;             // what is written now
  size_t same_prefix = 0;  // messages vouched for as unchanged
};

// Records as they change between two writes of a thread.
std::vector<EncodeCase> EncodeCases() {
  // The content mixes a newline, quotes, angle brackets, an ampersand, U+2028 and a tab, so the
  // comparison also covers text whose encoded form differs from its bytes in memory. The time is
  // left empty on purpose.
  Message rich = Msg("assistant", "line one\nline \"two\" <b> & \u2028 tab\t", "");
  rich.images = {"data:image/png;base64,AAAA"};
  rich.duration_ms = 1234;
  rich.tool_count = 2;
  rich.subtask = "s1";
  rich.kind = "progress";
  // One step is well filled and the other nearly empty, so both set and empty members go through
  // the nested encoding.
  rich.tool_steps = {{"read_file", "a.go", true, "preview\n"}, {"run", "", false, ""}};
  Session with_extras = Record({Msg("user", "hi"), rich});
  with_extras.jobs.push_back(
      Job{.id = "j1", .kind = "chat", .status = "queued", .created_at = "x"});
  with_extras.last_tool_step = ToolStep{"write_file", "b.go", false, "failed"};
  with_extras.harness_decisions.push_back({"2025", "code", ""});
  with_extras.thread_memory = "# Thread memory\n- x";

  using Case = EncodeCase;
  Session base = Record({Msg("user", "a"), Msg("assistant", "b"), Msg("user", "c")});
  // Each case edits its own copy of `base`, so no edit leaks into another case.
  auto changed = [&](const std::function<void(Session&)>& f) {
    Session s = base;
    f(s);
    return s;
  };
  // Reuse goes by position, which is what the edits aim at. With a, b, c before, removing the
  // middle leaves a, c: place 0 still matches, but c now stands against b and has to be encoded
  // anew. Inserting z in front shifts every message, so no place matches. The vouched case passes
  // 3, the length of `base`, leaving only the fourth message to encode.
  std::vector<Case> cases = {
      {"no messages", Record({}), Record({})},
      {"all messages new", Record({}), base},
      {"one appended", base, changed([](Session& s) { s.messages.push_back(Msg("user", "d")); })},
      {"one appended, the rest vouched for", base,
       changed([](Session& s) { s.messages.push_back(Msg("user", "d")); }), 3},
      {"first edited", base, changed([](Session& s) { s.messages[0].content = "A"; })},
      {"middle removed", base,
       changed([](Session& s) { s.messages.erase(s.messages.begin() + 1); })},
      {"one inserted in front", base,
       changed([](Session& s) { s.messages.insert(s.messages.begin(), Msg("user", "z")); })},
      {"all removed", base, Record({})},
      {"every member set", base, with_extras},
  };
  return cases;
}

TEST(ThreadCache, EncodingIsTheFileFormatWhateverWasReused) {
  for (auto& c : EncodeCases()) {
    SCOPED_TRACE(c.name);
    CachedThread prev;
    prev.record = c.before;
    // With no previous record everything is encoded from scratch, which gives the spans and text
    // the second call may copy from.
    EncodeSessionFile(nullptr, prev);
    ASSERT_TRUE(prev.HasEncoding());
    CachedThread next;
    next.record = c.now;
    EncodeSessionFile(&prev, next, c.same_prefix);
    EXPECT_EQ(next.text, jsonutil::MarshalFile(ToJson(c.now)));
    ASSERT_TRUE(next.HasEncoding());
    // Each span is its message's own encoding, indented to its depth.
    for (size_t i = 0; i < c.now.messages.size(); ++i) {
      std::string flat(next.EncodedMessage(i));
      // A message sits two levels deep in the file, so each of its lines after the first carries
      // four extra spaces. Six spaces before a member become two, as in a standalone encoding.
      // Stepping past the newline after each cut keeps a deeper line, such as one inside a tool
      // step, from being cut twice. Newlines within contents are escaped in JSON, so only layout
      // is matched.
      for (size_t at = 0; (at = flat.find("\n    ", at)) != std::string::npos; ++at) {
        flat.erase(at + 1, 4);
      }
      EXPECT_EQ(flat, jsonutil::MarshalIndent(ToJson(c.now.messages[i]))) << i;
    }
  }
}

// The reply form is the record's compact encoding, whether it was made from
// the record, from the file text, or from the previous write's reply form.
TEST(ThreadCache, WireIsTheCompactEncodingHoweverItWasMade) {
  std::vector<EncodeCase> cases = EncodeCases();
  // Dropping the file's indentation must leave spaces and escapes inside strings alone, and the
  // byte that is not valid UTF-8 must come out the same by every route.
  Session odd = Record({Msg("user", "bad \xff byte, \"quotes\", back\\slash, spaces  inside"),
                        Msg("assistant", "  \n  ")});
  cases.push_back({"odd text", Record({Msg("user", "a")}), odd});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string want = jsonutil::Marshal(ToJson(c.now));
    // The two rounds take different routes: with the previous reply form made, EncodeSessionFile
    // builds the next one at once and copies the shared parts; without it, the first call of Wire
    // builds it from the file text.
    for (bool prev_made : {false, true}) {
      SCOPED_TRACE(prev_made ? "previous reply form made" : "previous reply form not made");
      CachedThread prev;
      prev.record = c.before;
      EncodeSessionFile(nullptr, prev);
      // This call is more than a check: it is what makes the reply form of `prev`, and so must
      // come before the next encoding.
      if (prev_made) ASSERT_EQ(prev.Wire(), jsonutil::Marshal(ToJson(c.before)));
      CachedThread next;
      next.record = c.now;
      EncodeSessionFile(&prev, next, c.same_prefix);
      EXPECT_EQ(next.Wire(), want);
      // A write after that one builds on it again.
      CachedThread third;
      third.record = c.now;
      third.record.messages.push_back(Msg("user", "one more"));
      // All messages of `next` are vouched for, and its reply form exists by now, so `third`
      // copies from a form that may itself have been partly copied. An offset error in the spans
      // would show up here.
      EncodeSessionFile(&next, third, c.now.messages.size());
      EXPECT_EQ(third.Wire(), jsonutil::Marshal(ToJson(third.record)));
    }
    // A record read from disk has no file text of its own.
    CachedThread read;
    // EncodeSessionFile is never called for this one, so its text stays empty and Wire has to work
    // from the record.
    read.record = c.now;
    EXPECT_EQ(read.Wire(), want);
  }
}

class CachedStoreTest : public ::testing::Test {
 protected:
  CachedStoreTest() : store_(tmp_.Sub(".quendal/sessions")) {}

  core::ContextPtr ctx() { return core::Context::Background(); }
  std::string File(const std::string& id) { return store_.SessionDir(id) + "/session.json"; }

  // Changes the file's bytes in place and puts its modification time back:
  // inode, size and time stay, so the file looks unchanged.
  void RewriteKeepingIdentity(const std::string& id, const std::string& from,
                              const std::string& to) {
    // The size is part of the identity, so the replacement must have the same length. A failed
    // assertion here leaves only this helper; the calling test goes on.
    ASSERT_EQ(from.size(), to.size());
    std::string path = File(id);
    struct stat before;
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    std::string text = testutil::ReadFileOrEmpty(path);
    size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos);
    // Opened without O_TRUNC and written at the offset found, so the same inode keeps its length
    // and the other bytes stay as they were.
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, to.data(), to.size(), static_cast<off_t>(at)),
              static_cast<ssize_t>(to.size()));
    ::close(fd);
    // The order is access time, then modification time, both put back to the nanosecond. The ctime
    // still moves, but the identity does not include it.
    struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }

  // Declared before `store_` because members are initialised in declaration order and the store's
  // path comes from this directory.
  testutil::TempDir tmp_;
  FileStore store_;
};

// The stale answer is the proof. The file says "goal bbb" after the rewrite, so getting "goal aaa"
// from both the single read and the listing shows that neither went back to the file's contents.
TEST_F(CachedStoreTest, AFileThatLooksUnchangedIsNotReadAgain) {
  auto made = store_.CreateSession(ctx(), "goal aaa");
  ASSERT_TRUE(made);
  ASSERT_EQ(store_.GetSession(ctx(), made->id)->goal, "goal aaa");
  RewriteKeepingIdentity(made->id, "goal aaa", "goal bbb");
  EXPECT_EQ(store_.GetSession(ctx(), made->id)->goal, "goal aaa");
  auto listed = store_.ListSessions(ctx());
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0]->goal, "goal aaa");
}

TEST_F(CachedStoreTest, ChangesOnDiskAreReadAgain) {
  struct Case {
    std::string name;
    std::function<void(const std::string& path, const std::string& text)> change;
    std::string goal;  // "" when the thread is gone
  };
  // Only the inode tells this file from the old one: "goal ccc" is as long as "goal aaa", and both
  // times are copied over before the rename.
  auto replace_same_size = [](const std::string& path, const std::string& text) {
    // Another file, same size and time, renamed over the record.
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    std::string next = text;
    next.replace(next.find("goal aaa"), 8, "goal ccc");
    // The temporary stream is closed at the end of this statement, so the bytes are written before
    // the times are set below; a later flush would move the modification time again.
    std::ofstream(path + ".new") << next;
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, (path + ".new").c_str(), times, 0), 0);
    ASSERT_EQ(std::rename((path + ".new").c_str(), path.c_str()), 0);
  };
  std::vector<Case> cases = {
      {"replaced by a file of the same size and time", replace_same_size, "goal ccc"},
      {"grown in place",
       [](const std::string& path, const std::string& text) {
         std::string next = text;
         // Nine characters replace eight, so the size differs even if both writes fall within one
         // tick of the file clock. The longer text also covers every old byte, so no truncation is
         // needed.
         next.replace(next.find("goal aaa"), 8, "goal dddd");
         int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
         ASSERT_EQ(::pwrite(fd, next.data(), next.size(), 0), static_cast<ssize_t>(next.size()));
         ::close(fd);
       },
       "goal dddd"},
      {"same size, touched",
       [](const std::string& path, const std::string& text) {
         std::string next = text;
         next.replace(next.find("goal aaa"), 8, "goal eee");
         int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
         ASSERT_EQ(::pwrite(fd, next.data(), next.size(), 0), static_cast<ssize_t>(next.size()));
         ::close(fd);
         // The modification time becomes one second after the epoch, so it is sure to differ from
         // the original while inode and size stay the same.
         struct timespec times[2] = {{0, UTIME_NOW}, {1, 0}};
         ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
       },
       "goal eee"},
      {"removed", [](const std::string& path, const std::string&) { ::unlink(path.c_str()); }, ""},
      {"folder removed",
       [](const std::string& path, const std::string&) {
         testutil::Sh("rm -rf '" + core::DirName(path) + "'");
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto made = store_.CreateSession(ctx(), "goal aaa");
    ASSERT_TRUE(made);
    ASSERT_TRUE(store_.ListSessions(ctx()));  // cached by both ways in
    c.change(File(made->id), testutil::ReadFileOrEmpty(File(made->id)));
    auto got = store_.GetSession(ctx(), made->id);
    auto listed = store_.ListSessions(ctx());
    ASSERT_TRUE(listed);
    bool in_list = false;
    for (const auto& s : *listed) {
      if (s->id == made->id) in_list = true;
    }
    // A thread that is gone must give a not-exist error when asked for by id, yet the listing as a
    // whole still succeeds and merely leaves it out.
    if (c.goal.empty()) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().Is(core::kNotExist));
      EXPECT_FALSE(in_list);
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->goal, c.goal);
      EXPECT_TRUE(in_list);
    }
    // Clears the thread for the next case; the removal cases have nothing left to delete.
    if (got) ASSERT_TRUE(store_.DeleteSession(ctx(), made->id));
  }
}

// The replies of the thread routes (AppendSessionsJSON, AppendMessagesJSON)
// are byte for byte the fresh encoding of the records, also of a record
// written by hand or by another program, and follow a file changed behind
// the cache's back.
TEST_F(CachedStoreTest, RepliesAreTheFreshEncodingAndFollowTheFiles) {
  const std::string root = tmp_.Sub(".quendal/sessions");
  auto list = [&] {
    std::string out;
    EXPECT_TRUE(store_.AppendSessionsJSON(ctx(), out));
    return out;
  };
  // Builds the expected array by hand from a new store on every call, so it reflects the files as
  // they are at that moment. The size is 1 after the opening bracket, which is how the first
  // element goes without a comma.
  auto fresh_list = [&] {
    auto listed = FileStore(root).ListSessions(ctx());
    EXPECT_TRUE(listed);
    std::string out = "[";
    for (const auto& s : *listed) {
      if (out.size() > 1) out += ",";
      out += jsonutil::Marshal(ToJson(*s));
    }
    return out + "]";
  };
  auto fresh_record = [&](const std::string& id) {
    return jsonutil::Marshal(ToJson(*FileStore(root).GetSession(ctx(), id)));
  };
  auto a = store_.CreateSession(ctx(), "first <thread> & more");
  auto b = store_.CreateSession(ctx(), "second");
  ASSERT_TRUE(a && b);
  // Written by hand: members out of order, unknown ones, text unescaped.
  tmp_.Write(".quendal/sessions/hand/session.json",
             R"({"status":"created","extra":[1,2],"id":"hand","goal":"<hand> & é",)"
             R"("createdAt":"2025-01-01T00:00:00Z","messages":[{"content":"x","role":"user",)"
             R"("durationMs":12}]})");

  EXPECT_EQ(list(), fresh_list());
  // Three appends in a row let each reply build on the one before, and each is compared with what
  // the file then holds.
  for (int i = 0; i < 3; ++i) {
    auto reply = store_.AppendMessagesJSON(
        ctx(), a->id, {Msg(i % 2 ? "assistant" : "user", "turn " + std::to_string(i))}, "");
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_EQ(*reply, fresh_record(a->id)) << i;
  }
  // No messages, only a new goal: the reply must show the change although the message list stays
  // as it was.
  auto goal_changed = store_.AppendMessagesJSON(ctx(), b->id, {}, "a new goal");
  ASSERT_TRUE(goal_changed);
  EXPECT_EQ(*goal_changed, fresh_record(b->id));
  EXPECT_EQ(list(), fresh_list());

  // Another writer replaces one file and edits another in place.
  ASSERT_TRUE(FileStore(root).AppendMessages(ctx(), a->id, {Msg("user", "from elsewhere")}, ""));
  std::string hand = File("hand");
  std::string text = testutil::ReadFileOrEmpty(hand);
  // The goal grows from 6 to 16 characters within the brackets, so the new size alone changes the
  // identity and the times need no care.
  text.replace(text.find("<hand>"), 6, "<edited by hand>");
  int fd = ::open(hand.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_EQ(::pwrite(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
  ::close(fd);
  std::string listed = list();
  EXPECT_EQ(listed, fresh_list());
  EXPECT_NE(listed.find("from elsewhere"), std::string::npos);
  // The file holds a plain "<", so finding the escaped form shows that the reply is encoded from
  // the record and not copied from the file's own text.
  EXPECT_NE(listed.find("\\u003cedited by hand\\u003e"), std::string::npos);
  // The append has to start from the record the other writer left; starting from the one kept
  // earlier would lose "from elsewhere".
  auto next = store_.AppendMessagesJSON(ctx(), a->id, {Msg("assistant", "after that")}, "");
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, fresh_record(a->id));
  EXPECT_NE(next->find("from elsewhere"), std::string::npos);
}

// A store large enough that a listing looks at its files on several
// threads: a change anywhere is seen, a folder gone leaves the list and a
// new one joins it.
TEST_F(CachedStoreTest, LargeListingFollowsEveryFile) {
  constexpr int kThreads = 1500;
  const std::string root = tmp_.Sub(".quendal/sessions");
  for (int i = 0; i < kThreads; ++i) {
    tmp_.Write(fmt::format(".quendal/sessions/t{:04}/session.json", i),
               fmt::format(R"({{"id":"t{:04}","goal":"goal {:04}","status":"created"}})", i, i));
  }
  auto listed = store_.ListSessions(ctx());
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), size_t{kThreads});
  // Keyed by id, so the checks below don't depend on the order of the listing.
  auto goals = [&] {
    std::map<std::string, std::string> out;
    auto got = store_.ListSessions(ctx());
    EXPECT_TRUE(got);
    for (const auto& s : *got) out[s->id] = s->goal;
    return out;
  };
  // One file near each end and in the middle changes size (a new identity).
  for (int i : {0, kThreads / 2, kThreads - 1}) {
    tmp_.Write(fmt::format(".quendal/sessions/t{:04}/session.json", i),
               fmt::format(R"({{"id":"t{:04}","goal":"changed {:04}","status":"created"}})", i, i));
  }
  std::filesystem::remove_all(root + "/t0700");
  tmp_.Write(".quendal/sessions/t9999/session.json", R"({"id":"t9999","goal":"new"})");
  auto now = goals();
  // One folder went and one came, so the count is again 1500; the lookups of t0700 and t9999 show
  // that it was a swap. The size is checked first because operator[] would insert an absent id.
  EXPECT_EQ(now.size(), size_t{kThreads});
  EXPECT_EQ(now["t0000"], "changed 0000");
  EXPECT_EQ(now["t0750"], "changed 0750");
  EXPECT_EQ(now["t1499"], "changed 1499");
  // Direct neighbours of changed files keep their goals, which would catch a result stored one
  // place off.
  EXPECT_EQ(now["t0001"], "goal 0001");
  EXPECT_EQ(now["t1498"], "goal 1498");
  EXPECT_FALSE(now.contains("t0700"));
  EXPECT_EQ(now["t9999"], "new");
  std::string out;
  ASSERT_TRUE(store_.AppendSessionsJSON(ctx(), out));
  auto fresh = FileStore(root).ListSessions(ctx());
  ASSERT_TRUE(fresh);
  std::string want = "[";
  for (const auto& s : *fresh) {
    if (want.size() > 1) want += ",";
    want += jsonutil::Marshal(ToJson(*s));
  }
  // Comparing the whole string also pins the order of the threads, which the map above ignores.
  EXPECT_EQ(out, want + "]");
}

TEST_F(CachedStoreTest, AppendKeepsWhatAnotherWriterAdded) {
  auto made = store_.CreateSession(ctx(), "talk");
  ASSERT_TRUE(made);
  ASSERT_TRUE(store_.AppendMessages(ctx(), made->id, {Msg("assistant", "one")}, ""));
  // Another process (a second window, a restore) writes the record.
  {
    FileStore other(tmp_.Sub(".quendal/sessions"));
    ASSERT_TRUE(other.AppendMessages(ctx(), made->id, {Msg("user", "two")}, ""));
  }
  // "two" repeats what the other store wrote, and "three" repeats within this very batch. Role,
  // content and time agree in both cases, so of three messages only one is added, giving four in
  // all.
  auto after = store_.AppendMessages(
      ctx(), made->id, {Msg("user", "two"), Msg("assistant", "three"), Msg("assistant", "three")},
      "");
  ASSERT_TRUE(after);
  std::vector<std::string> contents;
  for (const auto& m : (*after)->messages) contents.push_back(m.content);
  EXPECT_EQ(contents, (std::vector<std::string>{"talk", "one", "two", "three"}));
  // The file holds exactly the format a full encoding gives.
  auto stored = FileStore(tmp_.Sub(".quendal/sessions")).GetSession(ctx(), made->id);
  ASSERT_TRUE(stored);
  // Whatever text the append reused, the file must equal a full encoding of the record read back
  // from it.
  EXPECT_EQ(testutil::ReadFileOrEmpty(File(made->id)), jsonutil::MarshalFile(ToJson(*stored)));
  EXPECT_EQ(stored->messages.size(), 4u);
}

}  // namespace
}  // namespace docs
