#include "packages/trevox/config.h"

#include <gtest/gtest.h>

#include "packages/trevox/runtime.h"

namespace trevox {
namespace {

TEST(Config, DefaultsAndValidation) {
  Config d = DefaultConfig();
  EXPECT_EQ(d.url, "");
  EXPECT_EQ(d.title, "Zorvak App");
  EXPECT_EQ(d.width, 1200);
  EXPECT_EQ(d.height, 800);
  EXPECT_TRUE(d.resizable);
  EXPECT_FALSE(d.debug);
  EXPECT_EQ(d.control_socket, "");

  struct Case {
    std::string url;
    int width, height;
    std::string title;
    std::string want;  // "" for valid
  } cases[] = {
      {"", 0, 0, "", "trevox: URL is required"},  // only the first failure
      {" ", 1200, 800, "", ""},                   // white space counts as content
      {"http://x", 0, 800, "t", "trevox: width must be positive"},
      {"http://x", -5, 0, "t", "trevox: width must be positive"},
      {"http://x", 1, 0, "t", "trevox: height must be positive"},
      {"http://x", 1, -1, "t", "trevox: height must be positive"},
      {"http://x", 1, 1, "", ""},  // an empty title is fine
  };
  for (const auto& c : cases) {
    Config cfg = DefaultConfig();
    cfg.url = c.url;
    cfg.width = c.width;
    cfg.height = c.height;
    cfg.title = c.title;
    auto st = validate(cfg);
    EXPECT_EQ(st ? "" : st.error().message(), c.want) << c.url << " " << c.width << "x" << c.height;
    auto st2 = cfg.Validate();
    EXPECT_EQ(st2 ? "" : st2.error().message(), c.want);
  }
}

class FakeRuntime : public Runtime {
 public:
  explicit FakeRuntime(Config c) : cfg(std::move(c)) {}
  core::Status Destroy() override { return {}; }
  core::Status OpenWindow(const std::string&, const std::string&) override { return {}; }
  core::Status Run() override { return {}; }
  core::Status SetWindowTitle(const std::string&, const std::string&) override { return {}; }
  core::Status Terminate() override { return {}; }
  Config cfg;
};

// One test, because the registry can be filled only once per program: a
// repeat of it in the same program finds the engine the first run
// registered.
TEST(Runtime, RegistryLifecycle) {
  static int calls = 0;  // outlives the run that registered the engine
  Config valid = DefaultConfig();
  valid.url = "http://127.0.0.1:1";
  Config bad = valid;
  bad.width = 0;
  if (auto none = New(valid); !none && none.error().Is(kErrNoEngine)) {
    EXPECT_EQ(none.error().message(),
              "trevox: no engine registered (import an engine package, e.g. engine/native)");
    // Validation comes first, even without an engine.
    EXPECT_EQ(New(bad).error().message(), "trevox: width must be positive");
    RegisterEngine([](const Config& c) -> core::Result<std::unique_ptr<Runtime>> {
      ++calls;
      if (c.title == "fail") return core::Fail("engine says no");
      return std::make_unique<FakeRuntime>(c);
    });
  }
  calls = 0;
  auto rt = New(valid);
  ASSERT_TRUE(rt);
  EXPECT_EQ(static_cast<FakeRuntime*>(rt->get())->cfg.url, valid.url);
  Config failing = valid;
  failing.title = "fail";
  EXPECT_EQ(New(failing).error().message(), "engine says no");  // unchanged
  EXPECT_EQ(New(bad).error().message(), "trevox: width must be positive");
  EXPECT_EQ(calls, 2);  // never called for an invalid config

  EXPECT_DEATH(RegisterEngine([](const Config&) -> core::Result<std::unique_ptr<Runtime>> {
                 return core::Fail("x");
               }),
               "trevox: RegisterEngine called twice");
}

}  // namespace
}  // namespace trevox
