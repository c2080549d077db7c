// The queue recovery of an opening workspace.
#include "internal/quendaldesktop/jobdrain/drain.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include "internal/quendaldesktop/docs/store.h"
#include "internal/quendaldesktop/jobdrain/job_runners.h"
#include "internal/shared/testutil/testutil.h"

namespace quendaldesktop::jobdrain {
namespace {

// Bytes this process has read so far (its read calls, as /proc counts them).
double BytesRead() {
  std::string io = testutil::ReadFileOrEmpty("/proc/self/io");
  size_t at = io.find("rchar: ");
  return at == std::string::npos ? -1 : std::strtod(io.c_str() + at + 7, nullptr);
}

// A thread with a step job an earlier process left running (nothing holds
// it now: the recovery queues it again and the drain runs it).
void LeaveRunningStep(docs::Store& store, const std::string& id) {
  ASSERT_TRUE(docs::UpdateSession(
      core::Context::Background(), store, id, [&](docs::Session& r) -> core::Status {
        const docs::JobProof proof = store.JobProofs();
        docs::Job* j = *r.EnqueueJob({.kind = "step", .step = "plan"}, proof);
        j->status = "running";
        j->started_at = "2020-01-02T03:04:05Z";
        EXPECT_TRUE(proof.Prove(r, *j));  // as the program left it
        return {};
      }));
}

// The recovery covers the threads there as the workspace opens, however late
// its task runs: a thread made since is this process's own and left to its
// routes. (Here the task is held until the later thread is queued; no loop
// service, so a drained step job ends in error.)
TEST(JobDrain, RecoveryCoversTheThreadsThereWhenTheWorkspaceOpens) {
  testutil::TempDir dir;
  auto ctx = core::Context::Background();
  auto store = std::make_shared<docs::FileStore>(dir.Sub("sessions"));
  auto queue_step = [&](docs::FileStore& in, const std::string& goal) {
    auto s = in.CreateSession(ctx, goal);
    EXPECT_TRUE(s) << (s ? "" : s.error().message());
    EXPECT_TRUE(docs::UpdateSession(ctx, in, s->id, [&](docs::Session& r) -> core::Status {
      EXPECT_TRUE(r.EnqueueJob({.kind = "step", .step = "plan"}, in.JobProofs()));
      return {};
    }));
    return s->id;
  };
  auto status = [&](const std::string& id) {
    return store->GetSession(ctx, id)->jobs.at(0).status;
  };

  // Made by an earlier process.
  docs::FileStore earlier(dir.Sub("sessions"));
  const std::string there = queue_step(earlier, "left by an earlier process");
  const std::thread::id opener = std::this_thread::get_id();
  std::promise<void> later_queued;
  std::shared_future<void> released = later_queued.get_future().share();
  JobDrain drain({.threads =
                      [&, released] {
                        if (std::this_thread::get_id() != opener) released.wait();
                        return ThreadServices{store, nullptr};
                      },
                  .runners = std::make_shared<JobRunners>(),
                  .recovery_delay = {}});
  drain.RecoverQueues();
  const std::string later = queue_step(*store, "queued after the workspace opened");
  later_queued.set_value();

  EXPECT_TRUE(testutil::Eventually([&] { return status(there) == "error"; })) << status(there);
  drain.Shutdown();
  EXPECT_EQ(status(later), "queued");
}

// Opening a workspace of many threads reads none of their records: the
// recovery's task, the list the page asks for and the loop mirrors'
// clean-up read each record once between them (the list), however many
// threads there are and whichever comes first. The store here keeps no
// more than a few records in memory, as a store of many threads does.
TEST(JobDrain, TheOpeningReadsNoRecordAndItsWorkReadsEachOnce) {
  testutil::TempDir dir;
  const std::string ws = dir.Sub("ws");
  const std::string root = ws + "/.quendal/sessions";
  auto ctx = core::Context::Background();
  // An earlier process made them, each with its loop mirror; one was left
  // with a job running.
  std::vector<std::string> ids;
  {
    docs::FileStore earlier(root);
    earlier.SetWorkspaceRoot(ws);
    const std::string words(400, 'w');
    for (int i = 0; i < 120; ++i) {
      auto s = earlier.CreateSession(ctx, "thread " + std::to_string(i));
      ASSERT_TRUE(s) << s.error().message();
      std::vector<docs::Message> messages;
      for (int m = 0; m < 60; ++m) {
        messages.push_back(
            {.role = m % 2 ? "assistant" : "user", .content = std::to_string(m) + " " + words});
      }
      ASSERT_TRUE(earlier.AppendMessages(ctx, s->id, messages, ""));
      ids.push_back(s->id);
    }
    LeaveRunningStep(earlier, ids[7]);
  }
  double records = 0;
  for (const auto& id : ids) {
    records +=
        static_cast<double>(testutil::ReadFileOrEmpty(root + "/" + id + "/session.json").size());
  }
  ASSERT_GT(records, 2e6);

  auto store = std::make_shared<docs::FileStore>(root, /*cache_bytes=*/size_t{256} << 10);
  store->SetWorkspaceRoot(ws);
  const std::thread::id opener = std::this_thread::get_id();
  std::promise<void> listed;
  std::shared_future<void> released = listed.get_future().share();
  JobDrain drain({.threads =
                      [&, released] {
                        if (std::this_thread::get_id() != opener) released.wait();
                        return ThreadServices{store, nullptr};
                      },
                  .runners = std::make_shared<JobRunners>(),
                  .recovery_delay = {}});
  const double before = BytesRead();
  drain.RecoverQueues();
  const double opened = BytesRead();
  EXPECT_LT(opened - before, records / 20) << "the opening read the records";

  // The page's first list, then the mirrors' clean-up, then the recovery.
  auto reply = store->SessionsReply(ctx);
  ASSERT_TRUE(reply) << reply.error().message();
  ASSERT_TRUE(store->PruneLoopMirrors(ctx));
  listed.set_value();
  auto step = [&] { return store->GetSession(ctx, ids[7])->jobs.at(0).status; };
  EXPECT_TRUE(testutil::Eventually([&] { return step() == "error"; })) << step();
  drain.Shutdown();
  const double read = BytesRead() - opened;
  EXPECT_LT(read, records * 1.25) << "read " << read << " bytes of " << records
                                  << " bytes of records";
  for (const auto& id : ids) EXPECT_TRUE(std::filesystem::is_directory(ws + "/docs/loops/" + id));
}

}  // namespace
}  // namespace quendaldesktop::jobdrain
