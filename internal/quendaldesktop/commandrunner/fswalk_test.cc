#include "internal/quendaldesktop/commandrunner/fswalk.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "internal/quendaldesktop/commandrunner/discover.h"
#include "internal/quendaldesktop/commandrunner/testdiscover.h"
#include "internal/shared/core/strings.h"
#include "internal/shared/testutil/testutil.h"

namespace commandrunner {
namespace {

TEST(IgnoreRules, GlobsMatchAsGitMatchesThem) {
  struct Case {
    std::string_view pattern, path;
    bool match;
  };
  const Case cases[] = {
      {"*.log", "a.log", true},     {"*.log", "dir/a.log", false},  // "*" stops at "/"
      {"a?c", "abc", true},         {"a?c", "a/c", false},
      {"[a-c]x", "bx", true},       {"[!a-c]x", "bx", false},
      {"[^a-c]x", "dx", true},      {"[]]x", "]x", true},
      {"[x", "[x", true},  // no "]": the "[" stands for itself
      {"\\*x", "*x", true},         {"\\*x", "ax", false},
      {"**/build", "build", true},  {"**/build", "a/b/build", true},
      {"out/**", "out/a/b", true},  {"out/**", "out", false},
      {"a/**/b", "a/b", true},      {"a/**/b", "a/x/y/b", true},
      {"a/**/b", "a/x/y/c", false}, {"a**b", "axxb", true},  // not a whole element: two stars
      {"a**b", "ax/b", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IgnoreGlobMatch(c.pattern, c.path), c.match) << c.pattern << " on " << c.path;
  }
}

TEST(IgnoreRules, TheLastPatternThatMatchesDecides) {
  const IgnoreFile root("",
                        "# a comment\n\n*.log\n!keep.log\n/top-only\nbuild/\ndocs/gen\n"
                        "trailing   \n\\#hash\nnested/deep/\n");
  const IgnoreFile sub("pkg", "local\n/anchored\n!*.log\n");
  struct Case {
    const IgnoreFile* file;
    std::string_view rel;
    bool is_dir;
    std::optional<bool> says;
  };
  const Case cases[] = {
      {&root, "a.log", false, true},
      {&root, "x/y/a.log", false, true},
      {&root, "keep.log", false, false},  // re-included
      {&root, "top-only", false, true},
      {&root, "x/top-only", false, std::nullopt},  // anchored at the file's folder
      {&root, "build", true, true},
      {&root, "build", false, std::nullopt},  // folders only
      {&root, "x/build", true, true},
      {&root, "docs/gen", true, true},
      {&root, "x/docs/gen", true, std::nullopt},  // a "/" inside anchors too
      {&root, "trailing", false, true},
      {&root, "#hash", false, true},
      {&root, "a.txt", false, std::nullopt},
      {&sub, "pkg/local", true, true},
      {&sub, "pkg/x/local", false, true},
      {&sub, "pkg/anchored", false, true},
      {&sub, "pkg/x/anchored", false, std::nullopt},
      {&sub, "other/local", false, std::nullopt},  // not below its folder
      {&sub, "pkg/a.log", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.file->Decides(c.rel, c.is_dir), c.says) << c.rel;
  }
}

std::vector<std::string> Names(const std::vector<DirEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.name + (e.is_dir ? "/" : ""));
  return out;
}

// Every path a scan of the tree walks into, depth first.
std::vector<std::string> Walked(ScanTree& tree, const std::string& rel = "") {
  std::vector<std::string> out;
  for (const auto& e : tree.Entries(rel)) {
    const std::string child = rel.empty() ? e.name : rel + "/" + e.name;
    out.push_back(child + (e.is_dir ? "/" : ""));
    if (!e.is_dir) continue;
    for (auto& below : Walked(tree, child)) out.push_back(std::move(below));
  }
  return out;
}

// A scan never looks into the program's own folders, the skip names, what
// the ignore files exclude (the root's, a nested one for its folder, the
// repository's info/exclude) or through a link; what is re-included stays.
TEST(ScanTree, WalksOnlyWhatCanMatter) {
  testutil::TempDir tmp;
  const std::string ws = tmp.Mkdir("ws");
  for (const char* file :
       {"ws/src/main.go", "ws/docs/guide.md", "ws/docs/loops/t1/README.md",
        "ws/docs/loops/t2/package.json", "ws/.quendal/sessions/t1/session.json",
        "ws/node_modules/x/package.json", "ws/out/app/package.json", "ws/debug.log", "ws/keep.log",
        "ws/pkg/gen/Makefile", "ws/pkg/lib.go", "ws/pkg/notes.tmp", "ws/private/secret.txt",
        "ws/.git/info/exclude", "ws/.git/HEAD", "outside/package.json"}) {
    tmp.Write(file, "");
  }
  tmp.Write("ws/.gitignore", "out/\n*.log\n!keep.log\n");
  tmp.Write("ws/pkg/.gitignore", "gen/\n*.tmp\n");
  tmp.Write("ws/.git/info/exclude", "private\n");
  ASSERT_EQ(::symlink(tmp.Sub("outside").c_str(), tmp.Sub("ws/linked").c_str()), 0);

  ScanTree tree(ws);
  EXPECT_EQ(Walked(tree), (std::vector<std::string>{".gitignore", "docs/", "docs/guide.md",
                                                    "keep.log", "linked", "pkg/", "pkg/.gitignore",
                                                    "pkg/lib.go", "src/", "src/main.go"}));
  // Asked for directly, a folder left out lists nothing either.
  for (const char* rel : {"docs/loops", "docs/loops/t1", ".quendal/sessions", "node_modules/x",
                          "out/app", "pkg/gen", "private", ".git"}) {
    EXPECT_TRUE(tree.Entries(rel).empty()) << rel;
  }
  // Without the skip names (the docs walk), only what the folder is counts.
  tmp.Write("ws/docs/node_modules/README.md", "");
  ScanTree docs(ws);
  EXPECT_EQ(Names(docs.Entries("docs", /*skip_names=*/false)),
            (std::vector<std::string>{"guide.md", "node_modules/"}));
  EXPECT_EQ(Names(docs.Entries("docs")), (std::vector<std::string>{"guide.md"}));
}

// A scan ends with its context: every listing after that is empty, and the
// tree says the walk was cut short.
TEST(ScanTree, EndsWithItsContext) {
  testutil::TempDir tmp;
  const std::string ws = tmp.Mkdir("ws");
  for (int i = 0; i < 5; ++i) tmp.Write("ws/d" + std::to_string(i) + "/f", "");
  core::ScopedContext ctx(core::WithCancel(core::Context::Background()));
  ScanTree tree(ws, ctx.get());
  EXPECT_EQ(tree.Entries("").size(), 5u);
  EXPECT_FALSE(tree.Stopped());
  ctx.Cancel();
  EXPECT_TRUE(tree.Entries("").empty());
  EXPECT_TRUE(tree.Entries("d0").empty());
  EXPECT_TRUE(tree.Stopped());
}

// The discovery scans take the same rule: commands and test files of the
// program's own and of ignored folders are not offered.
TEST(ScanTree, DiscoveryOffersNothingFromFoldersLeftOut) {
  testutil::TempDir tmp;
  const std::string ws = tmp.Mkdir("ws");
  tmp.Write("ws/app/package.json", R"({"scripts":{"test":"x"}})");
  tmp.Write("ws/app/a.test.ts", "");
  tmp.Write("ws/docs/loops/t1/package.json", R"({"scripts":{"test":"x"}})");
  tmp.Write("ws/docs/loops/t1/b.test.ts", "");
  tmp.Write("ws/gen/Makefile", "test:\n");
  tmp.Write("ws/gen/c.test.ts", "");
  tmp.Write("ws/.gitignore", "gen/\n");
  std::vector<std::string> cwds;
  for (const auto& c : ScanRunnableCommands(ws)) cwds.push_back(c.cwd);
  EXPECT_EQ(cwds, (std::vector<std::string>{"app"}));
  EXPECT_EQ(CountTestFiles(ws), 1);
  const std::string manifest = RepoManifest(ws);
  EXPECT_NE(manifest.find("- app/package.json"), std::string::npos) << manifest;
  EXPECT_EQ(manifest.find("loops"), std::string::npos) << manifest;
  EXPECT_EQ(manifest.find("gen/"), std::string::npos) << manifest;
}

}  // namespace
}  // namespace commandrunner
