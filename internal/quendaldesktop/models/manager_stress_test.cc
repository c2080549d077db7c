// Registrations, removals, downloads and cancels at once on one manager
// (also run under ThreadSanitizer): no registry update is lost.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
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

// Many writers of the models folder at once, copies of one file and of
// files of the same name and downloads of that name among them: every file
// stays with its entry, one file's copies make one copy, and no file of the
// folder is listed nowhere.
TEST(ManagerStress, WritersOfOneNameAtOnce) {
  fakecatalog::Server srv;
  srv.Set("/same.gguf", {.body = std::string(16 * 1024, 'd')});
  testutil::TempDir dir;
  const std::string models = dir.Sub("models");
  Manager mgr(models, dir.Sub("installed-models.json"));
  const std::string shared = dir.Write("shared/same.gguf", std::string(16 * 1024, 's'));
  constexpr int kThreads = 6;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        ASSERT_TRUE(mgr.RegisterLocal("Shared", shared, true));
        std::string own =
            dir.Write("own" + std::to_string(t) + "/same.gguf", "own " + std::to_string(t));
        ASSERT_TRUE(mgr.RegisterLocal("Own " + std::to_string(t), own, true));
        Model m;
        m.id = "d" + std::to_string(t);
        m.name = m.id;
        m.url = srv.url() + "/same.gguf";
        m.asset = "same.gguf";
        ASSERT_TRUE(mgr.StartDownload(m));
      });
    }
  }
  ASSERT_TRUE(testutil::Eventually([&] {
    for (const auto& d : mgr.Downloads()) {
      if (d.status == "downloading") return false;
    }
    return true;
  }));
  auto list = mgr.ListInstalled(core::Context::Background());
  ASSERT_TRUE(list);
  std::set<std::string> paths;
  std::map<std::string, std::string> content_of;  // id -> bytes of its file
  for (const auto& m : *list) {
    paths.insert(m.path);
    content_of[m.id] = testutil::ReadFileOrEmpty(m.path);
  }
  EXPECT_EQ(content_of["shared"], std::string(16 * 1024, 's'));
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(content_of["own-" + std::to_string(t)], "own " + std::to_string(t));
    // Failed downloads would be missing here; same bytes share one file.
    EXPECT_EQ(content_of["d" + std::to_string(t)], std::string(16 * 1024, 'd'));
  }
  // 1 shared copy + kThreads own copies + 1 downloaded file, each listed.
  size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(models)) {
    ++files;
    EXPECT_TRUE(paths.contains(e.path().string())) << e.path() << " is listed nowhere";
  }
  EXPECT_EQ(files, static_cast<size_t>(kThreads + 2));
}

}  // namespace
}  // namespace quendaldesktop::models
