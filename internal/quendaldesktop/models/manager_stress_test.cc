// Registrations, removals, downloads and cancels at once on one manager
// (also run under ThreadSanitizer): no registry update is lost.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include "internal/models/fakecatalog/fakecatalog.h"
#include "internal/quendaldesktop/models/manager.h"
#include "internal/shared/testutil/testutil.h"

namespace quendaldesktop::models {
namespace {

TEST(ManagerStress, ConcurrentChangesAreAllKept) {
  fakecatalog::Server srv;
  srv.Set("/f.gguf", {.body = std::string(48 * 1024, 'f')});
  testutil::TempDir dir;
  Manager mgr(dir.Sub("models"), dir.Sub("installed-models.json"));
  auto ctx = core::Context::Background();
  constexpr int kThreads = 6, kEach = 8;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          std::string name = "m" + std::to_string(t) + "x" + std::to_string(i);
          std::string file = dir.Write("src/" + name + ".gguf", name);
          ASSERT_TRUE(mgr.RegisterLocal(name, file, i % 2 == 0));
          if (i % 4 == 3) {
            ASSERT_TRUE(mgr.Remove(name));
          }
          Model m;
          m.id = "d" + std::to_string(t) + "x" + std::to_string(i);
          m.name = m.id;
          m.url = srv.url() + "/f.gguf";
          m.asset = m.id + ".gguf";
          ASSERT_TRUE(mgr.StartDownload(m));
          if (i % 3 == 0) (void)mgr.Cancel(m.id);
          ASSERT_TRUE(mgr.ListInstalled(ctx));
          (void)mgr.Downloads();
        }
      });
    }
  }
  // Wait for every download to end.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  auto running = [&] {
    for (const auto& d : mgr.Downloads()) {
      if (d.status == "downloading") return true;
    }
    return false;
  };
  while (running() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(running());

  std::set<std::string> installed;
  auto list = mgr.ListInstalled(ctx);
  ASSERT_TRUE(list);
  for (const auto& m : *list) installed.insert(m.id);
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kEach; ++i) {
      std::string name = "m" + std::to_string(t) + "x" + std::to_string(i);
      EXPECT_EQ(installed.contains(name), i % 4 != 3) << name;
    }
  }
  for (const auto& d : mgr.Downloads()) {
    EXPECT_TRUE(d.status == "installed" || d.status == "cancelled") << d.id << " " << d.status;
    EXPECT_EQ(installed.contains(d.id), d.status == "installed") << d.id;
  }
}

}  // namespace
}  // namespace quendaldesktop::models
