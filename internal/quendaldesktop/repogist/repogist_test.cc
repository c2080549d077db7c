/*
 * Tests the gist text, its cache and its error results on small workspaces written to disk.
 * Fixture files are written relative to the temporary directory, so their paths begin with
 * `demo/`, while Read takes paths relative to the workspace itself. Build is compared with exact
 * text or searched for telling strings. Ensure, Refresh and LoadCached are judged by what they
 * return and by the two cache files under `.quendal`. Git state is passed in by hand, so no
 * fixture needs a repository.
 */
#include "internal/quendaldesktop/repogist/repogist.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "internal/quendaldesktop/commandrunner/discover.h"
#include "internal/shared/core/files.h"
#include "internal/shared/core/strings.h"
#include "internal/shared/core/timefmt.h"
#include "internal/shared/testutil/testutil.h"

namespace repogist {
namespace {

// The gist with its "- generated: ..." value replaced by "<now>".
std::string WithoutTime(std::string text) {
  size_t at = text.find("- generated: ");
  if (at == std::string::npos) return text;
  size_t end = text.find('\n', at);
  // When the generated line is the last one, `end` is npos and the count is far too large; replace
  // then stops at the end of the text. The gist of an empty workspace ends this way.
  return text.replace(at, end - at, "- generated: <now>");
}

class RepoGist : public ::testing::Test {
 protected:
  // The base name `demo` matters: the gist prints it as the workspace and the meta record stores
  // it.
  std::string ws() const { return dir_.Sub("demo"); }
  std::string Read(const std::string& rel) const {
    return testutil::ReadFileOrEmpty(core::JoinPath(ws(), rel));
  }
  // Joins the JSON by hand without escaping, so neither argument may hold a quote or a backslash.
  // It lets a case set the age and HEAD of the cache without waiting or rebuilding.
  void WriteMeta(const std::string& generated_at, const std::string& head) const {
    dir_.Write("demo/.quendal/repo-gist.meta.json", R"({"generatedAt":")" + generated_at +
                                                        R"(","gitHead":")" + head +
                                                        R"(","workspace":"demo"})");
  }

  testutil::TempDir dir_;
};

TEST_F(RepoGist, BuildsEverySectionOfASmallRepository) {
  dir_.Write("demo/go.mod", "module example.com/demo\n\ngo 1.22\n");
  // Only `build` and `test` may come out as targets. The `.PHONY` line, the `%.o` pattern rule and
  // the indented line are there to be passed over.
  dir_.Write("demo/Makefile",
             "build:\n\tgo build ./...\ntest: build\n\tgo test ./...\n.PHONY: build test\n"
             "%.o: %.c\n\tcc -c $<\n  indented: x\n");
  dir_.Write("demo/README.md", "# Demo\n\nA small demo project.\n\n");
  // This README is expected under "Read first", while `docs/notes.md` shows up only in the layout.
  dir_.Write("demo/docs/guide/README.md", "guide\n");
  dir_.Write("demo/docs/notes.md", "notes\n");
  dir_.Write("demo/cmd/demo/main.go", "package main\n");
  dir_.Write("demo/internal/store/store.go", "package store\n");
  // The scripts are out of order on purpose: the signals list them sorted (build, deploy, lint,
  // test), and `deploy` must be missing from the common commands.
  dir_.Write("demo/web/package.json",
             R"({"name":"web","scripts":{"test":"vitest","build":"vite build","lint":"eslint .",)"
             R"("deploy":"x"}})");
  // Must leave no trace in the markers or in the layout.
  dir_.Write("demo/node_modules/left-pad/index.js", "");

  std::string commands;
  auto scanned = commandrunner::ScanRunnableCommands(ws());
  ASSERT_FALSE(scanned.empty());
  // The expected commands come from the scanner itself, so this test pins their order and the cap
  // of maxCommands, not how they are found. Each entry starts with its newline, which leaves none
  // at the end of the gist.
  for (size_t i = 0; i < scanned.size() && i < maxCommands; ++i) {
    commands += "\n- " + scanned[i].label;
  }

  auto built = Build(ws(), {.branch = "main", .head = "abc1234"});
  ASSERT_TRUE(built) << built.error().message();
  // An exact comparison also fixes the order of the sections and the blank lines between them;
  // only the time varies from run to run.
  EXPECT_EQ(WithoutTime(*built),
            "# Repo gist\n"
            "\n"
            "Compact static overview for Zorvak Tidewell agents. Use read_file/search for details "
            "— do not re-list the whole repo unless something changed.\n"
            "\n"
            "- workspace: demo\n"
            "- git branch: main\n"
            "- git HEAD: abc1234\n"
            "- generated: <now>\n"
            "\n"
            "## Markers\n"
            "- Go (go.mod)\n"
            "- Makefile\n"
            "- cmd/\n"
            "- docs/\n"
            "- internal/\n"
            "- web/\n"
            "- go module: example.com/demo\n"
            "\n"
            "## Detected project roots\n"
            "- `.` — Go + Make\n"
            "  signals: go.mod:example.com/demo, Makefile:build, test, README, internal/, cmd/, "
            "web/\n"
            "  key files: go.mod, README.md, Makefile\n"
            "  common commands: make build | make test\n"
            "  readme: Demo\n"
            "- `web` — Node\n"
            "  signals: package.json scripts:build, deploy, lint, test\n"
            "  key files: package.json\n"
            "  common commands: pnpm build | pnpm lint | pnpm test\n"
            "\n"
            "## Read first\n"
            "- `README.md`\n"
            "- `docs/guide/README.md`\n"
            "\n"
            "## Layout (2 levels)\n"
            "```\n"
            ".\n"
            "├── cmd/\n"
            "│   └── demo/\n"
            "├── docs/\n"
            "│   ├── guide/\n"
            "│   └── notes.md\n"
            "├── internal/\n"
            "│   └── store/\n"
            "├── web/\n"
            "│   └── package.json\n"
            "├── Makefile\n"
            "├── README.md\n"
            "└── go.mod\n"
            "```\n"
            "\n"
            "## README excerpt\n"
            "```\n"
            "# Demo\n"
            "\n"
            "A small demo project.\n"
            "```\n"
            "\n"
            "## Common commands" +
                commands);
  // The generated time is RFC 3339.
  size_t at = built->find("- generated: ") + 13;
  // `at` already stands past the 13 characters of the label, so the substring is the bare time up
  // to its newline.
  EXPECT_TRUE(core::ParseRFC3339(built->substr(at, built->find('\n', at) - at)));
  // Build writes nothing.
  EXPECT_FALSE(core::PathExists(dir_.Sub("demo/.quendal")));
}

// What a gist is built from: never the program's own folders (the threads'
// loop documents, each with its README and goal), nor what the folder's
// ignore rules exclude; a named pipe in a manifest's place is skipped
// without waiting for a writer; and a build the context ends stores
// nothing.
TEST_F(RepoGist, LooksOnlyAtWhatCanMatter) {
  dir_.Write("demo/README.md", "# Demo\n");
  dir_.Write("demo/docs/guide/README.md", "guide\n");
  dir_.Write("demo/app/package.json", R"({"scripts":{"test":"vitest"}})");
  dir_.Write("demo/.gitignore", "out/\n");
  // Twenty loop folders are more than maxProjects (16) and maxDocs (12), so a walk that entered
  // them could also crowd out the real entries.
  for (int i = 0; i < 20; ++i) {
    const std::string loop = "demo/docs/loops/thread-" + std::to_string(i);
    dir_.Write(loop + "/README.md", "# Loop thread\n");
    dir_.Write(loop + "/package.json", R"({"scripts":{"test":"loop"}})");
  }
  // The script name occurs nowhere else, so finding it in the gist would prove that `.quendal` was
  // entered.
  dir_.Write("demo/.quendal/sessions/t1/package.json", R"({"scripts":{"own-script":"x"}})");
  dir_.Write("demo/out/gen/package.json", R"({"scripts":{"test":"generated"}})");
  dir_.Mkdir("demo/piped");
  // Opening a FIFO for reading normally blocks until something opens it for writing, so a plain
  // read of any of these three would hang the build.
  ASSERT_EQ(::mkfifo(dir_.Sub("demo/piped/package.json").c_str(), 0644), 0);
  ASSERT_EQ(::mkfifo(dir_.Sub("demo/piped/Makefile").c_str(), 0644), 0);
  ASSERT_EQ(::mkfifo(dir_.Sub("demo/piped/README.md").c_str(), 0644), 0);
  const std::vector<std::string> fifos = {dir_.Sub("demo/piped/package.json"),
                                          dir_.Sub("demo/piped/Makefile"),
                                          dir_.Sub("demo/piped/README.md")};

  // Starts as a failure, so a build that never assigns its result cannot pass the check below.
  core::Result<std::string> built = core::Fail("not built");
  ASSERT_TRUE(testutil::ReturnsWithoutAWriter(fifos, [&] { built = Build(ws(), {}); }))
      << "the build waited on a named pipe";
  ASSERT_TRUE(built) << built.error().message();
  const std::string& text = *built;
  EXPECT_NE(text.find("- `app` — Node"), std::string::npos) << text;
  EXPECT_NE(text.find("- `docs/guide/README.md`"), std::string::npos) << text;
  for (const char* left_out : {"docs/loops", "thread-", "out/gen", "own-script"}) {
    EXPECT_EQ(text.find(left_out), std::string::npos) << left_out << " in\n" << text;
  }

  // The context is cancelled before the call. Build stored nothing above, so Ensure has no cache
  // to fall back on and must start a build that meets the cancelled context.
  core::ScopedContext ended(core::WithCancel(core::Context::Background()));
  ended.Cancel();
  auto cut = Ensure(ended.get(), ws(), {.branch = "main", .head = "abc"});
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().Is(core::kCanceled)) << cut.error().message();
  EXPECT_FALSE(core::PathExists(dir_.Sub("demo/.quendal/repo-gist.md")));
}

// Without files or git values, the sections and the two git lines are left out rather than printed
// empty.
TEST_F(RepoGist, EmptyWorkspaceHasOnlyTheHeader) {
  dir_.Mkdir("demo");
  auto built = Build(ws(), {});
  ASSERT_TRUE(built);
  EXPECT_EQ(WithoutTime(*built),
            "# Repo gist\n\nCompact static overview for Zorvak Tidewell agents. Use "
            "read_file/search for details — do not re-list the whole repo unless something "
            "changed.\n\n- workspace: demo\n- generated: <now>");
}

TEST_F(RepoGist, CutsTheReadmeAndTheWholeGist) {
  // The leading spaces are trimmed before counting: the excerpt holds exactly 1200 r's
  // (maxReadmeChars) and then the cut mark.
  dir_.Write("demo/README.md", "  " + std::string(2000, 'r') + "\n");
  auto built = Build(ws(), {});
  ASSERT_TRUE(built);
  EXPECT_NE(built->find("```\n" + std::string(1200, 'r') + "\n…(truncated)…\n```"),
            std::string::npos);
  EXPECT_EQ(built->find(std::string(1201, 'r')), std::string::npos);

  // Forty long project roots push the gist over its limit.
  for (int i = 0; i < 40; ++i) {
    dir_.Write(fmt::format("demo/service-with-a-long-name-{:02}/go.mod", i),
               "module example.com/" + std::string(60, 'm') + "\n");
  }
  built = Build(ws(), {});
  ASSERT_TRUE(built);
  // Counts characters, not bytes, because the mark and the layout lines hold multi-byte ones. The
  // limit covers the text before the mark, so the total is 3500 + 14 = 3514.
  EXPECT_EQ(core::RuneCount(*built), maxGistChars + core::RuneCount(kCutMark));
  EXPECT_TRUE(built->ends_with("\n…(truncated)…"));

  // A longer cached text is cut the same way when loaded; a cut text stays.
  dir_.Write("demo/.quendal/repo-gist.md", std::string(3499, 'x') + "éé");
  // The cached text has 3501 characters. The first é is number 3500 and stays whole; the second is
  // cut and the mark follows.
  EXPECT_EQ(LoadCached(ws()), std::string(3499, 'x') + "é\n…(truncated)…");
  dir_.Write("demo/.quendal/repo-gist.md", *built);
  // The cut gist is itself over the limit with its 3514 characters, but keeping the first 3500 and
  // adding the mark gives the same text again.
  EXPECT_EQ(LoadCached(ws()), *built);
}

TEST_F(RepoGist, EnsureKeepsTheCacheWhileHeadAndAgeAllow) {
  dir_.Write("demo/README.md", "first\n");
  auto first = Ensure(ws(), {.branch = "main", .head = "aaa"});
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(first->built);
  EXPECT_EQ(Read(".quendal/repo-gist.md"), first->text);
  std::string meta = Read(".quendal/repo-gist.meta.json");
  EXPECT_TRUE(meta.starts_with(R"({"generatedAt":")")) << meta;
  // Pins the key order and the absence of a trailing newline.
  EXPECT_TRUE(meta.ends_with(R"(","gitHead":"aaa","workspace":"demo"})")) << meta;
  struct stat st;
  ASSERT_EQ(::stat(dir_.Sub("demo/.quendal/repo-gist.md").c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat(dir_.Sub("demo/.quendal").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  // Changed after the first build, so "second" in a later text proves a rebuild and not a cache
  // hit.
  dir_.Write("demo/README.md", "second\n");
  // The two times lie one hour on either side of the 168-hour limit, at 169 and 167 hours, so the
  // test's own running time cannot tip a case over.
  std::string old_time = core::FormatRFC3339(core::Now() - maxCacheAge - std::chrono::hours(1));
  std::string recent = core::FormatRFC3339(core::Now() - maxCacheAge + std::chrono::hours(1));
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::string head;
    bool built;
  };
  // The order matters, because the cases share one meta file. "head moved" leaves `bbb` in it, and
  // each rebuild stores a fresh time, so the later `bbb` cases start from a valid record and only
  // their own setup can force the build.
  std::vector<Case> cases = {
      {"same head", [] {}, "aaa", false},
      {"unreadable time counts as fresh", [&] { WriteMeta("not a time", "aaa"); }, "aaa", false},
      {"six days old", [&] { WriteMeta(recent, "aaa"); }, "aaa", false},
      {"head moved", [] {}, "bbb", true},
      {"eight days old", [&] { WriteMeta(old_time, "bbb"); }, "bbb", true},
      {"gist file missing", [&] { ::unlink(dir_.Sub("demo/.quendal/repo-gist.md").c_str()); },
       "bbb", true},
      {"empty gist file", [&] { dir_.Write("demo/.quendal/repo-gist.md", ""); }, "bbb", true},
      {"meta not decodable", [&] { dir_.Write("demo/.quendal/repo-gist.meta.json", "[1"); }, "bbb",
       true},
      {"meta missing", [&] { ::unlink(dir_.Sub("demo/.quendal/repo-gist.meta.json").c_str()); },
       "bbb", true},
      {"no git on either side", [&] { WriteMeta(recent, ""); }, "", false},
  };
  for (const auto& c : cases) {
    // Each case starts from a gist whose README line is known.
    dir_.Write("demo/.quendal/repo-gist.md", "cached gist");
    // Runs after the gist is rewritten, since some setups delete or empty that very file.
    c.setup();
    // No branch is given although the first build had `main`: the meta record holds none, so a
    // branch change alone does not make the cache stale.
    auto got = Ensure(ws(), {.head = c.head});
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(got->built, c.built) << c.name;
    if (c.built) {
      EXPECT_NE(got->text.find("second"), std::string::npos) << c.name;
      EXPECT_EQ(Read(".quendal/repo-gist.md"), got->text) << c.name;
      EXPECT_NE(Read(".quendal/repo-gist.meta.json").find(R"("gitHead":")" + c.head + "\""),
                std::string::npos)
          << c.name;
    } else {
      // This text exists only in the cache file, so it cannot come from a build.
      EXPECT_EQ(got->text, "cached gist") << c.name;
    }
  }
}

TEST_F(RepoGist, RefreshAlwaysRebuildsAndReportsTheWriteError) {
  dir_.Mkdir("demo");
  auto first = Ensure(ws(), {.head = "h1"});
  ASSERT_TRUE(first);
  // Added while HEAD stays at `h1`, where Ensure would still return the cached gist; Refresh has
  // to pick it up.
  dir_.Write("demo/AGENTS.md", "rules\n");
  auto fresh = Refresh(ws(), {.head = "h1"});
  ASSERT_TRUE(fresh.status);
  EXPECT_NE(fresh.text.find("- AGENTS.md"), std::string::npos);
  EXPECT_EQ(Read(".quendal/repo-gist.md"), fresh.text);

  // A gist file that cannot be replaced: the text still comes back.
  ::unlink(dir_.Sub("demo/.quendal/repo-gist.md").c_str());
  // A directory with a child now stands at the gist's path, so it can neither be opened for
  // writing nor be replaced by renaming a file over it.
  dir_.Mkdir("demo/.quendal/repo-gist.md/blocker");
  auto failed = Refresh(ws(), {.head = "h2"});
  EXPECT_FALSE(failed.status);
  EXPECT_NE(failed.text.find("- AGENTS.md"), std::string::npos);
  // A record moved on to `h2` would vouch for a gist that was never stored.
  EXPECT_NE(Read(".quendal/repo-gist.meta.json").find(R"("gitHead":"h1")"), std::string::npos)
      << "the meta file stays when the gist cannot be written";
  // There is no readable gist, so Ensure has to build and then fails on the write. Unlike Refresh,
  // it hands back no text with the error.
  EXPECT_FALSE(Ensure(ws(), {.head = "h2"}));
}

TEST_F(RepoGist, BlankWorkspaceAndUncreatableFolder) {
  // A blank workspace is a success with empty text, not an error, and whitespace alone counts as
  // blank.
  for (std::string blank : {"", "  \t"}) {
    auto e = Ensure(blank, {});
    ASSERT_TRUE(e);
    EXPECT_EQ(e->text, "");
    EXPECT_FALSE(e->built);
    auto r = Refresh(blank, {});
    EXPECT_TRUE(r.status);
    EXPECT_EQ(r.text, "");
  }
  EXPECT_EQ(LoadCached(""), "");
  EXPECT_EQ(LoadCached(dir_.Sub("missing")), "");

  // With a regular file in its place the cache folder cannot be created, and both calls must
  // report that.
  dir_.Write("demo/.quendal", "a file where the folder belongs");
  EXPECT_FALSE(Ensure(ws(), {}));
  EXPECT_FALSE(Refresh(ws(), {}).status);
}

}  // namespace
}  // namespace repogist
