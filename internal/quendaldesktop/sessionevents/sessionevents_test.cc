// The hub's ordering, bounded queues and unsubscription, also under load for
// the ThreadSanitizer build.
#include "internal/quendaldesktop/sessionevents/sessionevents.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/shared/jsonutil/json.h"

namespace sessionevents {
namespace {

using Clock = std::chrono::steady_clock;

// The goal serves as the payload by which the tests tell one event from another.
Event Ev(const std::string& type, const std::string& goal = "") {
  Event e;
  e.type = type;
  e.snapshot.session.goal = goal;
  return e;
}

// Everything queued now, without waiting.
std::vector<std::string> Drain(Queue& q) {
  // The current time as the limit makes each Wait a poll. The loop ends on any result but kEvent,
  // so a woken queue would look empty even with events left in it.
  std::vector<std::string> out;
  Event e;
  while (q.Wait(Clock::now(), e) == Queue::Got::kEvent) out.push_back(e.snapshot.session.goal);
  return out;
}

TEST(Hub, OrderAndFullQueues) {
  auto hub = NewHub();
  auto [small, unsub_small] = hub->Subscribe("t", 32);
  auto [other, unsub_other] = hub->Subscribe("t", 64);
  auto [elsewhere, unsub_elsewhere] = hub->Subscribe("u", 32);
  auto [dflt, unsub_dflt] = hub->Subscribe("t", 0);
  EXPECT_EQ(dflt->capacity(), 8u);
  EXPECT_EQ(hub->Subscribers("t"), 3u);

  // One event more than small can hold, while other has room for all 33 and elsewhere listens
  // under a different id.
  for (int i = 1; i <= 33; ++i) hub->Publish("t", Ev("status", std::to_string(i)));
  auto got = Drain(*small);
  ASSERT_EQ(got.size(), 32u);  // the 33rd is lost for this subscriber only
  EXPECT_EQ(got.front(), "1");
  EXPECT_EQ(got.back(), "32");
  auto all = Drain(*other);
  ASSERT_EQ(all.size(), 33u);
  for (int i = 0; i < 33; ++i) EXPECT_EQ(all[i], std::to_string(i + 1));
  EXPECT_EQ(Drain(*dflt).size(), 8u);
  EXPECT_TRUE(Drain(*elsewhere).empty());

  // Each queue says how many it turned away, once.
  EXPECT_EQ(small->TakeLost(), 1u);
  EXPECT_EQ(small->TakeLost(), 0u);
  EXPECT_EQ(other->TakeLost(), 0u);
  // The default queue kept events 1 to 8 and turned away 9 to 33, which makes 25.
  EXPECT_EQ(dflt->TakeLost(), 25u);

  // After room is made, later events arrive again.
  hub->Publish("t", Ev("status", "34"));
  // Only 34 arrives: event 33, turned away earlier, is not delivered again.
  EXPECT_EQ(Drain(*small), std::vector<std::string>{"34"});
  EXPECT_EQ(small->TakeLost(), 0u);
  unsub_small();
  unsub_other();
  unsub_dflt();
  unsub_elsewhere();
}

TEST(Hub, UnsubscribeClosesAndRemovesEntry) {
  auto hub = NewHub();
  auto [a, unsub_a] = hub->Subscribe("t", 4);
  auto [b, unsub_b] = hub->Subscribe("t", 4);
  // Published while both are subscribed, so a and b each hold one event when they are closed
  // later.
  hub->Publish("t", Ev("status", "x"));
  unsub_a();
  unsub_a();  // a second call changes nothing
  EXPECT_EQ(hub->Subscribers("t"), 1u);
  Event e;
  // What was queued before closing is still handed out, then kClosed.
  EXPECT_EQ(a->Wait(Clock::now(), e), Queue::Got::kEvent);
  // The five seconds are only a ceiling: a closed, empty queue answers at once, and kTimeout here
  // would mean the close was not noticed.
  EXPECT_EQ(a->Wait(Clock::now() + std::chrono::seconds(5), e), Queue::Got::kClosed);
  unsub_b();
  EXPECT_EQ(hub->Subscribers("t"), 0u);
  hub->Publish("t", Ev("status"));  // no streams: nothing happens
  hub->Publish("", Ev("status"));
  EXPECT_EQ(b->Wait(Clock::now(), e), Queue::Got::kEvent);
  EXPECT_EQ(b->Wait(Clock::now(), e), Queue::Got::kClosed);
  // The queue is empty by now, so the refusal comes from its being closed and not from a lack of
  // room.
  EXPECT_FALSE(b->TryPut(Ev("late")));
}

TEST(Hub, WaitTimesOutAndWakes) {
  auto hub = NewHub();
  auto [q, unsub] = hub->Subscribe("t", 4);
  Event e;
  EXPECT_EQ(q->Wait(Clock::now() + std::chrono::milliseconds(20), e), Queue::Got::kTimeout);
  // Wake may run before or after the Wait below begins. Because woken_ stays set, either order
  // gives kWoken, long before the 60 seconds are over.
  std::thread waker([q = q] { q->Wake(); });
  EXPECT_EQ(q->Wait(Clock::now() + std::chrono::seconds(60), e), Queue::Got::kWoken);
  waker.join();
  unsub();
  // An unsubscribe function that outlives its hub only closes the queue.
  std::function<void()> late;
  std::shared_ptr<Queue> lq;
  {
    // h2 is the only owner of this hub, so the hub is destroyed at the end of the block, while lq
    // and late live on outside it.
    auto h2 = NewHub();
    std::tie(lq, late) = h2->Subscribe("t", 1);
  }
  // The weak pointer can no longer be locked, so the function closes the queue directly.
  late();
  EXPECT_EQ(lq->Wait(Clock::now(), e), Queue::Got::kClosed);
}

// Publishers, subscribers coming and going, and readers all at once: every
// reader sees each publisher's events in order, and nothing blocks.
TEST(Hub, ConcurrentPublishAndUnsubscribe) {
  auto hub = NewHub();
  constexpr int kPublishers = 3;
  constexpr int kEach = 400;
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  std::atomic<int> order_errors{0};
  // Readers take indices 0 to 3 of threads and publishers 4 to 6; the joins at the end rely on
  // this order.
  for (int r = 0; r < 4; ++r) {
    threads.emplace_back([&, r] {
      while (!stop) {
        // Odd readers get room for 4 events and even ones for 32, so that full queues and roomy
        // ones are both likely under load.
        auto [q, unsub] = hub->Subscribe("t", r % 2 ? 4 : 32);
        std::vector<int> last(kPublishers, -1);
        Event e;
        for (int i = 0; i < 50; ++i) {
          // A round ends after 50 events or at the first millisecond without one, then the reader
          // subscribes afresh, which keeps the subscriber list changing.
          if (q->Wait(Clock::now() + std::chrono::milliseconds(1), e) != Queue::Got::kEvent) break;
          // A goal such as "b17" means publisher 1, event number 17.
          int p = e.snapshot.session.goal[0] - 'a';
          int n = std::stoi(e.snapshot.session.goal.substr(1));
          // Full queues lose events, so a jump from 3 to 7 is fine; only a number that repeats or
          // goes back is an error.
          if (n <= last[p]) order_errors++;
          last[p] = n;
        }
        unsub();  // while publishers are mid-publish
      }
    });
  }
  for (int p = 0; p < kPublishers; ++p) {
    threads.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i) {
        hub->Publish("t", Ev("status", std::string(1, char('a' + p)) + std::to_string(i)));
      }
    });
  }
  // Publishers are joined before stop is set, so readers keep coming and going for as long as
  // anything is published. Each reader then finishes its round and unsubscribes, which is why the
  // count ends at 0.
  for (int p = 0; p < kPublishers; ++p) threads[4 + p].join();
  stop = true;
  for (int r = 0; r < 4; ++r) threads[r].join();
  EXPECT_EQ(order_errors.load(), 0);
  EXPECT_EQ(hub->Subscribers("t"), 0u);
}

TEST(Snapshot, JsonAndTerminal) {
  Snapshot s;
  s.session.id = "t";
  s.session.status = "created";
  s.at = "2025-01-02T03:04:05.5Z";
  std::string j = jsonutil::Marshal(ToJson(s));
  // Position 1 is right after the opening brace, so session must be the first key.
  EXPECT_EQ(j.find("\"session\":"), 1u);
  // The text runs unbroken from the end of the session object to the end of the JSON, so it also
  // proves that the empty approvals and folderJobs are left out.
  EXPECT_NE(j.find("},\"loopRunning\":false,\"loopStale\":false,\"agentLabel\":\"\","
                   "\"agentRunning\":false,\"events\":null,\"at\":\"2025-01-02T03:04:05.5Z\"}"),
            std::string::npos)
      << j;
  // A log that was read but is empty must give [], distinct from the null of an absent one.
  s.events = std::vector<docs::ActivityEvent>{};
  EXPECT_NE(jsonutil::Marshal(ToJson(s)).find("\"events\":[]"), std::string::npos);

  struct Case {
    std::string status;
    bool running, stale, terminal;
  };
  // The first three rows turn on the status alone, the fourth and last on a running loop, and the
  // fifth on a stale one.
  for (const auto& c : std::vector<Case>{{"created", false, false, false},
                                         {"complete", false, false, true},
                                         {"failed", false, false, true},
                                         {"blocked", true, false, false},
                                         {"running", false, true, true},
                                         {"running", true, false, false}}) {
    s.session.status = c.status;
    s.loop_running = c.running;
    s.loop_stale = c.stale;
    EXPECT_EQ(s.Terminal(), c.terminal) << c.status << c.running << c.stale;
  }
}

}  // namespace
}  // namespace sessionevents
