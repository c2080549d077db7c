/*
 * Runs the exploration skills against temporary workspaces and compares their texts, mostly word
 * for word. The fixture's Ok and Err run a skill by name and return its message, and last_output_
 * keeps the untrimmed output of the latest run. Files are written before the skill runs, since
 * listings and counts depend on the whole folder. Expected numbers follow from the files each test
 * writes, so adding a file can change several of them.
 */
#include "internal/quendaldesktop/skills/explore.h"

#include "internal/quendaldesktop/skills/skills_fixture_test.h"
#include "internal/shared/core/strings.h"

namespace skills {
namespace {

// Covers the branches of a path answer in one workspace: folder, text, blank, blocked, binary,
// found by name, ambiguous and missing.
TEST_F(SkillsTest, ExplorePathAnswers) {
  tmp_.Write("src/a.txt", "hello world\n");  // 12 bytes
  tmp_.Mkdir("src/lib");
  // Two spaces and two newlines: 4 bytes in the listing, yet "empty" when explored.
  tmp_.Write("blank.md", "  \n\n");
  tmp_.Write(".env", "SECRET=1\n");
  // The length is given because the literal begins with a NUL, which would otherwise end the
  // string at once.
  tmp_.Write("img.bin", std::string("\0\1\2", 3));
  tmp_.Write("deep/nested/unique_name.go", "package nested\n");
  // Two files of one name make the lookup ambiguous, so the answer has to list both.
  tmp_.Write("one/dup.txt", "1");
  tmp_.Write("two/dup.txt", "2");
  // Taken after the last write, since the root must show seven entries: src, blank.md, .env,
  // img.bin, deep, one and two.
  const std::string root_listing = FormatDirectoryListing(*browser_, "").value_or("?");
  struct Case {
    std::string raw;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"", root_listing},
      {".", root_listing},
      {"src", "(directory src)\n2 entries under src:\n  lib/\n  a.txt (12 bytes)"},
      {"src/lib", "(directory src/lib)\n(empty directory)"},
      {"./src/a.txt", "(file src/a.txt)\nhello world\n"},
      {"blank.md", "(file blank.md — empty)"},
      {".env", "Cannot read .env: blocked: environment/secret file"},
      {"img.bin", "Cannot read img.bin: Binary file preview not supported"},
      {"unique_name.go", "(file deep/nested/unique_name.go)\npackage nested\n"},
      {"dup.txt",
       "path \"dup.txt\" not found. Did you mean one of these?\n- one/dup.txt\n- two/dup.txt"},
      {"src/zz.txt", "path \"src/zz.txt\" not found. Files in src:\n- src/a.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    // The message is the answer trimmed; the answer keeps the file as read.
    EXPECT_EQ(Ok("explore_path", {{"path", c.raw}}, false), core::TrimSpace(c.want));
    // Compares the raw output, so a lost final newline of a file would show here though the
    // trimmed message hides it.
    EXPECT_EQ(last_output_, c.want);
  }
  // deep comes first although .env and blank.md sort before it by name: folders are listed ahead
  // of files.
  EXPECT_TRUE(root_listing.starts_with("7 entries under .:\n  deep/\n")) << root_listing;
  EXPECT_TRUE(
      core::Contains(root_listing, "\n  .env (blocked: blocked: environment/secret file)\n"))
      << root_listing;
  EXPECT_TRUE(core::Contains(root_listing, "\n  blank.md (4 bytes)")) << root_listing;

  // Leaving the workspace is a failed run, whereas a missing path is a successful one with help
  // text.
  EXPECT_TRUE(Err("explore_path", {{"path", "../x"}}, false).starts_with("path escapes"))
      << Err("explore_path", {{"path", "../x"}}, false);
  Env env = MakeEnv({}, false);
  // Without a browser the skill must stop before Run, which would dereference it.
  env.files.reset();
  auto [r, st] = runner_.Execute(&env, "explore_path");
  EXPECT_EQ(r.message, "no workspace open");
}

TEST(ExploreEmptyTest, EmptyRootAndFolder) {
  testutil::TempDir tmp;
  files::Browser b(tmp.path());
  EXPECT_EQ(FormatDirectoryListing(b, "").value_or("?"), "(empty workspace root)");
  tmp.Mkdir("d");
  EXPECT_EQ(FormatDirectoryListing(b, "d").value_or("?"), "(empty directory)");
  // A missing folder must not pass for an empty one.
  EXPECT_FALSE(FormatDirectoryListing(b, "missing"));
}

// Writes 30 matching files, more than the default limit of 25, so that the limit shows in the
// result.
TEST_F(SkillsTest, FindFiles) {
  for (int i = 0; i < 30; ++i) tmp_.Write(fmt::format("src/item{:02}.txt", i), "x");
  tmp_.Write("cfg/.env", "A=1");
  // Counts the header too: 25 files give 26 lines, and a limit of 3 gives 4. A trailing newline
  // would add one more.
  auto lines = [](const std::string& s) { return core::Split(s, "\n").size(); };
  // A limit that is not a positive number means 25.
  for (const Args& a : {Args{{"query", "item"}}, Args{{"query", "item"}, {"limit", 0}},
                        Args{{"name", "item"}, {"limit", "x"}}}) {
    std::string out = Ok("find_files", a, false);
    EXPECT_TRUE(out.starts_with("25 file(s) matching \"item\":\n- src/item")) << out;
    EXPECT_EQ(lines(out), 26u);
  }
  EXPECT_EQ(lines(Ok("find_files", {{"query", "item"}, {"limit", "3"}}, false)), 4u);
  EXPECT_EQ(Ok("find_files", {{"query", "zz"}, {"path", "src"}}, false),
            "No files matching \"zz\" under \"src\".");
  EXPECT_EQ(Ok("find_files", {{"query", "zz"}}, false),
            "No files matching \"zz\" under \"workspace root\".");
  EXPECT_EQ(Ok("find_files", {{"query", ".env"}}, false),
            "1 file(s) matching \".env\":\n- cfg/.env (blocked: blocked: environment/secret file)");
  EXPECT_EQ(Err("find_files", {{"limit", 3}}, false), "missing required arg: query");
}

// Expects 2 + 1 = 3 hits: c.md lacks the parenthesis and is also outside the include glob.
TEST_F(SkillsTest, CountMatches) {
  tmp_.Write("app/a.js", "require('x')\nrequire('y')\n");
  tmp_.Write("app/b.ts", "const a = require('z')\n");
  tmp_.Write("app/c.md", "require\n");
  std::string out =
      Ok("count_matches",
         {{"pattern", "require\\("}, {"path", "app"}, {"regex", true}, {"include", "**/*.{js,ts}"}},
         false);
  // The number of scanned files is left open; just the text before it is fixed.
  EXPECT_TRUE(out.starts_with("3 match(es) in 2 file(s) (scanned ")) << out;
  EXPECT_TRUE(core::Contains(out, "\n- app/a.js: 2")) << out;
  EXPECT_TRUE(core::Contains(out, "\n- app/b.ts: 1")) << out;

  std::string none = Ok("count_matches", {{"query", "nothing-here"}}, false);
  EXPECT_TRUE(none.starts_with("0 match(es) in 0 file(s) (scanned ")) << none;
  EXPECT_TRUE(none.ends_with(" files):")) << none;

  std::string lots;
  // 600 hits exceed the cap of 500. The upper-case pattern also shows that this search ignores
  // case.
  for (int i = 0; i < 600; ++i) lots += "hit\n";
  tmp_.Write("lots.txt", lots);
  std::string cut = Ok("count_matches", {{"pattern", "HIT"}, {"path", "lots.txt"}}, false);
  EXPECT_TRUE(cut.starts_with("500 match(es) in 1 file(s) (scanned ")) << cut;
  EXPECT_TRUE(core::Contains(cut, " — truncated: ")) << cut;
  EXPECT_TRUE(cut.ends_with(":\n- lots.txt: 500")) << cut;

  EXPECT_EQ(Err("count_matches", {{"path", "app"}}, false), "missing required arg: pattern");
}

// Checks the echoed expression, which is trimmed, and the result: 40 * 12 = 480, and 480 / 8 = 60.
TEST_F(SkillsTest, CalcSkill) {
  EXPECT_EQ(Ok("calc", {{"expression", "(40 * 12) / 8"}}, false), "(40 * 12) / 8 = 60");
  EXPECT_EQ(Ok("calc", {{"expr", " 1 / 3 "}}, false), "1 / 3 = 0.3333333333333333");
  // Calc needs no workspace.
  Env env;
  env.args = {{"expression", "2 * 3"}};
  auto [r, st] = runner_.Execute(&env, "calc");
  EXPECT_EQ(r.message, "2 * 3 = 6");
  struct Case {
    Args args;
    std::string phase;
    std::string err;
  };
  // A missing argument is caught in init, but a bad expression surfaces in run, when it is
  // evaluated.
  const std::vector<Case> cases = {
      {{}, "init", "missing required arg: expression"},
      {{{"expression", "1 / 0"}}, "run", "division by zero"},
      {{{"expression", "2^3"}},
       "run",
       "expression contains unsupported characters (allowed: digits + - * / % and parentheses)"},
  };
  for (const auto& c : cases) {
    auto [r2, st2] = Run("calc", c.args, false);
    ASSERT_FALSE(st2);
    EXPECT_EQ(r2.phase, c.phase);
    EXPECT_EQ(r2.message, c.err);
  }
}

}  // namespace
}  // namespace skills
