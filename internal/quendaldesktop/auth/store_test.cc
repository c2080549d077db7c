/*
 * Checks the session file itself: its text, its mode, and which contents count as signed out or as
 * an error. The tests write files by hand as well as through Store, since Save cannot produce an
 * empty or broken one.
 */
#include "internal/quendaldesktop/auth/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "internal/shared/core/files.h"
#include "internal/shared/testutil/testutil.h"

namespace auth {
namespace {

unsigned Mode(const std::string& path) {
  struct stat st {};
  // A missing file gives 0, which cannot be mistaken for the expected 0600.
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

TEST(StoreTest, SaveLoadClear) {
  testutil::TempDir dir;
  auto ctx = core::Context::Background();
  Store store(dir.Sub("app/session.json"));

  // Missing and empty files read as signed out; removing nothing is fine.
  auto none = store.Load(ctx);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_TRUE(store.Clear(ctx));
  dir.Write("app/session.json", "");
  none = store.Load(ctx);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  // The empty file from above is opened up to 0644 first, so the 0600 seen after Save has to come
  // from Save.
  Session s{"tok", "u1", "ada@example.com", "", core::SystemTime(std::chrono::seconds(1900000000))};
  ::chmod(store.path().c_str(), 0644);
  ASSERT_TRUE(store.Save(ctx, s));
  EXPECT_EQ(Mode(store.path()), 0600u);  // re-applied on every write
  std::string text = testutil::ReadFileOrEmpty(store.path());
  // Members in order, the empty display name left out, a trailing newline.
  EXPECT_TRUE(
      text.starts_with("{\n  \"token\": \"tok\",\n  \"userId\": \"u1\",\n  \"email\": "
                       "\"ada@example.com\",\n  \"expiresAt\": \""))
      << text;
  EXPECT_TRUE(text.ends_with("\"\n}\n")) << text;

  s.display_name = "Ada";
  // The extra half second shows that fractions of a second survive being written as text and read
  // back.
  s.expires_at += std::chrono::milliseconds(500);
  ASSERT_TRUE(store.Save(ctx, s));
  auto loaded = store.Load(ctx);
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->token, "tok");
  EXPECT_EQ((*loaded)->display_name, "Ada");
  EXPECT_EQ((*loaded)->expires_at, s.expires_at);

  ASSERT_TRUE(store.Clear(ctx));
  EXPECT_FALSE(core::PathExists(store.path()));
}

TEST(StoreTest, UnreadableFileIsAnError) {
  testutil::TempDir dir;
  auto ctx = core::Context::Background();
  // One case for each way to fail: text that is not JSON, a token of the wrong type, and an expiry
  // that is not a time.
  const char* bad[] = {"{not json", R"({"token": 5})", R"({"token":"t","expiresAt":"soon"})"};
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    Store store(dir.Write("session.json", text));
    EXPECT_FALSE(store.Load(ctx));
    // Load reports the error and leaves the file in place; only Clear removes it.
    EXPECT_TRUE(core::PathExists(store.path()));
  }
}

}  // namespace
}  // namespace auth
