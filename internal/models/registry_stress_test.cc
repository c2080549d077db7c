// Readers and refreshers of one registry at once (also run under
// ThreadSanitizer).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/models/registry.h"

namespace models {
namespace {

class FixedProvider : public Provider {
 public:
  core::Result<std::vector<ModelRelease>> ListModels(const core::ContextPtr&) override {
    std::vector<ModelRelease> out(2);
    out[0].id = "a";
    out[1].id = "b";
    for (auto& m : out) m.display_name = "Display " + m.id;
    return out;
  }
  std::string Name() const override { return "fixed"; }
};

// Readers and refreshers at once; each caller gets its own copy.
TEST(Registry, ConcurrentReadsAndRefreshes) {
  auto reg =
      NewRegistry({std::make_shared<FixedProvider>()}, {.cache_ttl = std::chrono::seconds(600)});
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      auto ctx = core::Context::Background();
      for (int i = 0; i < 200; ++i) {
        if ((i + t) % 7 == 0) {
          if (!reg->Refresh(ctx)) bad++;
        } else {
          auto r = reg->ListModels(ctx, {.search = "display"});
          if (!r || r->size() != 2) bad++;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad, 0);
}

}  // namespace
}  // namespace models
