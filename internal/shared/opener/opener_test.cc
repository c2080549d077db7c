/*
 * Checks the address rules against a table, then runs the opener against a fake xdg-open script
 * that records its arguments in a file.
 */
#include "internal/shared/opener/opener.h"

#include <gtest/gtest.h>

#include "internal/shared/core/environ.h"
#include "internal/shared/testutil/testutil.h"

namespace opener {
namespace {

TEST(Opener, WebURLs) {
  struct Case {
    // A std::string, not a char pointer, so that the case with an embedded NUL keeps all its 15
    // bytes.
    std::string url;
    bool ok;
  } cases[] = {
      {"https://example.com/a?b#c", true},
      {"HTTP://127.0.0.1:8123/x", true},
      {"http://[::1]:9000/", true},
      {"https://user@example.com/", true},
      {"https://", false},
      {"http:///path", false},
      {"https://:443/", false},
      {"https://user@/x", false},
      {"ftp://example.com/", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"about:blank", false},
      {"-http://x", false},
      {"https://host/a b", false},
      {"https://host/\nx", false},
      {"https://host/\rx", false},
      {std::string("https://host/\0x", 15), false},
      {" https://host/", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsWebURL(c.url), c.ok) << c.url;
}

TEST(Opener, OpenInBrowserUsesXdgOpen) {
  testutil::TempDir dir;
  std::string out = dir.Sub("opened.txt");
  // Written under another name and then moved, so the polling below sees either no file or the
  // complete line.
  testutil::WriteScript(dir.Sub("bin/xdg-open"), "printf '%s\\n' \"$@\" > " + out + ".tmp && mv " +
                                                     out + ".tmp " + out + "\n");
  {
    // The fake comes first on PATH; the old entries stay because the script itself needs mv.
    testutil::ScopedEnv path("PATH", dir.Sub("bin") + ":" + core::Getenv("PATH"));
    auto refused = OpenInBrowser("file:///etc/passwd");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "only http and https addresses open in the browser");
    ASSERT_TRUE(OpenInBrowser("http://127.0.0.1:3000/app?x=1&y=2"));
    // The opener is detached and success only means it started, so its output has to be waited
    // for.
    ASSERT_TRUE(testutil::Eventually([&] { return !testutil::ReadFileOrEmpty(out).empty(); }));
    EXPECT_EQ(testutil::ReadFileOrEmpty(out), "http://127.0.0.1:3000/app?x=1&y=2\n");
  }
  // No xdg-open can be found here, so a valid address gets past the check and fails at the lookup.
  testutil::ScopedEnv path("PATH", dir.Sub("empty"));
  auto st = OpenInBrowser("https://example.com/");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "no browser opener found (xdg-open)");
}

}  // namespace
}  // namespace opener
