/*
 * Pins the generated image and container names, the check on container names, and runtime
 * detection. Detection runs with PATH pointed at a temporary folder, so the result does not hang
 * on what the machine has installed.
 */
#include "internal/quendaldesktop/deployments/runtime.h"

#include <gtest/gtest.h>

#include "internal/quendaldesktop/deployments/testing.h"
#include "internal/shared/testutil/testutil.h"

namespace quendaldesktop::deployments {
namespace {

// Among the cases are a name cut right at a hyphen, names with nothing left to keep, and accented
// letters, whose bytes act as separators.
TEST(RuntimeTest, Names) {
  struct Case {
    std::string name, want;
  } cases[] = {
      {"My Shop API!", "my-shop-api"},
      {"!!! ... ???", "app"},
      {"", "app"},
      {std::string(40, 'q'), std::string(32, 'q')},
      {"a--b", "a-b"},
      {"  -Hello_World- ", "hello-world"},
      {std::string(31, 'x') + "-yz", std::string(31, 'x')},
      {"Café Ünïcode", "caf-n-code"},
  };
  for (const auto& c : cases) EXPECT_EQ(slug(c.name), c.want) << c.name;
  EXPECT_EQ(ImageTag("My Shop API!", "3f2a9c1e-aaaa-4bbb-8ccc-dddddddddddd"),
            "zorvak-local-my-shop-api:3f2a9c1e");
  EXPECT_EQ(ContainerName("My Shop API!", "3f2a9c1e-aaaa-4bbb-8ccc-dddddddddddd"),
            "zorvak-my-shop-api-3f2a9c1e");

  for (std::string ok : {"zorvak-a-12345678", "Web_1.x", "9lives"}) {
    EXPECT_TRUE(ValidContainerName(ok)) << ok;
  }
  for (std::string bad : {"", "-rm", "--privileged", ".hidden", "a b", "a/b", "a;b", "ä"}) {
    EXPECT_FALSE(ValidContainerName(bad)) << bad;
  }
}

TEST(RuntimeTest, DetectRuntime) {
  testutil::TempDir dir;
  {
    // PATH names an empty folder here, so no tool can be found.
    testutil::ScopedEnv path("PATH", dir.Mkdir("nothing"));
    RuntimeStatus none = DetectRuntime();
    EXPECT_EQ(
        jsonutil::Marshal(ToJson(none)),
        R"J({"available":false,"message":"no container runtime found (install Docker or Podman)"})J");
  }
  testing::FakeRuntime tool(dir, "docker");
  tool.AddTool("podman");
  testutil::ScopedEnv path("PATH", tool.bin());
  // Both tools are on PATH, and podman is expected to win over docker.
  EXPECT_EQ(DetectRuntime(), (RuntimeStatus{true, "podman", tool.bin() + "/podman", ""}));
}

}  // namespace
}  // namespace quendaldesktop::deployments
