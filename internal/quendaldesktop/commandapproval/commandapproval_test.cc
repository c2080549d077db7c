#include "internal/quendaldesktop/commandapproval/commandapproval.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "internal/shared/testutil/testutil.h"

namespace commandapproval {
namespace {

using namespace std::chrono_literals;

// Collects announced requests so the test can answer them from its own
// thread, as the approve route does.
class Announcements {
 public:
  AnnounceFn fn() {
    return [this](const Pending& p) {
      std::lock_guard lock(mu_);
      seen_.push_back(p);
      cv_.notify_all();
    };
  }
  bool WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 60s, [&] { return seen_.size() >= n; });
  }
  std::vector<Pending> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Pending> seen_;
};

TEST(Manager, PendingJSON) {
  EXPECT_EQ(jsonutil::Marshal(ToJson(Pending{"id-1", "npm run test", true})),
            R"({"id":"id-1","command":"npm run test","destructive":true})");
  EXPECT_EQ(jsonutil::Marshal(ToJson(Pending{"id-2", "ls -la", false, "thread-7"})),
            R"({"id":"id-2","command":"ls -la","destructive":false,"sessionId":"thread-7"})");
}

// What a page that opens sees: every request still waiting, oldest first,
// with its thread; neither an answered one (even before its waiter took the
// answer) nor one whose turn ended.
TEST(Manager, WaitingListsOpenQuestionsOldestFirst) {
  Manager m;
  Announcements ann;
  core::ScopedContext ended(core::WithCancel(core::Context::Background()));
  std::vector<std::thread> waiters;
  // Registered in this order; the ids sort the other way.
  const std::vector<Pending> asked = {
      {"c", "make test", false, "t1"}, {"b", "rm -rf x", true, "t2"}, {"a", "ls", false, ""}};
  for (size_t i = 0; i < asked.size(); ++i) {
    auto ctx = i == 1 ? ended.get() : core::Context::Background();
    waiters.emplace_back([&m, &ann, ctx, p = asked[i]] { m.Request(ctx, p, ann.fn()); });
    ASSERT_TRUE(ann.WaitFor(i + 1));
  }
  auto ids = [&] {
    std::vector<std::string> out;
    for (const auto& p : m.Waiting()) out.push_back(p.id + "@" + p.session_id);
    return out;
  };
  EXPECT_EQ(ids(), (std::vector<std::string>{"c@t1", "b@t2", "a@"}));
  EXPECT_EQ(m.Waiting()[1].command, "rm -rf x");
  EXPECT_TRUE(m.Waiting()[1].destructive);

  ended.Cancel();
  ASSERT_TRUE(m.Resolve("c", "reject"));
  // Answered or ended: gone at once, whether or not its waiter has woken.
  EXPECT_EQ(ids(), (std::vector<std::string>{"a@"}));
  ASSERT_TRUE(m.Resolve("a", "allow_once"));
  for (auto& t : waiters) t.join();
  EXPECT_TRUE(m.Waiting().empty());
}

TEST(Manager, ManyWaitersEachGetTheirOwnDecision) {
  Manager m;
  constexpr int kWaiters = 32;
  const Decision decisions[] = {"allow", "allow_once", "reject"};
  Announcements ann;
  std::vector<std::pair<Decision, bool>> got(kWaiters);
  std::vector<std::thread> threads;
  for (int i = 0; i < kWaiters; ++i) {
    threads.emplace_back([&, i] {
      auto [d, st] = m.Request(core::Context::Background(),
                               Pending{"req-" + std::to_string(i), "go test", false}, ann.fn());
      got[i] = {d, st.has_value()};
    });
  }
  ASSERT_TRUE(ann.WaitFor(kWaiters));
  EXPECT_EQ(m.PendingCount(), static_cast<size_t>(kWaiters));
  EXPECT_EQ(m.Waiting().size(), static_cast<size_t>(kWaiters));
  // A page lists the questions while they are answered: never one twice,
  // never one that is not waiting.
  std::atomic<bool> answering{true};
  std::thread lister([&] {
    while (answering) {
      auto list = m.Waiting();
      std::set<std::string> ids;
      for (const auto& p : list) EXPECT_TRUE(ids.insert(p.id).second) << p.id;
      EXPECT_LE(list.size(), static_cast<size_t>(kWaiters));
    }
  });
  // Answer in reverse order; every answer reaches its own request once.
  for (int i = kWaiters - 1; i >= 0; --i) {
    std::string id = "req-" + std::to_string(i);
    EXPECT_TRUE(m.Resolve(id, decisions[i % 3])) << id;
  }
  for (auto& t : threads) t.join();
  answering = false;
  lister.join();
  EXPECT_TRUE(m.Waiting().empty());
  for (int i = 0; i < kWaiters; ++i) {
    EXPECT_EQ(got[i].first, decisions[i % 3]) << i;
    EXPECT_TRUE(got[i].second) << i;
    // Late answers find nothing.
    EXPECT_FALSE(m.Resolve("req-" + std::to_string(i), "allow"));
  }
  EXPECT_EQ(m.PendingCount(), 0u);
  EXPECT_FALSE(m.Resolve("unknown", "allow"));
}

TEST(Manager, RegisteredBeforeAnnouncedAndAnsweredOnce) {
  Manager m;
  std::vector<bool> answers;
  auto [d, st] =
      m.Request(core::Context::Background(), Pending{"p1", "make", false}, [&](const Pending& p) {
        answers.push_back(m.Resolve(p.id, "allow_once"));
        answers.push_back(m.Resolve(p.id, "reject"));
      });
  ASSERT_TRUE(st);
  EXPECT_EQ(d, "allow_once");
  EXPECT_EQ(answers, (std::vector<bool>{true, false}));
  EXPECT_FALSE(m.Resolve("p1", "allow"));
}

TEST(Manager, EndedContextGivesItsErrorAndForgetsTheRequest) {
  struct Case {
    std::string name;
    std::function<core::ScopedContext()> make;
    bool cancel_after_announce;
    const core::ErrorKind* want;
  } cases[] = {
      {"cancelled while waiting",
       [] { return core::ScopedContext(core::WithCancel(core::Context::Background())); }, true,
       &core::kCanceled},
      {"deadline",
       [] { return core::ScopedContext(core::WithTimeout(core::Context::Background(), 50ms)); },
       false, &core::kDeadlineExceeded},
  };
  for (auto& c : cases) {
    Manager m;
    core::ScopedContext ctx = c.make();
    Announcements ann;
    std::pair<Decision, core::Status> out;
    std::thread waiter([&] { out = m.Request(ctx.get(), Pending{"w", "go", false}, ann.fn()); });
    ASSERT_TRUE(ann.WaitFor(1));
    if (c.cancel_after_announce) ctx.Cancel();
    waiter.join();
    EXPECT_EQ(out.first, "reject") << c.name;
    ASSERT_FALSE(out.second) << c.name;
    EXPECT_TRUE(out.second.error().Is(*c.want)) << c.name << ": " << out.second.error().message();
    EXPECT_FALSE(m.Resolve("w", "allow")) << c.name;
    EXPECT_EQ(m.PendingCount(), 0u);
  }

  // A context that ended before the request still announces, then returns.
  Manager m;
  core::ScopedContext done(core::WithCancel(core::Context::Background()));
  done.Cancel();
  int announced = 0;
  auto [d, st] =
      m.Request(done.get(), Pending{"x", "go", false}, [&](const Pending&) { ++announced; });
  EXPECT_EQ(announced, 1);
  EXPECT_EQ(d, "reject");
  EXPECT_FALSE(st);
}

TEST(Manager, ConcurrentAnswersToOneRequestExactlyOneWins) {
  for (int round = 0; round < 20; ++round) {
    Manager m;
    Announcements ann;
    Decision got;
    std::thread waiter([&] {
      got = m.Request(core::Context::Background(), Pending{"id", "go", false}, ann.fn()).first;
    });
    ASSERT_TRUE(ann.WaitFor(1));
    std::atomic<int> wins{0};
    std::vector<std::thread> answerers;
    for (int i = 0; i < 8; ++i) {
      answerers.emplace_back([&, i] {
        if (m.Resolve("id", i == 0 ? "allow" : "reject")) ++wins;
      });
    }
    for (auto& t : answerers) t.join();
    waiter.join();
    EXPECT_EQ(wins.load(), 1);
    EXPECT_TRUE(got == "allow" || got == "reject");
  }
}

// While a question waits, the asking side hears "still waiting" on its own
// task (its stream says it is alive), and once, at the end, how it ended:
// the answer, or "" when its turn ended first.
TEST(Manager, WaitHooksTickUntilTheWaitEndsThenSayHow) {
  struct Case {
    std::string name;
    bool answer;  // else the turn's context ends
    Decision want;
  } cases[] = {{"answered", true, "allow_once"}, {"turn ended", false, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Manager m;
    Announcements ann;
    core::ScopedContext ctx(core::WithCancel(core::Context::Background()));
    std::atomic<int> ticks{0};
    std::thread::id asker, ticked_on, ended_on;
    std::vector<std::pair<std::string, Decision>> ended;
    WaitHooks hooks;
    hooks.every = 1ms;
    hooks.still_waiting = [&] {
      ticked_on = std::this_thread::get_id();
      ++ticks;
    };
    hooks.ended = [&](const Pending& p, const Decision& d) {
      ended_on = std::this_thread::get_id();
      // The question is no longer listed by then.
      EXPECT_TRUE(m.Waiting().empty());
      ended.emplace_back(p.id, d);
    };
    std::thread waiter([&] {
      asker = std::this_thread::get_id();
      m.Request(ctx.get(), Pending{"q", "make", false}, ann.fn(), hooks);
    });
    ASSERT_TRUE(ann.WaitFor(1));
    const bool ticking = testutil::Eventually([&] { return ticks.load() >= 3; });
    EXPECT_TRUE(ticking) << "no heartbeat while the question waits";
    EXPECT_TRUE(ended.empty());
    if (c.answer) {
      EXPECT_TRUE(m.Resolve("q", c.want));
    } else {
      ctx.Cancel();
    }
    waiter.join();
    const int after = ticks.load();
    EXPECT_EQ(ended, (std::vector<std::pair<std::string, Decision>>{{"q", c.want}}));
    EXPECT_EQ(ticked_on, asker);
    EXPECT_EQ(ended_on, asker);
    EXPECT_EQ(ticks.load(), after);
  }

  // No interval, no ticks.
  Manager m;
  int ticks = 0;
  WaitHooks hooks;
  hooks.still_waiting = [&] { ++ticks; };
  m.Request(
      core::Context::Background(), Pending{"r", "make", false},
      [&](const Pending& p) { m.Resolve(p.id, "reject"); }, hooks);
  EXPECT_EQ(ticks, 0);
}

// What the listener is promised: "something changed in this question's
// thread, read the list", on the asking task, once when the question starts
// waiting and once when it stops, and what it reads then is never older than
// the change. The test waits for each call before the next change, so the
// reads are fixed; it never waits for an announcement in their place, as the
// listener may run after a later change.
TEST(Manager, ChangesAreToldWhenAQuestionStartsAndStopsWaiting) {
  Manager m;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> told;
  m.SetOnChange([&](const Pending& p) {
    std::string read =
        p.id + (m.WaitingIn(p.session_id).empty() ? ":gone" : ":waiting") + "@" + p.session_id;
    std::lock_guard lock(mu);
    told.push_back(read);
    cv.notify_all();
  });
  auto told_at_least = [&](size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 120s, [&] { return told.size() >= n; });
  };
  Announcements ann;
  core::ScopedContext ended(core::WithCancel(core::Context::Background()));
  std::thread a([&] {
    m.Request(core::Context::Background(), {"a", "ls", false, "t1"}, ann.fn());
  });
  ASSERT_TRUE(told_at_least(1));
  std::thread b([&] { m.Request(ended.get(), {"b", "ls", false, "t2"}, ann.fn()); });
  ASSERT_TRUE(told_at_least(2));
  EXPECT_EQ(m.WaitingIn("t1").size(), 1u);
  EXPECT_EQ(m.WaitingIn("t2")[0].id, "b");
  EXPECT_TRUE(m.WaitingIn("t3").empty());
  EXPECT_TRUE(m.Resolve("a", "reject"));
  a.join();  // its second call is made before its request returns
  ended.Cancel();
  b.join();
  std::lock_guard lock(mu);
  EXPECT_EQ(told,
            (std::vector<std::string>{"a:waiting@t1", "b:waiting@t2", "a:gone@t1", "b:gone@t2"}));
}

// The same promise while questions of a few threads are asked, answered
// (also from their own announcement, before the first call) and ended at
// once from many tasks: each question is told twice on its asking task, the
// second time with the list no longer holding it, and every thread's list
// is empty in the end.
TEST(Manager, ChangesAreToldUnderAnySchedule) {
  Manager m;
  constexpr int kQuestions = 48;
  std::mutex mu;
  std::map<std::string, std::vector<std::pair<std::thread::id, bool>>> calls;  // id: listed?
  m.SetOnChange([&](const Pending& p) {
    bool listed = false;
    for (const auto& w : m.WaitingIn(p.session_id)) listed |= w.id == p.id;
    std::lock_guard lock(mu);
    calls[p.id].emplace_back(std::this_thread::get_id(), listed);
  });
  Announcements ann;
  std::deque<core::ScopedContext> turns;  // not movable
  for (int i = 0; i < kQuestions; ++i) {
    turns.emplace_back(core::WithCancel(core::Context::Background()));
  }
  std::vector<std::thread::id> askers(kQuestions);
  std::vector<std::thread> threads;
  for (int i = 0; i < kQuestions; ++i) {
    threads.emplace_back([&, i] {
      askers[i] = std::this_thread::get_id();
      const std::string id = "q" + std::to_string(i);
      AnnounceFn announce = ann.fn();
      if (i % 4 == 3) {
        announce = [&, inner = ann.fn()](const Pending& p) {
          EXPECT_TRUE(m.Resolve(p.id, "allow_once"));
          inner(p);
        };
      }
      m.Request(turns[i].get(), {id, "make", false, "t" + std::to_string(i % 3)}, announce);
    });
  }
  ASSERT_TRUE(ann.WaitFor(kQuestions));
  std::vector<std::thread> enders;
  for (int k = 0; k < 3; ++k) {
    enders.emplace_back([&, k] {
      for (int i = k; i < kQuestions; i += 3) {
        if (i % 4 == 3) continue;
        if (i % 2 == 0) {
          turns[i].Cancel();
        } else {
          EXPECT_TRUE(m.Resolve("q" + std::to_string(i), "reject"));
        }
      }
    });
  }
  for (auto& t : enders) t.join();
  for (auto& t : threads) t.join();
  std::lock_guard lock(mu);
  ASSERT_EQ(calls.size(), static_cast<size_t>(kQuestions));
  for (int i = 0; i < kQuestions; ++i) {
    SCOPED_TRACE(i);
    const auto& c = calls["q" + std::to_string(i)];
    ASSERT_EQ(c.size(), 2u);
    EXPECT_EQ(c[0].first, askers[i]);
    EXPECT_EQ(c[1].first, askers[i]);
    EXPECT_FALSE(c[1].second);
  }
  for (const char* t : {"t0", "t1", "t2"}) EXPECT_TRUE(m.WaitingIn(t).empty()) << t;
}

}  // namespace
}  // namespace commandapproval
