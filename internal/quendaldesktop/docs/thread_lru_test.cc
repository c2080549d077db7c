#include "internal/quendaldesktop/docs/thread_lru.h"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <set>

#include "internal/quendaldesktop/docs/dirs.h"
#include "internal/quendaldesktop/docs/store.h"
#include "internal/shared/core/files.h"
#include "internal/shared/core/removal.h"
#include "internal/shared/jsonutil/json.h"
#include "internal/shared/testutil/testutil.h"

namespace docs {
namespace {

// An entry of `messages` messages of a fixed size each.
ThreadLRU::Entry Entry(int messages) {
  auto e = std::make_shared<CachedThread>();
  e->record.id = "t";
  for (int i = 0; i < messages; ++i) {
    e->record.messages.push_back(Message{.role = "user", .content = std::string(100, 'x')});
  }
  e->identity.size = 1000;
  return e;
}

std::set<std::string> Kept(ThreadLRU& lru, const std::vector<std::string>& ids) {
  std::set<std::string> kept;
  // Find marks what it finds as used: ask in an order that does not matter
  // for the checks that follow.
  for (const auto& id : ids) {
    if (lru.Find(id)) kept.insert(id);
  }
  return kept;
}

TEST(ThreadLRU, CountsWhatAnEntryHolds) {
  const size_t small = EntryBytes(*Entry(1)), large = EntryBytes(*Entry(100));
  // A hundred messages of 100 bytes each take at least that much.
  EXPECT_GE(large - small, 99u * 100);
  ThreadLRU lru(1 << 20);
  ThreadLRU::Dropped dropped;
  lru.Put("a", Entry(1), dropped);
  lru.Put("b", Entry(100), dropped);
  EXPECT_EQ(lru.bytes(), small + large);
  lru.Put("b", Entry(1), dropped);  // replaced
  EXPECT_EQ(lru.bytes(), 2 * small);
  lru.Erase("a", dropped);
  EXPECT_EQ(lru.bytes(), small);
  EXPECT_EQ(dropped.size(), 2u);
}

TEST(ThreadLRU, LetsGoOfTheLeastRecentlyUsedPastItsBound) {
  const size_t one = EntryBytes(*Entry(10));
  struct Case {
    std::string name;
    std::function<void(ThreadLRU&, ThreadLRU::Dropped&)> steps;
    std::set<std::string> kept;
  };
  const std::vector<Case> cases = {
      {"the oldest goes",
       [](ThreadLRU& lru, ThreadLRU::Dropped& d) {
         lru.Put("a", Entry(10), d);
         lru.Put("b", Entry(10), d);
         lru.Put("c", Entry(10), d);
       },
       {"b", "c"}},
      {"a record found is used",
       [](ThreadLRU& lru, ThreadLRU::Dropped& d) {
         lru.Put("a", Entry(10), d);
         lru.Put("b", Entry(10), d);
         (void)lru.Find("a");
         lru.Put("c", Entry(10), d);
       },
       {"a", "c"}},
      {"a record written again is used",
       [](ThreadLRU& lru, ThreadLRU::Dropped& d) {
         lru.Put("a", Entry(10), d);
         lru.Put("b", Entry(10), d);
         lru.Put("a", Entry(10), d);
         lru.Put("c", Entry(10), d);
       },
       {"a", "c"}},
      {"one record larger than the bound stays until the next",
       [](ThreadLRU& lru, ThreadLRU::Dropped& d) {
         lru.Put("a", Entry(10), d);
         lru.Put("big", Entry(100), d);
       },
       {"big"}},
      {"a listing keeps what fits and pushes out none of what it used",
       [](ThreadLRU& lru, ThreadLRU::Dropped& d) {
         lru.Put("x", Entry(10), d);  // not listed: its folder is gone
         const std::string a = "a", b = "b", c = "c";
         auto kept = lru.TakeListed({&a, &b, &c}, d);
         EXPECT_EQ(kept, std::vector<ThreadLRU::Entry>(3));
         lru.PutListed("a", Entry(10), d);
         lru.PutListed("b", Entry(10), d);
         lru.PutListed("c", Entry(10), d);
         // The next listing finds the two it kept.
         kept = lru.TakeListed({&a, &b, &c}, d);
         EXPECT_TRUE(kept[0] && kept[1] && !kept[2]);
         lru.PutListed("c", Entry(10), d);
       },
       {"a", "b"}},
      {"after a listing, other reads push out the oldest again",
       [](ThreadLRU& lru, ThreadLRU::Dropped& d) {
         const std::string a = "a", b = "b";
         (void)lru.TakeListed({&a, &b}, d);
         lru.PutListed("a", Entry(10), d);
         lru.PutListed("b", Entry(10), d);
         lru.Put("c", Entry(10), d);
       },
       {"b", "c"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Room for two records of ten messages.
    ThreadLRU lru(2 * one + one / 2);
    ThreadLRU::Dropped dropped;
    c.steps(lru, dropped);
    EXPECT_LE(lru.bytes(), std::max(lru.max_bytes(), EntryBytes(*Entry(100))));
    EXPECT_EQ(Kept(lru, {"a", "b", "c", "big", "x"}), c.kept);
    EXPECT_EQ(lru.size(), c.kept.size());
  }
}

// A store of more threads than its bound keeps holds no more than the
// bound, and still answers for every thread.
TEST(ThreadLRU, StoreKeepsItsRecordsWithinTheBound) {
  testutil::TempDir tmp;
  const std::string root = tmp.Sub("sessions");
  constexpr int kThreads = 60;
  for (int i = 0; i < kThreads; ++i) {
    Session s;
    s.id = fmt::format("thread-{:03}", i);
    s.created_at = fmt::format("2025-01-01T00:00:{:02}Z", i);
    s.goal = "goal";
    s.status = "created";
    for (int m = 0; m < 20; ++m) {
      s.messages.push_back(Message{.role = "user", .content = std::string(200, 'a' + m % 26)});
    }
    ASSERT_TRUE(core::MkdirAll(root + "/" + s.id));
    std::ofstream(root + "/" + s.id + "/session.json") << jsonutil::MarshalFile(ToJson(s));
  }
  constexpr size_t kBound = 64 * 1024;
  FileStore store(root, kBound);
  auto ctx = core::Context::Background();
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    auto listed = store.ListSessions(ctx);
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->size(), static_cast<size_t>(kThreads));
    FileStore::CacheUse use = store.CacheUsage();
    EXPECT_LE(use.bytes, kBound);
    EXPECT_GT(use.threads, 0u);
    EXPECT_LT(use.threads, static_cast<size_t>(kThreads));
  }
  // The reply and the ids of a listing that keeps only some of the records
  // are those of every record.
  auto records = store.ListSessions(ctx);
  ASSERT_TRUE(records);
  jsonutil::Json all = jsonutil::Json::array();
  std::vector<std::string> ids;
  for (const auto& r : *records) {
    all.push_back(ToJson(*r));
    ids.push_back(r->id);
  }
  std::string reply;
  ASSERT_TRUE(store.AppendSessionsJSON(ctx, reply));
  EXPECT_EQ(reply, jsonutil::Marshal(all));
  EXPECT_EQ(store.ListSessionIDs(ctx).value_or(std::vector<std::string>{}), ids);
  EXPECT_LE(store.CacheUsage().bytes, kBound);
  for (int i = 0; i < kThreads; ++i) {
    auto got = store.GetSession(ctx, fmt::format("thread-{:03}", i));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->messages.size(), 20u);
    EXPECT_LE(store.CacheUsage().bytes, kBound);
  }
  // Writes are kept within it too.
  for (int i = 0; i < kThreads; ++i) {
    ASSERT_TRUE(store.AppendMessages(ctx, fmt::format("thread-{:03}", i),
                                     {Message{.role = "user", .content = "more"}}, ""));
    EXPECT_LE(store.CacheUsage().bytes, kBound);
  }
}

// A store that keeps few or none of its records answers a listing from
// its memo of the last reply (the reply forms copied from the kept reply,
// the changed record files read): the same reply
// and ids as a fresh store that reads every record, after each kind of
// write made through it or beside it, and the memo knows every thread that
// is there and none that is gone.
void ListingsAnswerAsTheRecordsDo(size_t bound) {
  testutil::TempDir tmp;
  const std::string root = tmp.Sub("sessions");
  auto ctx = core::Context::Background();
  auto seed = [&](const std::string& id, const std::string& goal, const std::string& extra) {
    Session s;
    s.id = id;
    s.created_at = "2025-01-01T00:00:0" + id.substr(id.size() - 1) + "Z";
    s.goal = goal;
    s.status = "created";
    s.messages.push_back(Message{.role = "user", .content = goal, .at = s.created_at});
    std::string text = jsonutil::MarshalFile(ToJson(s));
    // A member the record does not know: the file's text is not the reply.
    if (!extra.empty()) text.insert(text.find('{') + 1, "\n  " + extra + ",");
    ASSERT_TRUE(core::MkdirAll(root + "/" + id));
    std::ofstream(root + "/" + id + "/session.json") << text;
  };
  seed("thread-1", "first", "");
  seed("thread-2", "Review changes: a.txt", "");
  seed("thread-3", "third, with a member of its own", "\"legacy\": true");
  seed("thread-4", "fourth", "");
  FileStore store(root, bound);
  FileStore beside(root);  // writes as another store of the same folder would
  std::string created;
  struct Step {
    std::string name;
    std::function<void()> run;
  };
  const std::vector<Step> steps = {
      {"first listing", [] {}},
      {"listed again", [] {}},
      {"created",
       [&] {
         auto s = store.CreateSession(ctx, "a new thread");
         ASSERT_TRUE(s);
         created = s->id;
       }},
      {"renamed",
       [&] { ASSERT_TRUE(store.AppendMessages(ctx, "thread-1", {}, "first, renamed")); }},
      {"message appended",
       [&] {
         ASSERT_TRUE(
             store.AppendMessages(ctx, "thread-4", {{.role = "user", .content = "more"}}, ""));
       }},
      {"archived", [&] { ASSERT_TRUE(store.SetArchived(ctx, "thread-4", true)); }},
      {"status changed",
       [&] {
         ASSERT_TRUE(UpdateSession(ctx, store, created, [](Session& s) -> core::Status {
           s.status = "running";
           MarkStep(s, "plan", "running", "");
           return {};
         }));
       }},
      {"written beside",
       [&] {
         ASSERT_TRUE(UpdateSession(ctx, beside, "thread-1", [](Session& s) -> core::Status {
           s.goal = "Review changes: b.txt";
           return {};
         }));
       }},
      {"unknown member written over",
       [&] { ASSERT_TRUE(store.AppendMessages(ctx, "thread-3", {}, "third, saved here")); }},
      {"deleted", [&] { ASSERT_TRUE(store.DeleteSession(ctx, "thread-4")); }},
      {"folder removed beside", [&] { ASSERT_TRUE(core::RemoveTree(root + "/thread-3")); }},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.run();
    FileStore fresh(root);
    std::string want, got;
    ASSERT_TRUE(fresh.AppendSessionsJSON(ctx, want));
    ASSERT_TRUE(store.AppendSessionsJSON(ctx, got));
    EXPECT_EQ(got, want);
    EXPECT_EQ(store.ListSessionIDs(ctx).value_or(std::vector<std::string>{}),
              fresh.ListSessionIDs(ctx).value_or(std::vector<std::string>{}));
    auto folders = ReadDirEntries(root);
    ASSERT_TRUE(folders);
    EXPECT_EQ(store.CacheUsage().known, folders->size());
  }
}

TEST(ThreadList, ThreadsNotKeptAnswerAsTheRecordsDo) {
  // No room for records; room for a few.
  for (size_t bound : {size_t{1}, size_t{8} << 10}) {
    SCOPED_TRACE(bound);
    ListingsAnswerAsTheRecordsDo(bound);
  }
}

}  // namespace
}  // namespace docs
