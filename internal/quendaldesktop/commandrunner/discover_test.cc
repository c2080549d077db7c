/*
 * Checks the rule-based scan, the manifest and the merge on throwaway repositories written to a
 * temporary folder. A map of paths to contents describes each repository, Build writes it out, and
 * the results are mostly compared by id. The expected lists fix the order as well as the content,
 * since callers see commands sorted by folder and then by label. No model is involved.
 */
#include "internal/quendaldesktop/commandrunner/discover.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>

#include "internal/shared/core/strings.h"
#include "internal/shared/testutil/testutil.h"

namespace commandrunner {
namespace {

using Files = std::map<std::string, std::string>;

// A fixture repository: a path ending in "/" is a folder, any other a file.
void Build(const testutil::TempDir& dir, const Files& files) {
  for (const auto& [path, content] : files) {
    if (path.ends_with("/")) {
      // Mkdir gets the path without the "/" that only marks it as a folder in the map.
      dir.Mkdir(path.substr(0, path.size() - 1));
    } else {
      dir.Write(path, content);
    }
  }
}

std::vector<std::string> Ids(const std::vector<QuickCommand>& list) {
  std::vector<std::string> out;
  for (const auto& c : list) out.push_back(c.id);
  return out;
}

// Scripts(2) gives {"name":"x","scripts":{"s00":"echo","s01":"echo"}}. Two digits keep byte order
// equal to number order, which ListLimits relies on for up to 100 names.
std::string Scripts(int n) {
  std::string s = R"({"name":"x","scripts":{)";
  for (int i = 0; i < n; ++i) s += (i ? "," : "") + fmt::format(R"("s{:02d}":"echo")", i);
  return s + "}}";
}

std::string Targets(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += fmt::format("t{:02d}:\n\techo\n", i);
  return s;
}

TEST(Discover, RootProjectInSortedOrder) {
  testutil::TempDir dir;
  // The .git folder brings in the two git commands, and yarn.lock selects yarn over npm.
  Build(dir, {{"go.mod", "module x\n"},
              {"package.json", R"({"scripts":{"test":"jest","build":"tsc"}})"},
              {"yarn.lock", ""},
              {".git/", ""}});
  auto list = ScanRunnableCommands(dir.path());
  EXPECT_EQ(Ids(list), (std::vector<std::string>{"git-diff-stat", "git-status", "go-build",
                                                 "go-test", "go-vet", "yarn-build", "yarn-test"}));
  std::vector<std::string> labels;
  for (const auto& c : list) labels.push_back(c.label);
  EXPECT_EQ(labels, (std::vector<std::string>{"git diff --stat", "git status", "go build ./...",
                                              "go test ./...", "go vet ./...", "yarn run build",
                                              "yarn run test"}));
  // An empty cwd is left out of the JSON, so a root command has no such member.
  EXPECT_EQ(jsonutil::Marshal(ToJson(list[4])),
            R"({"id":"go-vet","label":"go vet ./...","command":"go","args":["vet","./..."],)"
            R"("description":"Run go vet"})");
  EXPECT_EQ(jsonutil::Marshal(ToJson(list[6])),
            R"({"id":"yarn-test","label":"yarn run test","command":"yarn","args":["run","test"],)"
            R"("description":"package.json script: test"})");
}

TEST(Discover, FixtureRepositories) {
  // Some cases pin what is left out: .PHONY, indented lines and "weird$" are no make targets,
  // scripts with "$" or "|" in their name are dropped, and a single script that is not text
  // discards the whole package.json. A .git that is a file yields no git commands.
  struct Case {
    std::string name;
    Files files;
    std::vector<std::string> want_ids;
  } cases[] = {
      {"cargo", {{"Cargo.toml", "[package]\n"}}, {"cargo-build", "cargo-clippy", "cargo-test"}},
      {"make with variable assignment",
       {{"Makefile",
         "CC:=clang\n.PHONY: all\nall: build\nbuild:\n\tgo build\n  indented:\n"
         "test-unit: all\nweird$:\n"}},
       {"make-CC", "make-all", "make-build", "make-test-unit"}},
      {"lower-case makefile at the root", {{"makefile", "lint:\n"}}, {"make-lint"}},
      {"Makefile wins over makefile", {{"Makefile", "a:\n"}, {"makefile", "b:\n"}}, {"make-a"}},
      {"pyproject", {{"pyproject.toml", ""}, {"tests/", ""}}, {"pytest"}},
      {"tests folder only", {{"tests/", ""}}, {"pytest", "unittest"}},
      {"test folder and setup.cfg", {{"test/", ""}, {"setup.cfg", ""}}, {"pytest"}},
      {"django", {{"manage.py", ""}, {"pytest.ini", ""}}, {"django-test", "pytest"}},
      {"pnpm",
       {{"package.json", R"({"scripts":{"dev":"vite"}})"}, {"pnpm-lock.yaml", ""}},
       {"pnpm-dev"}},
      {"npm", {{"package.json", R"({"scripts":{"dev":"vite"}})"}}, {"npm-dev"}},
      {"script filter",
       {{"package.json", R"({"scripts":{"deploy$prod":"x","build:prod":"y","a|b":"z"}})"}},
       {"npm-build:prod"}},
      {"scripts that are not all text", {{"package.json", R"({"scripts":{"a":"x","b":1}})"}}, {}},
      {"package.json that is not JSON", {{"package.json", "{"}}, {}},
      {"git worktree file",
       {{".git", "gitdir: /elsewhere\n"}, {"go.mod", ""}},
       {"go-build", "go-test", "go-vet"}},
      {"nothing", {{"README.md", "hi"}}, {}},
  };
  for (const auto& c : cases) {
    testutil::TempDir dir;
    Build(dir, c.files);
    auto list = ScanRunnableCommands(dir.path());
    auto ids = Ids(list);
    // The scan orders by label, while the expected ids are written in byte order, so the ids are
    // sorted before comparing.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, c.want_ids) << c.name;
  }
}

TEST(Discover, NestedProjectRoots) {
  testutil::TempDir dir;
  Build(dir, {
                 {"services/api/go.mod", ""},
                 {"web/package.json", R"({"scripts":{"dev":"vite"}})"},
                 {"web/pnpm-lock.yaml", ""},
                 {"apps/web/package.json", R"({"scripts":{"start":"x"}})"},
                 {"apps/web/packages/ui/package.json", R"({"scripts":{"ui":"x"}})"},
                 {"a/b/c/d/go.mod", ""},
                 {"e/f/g/h/i/go.mod", ""},
                 {"node_modules/dep/package.json", R"({"scripts":{"x":"y"}})"},
                 {"vendor/lib/go.mod", ""},
                 {"lib/makefile", "all:\n"},  // lower case does not make a project root
                 {"py/pyproject.toml", ""},
             });
  // If the scan followed this link, the services/api commands would appear a second time under
  // link/api.
  ASSERT_EQ(symlink((dir.path() + "/services").c_str(), (dir.path() + "/link").c_str()), 0);
  auto list = ScanRunnableCommands(dir.path());
  // a/b/c/d is four levels down and still scanned, while e/f/g/h/i at five is not.
  // apps/web/packages/ui is missing because the walk does not descend into apps/web, a project
  // root itself.
  EXPECT_EQ(Ids(list), (std::vector<std::string>{
                           "a/b/c/d-go-build", "a/b/c/d-go-test", "a/b/c/d-go-vet",
                           "apps/web-npm-start", "py-pytest", "services/api-go-build",
                           "services/api-go-test", "services/api-go-vet", "web-pnpm-dev"}));
  // The first six entries are three for a/b/c/d, one for apps/web, one for py and the build of
  // services/api, so index 6 is its go test. Nested commands carry the folder in front of the id
  // and after the label.
  const QuickCommand& api = list[6];
  EXPECT_EQ(api.label, "go test ./... · services/api");
  EXPECT_EQ(api.cwd, "services/api");
  const QuickCommand& web = list.back();
  EXPECT_EQ(web.label, "pnpm run dev · web");
  EXPECT_EQ(web.command, "pnpm");
  EXPECT_EQ(web.args, (std::vector<std::string>{"run", "dev"}));
}

TEST(Discover, ListLimits) {
  testutil::TempDir dir;
  Build(dir, {{"package.json", Scripts(30)}, {"Makefile", Targets(25)}});
  auto list = ScanRunnableCommands(dir.path());
  int npm = 0, make = 0;
  for (const auto& c : list) {
    if (c.command == "npm") ++npm;
    if (c.command == "make") ++make;
  }
  // Of 30 scripts and 25 targets only maxScriptCommands and maxMakeTargets remain.
  EXPECT_EQ(npm, 24);
  EXPECT_EQ(make, 20);
  // "npm run ..." sorts after "make ...", so the last entry is the 24th script. Names count from
  // s00, which makes it s23 and shows that the first names in byte order are the ones kept.
  EXPECT_EQ(list.back().id, "npm-s23");
}

TEST(Discover, WorkspaceNamedLikeASkippedFolder) {
  testutil::TempDir dir;
  Build(dir, {{"build/go.mod", ""}, {"build/tools/Cargo.toml", ""}});
  // The skip list applies to folders met below the workspace, not to the workspace's own name, so
  // a project kept in a folder called "build" is still scanned.
  auto list = ScanRunnableCommands(dir.path() + "/build");
  EXPECT_EQ(Ids(list),
            (std::vector<std::string>{"go-build", "go-test", "go-vet", "tools-cargo-build",
                                      "tools-cargo-clippy", "tools-cargo-test"}));
  EXPECT_TRUE(ScanRunnableCommands("").empty());
}

TEST(Discover, RepoManifest) {
  testutil::TempDir dir;
  Build(dir, {
                 {"Makefile", ""},
                 {"go.mod", ""},
                 {"web/package.json", R"({"scripts":{"b":"x","a":"y"}})"},
                 {"empty/package.json", R"({"name":"x"})"},
                 {"node_modules/x/package.json", R"({"scripts":{"a":"b"}})"},
                 {"deep/a/b/c/d/e/Cargo.toml", ""},
                 {"tools/makefile", "z:\ny:\n"},
             });
  // A link is not a regular file: not listed, though the scan follows it.
  ASSERT_EQ(symlink((dir.path() + "/go.mod").c_str(), (dir.path() + "/web/go.mod").c_str()), 0);
  // The 8 commands are three from the root go.mod, two scripts in web and three from the linked
  // web/go.mod. The Cargo.toml lies six levels down, beyond the scan, yet the manifest lists it.
  // Files are grouped by kind, not in one path order.
  EXPECT_EQ(RepoManifest(dir.path()),
            "Workspace command sources:\n"
            "- Already detected 8 allowlisted commands\n"
            "- Makefile targets: \n"
            "- tools/makefile targets: y, z\n"
            "- empty/package.json\n"
            "- web/package.json scripts: a, b\n"
            "- go.mod\n"
            "- deep/a/b/c/d/e/Cargo.toml\n");
}

TEST(Discover, Merge) {
  QuickCommand a{"a", "A", "go", {"x"}, "", ""}, a2{"a", "A2", "go", {"y"}, "", ""},
      b{"b", "B", "go", {"z"}, "", ""}, none{"", "N", "go", {"z"}, "", ""};
  // The entry without an id is dropped, and the repeated "b" within the second list is kept once.
  EXPECT_EQ(Ids(MergeCommands({a, none}, {a2, b, b})), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(MergeCommands({a}, {a2})[0].label, "A");
}

}  // namespace
}  // namespace commandrunner
