/*
 * Checks which addresses count as browsable, then replaces xdg-open through PATH to see what the
 * opener is given and what happens when there is none. No real browser is started.
 */
#include "internal/quendaldesktop/system_browser.h"

#include <gtest/gtest.h>

#include "internal/shared/core/environ.h"
#include "internal/shared/testutil/testutil.h"

namespace quendaldesktop {
namespace {

TEST(SystemBrowserTest, OnlyHttpsAddresses) {
  struct Case {
    std::string url;
    bool ok;
  };
  const Case cases[] = {
      {"https://auth.example.com/desk/auth?return_to=x&type=signin", true},
      {"HTTPS://auth.example.com", true},
      {"https://auth.example.com:8443#frag", true},
      {"http://auth.example.com/", false},
      {"file:///etc/passwd", false},
      {"/home/user/file.html", false},
      {"javascript:alert(1)", false},
      {"https://", false},
      {"https:///path", false},
      {"https://:443/", false},
      {"https://host/a b", false},
      {"https://host/\nx", false},
      {" https://host/", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isBrowsableURL(c.url), c.ok) << c.url;
}

TEST(SystemBrowserTest, StartsXdgOpenWithTheAddress) {
  testutil::TempDir dir;
  std::string out = dir.Sub("opened.txt");
  // The script writes to a temporary name and renames it, so the polling below cannot read a
  // half-written file.
  testutil::WriteScript(dir.Sub("bin/xdg-open"), "printf '%s\\n' \"$@\" > " + out + ".tmp && mv " +
                                                     out + ".tmp " + out + "\n");
  // The fake comes first in PATH and wins; the old PATH stays behind it because the script needs
  // mv.
  testutil::ScopedEnv path("PATH", dir.Sub("bin") + ":" + core::Getenv("PATH"));

  auto refused = openSystemBrowser("file:///etc/passwd");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "only https addresses open in the browser");

  const std::string url = "https://auth.example.com/desk/auth?return_to=a&type=signin";
  ASSERT_TRUE(openSystemBrowser(url));
  // The opener runs detached, so the call returns before the script has written anything and the
  // test has to poll.
  ASSERT_TRUE(testutil::Eventually([&] { return !testutil::ReadFileOrEmpty(out).empty(); }));
  EXPECT_EQ(testutil::ReadFileOrEmpty(out), url + "\n");  // one argument, as given
}

TEST(SystemBrowserTest, MissingOpener) {
  testutil::TempDir dir;
  // PATH holds just an empty directory, so the lookup of xdg-open fails.
  testutil::ScopedEnv path("PATH", dir.path());
  auto st = openSystemBrowser("https://auth.example.com/");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "no browser opener found (xdg-open)");
}

}  // namespace
}  // namespace quendaldesktop
