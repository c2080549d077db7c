// The live snapshots of a thread published from several tasks at once.
#include "internal/quendaldesktop/jobdrain/events.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "internal/quendaldesktop/docs/store.h"
#include "internal/quendaldesktop/sessionevents/sessionevents.h"
#include "internal/shared/testutil/testutil.h"

namespace quendaldesktop::jobdrain {
namespace {

using namespace std::chrono_literals;

// A publisher that read the thread before a change and one that read it
// after: the stream's last snapshot is the newer one, whichever task
// finishes first. The first reader is held between reading and handing
// over while the second publishes.
TEST(ThreadEvents, TheLastSnapshotAStreamGetsIsTheNewest) {
  testutil::TempDir tmp;
  auto store = std::make_shared<docs::FileStore>(tmp.Sub(".quendal/sessions"));
  store->SetWorkspaceRoot(tmp.path());
  const std::string id = store->CreateSession(core::Context::Background(), "watch").value().id;

  std::mutex mu;
  std::condition_variable cv;
  std::string question = "old";  // what the list of questions says now
  bool first_read = false, released = false;
  ThreadEvents events(
      [store] {
        return ThreadServices{store, nullptr};
      },
      [&](const std::string&) {
        std::unique_lock lock(mu);
        std::vector<commandapproval::Pending> out = {{question, "ls", false, id}};
        if (!first_read) {
          first_read = true;
          cv.notify_all();
          cv.wait(lock, [&] { return released; });
        }
        return out;
      });
  auto [queue, unsubscribe] = events.hub()->Subscribe(id, 8);

  std::thread older([&] { events.Publish(id); });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 120s, [&] { return first_read; }));
    question = "new";
  }
  std::thread newer([&] { events.Publish(id); });
  // Give the newer publisher the chance to overtake the held one; it must
  // not (or its snapshot would be followed by the older one).
  std::vector<std::string> got;
  sessionevents::Event ev;
  if (queue->Wait(std::chrono::steady_clock::now() + 500ms, ev) ==
      sessionevents::Queue::Got::kEvent) {
    got.push_back(ev.snapshot.approvals.at(0).id);
  }
  {
    std::lock_guard lock(mu);
    released = true;
  }
  cv.notify_all();
  older.join();
  newer.join();
  while (queue->Wait(std::chrono::steady_clock::now(), ev) == sessionevents::Queue::Got::kEvent) {
    got.push_back(ev.snapshot.approvals.at(0).id);
  }
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), "new") << testing::PrintToString(got);
  unsubscribe();
}

}  // namespace
}  // namespace quendaldesktop::jobdrain
