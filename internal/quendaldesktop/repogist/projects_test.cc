/*
 * Checks the text rules on plain strings and the project, layout and document sections on small
 * workspaces written to a temporary folder. Text rules run from tables of input and wanted result,
 * with the input printed when a case fails. The workspace tests create files first and build a
 * Tree or a whole gist afterwards, then compare exact lists or pieces of the text. Several
 * expected values rest on the limits of the package, so changing a limit means working out the
 * counts again.
 */
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "internal/quendaldesktop/repogist/internal.h"
#include "internal/quendaldesktop/repogist/repogist.h"
#include "internal/shared/core/strings.h"
#include "internal/shared/testutil/testutil.h"

namespace repogist {
namespace {

using Strings = std::vector<std::string>;

// Leaves just the paths, so that one comparison shows both which roots were found and in what
// order.
std::vector<std::string> Rels(const std::vector<projectRoot>& roots) {
  std::vector<std::string> out;
  for (const auto& r : roots) out.push_back(r.rel);
  return out;
}

TEST(GistText, MakeTargets) {
  struct Case {
    std::string makefile;
    Strings want;
  };
  // The first case mixes two targets with what must be dropped: recipes, .PHONY, a pattern rule
  // and an indented "run:". The third shows that an assignment with ":=" counts as a target, and
  // that a double colon and a carriage return do no harm.
  std::vector<Case> cases = {
      {"build:\n\tgo build\ntest: build\n\tgo test\n.PHONY: build test\n%.o: %.c\n  run: x\n",
       {"build", "test"}},
      {"b:\na:\nb: c\n", {"a", "b"}},
      {"no colon here\n: empty\nwith space: x\nVAR := 1\nall:: twice\r\n", {"VAR", "all"}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(sortedMakeTargets(c.makefile), c.want) << c.makefile;
}

TEST(GistText, PackageScripts) {
  using Scripts = std::map<std::string, std::string>;
  struct Case {
    std::string json;
    std::optional<Scripts> want;
  };
  // The line between an empty map and nullopt is the point here: no scripts, or null, is empty; a
  // wrong type or broken JSON is nullopt. "Scripts" with a capital is found as well.
  std::vector<Case> cases = {
      {R"({"scripts":{"test":"t","build":"b"}})", Scripts{{"build", "b"}, {"test", "t"}}},
      {R"({"Scripts":{"dev":"d"}})", Scripts{{"dev", "d"}}},
      {R"({"name":"x"})", Scripts{}},
      {R"({"scripts":null})", Scripts{}},
      {R"({"scripts":{"a":"x","b":1}})", std::nullopt},
      {R"({"scripts":["a"]})", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(packageScripts(c.json), c.want) << c.json;
}

TEST(GistText, SmallRules) {
  EXPECT_EQ(goModulePath("module example.com/x \nrequire y\n"), "example.com/x");
  EXPECT_EQ(goModulePath("  module   spaced  "), "spaced");
  // Only the first line is looked at, so a comment above the module line hides it.
  EXPECT_EQ(goModulePath("// comment\nmodule x\n"), "");
  EXPECT_EQ(goModulePath("module\texample"), "");

  // Covers the root in two spellings, both prefixes in the order they are removed, and the reverse
  // order, where "cmd-" stays.
  for (auto [rel, want] :
       std::vector<std::pair<std::string, std::string>>{{".", ""},
                                                        {"/", ""},
                                                        {"apps/cmd-app-shop/", "shop"},
                                                        {"app-cmd-x", "cmd-x"},
                                                        {"services/api", "api"}}) {
    EXPECT_EQ(projectName(rel), want) << rel;
  }

  EXPECT_EQ(dedupeStrings({" a ", "", "b", "a", "  ", "b "}), (Strings{"a", "b"}));
  EXPECT_EQ(clampLine("  one\ntwo  "), "one two");
  std::string accents;
  // "é" takes two bytes in UTF-8, so this text has 140 characters but 280 bytes. A limit counted
  // in bytes would cut it and fail the next check.
  for (int i = 0; i < 140; ++i) accents += "é";
  EXPECT_EQ(clampLine(accents), accents);
  // One character too many leaves 139, which is 278 bytes, plus the "…".
  EXPECT_EQ(clampLine(accents + "é"), accents.substr(0, 139 * 2) + "…");
}

// The workspace is a folder inside the temporary one and not the temporary folder itself, which
// leaves room beside it for files that lie outside the workspace and are reached through links.
class GistTree : public ::testing::Test {
 protected:
  std::string Root(const std::string& rel = "ws") { return dir_.Mkdir(rel); }
  testutil::TempDir dir_;
};

TEST_F(GistTree, ProjectRootsFollowTheWalkRules) {
  std::string ws = Root();
  dir_.Write("ws/package.json", "{}");
  dir_.Write("ws/api/go.mod", "module api\n");
  dir_.Write("ws/web/package.json", "{}");
  dir_.Write("ws/web/tools/go.mod", "module nested\n");  // inside a root: not its own
  dir_.Write("ws/a/b/c/d/e/Makefile", "x:\n");           // five elements: found
  dir_.Write("ws/q/r/s/t/u/v/go.mod", "module deep\n");  // six: not found
  dir_.Write("ws/node_modules/pkg/package.json", "{}");
  dir_.Write("ws/build/go.mod", "module skipped\n");
  dir_.Write("ws/py/manage.py", "");
  dir_.Write("ws/py/pyproject.toml", "");
  dir_.Write("outside/go.mod", "module outside\n");
  // The target holds a go.mod, so "linked" would appear among the roots if the walk followed
  // links.
  ASSERT_EQ(::symlink(dir_.Sub("outside").c_str(), dir_.Sub("ws/linked").c_str()), 0);

  Tree tree(ws);
  auto roots = detectProjectRoots(tree);
  // The root is listed and its subfolders are still searched. "a/b/c/d/e" stands before "api"
  // because '/' is smaller than 'p'.
  EXPECT_EQ(Rels(roots), (Strings{".", "a/b/c/d/e", "api", "py", "web"}));
  // Index 3 is "py", which has two manifests and therefore two labels.
  EXPECT_EQ(roots[3].stack, "Django + Python");
  EXPECT_EQ(roots[3].commands, (Strings{"python manage.py runserver", "python manage.py test"}));

  // A workspace whose own name is a skipped one is walked all the same.
  std::string build = Root("build");
  dir_.Write("build/svc/Cargo.toml", "");
  // The temporary Tree lives until the end of this statement, which is enough as the roots hold
  // their own strings.
  auto nested = detectProjectRoots(Tree(build));
  ASSERT_EQ(Rels(nested), (Strings{"svc"}));
  EXPECT_EQ(nested[0].stack, "Rust");
  EXPECT_EQ(nested[0].signals, (Strings{"Cargo.toml"}));
}

TEST_F(GistTree, SummaryOfOneRoot) {
  std::string ws = Root();
  // Five scripts, of which "zz" is the last by name: it falls outside the four names of the signal
  // and is not among the known pnpm commands either.
  dir_.Write("ws/apps/cmd-shop/package.json",
             R"({"scripts":{"typecheck":"t","dev":"d","start":"s","build":"b","zz":"z"}})");
  dir_.Write("ws/apps/cmd-shop/Makefile", "test:\nrun:\n");
  dir_.Write("ws/apps/cmd-shop/src/main.tsx", "");
  dir_.Write("ws/apps/cmd-shop/tests/a.test.ts", "");
  // The summary has to pass over a blank line and a lone "#" before it reaches the heading.
  dir_.Write("ws/apps/cmd-shop/README", "\n#\n## Shop front\nmore\n");
  dir_.Write("ws/apps/cmd-shop/readme.md", "ignored: README comes first\n");
  dir_.Write("ws/docs/shop/README.md", "");
  dir_.Write("ws/web/shop-ui/index.html", "");
  dir_.Write("ws/cmd/shop-server/main.go", "");
  dir_.Write("ws/cmd/shop/main.go", "");

  projectRoot p = summarizeProjectRoot(Tree(ws), "apps/cmd-shop");
  EXPECT_EQ(p.stack, "Node + Make");
  EXPECT_EQ(p.signals, (Strings{"package.json scripts:build, dev, start, typecheck",
                                "Makefile:run, test", "README", "tests/"}));
  // The order follows the candidates and not the files as written above: docs, then web, then
  // `cmd/` with the empty suffix before "-server".
  EXPECT_EQ(p.related, (Strings{"docs/shop", "docs/shop/README.md", "web/shop-ui", "cmd/shop",
                                "cmd/shop-server"}));
  // src/main.tsx is looked for because the path starts with "apps/". The file `README` is missing
  // here since the key files name only README.md.
  EXPECT_EQ(p.key_files, (Strings{"package.json", "Makefile", "src/main.tsx"}));
  // Four package scripts fill the list before any make target.
  EXPECT_EQ(p.commands, (Strings{"pnpm build", "pnpm dev", "pnpm start", "pnpm typecheck"}));
  EXPECT_EQ(p.readme, "# Shop front");

  dir_.Write("ws/cmd/tool/go.mod", "module example.com/tool\n");
  dir_.Write("ws/internal/tool/x.go", "");
  // For a project below `cmd/` the related path is the folder of the same name in `internal/`.
  projectRoot t = summarizeProjectRoot(Tree(ws), "cmd/tool");
  EXPECT_EQ(t.signals, (Strings{"go.mod:example.com/tool"}));
  EXPECT_EQ(t.related, (Strings{"internal/tool"}));
  // A go.mod alone suggests no commands; these come from package scripts, make targets or
  // manage.py.
  EXPECT_TRUE(t.commands.empty());
}

TEST_F(GistTree, LayoutLimitsAndLinks) {
  std::string ws = Root();
  for (int i = 0; i < 15; ++i) dir_.Write(fmt::format("ws/file{:02}.txt", i), "");
  for (int i = 0; i < 15; ++i) dir_.Mkdir(fmt::format("ws/dir{:02}", i));
  // Twenty files and `sub` make 21 names to show; __pycache__ is skipped before the count.
  for (int i = 0; i < 20; ++i) dir_.Write(fmt::format("ws/dir00/c{:02}", i), "");
  dir_.Mkdir("ws/dir00/sub");
  dir_.Mkdir("ws/dir00/__pycache__");
  dir_.Write("outside/README.md", "secret outside text\n");
  ASSERT_EQ(::symlink(dir_.Sub("outside").c_str(), dir_.Sub("ws/zlink").c_str()), 0);
  // README.md exists by name, so it has its place in the layout, but its content lies outside the
  // workspace.
  ASSERT_EQ(::symlink(dir_.Sub("outside/README.md").c_str(), dir_.Sub("ws/README.md").c_str()), 0);

  auto built = Build(ws, {});
  ASSERT_TRUE(built);
  std::string text = *built;
  size_t start = text.find("## Layout (2 levels)\n```\n.\n");
  ASSERT_NE(start, std::string::npos) << text;
  // The heading line is 21 bytes and the opening fence with its newline four, so the search from
  // 25 finds the closing fence and not the opening one.
  std::string layout = text.substr(start, text.find("```\n", start + 25) - start);
  // Folders first: all fifteen, then nine of the seventeen files (links are
  // files) make 24.
  EXPECT_NE(layout.find("├── dir14/\n├── README.md\n├── file00.txt\n"), std::string::npos)
      << layout;
  // README.md sorts before the lower-case names and takes one of the nine places, so file00 to
  // file07 fill the other eight.
  EXPECT_NE(layout.find("└── file07.txt\n"), std::string::npos) << layout;
  EXPECT_EQ(layout.find("file08.txt"), std::string::npos) << layout;
  // The link is dropped by the cut, not by a rule on links: it sorts last among the files.
  EXPECT_EQ(layout.find("zlink"), std::string::npos) << layout;
  // The first folder: 14 of its 21 names in byte order, then "…".
  EXPECT_NE(layout.find("├── dir00/\n│   ├── c00\n"), std::string::npos) << layout;
  EXPECT_NE(layout.find("│   ├── c13\n│   └── …\n├── dir01/\n"), std::string::npos) << layout;
  EXPECT_EQ(layout.find("__pycache__"), std::string::npos);
  // A README that leads outside the workspace is not read.
  EXPECT_EQ(text.find("secret outside text"), std::string::npos);
  EXPECT_EQ(text.find("## README excerpt"), std::string::npos);
}

TEST_F(GistTree, ReadFirstDocuments) {
  std::string ws = Root();
  // Written before AGENTS.md on purpose of the check below: the result follows the table of fixed
  // names, not the order of creation.
  dir_.Write("ws/CONTRIBUTING.md", "");
  dir_.Write("ws/AGENTS.md", "");
  dir_.Write("ws/docs/README.md", "");
  // The odd spelling shows that the walk compares the name without regard to case and reports it
  // as it is on disk.
  for (int i = 0; i < 12; ++i) dir_.Write(fmt::format("ws/docs/p{:02}/readme.MD", i), "");
  dir_.Write("ws/docs/node_modules/README.md", "");  // no skip names in docs
  auto docs = importantDocs(Tree(ws));
  ASSERT_EQ(docs.size(), maxDocs);
  EXPECT_EQ(docs[0], "AGENTS.md");
  EXPECT_EQ(docs[1], "CONTRIBUTING.md");
  // The walk of `docs` meets this file a second time, and the next entry shows that it was not
  // added again.
  EXPECT_EQ(docs[2], "docs/README.md");
  EXPECT_EQ(docs[3], "docs/node_modules/README.md");
  EXPECT_EQ(docs[4], "docs/p00/readme.MD");
  // Four entries come before the numbered folders, so with a limit of twelve p00 to p07 fit and
  // p08 to p11 are left out.
  EXPECT_EQ(docs.back(), "docs/p07/readme.MD");
}

}  // namespace
}  // namespace repogist
