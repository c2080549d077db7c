#include "internal/quendaldesktop/safepath/beneath.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "internal/shared/core/files.h"
#include "internal/shared/testutil/testutil.h"

namespace safepath {
namespace {

// Entry names of a folder, sorted.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(n);
    }
    ::closedir(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Runs each test with openat2 and with the element-by-element fallback.
class BeneathTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    testing::SetOpenat2Disabled(GetParam());
    ws_ = tmp_.Mkdir("ws");
    out_ = tmp_.Mkdir("out");
    tmp_.Write("ws/dir/a.txt", "a");
    tmp_.Write("ws/id_rsa", "key");
    tmp_.Write("out/secret.txt", "outside");
    Link("dir", "ws/dirlink");
    Link("dir/a.txt", "ws/alias.txt");
    Link(ws_ + "/dir/a.txt", "ws/absalias.txt");
    Link("../id_rsa", "ws/dir/up.txt");
    Link("../out/secret.txt", "ws/escape.txt");
    Link(out_, "ws/outdir");
    Link("nowhere.txt", "ws/dangling.txt");
    Link("loop2", "ws/loop1");
    Link("loop1", "ws/loop2");
  }
  void TearDown() override { testing::SetOpenat2Disabled(false); }

  void Link(const std::string& target, const std::string& at) {
    ASSERT_EQ(::symlink(target.c_str(), tmp_.Sub(at).c_str()), 0) << at;
  }
  Root Open() {
    auto r = Root::Open(ws_);
    EXPECT_TRUE(r);
    return std::move(*r);
  }

  testutil::TempDir tmp_;
  std::string ws_, out_;
};

TEST_P(BeneathTest, ResolveFollowsLinksThatStayBelow) {
  Root root = Open();
  struct Case {
    std::string rel;
    bool follow_last;
    std::string want;  // resolved path, or the error text
    bool exists = true;
    bool dangling = false;
  } cases[] = {
      {".", true, ""},
      {"dir/a.txt", true, "dir/a.txt"},
      {"dirlink/a.txt", true, "dir/a.txt"},
      {"alias.txt", true, "dir/a.txt"},
      {"alias.txt", false, "alias.txt"},
      {"absalias.txt", true, "dir/a.txt"},
      {"dir/up.txt", true, "id_rsa"},
      {"dirlink/up.txt", true, "id_rsa"},
      {"dirlink/new.txt", true, "dir/new.txt", false},
      {"missing/deeper/x", true, "missing/deeper/x", false},
      {"dangling.txt", true, "nowhere.txt", false, true},
      {"dangling.txt", false, "dangling.txt"},
      {"escape.txt", false, "escape.txt"},
      {"escape.txt", true, "path escapes the workspace: \"escape.txt\""},
      {"outdir/secret.txt", true, "path escapes the workspace: \"outdir/secret.txt\""},
      {"outdir", false, "outdir"},
      {"../out", true, "path escapes the workspace: \"../out\""},
      {"dir/../../out", true, "path escapes the workspace: \"dir/../../out\""},
  };
  for (const auto& c : cases) {
    auto got = root.Resolve(c.rel, c.follow_last);
    if (c.want.starts_with("path escapes")) {
      ASSERT_FALSE(got) << c.rel;
      EXPECT_EQ(got.error().message(), c.want);
      continue;
    }
    ASSERT_TRUE(got) << c.rel << ": " << got.error().message();
    EXPECT_EQ(got->rel, c.want) << c.rel;
    EXPECT_EQ(got->exists, c.exists) << c.rel;
    EXPECT_EQ(got->dangling, c.dangling) << c.rel;
  }
  auto below_file = root.Resolve("id_rsa/x", true);
  ASSERT_TRUE(below_file);
  EXPECT_EQ(below_file->missing_errno, ENOTDIR);
  auto loop = root.Resolve("loop1", true);
  ASSERT_FALSE(loop);
  EXPECT_NE(loop.error().message().find("too many levels of symbolic links"), std::string::npos);
}

TEST_P(BeneathTest, OpenAtRefusesEveryLink) {
  Root root = Open();
  auto ok = root.OpenAt("dir/a.txt", O_RDONLY);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_TRUE(root.OpenAt("", O_RDONLY | O_DIRECTORY));
  for (std::string rel : {"dirlink/a.txt", "alias.txt", "outdir/secret.txt", "outdir", "../out"}) {
    for (int flags : {O_RDONLY, O_PATH, O_RDONLY | O_DIRECTORY}) {
      auto got = root.OpenAt(rel, flags);
      EXPECT_FALSE(got) << rel << " flags " << flags;
    }
  }
  auto link = root.OpenAt("alias.txt", O_RDONLY);
  ASSERT_FALSE(link);
  EXPECT_NE(link.error().message().find("too many levels of symbolic links"), std::string::npos)
      << link.error().message();
  auto parent = root.OpenParent("dir/new.txt");
  ASSERT_TRUE(parent);
  EXPECT_EQ(parent->second, "new.txt");
  EXPECT_FALSE(root.OpenParent("dirlink/new.txt"));
}

TEST_P(BeneathTest, WriteFileAtReplacesWholeAndLeavesNoTempFile) {
  Root root = Open();
  auto [dir, name] = *root.OpenParent("dir/a.txt");
  ASSERT_TRUE(WriteFileAt(dir.get(), name, "new", 0640, "dir/a.txt"));
  EXPECT_EQ(*core::ReadFile(ws_ + "/dir/a.txt"), "new");
  struct stat st;
  ASSERT_EQ(::stat((ws_ + "/dir/a.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // Renaming over a folder fails: the temporary file goes again.
  tmp_.Mkdir("ws/dir/sub");
  EXPECT_FALSE(WriteFileAt(dir.get(), "sub", "x", 0644, "dir/sub"));
  EXPECT_EQ(Names(ws_ + "/dir"), (std::vector<std::string>{"a.txt", "sub", "up.txt"}));
}

INSTANTIATE_TEST_SUITE_P(Openat2AndFallback, BeneathTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) {
                           return i.param ? "ElementByElement" : "Openat2";
                         });

}  // namespace
}  // namespace safepath
