// The queue recovery of an opening workspace.
#include "internal/quendaldesktop/jobdrain/drain.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "internal/quendaldesktop/docs/store.h"
#include "internal/quendaldesktop/jobdrain/job_runners.h"
#include "internal/shared/testutil/testutil.h"

namespace quendaldesktop::jobdrain {
namespace {

// The recovery covers the threads there as the workspace opens, however late
// its task runs: a thread queued since is this process's own and left to its
// routes. (Here the task is held until the later thread is queued; no loop
// service, so a drained step job ends in error.)
TEST(JobDrain, RecoveryCoversTheThreadsThereWhenTheWorkspaceOpens) {
  testutil::TempDir dir;
  auto ctx = core::Context::Background();
  auto store = std::make_shared<docs::FileStore>(dir.Sub("sessions"));
  auto queue_step = [&](const std::string& goal) {
    auto s = store->CreateSession(ctx, goal);
    EXPECT_TRUE(s) << (s ? "" : s.error().message());
    EXPECT_TRUE(docs::UpdateSession(ctx, *store, s->id, [&](docs::Session& r) -> core::Status {
      r.EnqueueJob({.kind = "step", .step = "plan"}, store->JobProofs());
      return {};
    }));
    return s->id;
  };
  auto status = [&](const std::string& id) {
    return store->GetSession(ctx, id)->jobs.at(0).status;
  };

  const std::string there = queue_step("left by an earlier process");
  const std::thread::id opener = std::this_thread::get_id();
  std::promise<void> later_queued;
  std::shared_future<void> released = later_queued.get_future().share();
  JobDrain drain({.threads =
                      [&, released] {
                        if (std::this_thread::get_id() != opener) released.wait();
                        return ThreadServices{store, nullptr};
                      },
                  .runners = std::make_shared<JobRunners>()});
  drain.RecoverQueues();
  const std::string later = queue_step("queued after the workspace opened");
  later_queued.set_value();

  EXPECT_TRUE(testutil::Eventually([&] { return status(there) == "error"; })) << status(there);
  drain.Shutdown();
  EXPECT_EQ(status(later), "queued");
}

}  // namespace
}  // namespace quendaldesktop::jobdrain
