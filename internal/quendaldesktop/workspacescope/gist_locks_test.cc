#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "internal/quendaldesktop/workspacescope/scope.h"
#include "internal/shared/core/context.h"

namespace quendaldesktop::workspacescope {
namespace {

// A gist build holds its own folder's lock alone: another folder's opening
// takes its lock while the first is held (on one thread, so a lock shared
// by every folder would never return), and a wait for a held folder ends
// with the waiter's context.
TEST(GistLocks, OneFolderNeverHoldsAnother) {
  WorkspaceScope::GistLocks locks;
  auto bg = core::Context::Background();
  ASSERT_TRUE(locks.Lock(bg, "/work/a"));
  ASSERT_TRUE(locks.Lock(bg, "/work/b")) << "another folder waited for the first";

  auto [waiter_ctx, cancel] = core::WithCancel(bg);
  auto waiting = std::async(std::launch::async, [&] { return locks.Lock(waiter_ctx, "/work/a"); });
  cancel();
  EXPECT_FALSE(waiting.get()) << "a wait outlived its context";

  // Once free, the folder is taken again; a context already ended takes
  // nothing.
  locks.Unlock("/work/a");
  auto [ended, end] = core::WithCancel(bg);
  end();
  EXPECT_FALSE(locks.Lock(ended, "/work/a"));
  EXPECT_TRUE(locks.Lock(bg, "/work/a"));
  locks.Unlock("/work/a");
  locks.Unlock("/work/b");
}

}  // namespace
}  // namespace quendaldesktop::workspacescope
