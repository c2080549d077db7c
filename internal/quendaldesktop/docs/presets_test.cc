/*
 * Exercises preset threads against a real temporary workspace, checking the results on disk as
 * well as through the lookup functions. The fixture gives its tests a fresh folder and a FileStore
 * rooted there; they ask for threads by kind, then read back the two workspace files, in places
 * byte for byte. The git kind has tests of its own because its id also sits in the source-tree
 * file beside the review marks. The last test needs no workspace and feeds single messages to the
 * seed check.
 */
#include "internal/quendaldesktop/docs/presets.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "internal/quendaldesktop/docs/names.h"
#include "internal/quendaldesktop/docs/store.h"
#include "internal/shared/jsonutil/json.h"
#include "internal/shared/testutil/testutil.h"

namespace docs {
namespace {

namespace fs = std::filesystem;

class PresetTest : public ::testing::Test {
 protected:
  PresetTest() : store_(tmp_.Sub(".quendal/sessions")) { store_.SetWorkspaceRoot(tmp_.path()); }
  core::ContextPtr ctx() { return core::Context::Background(); }
  std::string ws() const { return tmp_.path(); }
  std::string Read(const std::string& rel) { return testutil::ReadFileOrEmpty(tmp_.Sub(rel)); }

  // Declared before store_ because members are built in declaration order and store_'s initialiser
  // asks tmp_ for a path.
  testutil::TempDir tmp_;
  FileStore store_;
};

TEST_F(PresetTest, EnsureMakesEachKindOnceAndHidesIt) {
  FileStore no_ws(tmp_.Sub("other"));
  EXPECT_EQ(no_ws.EnsurePresetThreadSession(ctx(), "git").error().message(),
            "workspace root not set");
  // Kinds match by exact spelling, so "Git" is as unknown as an empty one.
  for (const char* kind : {"Git", "", "unknown"}) {
    EXPECT_EQ(store_.EnsurePresetThreadSession(ctx(), kind).error().message(),
              "unknown preset thread kind");
  }
  EXPECT_FALSE(fs::exists(tmp_.Sub(".quendal")));

  auto tests = store_.EnsurePresetThreadSession(ctx(), "tests");
  ASSERT_TRUE(tests) << tests.error().message();
  EXPECT_EQ(tests->goal, "Tests — discover, run, and improve");
  ASSERT_EQ(tests->messages.size(), 1u);
  EXPECT_EQ(tests->messages[0].kind, "seed");
  EXPECT_EQ(store_.GetSession(ctx(), tests->id)->messages[0].kind, "seed");
  // The exact text pins the format: kinds without a thread are left out, and the file ends with a
  // newline.
  EXPECT_EQ(Read(".quendal/preset-threads.json"),
            "{\n  \"testsSessionId\": \"" + tests->id + "\"\n}\n");
  EXPECT_FALSE(fs::exists(tmp_.Sub(".quendal/source-tree.json")));

  std::string before = Read(".quendal/preset-threads.json");
  // The second request must find the stored thread and leave both files with the same content.
  std::string record_before = Read(".quendal/sessions/" + tests->id + "/session.json");
  auto again = store_.EnsurePresetThreadSession(ctx(), "tests");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id, tests->id);
  EXPECT_EQ(Read(".quendal/preset-threads.json"), before);
  EXPECT_EQ(Read(".quendal/sessions/" + tests->id + "/session.json"), record_before);

  EXPECT_TRUE(store_.IsPresetThreadSession(tests->id));
  EXPECT_FALSE(store_.IsPresetThreadSession("other"));
  // An empty id must not match the kinds that have no thread yet, whose stored ids are empty too.
  EXPECT_FALSE(store_.IsPresetThreadSession(""));
  EXPECT_EQ(PresetThreadKindForSession(ws(), tests->id), "tests");
  EXPECT_EQ(PresetThreadKindForSession("", tests->id), "");
  EXPECT_EQ(PresetThreadSessionID(ws(), "tests"), tests->id);
  EXPECT_EQ(PresetThreadSessionID(ws(), "coach"), "");
  EXPECT_EQ(PresetThreadSessionID(ws(), "Tests"), "");
}

TEST_F(PresetTest, GitPresetOwnsTheReviewMarks) {
  // No source-tree.json yet (or an empty one): the marks start a fresh one,
  // and the first git thread takes them over.
  ASSERT_TRUE(store_.RecordSourceTreeReview(ws(), "abc", "fp"));
  // A file of zero bytes must behave like a missing one, not like a decoding failure.
  tmp_.Write(".quendal/source-tree.json", "");
  ASSERT_TRUE(store_.RecordSourceTreeReview(ws(), "abc", "fp"));
  EXPECT_EQ(Read(".quendal/source-tree.json"),
            "{\n  \"sessionId\": \"\",\n  \"lastReviewHead\": \"abc\",\n"
            "  \"lastReviewFingerprint\": \"fp\"\n}\n");

  auto git = store_.EnsurePresetThreadSession(ctx(), "git");
  ASSERT_TRUE(git);
  EXPECT_EQ(Read(".quendal/source-tree.json"),
            "{\n  \"sessionId\": \"" + git->id +
                "\",\n  \"lastReviewHead\": \"abc\",\n  \"lastReviewFingerprint\": \"fp\"\n}\n");
  ASSERT_TRUE(store_.RecordSourceTreeReview(ws(), "  abc123 \n", " fp1 "));
  SourceTreeMeta meta;
  ASSERT_TRUE(LoadSourceTreeMeta(ws(), meta));
  EXPECT_EQ(meta.session_id, git->id);
  EXPECT_EQ(meta.last_review_head, "abc123");
  EXPECT_EQ(meta.last_review_fingerprint, "fp1");

  // The thread disappears: a new one is made and the old marks go with it.
  ASSERT_TRUE(store_.DeleteSession(ctx(), git->id));
  auto fresh = store_.EnsurePresetThreadSession(ctx(), "git");
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh->id, git->id);
  // meta still holds "abc123" from the load above, so the empty head below also shows that loading
  // replaced the old value.
  ASSERT_TRUE(LoadSourceTreeMeta(ws(), meta));
  EXPECT_EQ(meta.session_id, fresh->id);
  EXPECT_EQ(meta.last_review_head, "");
  EXPECT_EQ(PresetThreadSessionID(ws(), "git"), fresh->id);

  tmp_.Write(".quendal/source-tree.json", "{\"sessionId\": 5}");
  // A sessionId of the wrong type makes the update fail, and the file must keep its content
  // instead of being started afresh.
  EXPECT_FALSE(store_.RecordSourceTreeReview(ws(), "x", "y"));
  EXPECT_EQ(Read(".quendal/source-tree.json"), "{\"sessionId\": 5}");
}

TEST_F(PresetTest, SourceTreeAloneNamesTheGitThread) {
  Session existing = *store_.CreateSession(ctx(), "an older git thread");
  tmp_.Write(".quendal/source-tree.json",
             "{\"sessionId\": \"" + existing.id + "\", \"lastReviewHead\": \"h\"}");
  auto git = store_.EnsurePresetThreadSession(ctx(), "git");
  ASSERT_TRUE(git);
  EXPECT_EQ(git->id, existing.id);
  // Finding the git thread through the source tree does not write the preset file.
  EXPECT_FALSE(fs::exists(tmp_.Sub(".quendal/preset-threads.json")));
  EXPECT_TRUE(store_.IsPresetThreadSession(existing.id));

  // An undecodable preset file counts as empty; the git id still comes from
  // the source tree.
  tmp_.Write(".quendal/preset-threads.json", "not json");
  EXPECT_EQ(PresetThreadSessionID(ws(), "git"), existing.id);
  EXPECT_EQ(PresetThreadSessionID(ws(), "tests"), "");
}

TEST_F(PresetTest, ParallelRequestsMakeEachThreadOnce) {
  std::vector<std::thread> threads;
  // Two requests per kind: slots 3 and 10 both ask for "tests", since 10 % 7 = 3. The vector has
  // its full size before the first thread starts and each thread writes its own slot, so the slots
  // need no lock.
  std::vector<std::string> ids(14);
  for (size_t i = 0; i < ids.size(); ++i) {
    threads.emplace_back([&, i] {
      auto s = store_.EnsurePresetThreadSession(ctx(), presetGoals[i % 7].kind);
      if (s) ids[i] = s->id;
    });
  }
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < 7; ++i) {
    // Without this check two failed requests would pass as equal, both slots being empty.
    EXPECT_FALSE(ids[i].empty());
    EXPECT_EQ(ids[i], ids[i + 7]);
    EXPECT_EQ(PresetThreadSessionID(ws(), presetGoals[i].kind), ids[i]);
  }
  // Thread folders (the mirror records have a folder of their own).
  size_t folders = 0;
  for (auto& e : fs::directory_iterator(tmp_.Sub(".quendal/sessions"))) {
    // The bool adds 0 or 1, and names that are no valid session id add nothing, so a duplicate
    // thread would push the sum above 7.
    folders += e.is_directory() && ValidateSessionID(e.path().filename().string()).has_value();
  }
  EXPECT_EQ(folders, 7u);
}

TEST(PresetSeed, Recognition) {
  struct Case {
    std::string role;
    std::string content;
    std::string kind;
    bool seed;
  };
  // The kind "seed" is enough whatever the role. Otherwise the role must be "user" in that
  // spelling, and the trimmed content a goal in its exact case or one of the review requests.
  const Case cases[] = {
      {"user", "  Deploy — workspace run plan \n", "", true},
      {"user", "Review this change before it is committed or kept. File: a.go", "", true},
      {"user", "Review all pending git changes in this workspace before commit.", "", true},
      {"assistant", "Deploy — workspace run plan", "", false},
      {"assistant", "anything", "seed", true},
      {"user", "deploy — workspace run plan", "", false},
      {"user", "   ", "", false},
      {"User", "Deploy — workspace run plan", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsPresetSeed(Message{.role = c.role, .content = c.content, .kind = c.kind}), c.seed)
        << c.role << " " << c.content;
  }
}

}  // namespace
}  // namespace docs
