#include <fmt/core.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "internal/quendaldesktop/docs/dirs.h"
#include "internal/quendaldesktop/docs/kept_reply.h"
#include "internal/quendaldesktop/docs/store.h"
#include "internal/quendaldesktop/docs/thread_watch.h"
#include "internal/shared/core/files.h"
#include "internal/shared/jsonutil/json.h"
#include "internal/shared/testutil/testutil.h"

namespace docs {
namespace {

namespace fs = std::filesystem;

Session Seeded(const std::string& id, int messages) {
  Session s;
  s.id = id;
  s.created_at = fmt::format("2025-01-01T00:00:{:02}Z", std::stoi(id.substr(id.size() - 2)));
  s.goal = "goal of " + id;
  s.status = "created";
  for (int m = 0; m < messages; ++m) {
    s.messages.push_back(Message{.role = "user", .content = fmt::format("message {}", m)});
  }
  return s;
}

class ListReplyTest : public ::testing::Test {
 protected:
  ListReplyTest() : root_(tmp_.Sub("ws/.quendal/sessions")) {
    for (int i = 0; i < 6; ++i) Seed(Seeded(fmt::format("thread-{:02}", i), 3));
  }
  core::ContextPtr ctx() { return core::Context::Background(); }
  void Seed(const Session& s) {
    ASSERT_TRUE(core::MkdirAll(root_ + "/" + s.id));
    std::ofstream(root_ + "/" + s.id + "/session.json") << jsonutil::MarshalFile(ToJson(s));
  }
  // What a store that keeps nothing answers.
  std::string Fresh() {
    FileStore fresh(root_, 0);
    fresh.SetWorkspaceRoot(tmp_.Sub("ws"));
    return Text(fresh.SessionsReply(ctx()).value());
  }
  static std::string Text(const std::shared_ptr<const KeptReply>& reply) {
    return reply->Text().value();
  }

  testutil::TempDir tmp_;
  const std::string root_;
};

// The list reply is kept and handed out as it is while no thread changes;
// each way a thread can change, through the store or beside it, makes the
// next reply anew, the same as a store that keeps nothing answers.
TEST_F(ListReplyTest, KeptUntilAThreadChanges) {
  FileStore store(root_);
  store.SetWorkspaceRoot(tmp_.Sub("ws"));
  FileStore beside(root_);
  auto reply = store.SessionsReply(ctx()).value();
  const std::string text = Text(reply);
  EXPECT_EQ(text, Fresh());
  EXPECT_TRUE(text.starts_with("{\"sessions\":[{") && text.ends_with("}]}\n")) << text;
  EXPECT_EQ(store.SessionsReply(ctx()).value(), reply);  // the same text, not a copy

  const std::string file = root_ + "/thread-01/session.json";
  struct Step {
    std::string name;
    std::function<void()> run;
    bool changes;
  };
  const std::vector<Step> steps = {
      {"a document saved", [&] { ASSERT_TRUE(store.SaveDoc(ctx(), "thread-02", "plan.md", "p")); },
       false},
      {"another file of the folder written",
       [&] { std::ofstream(root_ + "/thread-02/notes.txt") << "n"; }, false},
      {"a file beside the folders", [&] { std::ofstream(root_ + "/loose.txt") << "x"; }, false},
      {"appended through the store",
       [&] {
         ASSERT_TRUE(
             store.AppendMessages(ctx(), "thread-00", {{.role = "user", .content = "hi"}}, ""));
       },
       true},
      {"saved by another store",
       [&] {
         ASSERT_TRUE(UpdateSession(ctx(), beside, "thread-03", [](Session& s) -> core::Status {
           s.goal = "changed beside";
           return {};
         }));
       },
       true},
      {"edited in place",
       [&] {
         std::string text = testutil::ReadFileOrEmpty(file);
         text.replace(text.find("goal of"), 7, "GOAL OF");
         std::ofstream(file, std::ios::in | std::ios::out) << text;
       },
       true},
      {"its times set", [&] { testutil::Backdate(file, 3600); }, true},
      {"made by hand", [&] { Seed(Seeded("thread-07", 1)); }, true},
      {"an empty folder made, then its record",
       [&] { ASSERT_TRUE(core::MkdirAll(root_ + "/thread-08")); }, true},
      {"the record of the empty folder", [&] { Seed(Seeded("thread-08", 2)); }, true},
      {"renamed", [&] { fs::rename(root_ + "/thread-04", root_ + "/thread-09"); }, true},
      {"written in the renamed folder",
       [&] {
         Session s = Seeded("thread-09", 5);
         std::ofstream(root_ + "/thread-09/session.json") << jsonutil::MarshalFile(ToJson(s));
       },
       true},
      {"a folder made under the name that went", [&] { Seed(Seeded("thread-04", 4)); }, true},
      {"written again under that name",
       [&] {
         std::ofstream(root_ + "/thread-04/session.json")
             << jsonutil::MarshalFile(ToJson(Seeded("thread-04", 6)));
       },
       true},
      {"removed", [&] { fs::remove_all(root_ + "/thread-05"); }, true},
      {"deleted through the store", [&] { ASSERT_TRUE(store.DeleteSession(ctx(), "thread-02")); },
       true},
      {"made a preset thread",
       [&] { tmp_.Write("ws/.quendal/preset-threads.json", R"({"testsSessionId":"thread-00"})"); },
       true},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.run();
    auto next = store.SessionsReply(ctx()).value();
    EXPECT_EQ(Text(next), Fresh());
    if (step.changes) {
      EXPECT_NE(next, reply);
    } else {
      EXPECT_EQ(next, reply);
    }
    reply = next;
    EXPECT_EQ(store.SessionsReply(ctx()).value(), reply);
  }
}

// After a change the next reply looks into the changed threads alone, told
// by the kernel's watch, however many threads there are; it is the same as
// a reply made from every record. Where the watch cannot tell (the threads
// folder put back in place), every thread is looked at again.
TEST_F(ListReplyTest, AfterAChangeOnlyTheChangedThreadsAreLookedAt) {
  for (int i = 6; i < 300; ++i) {
    Session s = Seeded(fmt::format("thread-{:03}", i), 1);
    s.created_at = fmt::format("2025-01-02T00:{:02}:{:02}Z", i / 60, i % 60);
    Seed(s);
  }
  FileStore store(root_);
  store.SetWorkspaceRoot(tmp_.Sub("ws"));
  FileStore beside(root_);
  ASSERT_TRUE(store.SessionsReply(ctx()));
  EXPECT_EQ(store.CacheUsage().looked_at, 300u);
  std::string made;
  struct Step {
    std::string name;
    std::function<void()> run;
    size_t looked_at;
  };
  const std::vector<Step> steps = {
      {"a new thread",
       [&] {
         auto s = store.CreateSession(ctx(), "a new goal");
         ASSERT_TRUE(s);
         made = s->id;
       },
       1},
      {"a message appended",
       [&] {
         ASSERT_TRUE(store.AppendMessages(ctx(), made, {{.role = "user", .content = "hi"}}, ""));
       },
       1},
      {"saved by another store",
       [&] {
         ASSERT_TRUE(UpdateSession(ctx(), beside, "thread-150", [](Session& s) -> core::Status {
           s.goal = "changed beside";
           return {};
         }));
       },
       1},
      {"two threads removed",
       [&] {
         fs::remove_all(root_ + "/thread-007");
         ASSERT_TRUE(store.DeleteSession(ctx(), "thread-02"));
       },
       2},
      {"one renamed", [&] { fs::rename(root_ + "/thread-100", root_ + "/thread-999"); }, 2},
      {"the threads folder put back in place",
       [&] {
         fs::rename(root_, root_ + "-moved");
         fs::rename(root_ + "-moved", root_);
       },
       299},
      {"nothing", [] {}, 299},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.run();
    ASSERT_TRUE(store.SessionsReply(ctx()));
    EXPECT_EQ(Text(store.SessionsReply(ctx()).value()), Fresh());
    EXPECT_EQ(store.CacheUsage().looked_at, step.looked_at);
  }
}

// A record file that is a link is not the store's: its thread is left out
// of the list, whatever the file it names holds or comes to hold.
TEST_F(ListReplyTest, ARecordThatIsALinkIsNeverListed) {
  const std::string target = tmp_.Write("elsewhere/session.json", "");
  std::ofstream(target) << jsonutil::MarshalFile(ToJson(Seeded("thread-05", 1)));
  fs::remove(root_ + "/thread-05/session.json");
  fs::create_symlink(target, root_ + "/thread-05/session.json");
  FileStore store(root_);
  const std::string first = Text(store.SessionsReply(ctx()).value());
  EXPECT_EQ(first, Fresh());
  EXPECT_EQ(first.find("thread-05"), std::string::npos);
  std::ofstream(target) << jsonutil::MarshalFile(ToJson(Seeded("thread-05", 7)));
  const std::string second = Text(store.SessionsReply(ctx()).value());
  EXPECT_EQ(second, Fresh());
  EXPECT_EQ(second.find("thread-05"), std::string::npos);
}

// The threads folder replaced under the store: the reply follows the new
// one.
TEST_F(ListReplyTest, FollowsAThreadsFolderPutInPlace) {
  FileStore store(root_);
  const std::string before = Text(store.SessionsReply(ctx()).value());
  fs::rename(root_, tmp_.Sub("old-sessions"));
  ASSERT_TRUE(core::MkdirAll(root_));
  Seed(Seeded("thread-10", 1));
  const std::string after = Text(store.SessionsReply(ctx()).value());
  EXPECT_EQ(after, Fresh());
  EXPECT_NE(after, before);
  // The same again with its parent replaced: nothing the old folder's watch
  // would tell.
  fs::rename(tmp_.Sub("ws/.quendal"), tmp_.Sub("old-quendal"));
  ASSERT_TRUE(core::MkdirAll(root_));
  Seed(Seeded("thread-11", 1));
  EXPECT_EQ(Text(store.SessionsReply(ctx()).value()), Fresh());
  // Gone altogether: an empty list.
  fs::remove_all(tmp_.Sub("ws/.quendal"));
  EXPECT_EQ(Text(store.SessionsReply(ctx()).value()), "{\"sessions\":[]}\n");
}

// A listing for the reply keeps no record it read (the reply has them
// all), and the reply is kept in a file of its own that no name reaches,
// whatever its size: a list after changes copies the threads that did not
// change from it, and answers what a store that reads every record does.
TEST_F(ListReplyTest, KeptOutsideTheProcessWhateverItsSize) {
  for (int i = 10; i < 40; ++i) Seed(Seeded(fmt::format("thread-{:02}", i), 20));
  FileStore store(root_);
  store.SetWorkspaceRoot(tmp_.Sub("ws"));
  EXPECT_EQ(Text(store.SessionsReply(ctx()).value()), Fresh());
  FileStore::CacheUse use = store.CacheUsage();
  EXPECT_EQ(use.threads, 0u);
  EXPECT_EQ(use.reply_bytes, Fresh().size());
  EXPECT_TRUE(use.reply_in_file);
  EXPECT_EQ(use.known, 36u);
  EXPECT_EQ(use.watched, 36u);
  // Nothing named was left in the threads folder.
  auto names = ReadDirEntries(root_);
  ASSERT_TRUE(names);
  EXPECT_EQ(names->size(), 36u);

  // Threads changed in the middle, at the ends and among each other: each
  // reply is the one a fresh store makes.
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    for (int i : {10, 25, 39, round + 11}) {
      ASSERT_TRUE(
          store.AppendMessages(ctx(), fmt::format("thread-{:02}", i),
                               {{.role = "assistant", .content = fmt::format("r{}", round)}}, ""));
    }
    if (round == 2) ASSERT_TRUE(store.DeleteSession(ctx(), "thread-20"));
    EXPECT_EQ(Text(store.SessionsReply(ctx()).value()), Fresh());
  }
}

// The watch tells every change of a record, and without a folder to watch
// it tells a change at every look.
TEST(ThreadWatchTest, CountMovesOnWhateverItCannotWatch) {
  testutil::TempDir tmp;
  const std::string root = tmp.Mkdir("sessions");
  tmp.Write("sessions/a/session.json", "{}");
  ThreadWatch watch(root, "session.json");
  const uint64_t first = watch.Generation();
  std::string a = "a";
  watch.Watch({&a});
  EXPECT_EQ(watch.Generation(), first);
  EXPECT_EQ(watch.Watched(), 1u);
  tmp.Write("sessions/a/other.md", "x");
  EXPECT_EQ(watch.Generation(), first);
  tmp.Write("sessions/a/session.json", "{\"id\":\"a\"}");
  const uint64_t second = watch.Generation();
  EXPECT_GT(second, first);
  EXPECT_EQ(watch.Generation(), second);

  // A link in place of the folder is not watched.
  fs::rename(root, tmp.Sub("real"));
  fs::create_directory_symlink(tmp.Sub("real"), root);
  const uint64_t linked = watch.Generation();
  EXPECT_GT(linked, second);
  EXPECT_GT(watch.Generation(), linked);
  fs::remove(root);
  const uint64_t missing = watch.Generation();
  EXPECT_GT(watch.Generation(), missing);
  EXPECT_EQ(watch.Watched(), 0u);
}

}  // namespace
}  // namespace docs
