/*
 * Checks the file operation skills through the fixture's runner and compares messages, proposals
 * and what the change store holds afterwards. Pending returns the stored changes as a map from
 * path to change type and content, so a test sees what was recorded, not just what was said. Tests
 * that record several operations discard the pending changes in between, or the next comparison
 * would see the old ones. Refusals are checked twice, by their message and by an empty store.
 */
#include "internal/quendaldesktop/skills/fileops.h"

#include "internal/quendaldesktop/changes/proposals.h"
#include "internal/quendaldesktop/gitstore/git_fixture_test.h"
#include "internal/quendaldesktop/skills/skills_fixture_test.h"
#include "internal/shared/core/strings.h"

namespace skills {
namespace {

using PendingMap = std::map<std::string, std::pair<std::string, std::string>>;

// Each case is a text and its full statistics line, so a missing or extra flag fails too.
TEST(FileTextStatsTest, StatsAndFlags) {
  // In the last case a stray byte comes before the mark, so there is no bom flag. Its 1 + 3 + 2 +
  // 1 = 7 bytes form two lines: the second is one space, blank but counted as trailing whitespace.
  // The case before it holds two of the mark's three bytes, which is invalid UTF-8.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a\nb\nc\n", "lines=4 non_blank=3 bytes=6"},
      {"a\nb\nc", "lines=3 non_blank=3 bytes=5 final_newline=no"},
      {"", "lines=1 non_blank=0 bytes=0"},
      {"a\r\nb\r\n", "lines=3 non_blank=2 bytes=6 crlf_lines=2"},
      {"a \nb\t\n \n", "lines=4 non_blank=2 bytes=8 trailing_ws_lines=3"},
      {"\xEF\xBB\xBFx\n", "lines=2 non_blank=1 bytes=5 bom=yes"},
      {"\xEF\xBB", "lines=1 non_blank=1 bytes=2 encoding=invalid_utf8 final_newline=no"},
      {"\xff\xEF\xBB\xBF\r\n ",
       "lines=2 non_blank=1 bytes=7 encoding=invalid_utf8 crlf_lines=1 trailing_ws_lines=1 "
       "final_newline=no"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(fileTextStats(in), want);
}

// The expected text has no line for s/.env, since a scope leaves blocked files out.
TEST_F(SkillsTest, FileInfoReportsEachFile) {
  tmp_.Write("s/a.txt", "a\nb\nc\n");
  // The explicit length of 6 keeps the two NUL bytes that make the file binary.
  tmp_.Write("s/img.png", std::string("\x89PNG\0\0", 6));
  tmp_.Write("s/.env", "A=1\n");
  // Ten bytes over 1 MiB and without a newline, so the second line in the result comes from the
  // cut marker.
  tmp_.Write("big/huge.txt", std::string(1048576 + 10, 'x'));
  EXPECT_EQ(Ok("file_info", {{"path", "s"}}, false),
            "s/a.txt: lines=4 non_blank=3 bytes=6\ns/img.png: (binary)");
  // A cut file is measured as the browser returns it: the first MiB and the
  // cut marker.
  EXPECT_EQ(Ok("file_info", {{"path", "big/huge.txt"}}, false),
            "big/huge.txt: lines=2 non_blank=2 bytes=" +
                std::to_string(1048576 + files::kTruncationNote.size()) + " final_newline=no");
  // A scope that matches nothing is a successful run with its own sentence.
  EXPECT_EQ(Ok("file_info", {{"path", "s"}, {"include", "*.md"}}, false), "No text files matched.");
}

// Each refused file fails a different check: folder, blocked, binary and cut.
TEST_F(SkillsTest, ReadTextPathRefusesWhatCannotBeUsedWhole) {
  tmp_.Write("a.txt", "a\n");
  tmp_.Write("src/lib/only_here.ts", "x\n");
  tmp_.Write(".env", "A=1\n");
  tmp_.Write("img.bin", std::string("\0", 1));
  // One byte over 1 MiB, the smallest size that is cut.
  tmp_.Write("big.txt", std::string(1048577, 'x'));
  struct Case {
    std::string raw;
    std::string path;  // empty: fails
    std::string err;
  };
  const std::vector<Case> cases = {
      {"a.txt", "a.txt", ""},
      {"only_here.ts", "src/lib/only_here.ts", ""},
      {"src", "", "\"src\" is not a file"},
      {".env", "", ".env: blocked: environment/secret file"},
      {"img.bin", "", "img.bin: binary"},
      {"big.txt", "", "big.txt: preview truncated at 1 MB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    auto r = readTextPath(core::Context::Background(), *browser_, c.raw);
    // An empty expected path marks a case that must fail, and its message is compared in place of
    // the path.
    if (c.path.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.err);
    } else {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->path, c.path);
    }
  }
}

// Two files with equal contents and one with a changed line cover both answers of the diff.
TEST_F(SkillsTest, DiffFiles) {
  tmp_.Write("a.txt", "a\nb\n");
  tmp_.Write("same.txt", "a\nb\n");
  tmp_.Write("c.txt", "a\nc\n");
  tmp_.Mkdir("src");
  EXPECT_EQ(Ok("diff_files", {{"left", "a.txt"}, {"right", "same.txt"}}, false),
            "(files are identical)");
  Ok("diff_files", {{"left", "a.txt"}, {"right", "c.txt"}}, false);
  // The first comparison ties the output to UnifiedDiff; the next one fixes the form of the lines,
  // so a change in that function shows as well.
  EXPECT_EQ(last_output_, changes::UnifiedDiff("a\nb\n", "a\nc\n"));
  EXPECT_TRUE(last_output_.starts_with("  a\n- b\n+ c\n")) << last_output_;
  // The left file is fine here, so the message must come from reading the right one.
  EXPECT_EQ(Err("diff_files", {{"left", "a.txt"}, {"right", "src"}}, false),
            "\"src\" is not a file");
  EXPECT_EQ(Err("diff_files", {{"left", "a.txt"}}, false), "missing required args: left and right");
}

// Follows copy, move and delete up to the change store, in one workspace with a discard before
// each new kind of operation.
TEST_F(SkillsTest, FileOperationsProposePendingChanges) {
  tmp_.Write("a.ts", "export const a = 1;\n");
  tmp_.Write("pkg/util.go", "package pkg\n");
  tmp_.Write("tmp/x.log", "x\n");
  tmp_.Write("tmp/sub/y.log", "y\n");
  // Lies inside the folder deleted below but is blocked, so it must not be among the proposals.
  tmp_.Write("tmp/.env.local", "A=1\n");

  // The target is given with spaces around it, and both the note and the stored path show it
  // trimmed.
  EXPECT_EQ(Ok("copy_path", {{"from", "a.ts"}, {"to", " b.ts "}}),
            "Skill \"copy_path\" finished: 1 file(s) proposed (pending in Changes — user must Keep "
            "to apply).\nproposed copy a.ts → b.ts");
  // The skill left the change type empty; the store records "created" for a path that does not
  // exist yet.
  EXPECT_EQ(Pending(), (PendingMap{{"b.ts", {"created", "export const a = 1;\n"}}}));
  // A proposal must not touch the disk: b.ts still has no content there.
  EXPECT_FALSE(testutil::ReadFileOrEmpty(tmp_.Sub("b.ts")).size());

  // A base name moves the one file of that name, wherever it is.
  ASSERT_TRUE(store_->DiscardAll(core::Context::Background(), kThread));
  Ok("move_path", {{"from", "util.go"}, {"to", "lib/util.go"}});
  ASSERT_EQ(last_proposals_.size(), 2u);
  EXPECT_EQ(last_proposals_[0].path, "lib/util.go");
  EXPECT_EQ(last_proposals_[1].path, "pkg/util.go");
  EXPECT_EQ(last_proposals_[1].change_type, "deleted");
  EXPECT_EQ(Pending(), (PendingMap{{"lib/util.go", {"created", "package pkg\n"}},
                                   {"pkg/util.go", {"deleted", ""}}}));

  // Clears the move, so that the map below can be compared as a whole.
  ASSERT_TRUE(store_->DiscardAll(core::Context::Background(), kThread));
  // Three files lie under tmp, but the blocked .env.local is left out, which makes two.
  std::string msg = Ok("delete_paths", {{"path", "tmp"}, {"include", "**/*"}});
  EXPECT_TRUE(msg.ends_with("\nproposed delete for 2 file(s)")) << msg;
  EXPECT_EQ(Pending(),
            (PendingMap{{"tmp/sub/y.log", {"deleted", ""}}, {"tmp/x.log", {"deleted", ""}}}));
  ASSERT_TRUE(store_->DiscardAll(core::Context::Background(), kThread));
  // An empty path spans the whole workspace, and max stops the collection at two files though more
  // would match.
  Ok("delete_paths", {{"path", ""}, {"include", "**/*"}, {"max", 2}});
  EXPECT_EQ(last_proposals_.size(), 2u);
}

// Lists one refusal after another and checks that none leaves a pending change, above all no
// deletion without its copy.
TEST_F(SkillsTest, FileOperationsRefuseBlockedAndUnsafeTargets) {
  tmp_.Write("a.ts", "a\n");
  tmp_.Write(".env", "A=1\n");
  tmp_.Write("big.txt", std::string(1048577, 'x'));
  tmp_.Write("src/keep.ts", "k\n");
  // An empty file on purpose: moved to COPYING it is the case where the target is refused because
  // of the content.
  tmp_.Write("LICENSE", "");
  struct Case {
    std::string skill;
    Args args;
    std::string err;
  };
  // Blocked sources come before blocked targets, then the cut file, the missing argument and the
  // output of an extraction. The moves below them pass CheckTarget and fail in CheckMoveTarget.
  const std::vector<Case> cases = {
      {"copy_path",
       {{"from", ".env"}, {"to", "env.txt"}},
       ".env: blocked: environment/secret file"},
      {"copy_path",
       {{"from", "a.ts"}, {"to", "conf/.env"}},
       "conf/.env: blocked: environment/secret file"},
      {"move_path", {{"from", "a.ts"}, {"to", "x.pem"}}, "x.pem: blocked: key/credential file"},
      {"move_path", {{"from", ".env"}, {"to", "x.txt"}}, ".env: blocked: environment/secret file"},
      {"copy_path", {{"from", "big.txt"}, {"to", "c.txt"}}, "big.txt: preview truncated at 1 MB"},
      {"copy_path", {{"from", "a.ts"}}, "missing required args: from and to"},
      {"extract_lines_matching",
       {{"pattern", "a"}, {"output", "out/.env"}},
       "out/.env: blocked: environment/secret file"},
      // A move whose copy the store would drop must not delete the source.
      {"move_path", {{"from", "a.ts"}, {"to", "./a.ts"}}, "cannot move a.ts onto itself"},
      {"move_path", {{"from", "a.ts"}, {"to", "src"}}, "\"src\" is not a file"},
      {"move_path", {{"from", "a.ts"}, {"to", "new/"}}, "\"new/\" is not a file"},
      {"move_path",
       {{"from", "a.ts"}, {"to", "../a.ts"}},
       "path escapes the workspace: \"../a.ts\""},
      {"move_path",
       {{"from", "a.ts"}, {"to", ".git/hooks/a.ts"}},
       ".git/hooks/a.ts: the target cannot hold a pending change"},
      {"move_path", {{"from", "LICENSE"}, {"to", "COPYING"}}, "\"COPYING\" is not a file"},
  };
  for (const auto& c : cases) {
    // Names the skill and target in a failure; it shows no target for the extraction case, whose
    // argument is called output.
    SCOPED_TRACE(c.skill + " " + argString(c.args, "to"));
    auto [r, st] = Run(c.skill, c.args);
    ASSERT_FALSE(st);
    EXPECT_EQ(r.message, c.err);
    // Checked after every case, since a message alone would not show that half of a move was
    // recorded.
    EXPECT_TRUE(Pending().empty());
  }
}

// The file operation and codemod skills propose nothing whose keeping would
// write in a git folder, whatever link the path crosses or whatever the
// repository's folder is called; a move then proposes neither half.
TEST_F(SkillsTest, NothingIsProposedInAGitFolder) {
  // Set up before the first git command, which runs in the shell below.
  gitstore::IsolatedGit git;
  // Makes two repositories: the usual .git in the root, and a bare one in a folder whose name does
  // not give it away.
  testutil::Sh("git init -q -b main && git init -q --bare store", tmp_.path());
  // This file makes store the git folder of sub, so it has to be recognized by the link and not by
  // its name.
  tmp_.Write("sub/.git", "gitdir: ../store\n");
  tmp_.Write("a.ts", "const a = require(\"a\");\n");
  tmp_.Write("store/hooks/post-update.js", "const x = require(\"x\");\nmodule.exports = x;\n");
  // Through this link tools/config is really .git/config, so a check of the written path alone
  // would miss it.
  ASSERT_EQ(::symlink(".git", tmp_.Sub("tools").c_str()), 0);
  // The first three cases cross the link into .git; the other three work on files inside store, by
  // deleting, rewriting and renaming them.
  struct Case {
    std::string skill;
    Args args;
  } cases[] = {
      {"move_path", {{"from", "a.ts"}, {"to", "tools/hooks/pre-commit"}}},
      {"copy_path", {{"from", "a.ts"}, {"to", "tools/config"}}},
      {"extract_lines_matching", {{"pattern", "require"}, {"output", "tools/info/attributes"}}},
      {"delete_paths", {{"path", "store"}}},
      {"commonjs_to_esm_imports", {{"path", "store"}, {"include", "**/*.js"}}},
      {"rename_extension", {{"from", ".js"}, {"to", ".ts"}, {"path", "store"}}},
  };
  // The runs use a session, so the refusal is due to the git folder and not to a lack of somewhere
  // to record.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.skill);
    auto [r, st] = Run(c.skill, c.args);
    ASSERT_FALSE(st) << r.message;
    EXPECT_TRUE(core::Contains(r.message, "git folder")) << r.message;
    EXPECT_TRUE(Pending().empty());
  }
  // The refused move and copy must have left their source as it was.
  EXPECT_EQ(testutil::ReadFileOrEmpty(tmp_.Sub("a.ts")), "const a = require(\"a\");\n");
}

// The three lines of a.txt separate the modes: a literal a.b matches the first line alone, and as
// an expression its dot also matches axb. A.B is matched by neither, so case counts here.
TEST_F(SkillsTest, ExtractLinesMatching) {
  tmp_.Write("src/a.txt", "a.b\naxb\r\nA.B\n");
  tmp_.Write("src/b.txt", "nothing\n");
  EXPECT_EQ(Ok("extract_lines_matching", {{"pattern", "a.b"}, {"path", "src"}}, false),
            "src/a.txt:1:a.b");
  Ok("extract_lines_matching", {{"pattern", "a.b"}, {"path", "src"}, {"regex", true}}, false);
  // Compares the raw output because the message is trimmed and would lose the carriage return at
  // the end.
  EXPECT_EQ(last_output_, "src/a.txt:1:a.b\nsrc/a.txt:2:axb\r");
  EXPECT_EQ(Ok("extract_lines_matching", {{"pattern", "zzz"}}, false), "No matching lines.");
  // The same skill ran without a session above; naming an output file is what makes one necessary.
  EXPECT_EQ(Err("extract_lines_matching", {{"pattern", "a"}, {"output", "o.txt"}}, false),
            "session required to propose output file");
  // The text after the failed compile is the regular expression library's own message with the
  // pattern added.
  EXPECT_EQ(Err("extract_lines_matching", {{"pattern", "("}, {"regex", true}}, false),
            "missing ): (");

  std::string msg =
      Ok("extract_lines_matching", {{"pattern", "a.b"}, {"path", "src"}, {"output", "found.txt"}});
  EXPECT_TRUE(msg.ends_with("\nproposed 1 lines to found.txt")) << msg;
  EXPECT_EQ(Pending(), (PendingMap{{"found.txt", {"created", "src/a.txt:1:a.b\n"}}}));
  // No hits still propose a file, with a single newline as its content.
  Ok("extract_lines_matching", {{"pattern", "zzz"}, {"output", "none.txt"}});
  EXPECT_EQ(Pending()["none.txt"], (std::pair<std::string, std::string>{"created", "\n"}));
}

// Covers a small result in full and a large one at the cap.
TEST_F(SkillsTest, GrepContext) {
  std::string many;
  // 100 matching lines against a cap of 80, so the search has to be cut.
  for (int i = 0; i < 100; ++i) many += "needle " + std::to_string(i) + "\n";
  tmp_.Write("src/many.txt", many);
  tmp_.Write("src/one.md", "x\nNeedle here\n");
  std::string one = Ok("grep_context", {{"pattern", "needle"}, {"path", "src/one.md"}}, false);
  // The pattern is in lower case and the text is not: this search ignores case, unlike
  // extract_lines_matching.
  EXPECT_EQ(one, "1 match(es) in 1 files scanned:\nsrc/one.md:2: Needle here");
  std::string out = Ok("grep_context", {{"pattern", "needle"}, {"path", "src"}}, false);
  std::vector<std::string> lines = core::Split(out, "\n");
  // One header, 80 results and the reason for the cut make 82 lines.
  ASSERT_EQ(lines.size(), 82u) << out;
  EXPECT_TRUE(lines[0].starts_with("80 match(es) in ")) << lines[0];
  EXPECT_TRUE(lines.back().starts_with("(") && lines.back().ends_with(")")) << lines.back();

  auto [r, st] = Run("grep_context", {{"path", "src"}}, false);
  // The phase is run, not init, because GrepContext itself looks for the pattern.
  EXPECT_EQ(r.phase, "run");
  EXPECT_EQ(r.message, "missing required arg: pattern");
}

}  // namespace
}  // namespace skills
