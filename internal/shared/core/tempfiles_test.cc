#include "internal/shared/core/tempfiles.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "internal/shared/core/files.h"
#include "internal/shared/core/removal.h"
#include "internal/shared/testutil/testutil.h"

namespace core {
namespace {

namespace fs = std::filesystem;

TEST(TempFiles, NamesOfOurTemporaryFiles) {
  std::string made = BaseName(AtomicTempPath("/x/settings.json"));
  EXPECT_TRUE(made.starts_with(".settings.json.tmp-")) << made;
  struct Case {
    std::string name;
    bool ours;
  } cases[] = {
      {made, true},
      {".config.json.tmp-0123abcd", true},
      {".a.tmp-deadbeef", true},
      {"config.json.tmp-0123abcd", false},   // no leading dot
      {".config.json.tmp-0123ABCD", false},  // upper-case digits
      {".config.json.tmp-0123abc", false},   // seven digits
      {".config.json.tmp-0123abcde", false},
      {".config.json.tmp-0123abcg", false},
      {".tmp-0123abcd", false},  // no name
      {".config.json", false},
      {"notes.tmp", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsAtomicTempName(c.name), c.ours) << c.name;
}

TEST(TempFiles, RemovesOnlyStaleOnesOfOurForm) {
  testutil::TempDir tmp;
  std::string dir = tmp.Mkdir("app");
  auto put = [&](const std::string& rel, int age) {
    std::string p = dir + "/" + rel;
    EXPECT_TRUE(MkdirAll(DirName(p), 0755));
    EXPECT_TRUE(WriteFileAtomic(p, "x", 0644));
    testutil::Backdate(p, age);
    return p;
  };
  std::string stale = put(".config.json.tmp-0123abcd", 120);
  std::string deep = put("sessions/abc/.session.json.tmp-89abcdef", 3600);
  std::string fresh = put(".app.json.tmp-00000000", 5);  // a write may be in progress
  std::string user = put("notes.tmp", 3600);
  std::string plain = put("config.json", 3600);
  // A link named like ours is not followed or removed; nor is a linked folder.
  std::string outside = tmp.Sub("outside");
  ASSERT_TRUE(MkdirAll(outside, 0755));
  ASSERT_TRUE(WriteFileAtomic(outside + "/.x.tmp-11111111", "x", 0644));
  testutil::Backdate(outside + "/.x.tmp-11111111", 3600);
  ASSERT_EQ(symlink((outside + "/.x.tmp-11111111").c_str(), (dir + "/.y.tmp-22222222").c_str()), 0);
  ASSERT_EQ(symlink(outside.c_str(), (dir + "/linked").c_str()), 0);

  auto root = OwnRoot::Open(dir);
  ASSERT_TRUE(root) << root.error().message();
  EXPECT_EQ(RemoveStaleTempFiles(*root, std::chrono::seconds(60)), 2u);
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_FALSE(fs::exists(deep));
  for (const auto& kept : {fresh, user, plain, outside + "/.x.tmp-11111111"}) {
    EXPECT_TRUE(fs::exists(kept)) << kept;
  }
  EXPECT_TRUE(fs::is_symlink(dir + "/.y.tmp-22222222"));
  fs::remove_all(dir);
  fs::remove_all(outside);
}

}  // namespace
}  // namespace core
