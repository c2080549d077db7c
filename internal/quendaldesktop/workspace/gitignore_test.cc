#include "internal/quendaldesktop/workspace/gitignore.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <span>

#include "internal/quendaldesktop/gitstore/git_fixture_test.h"
#include "internal/shared/core/files.h"
#include "internal/shared/core/strings.h"
#include "internal/shared/testutil/testutil.h"

namespace workspace {
namespace {

const std::string kC1 = std::string(zorvakGitignoreLines[0]);
const std::string kC6 = std::string(zorvakGitignoreLines[5]);
const std::string kAll = kC1 +
                         "\n.quendal/sessions/\n.quendal/repo-gist.md\n"
                         ".quendal/repo-gist.meta.json\n\n" +
                         kC6 + "\ndocs/loops/\n";
const std::string kPatterns =
    ".quendal/sessions/\n.quendal/repo-gist.md\n.quendal/repo-gist.meta.json\ndocs/loops/\n";

TEST(MissingLines, Table) {
  using V = std::vector<std::string>;
  struct Case {
    std::string existing;
    V want;
  } cases[] = {
      {"",
       {kC1, ".quendal/sessions/", ".quendal/repo-gist.md", ".quendal/repo-gist.meta.json", "", kC6,
        "docs/loops/"}},
      {kPatterns, {kC1, "", kC6}},
      {"  .quendal/sessions/  \r\n.quendal/repo-gist.md\n.quendal/repo-gist.meta.json\n",
       {kC1, "", kC6, "docs/loops/"}},
      {".quendal/sessions\n.quendal/\n# docs/loops/\n",
       {kC1, ".quendal/sessions/", ".quendal/repo-gist.md", ".quendal/repo-gist.meta.json", "", kC6,
        "docs/loops/"}},
  };
  for (const auto& c : cases) EXPECT_EQ(missingLines(c.existing, zorvakGitignoreLines), c.want);
}

ino_t Inode(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST(EnsureArtifactsIgnored, Table) {
  struct Case {
    const char* name;
    std::optional<std::string> before;  // nullopt: no file
    std::string after;                  // "" : left untouched
  } cases[] = {
      {"no file", std::nullopt, kAll},
      {"empty file", "", kAll},
      {"only blank lines", "\n\n  \n", kAll},
      {"other rules", "node_modules/\n", "node_modules/\n\n" + kAll},
      {"no final newline", "dist", "dist\n\n" + kAll},
      {"several final newlines", "dist\n\n\n", "dist\n\n" + kAll},
      {"lacks only docs/loops",
       "x\n.quendal/sessions/\n.quendal/repo-gist.md\n.quendal/repo-gist.meta.json\n",
       "x\n.quendal/sessions/\n.quendal/repo-gist.md\n.quendal/repo-gist.meta.json\n\n" + kC1 +
           "\n\n" + kC6 + "\ndocs/loops/\n"},
      {"no slash does not count", ".quendal/sessions\n", ".quendal/sessions\n\n" + kAll},
      {"patterns without comments", kPatterns, ""},
      {"patterns in another order", "docs/loops/\n" + kPatterns, ""},
  };
  for (const auto& c : cases) {
    testutil::TempDir dir;
    std::string path = dir.Sub(".gitignore");
    if (c.before) dir.Write(".gitignore", *c.before, 0664);
    ino_t ino = Inode(path);
    ASSERT_TRUE(EnsureZorvakArtifactsIgnored(dir.path())) << c.name;
    if (c.after.empty()) {
      EXPECT_EQ(testutil::ReadFileOrEmpty(path), *c.before) << c.name;
      EXPECT_EQ(Inode(path), ino) << c.name << ": rewritten";
      continue;
    }
    EXPECT_EQ(testutil::ReadFileOrEmpty(path), c.after) << c.name;
    // A second selection leaves the file alone.
    ino = Inode(path);
    ASSERT_TRUE(EnsureZorvakArtifactsIgnored(" " + dir.path() + " ")) << c.name;
    EXPECT_EQ(testutil::ReadFileOrEmpty(path), c.after) << c.name;
    EXPECT_EQ(Inode(path), ino) << c.name << ": rewritten";
  }
}

TEST(EnsureArtifactsIgnored, Edges) {
  EXPECT_TRUE(EnsureZorvakArtifactsIgnored("  "));

  testutil::TempDir dir;
  // A missing root is created.
  std::string root = dir.Sub("new/ws");
  ASSERT_TRUE(EnsureZorvakArtifactsIgnored(root));
  EXPECT_EQ(testutil::ReadFileOrEmpty(root + "/.gitignore"), kAll);
  struct stat st;
  ASSERT_EQ(::stat((root + "/.gitignore").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  // An unreadable .gitignore (a folder) is an error.
  std::string ws = dir.Mkdir("dirignore");
  dir.Mkdir("dirignore/.gitignore");
  EXPECT_FALSE(EnsureZorvakArtifactsIgnored(ws));

  // A link that leads outside the workspace is refused; the target is kept.
  std::string outside = dir.Write("outside.txt", "secret\n");
  std::string linked = dir.Mkdir("linked");
  ASSERT_EQ(::symlink(outside.c_str(), (linked + "/.gitignore").c_str()), 0);
  EXPECT_FALSE(EnsureZorvakArtifactsIgnored(linked));
  EXPECT_EQ(testutil::ReadFileOrEmpty(outside), "secret\n");

  // A link inside the workspace is followed and kept.
  std::string inner = dir.Mkdir("inner");
  dir.Write("inner/shared.ignore", "build/\n");
  ASSERT_EQ(::symlink("shared.ignore", (inner + "/.gitignore").c_str()), 0);
  ASSERT_TRUE(EnsureZorvakArtifactsIgnored(inner));
  EXPECT_EQ(testutil::ReadFileOrEmpty(inner + "/shared.ignore"), "build/\n\n" + kAll);
  struct stat lst;
  ASSERT_EQ(::lstat((inner + "/.gitignore").c_str(), &lst), 0);
  EXPECT_TRUE(S_ISLNK(lst.st_mode));
}

// The workspace's own folder keeps this user's state out of git: the
// lines are added once, after what is there (the variables store's own
// line among it), and a link there is neither followed nor replaced.
TEST(EnsureAppFolderIgnored, Table) {
  const std::string lines = std::string(appFolderGitignoreLines[0]) +
                            "\npreset-threads.json\nsource-tree.json\n.package-stage-*/\n"
                            ".package-unpack-*/\nfolder-mark\n";
  struct Case {
    const char* name;
    std::optional<std::string> before;
    std::string after;
  } cases[] = {
      {"no file", std::nullopt, lines},
      {"the variables line", "env.local.json\n", "env.local.json\n\n" + lines},
      {"all there", "env.local.json\n\n" + lines, "env.local.json\n\n" + lines},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    if (c.before) dir.Write(".quendal/.gitignore", *c.before);
    ASSERT_TRUE(EnsureAppFolderIgnored(dir.path()));
    EXPECT_EQ(testutil::ReadFileOrEmpty(dir.Sub(".quendal/.gitignore")), c.after);
    ino_t ino = Inode(dir.Sub(".quendal/.gitignore"));
    ASSERT_TRUE(EnsureAppFolderIgnored(dir.path()));
    EXPECT_EQ(Inode(dir.Sub(".quendal/.gitignore")), ino) << "rewritten";
  }

  for (const std::string link : {".quendal", ".quendal/.gitignore"}) {
    SCOPED_TRACE(link);
    testutil::TempDir dir;
    const std::string ws = dir.Mkdir("ws");
    dir.Mkdir("ws/.quendal");
    const std::string theirs = dir.Write("theirs/.gitignore", "theirs\n");
    if (link == ".quendal") {
      ASSERT_EQ(::rmdir(dir.Sub("ws/.quendal").c_str()), 0);
      ASSERT_EQ(::symlink(dir.Sub("theirs").c_str(), dir.Sub("ws/.quendal").c_str()), 0);
    } else {
      ASSERT_EQ(::symlink(theirs.c_str(), dir.Sub("ws/.quendal/.gitignore").c_str()), 0);
    }
    EXPECT_FALSE(EnsureAppFolderIgnored(ws));
    EXPECT_EQ(testutil::ReadFileOrEmpty(theirs), "theirs\n");
    struct stat lst;
    ASSERT_EQ(::lstat(dir.Sub("ws/" + link).c_str(), &lst), 0);
    EXPECT_TRUE(S_ISLNK(lst.st_mode));
  }
}

// A clone can commit its .gitignore as a link to git's own files: the lines
// added on open never land in a git folder, whichever repository it is and
// whatever the folder is called, and the link stays as it is.
TEST(EnsureArtifactsIgnored, NeverWritesIntoAGitFolder) {
  gitstore::IsolatedGit git;
  struct Case {
    std::string link;  // what the committed .gitignore leads to
  } cases[] = {{".git/config"}, {"tools/config"}, {"store/config"}, {"sub/.git"}, {"ABS"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    testutil::TempDir dir;
    testutil::Sh("git init -q -b main && git init -q --bare store", dir.path());
    dir.Write("sub/.git", "gitdir: ../store\n");
    ASSERT_EQ(::symlink(".git", dir.Sub("tools").c_str()), 0);
    const std::string config = testutil::ReadFileOrEmpty(dir.Sub(".git/config"));
    const std::string store = testutil::ReadFileOrEmpty(dir.Sub("store/config"));
    const std::string to = c.link == "ABS" ? dir.Sub(".git/config") : c.link;
    ASSERT_EQ(::symlink(to.c_str(), dir.Sub(".gitignore").c_str()), 0);
    auto st = EnsureZorvakArtifactsIgnored(dir.path());
    ASSERT_FALSE(st);
    EXPECT_TRUE(core::Contains(st.error().message(), "git folder")) << st.error().message();
    EXPECT_EQ(testutil::ReadFileOrEmpty(dir.Sub(".git/config")), config);
    EXPECT_EQ(testutil::ReadFileOrEmpty(dir.Sub("store/config")), store);
    EXPECT_EQ(testutil::ReadFileOrEmpty(dir.Sub("sub/.git")), "gitdir: ../store\n");
    struct stat lst;
    ASSERT_EQ(::lstat(dir.Sub(".gitignore").c_str(), &lst), 0);
    EXPECT_TRUE(S_ISLNK(lst.st_mode));
  }

  // The workspace's own folder committed as a folder git takes for a
  // repository gets no lines either.
  testutil::TempDir dir;
  testutil::Sh("git init -q --bare .quendal", dir.path());
  const std::string config = testutil::ReadFileOrEmpty(dir.Sub(".quendal/config"));
  auto st = EnsureAppFolderIgnored(dir.path());
  ASSERT_FALSE(st);
  EXPECT_TRUE(core::Contains(st.error().message(), "git folder")) << st.error().message();
  EXPECT_FALSE(core::PathExists(dir.Sub(".quendal/.gitignore")));
  EXPECT_EQ(testutil::ReadFileOrEmpty(dir.Sub(".quendal/config")), config);
}

// The README tells a user which lines opening a folder adds, and that
// every thread writes its documents to docs/loops/<id>/: it names each
// pattern line as it is added.
TEST(GitignoreLines, TheReadmeNamesThem) {
  // The source tree this build was configured from, as CMake recorded it.
  const std::string cache = testutil::ReadFileOrEmpty(testutil::BinaryDir() + "/CMakeCache.txt");
  const std::string key = "\nCMAKE_HOME_DIRECTORY:INTERNAL=";
  const size_t at = cache.find(key);
  ASSERT_NE(at, std::string::npos);
  const size_t from = at + key.size();
  const std::string source = cache.substr(from, cache.find('\n', from) - from);
  std::string readme = testutil::ReadFileOrEmpty(source + "/README.md");
  ASSERT_FALSE(readme.empty());
  // Line breaks inside a paragraph are blanks.
  std::replace(readme.begin(), readme.end(), '\n', ' ');
  std::vector<std::string_view> patterns;
  for (auto lines : {std::span<const std::string_view>(zorvakGitignoreLines),
                     std::span<const std::string_view>(appFolderGitignoreLines)}) {
    for (std::string_view line : lines) {
      if (!line.empty() && !line.starts_with("#")) patterns.push_back(line);
    }
  }
  for (std::string_view p : patterns) {
    EXPECT_NE(readme.find("`" + std::string(p) + "`"), std::string::npos) << p;
  }
  EXPECT_NE(readme.find("adds lines to its `.gitignore`"), std::string::npos);
  EXPECT_NE(readme.find("`docs/loops/<thread id>/`"), std::string::npos);
}

}  // namespace
}  // namespace workspace
