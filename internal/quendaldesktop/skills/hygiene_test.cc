/*
 * Runs the text-cleaning skills on small files and pins the exact content they propose. The table
 * tests go through Check, which writes f.txt, runs the skill with Ok and reads the result from
 * last_proposals_. The last two tests use the plain fixture: one calls Run to see bad arguments
 * fail in the init phase, the other works on a folder and reads the stored set with Pending. The
 * expected texts come from cutting a file at its line feeds, so "a\n" counts as two elements, the
 * second one empty.
 */
#include "internal/quendaldesktop/skills/skills_fixture_test.h"

namespace skills {
namespace {

using Json = jsonutil::Json;

// The args leave out the path, which Check fills in. An empty string in want is not the same as
// nullopt: it demands a proposal with empty content, as for a file that holds only the mark.
struct Case {
  std::string name;
  std::string skill;
  Args args;
  std::string in;
  std::optional<std::string> want;  // nullopt: no proposal
};

// Each case runs one skill on one file f.txt and checks the proposal.
class HygieneTest : public SkillsTest {
 protected:
  void Check(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.skill + ": " + c.name);
      tmp_.Write("f.txt", c.in);
      Args args = c.args;
      // Set after the copy, so it would replace a path given by a row.
      args["path"] = "f.txt";
      Ok(c.skill, args);
      if (!c.want) {
        EXPECT_TRUE(last_proposals_.empty());
        continue;
      }
      // A wrong count ends Check here, because the next lines index element 0; the rows after it
      // then do not run.
      ASSERT_EQ(last_proposals_.size(), 1u);
      EXPECT_EQ(last_proposals_[0].path, "f.txt");
      // The proposal itself carries no change type; "modified" appears only in the recorded set,
      // as the last test shows.
      EXPECT_EQ(last_proposals_[0].change_type, "");
      EXPECT_EQ(last_proposals_[0].content, *c.want);
    }
  }
};

// Trimming looks at the very end of an element: in "a \r\nb\t" the first one ends in CR, which
// shields the space before it, while the tab goes. CR LF is one break and a lone CR another, so
// "a\r\r\n" gives two line feeds. Deduping compares neighbours only, so the last a of "a\na\nb\na"
// stays.
TEST_F(HygieneTest, LineCleanups) {
  Check({
      {"only the tab goes", "trim_trailing_whitespace", {}, "a \r\nb\t", "a \r\nb"},
      {"every line", "trim_trailing_whitespace", {}, "a  \n b \t\n\n", "a\n b\n\n"},
      {"clean file", "trim_trailing_whitespace", {}, "a\nb\n", std::nullopt},
      {"empty file", "ensure_final_newline", {}, "", "\n"},
      {"missing newline", "ensure_final_newline", {}, "a", "a\n"},
      {"has newline", "ensure_final_newline", {}, "a\n", std::nullopt},
      {"crlf and cr", "normalize_line_endings", {}, "a\r\nb\rc", "a\nb\nc"},
      {"cr cr lf", "normalize_line_endings", {}, "a\r\r\n", "a\n\n"},
      {"no cr", "normalize_line_endings", {}, "a\nb", std::nullopt},
      {"only the mark", "strip_bom", {}, "\xEF\xBB\xBF", ""},
      {"mark and text", "strip_bom", {}, "\xEF\xBB\xBFx\n", "x\n"},
      {"no mark", "strip_bom", {}, "x\xEF\xBB\xBF", std::nullopt},
      {"consecutive", "dedupe_consecutive_lines", {}, "a\na\nb\na", "a\nb\na"},
      {"final newline kept", "dedupe_consecutive_lines", {}, "a\na\n", "a\n"},
      {"one element", "dedupe_consecutive_lines", {}, "a", std::nullopt},
      {"no repeats", "dedupe_consecutive_lines", {}, "a\nb\na", std::nullopt},
  });
}

// The limit counts blank lines in a run, not line feeds: "a\n\n\n\n\nb" has four blank lines, and
// limit 1 leaves "a\n\nb". Values below 1 or not whole fall back to 1. The first lines of a run
// survive with their own spaces, so " \t" is kept and "  " dropped.
TEST_F(HygieneTest, CollapseBlankLines) {
  Check({
      {"default limit", "collapse_blank_lines", {}, "a\n\n\n\n\nb", "a\n\nb"},
      {"limit 2", "collapse_blank_lines", {{"maxBlank", 2}}, "a\n\n\n\n\nb", "a\n\n\nb"},
      {"limit as text", "collapse_blank_lines", {{"maxBlank", "2"}}, "a\n\n\n\n\nb", "a\n\n\nb"},
      {"limit 0 acts as 1", "collapse_blank_lines", {{"maxBlank", 0}}, "a\n\n\nb", "a\n\nb"},
      {"non-number acts as 1", "collapse_blank_lines", {{"maxBlank", "x"}}, "a\n\n\nb", "a\n\nb"},
      {"fraction acts as 1", "collapse_blank_lines", {{"maxBlank", 2.5}}, "a\n\n\nb", "a\n\nb"},
      {"trailing newlines", "collapse_blank_lines", {}, "a\n\n", "a\n"},
      {"blank lines keep their spaces", "collapse_blank_lines", {}, "a\n \t\n  \nb", "a\n \t\nb"},
      {"nothing to collapse", "collapse_blank_lines", {}, "a\n\nb\n", std::nullopt},
  });
}

// "b\na\n" has an empty third element, which sorts first and moves the line feed to the front
// unless skipBlanks puts blanks last. The order is by byte: B (0x42) comes before a (0x61), and a
// letter starting with 0xC3 after z (0x7A).
TEST_F(HygieneTest, SortLines) {
  Check({
      {"blanks sorted too", "sort_lines", {}, "b\na\n", "\na\nb"},
      {"blanks last", "sort_lines", {{"skipBlanks", true}}, "b\na\n", "a\nb\n"},
      {"bytes order", "sort_lines", {{"skipBlanks", "yes"}}, "b\na\nB", "B\na\nb"},
      {"already sorted", "sort_lines", {}, "a\nb", std::nullopt},
      {"unicode after ascii", "sort_lines", {}, "\xC3\xA9\nz", "z\n\xC3\xA9"},
  });
}

// Without a regex flag the dot is literal, so "axb" survives "a.b". A CR belongs to its line, so
// "b$" does not match "ab\r" and nothing is proposed.
TEST_F(HygieneTest, DeleteLinesMatching) {
  Check({
      {"literal dot", "delete_lines_matching", {{"pattern", "a.b"}}, "a.b\naxb\n", "axb\n"},
      {"regex dot",
       "delete_lines_matching",
       {{"pattern", "a.b"}, {"regex", true}},
       "a.b\naxb\nc",
       "c"},
      {"useRegex",
       "delete_lines_matching",
       {{"pattern", "^x+$"}, {"useRegex", "on"}},
       "xx\ny",
       "y"},
      {"anchor and CR",
       "delete_lines_matching",
       {{"pattern", "b$"}, {"regex", true}},
       "ab\r\nc\r\n",
       std::nullopt},
      {"case matters", "delete_lines_matching", {{"pattern", "TODO"}}, "todo\n", std::nullopt},
  });
}

// Line numbers start at 1. Zero and negative numbers change nothing without an error, a missing or
// fractional one acts as 1, and one past the end adds at the end. That end lies after the empty
// last element, so inserting at 99 in "a\n" gives "a\n\nX", whereas append_lines reuses the final
// line feed.
TEST_F(HygieneTest, PrependAppendAndInsert) {
  Check({
      {"prepend", "prepend_lines", {{"text", "X"}}, "x", "X\nx"},
      {"prepend to empty", "prepend_lines", {{"text", " X \n"}}, "", "X\n"},
      {"append", "append_lines", {{"text", "X"}}, "x", "x\nX"},
      {"append after newline", "append_lines", {{"text", "\nX\n"}}, "x\n", "x\nX"},
      {"append to empty", "append_lines", {{"text", "X"}}, "", "X"},
      {"insert at 1", "insert_line", {{"line", 1}, {"text", "X"}}, "a\nb", "X\na\nb"},
      {"insert at 2", "insert_line", {{"line", "2"}, {"text", "X"}}, "a\nb", "a\nX\nb"},
      {"insert past the end", "insert_line", {{"line", 99}, {"text", "X"}}, "a\nb", "a\nb\nX"},
      {"insert after final newline", "insert_line", {{"line", 99}, {"text", "X"}}, "a\n", "a\n\nX"},
      {"line 0", "insert_line", {{"line", 0}, {"text", "X"}}, "a", std::nullopt},
      {"negative line", "insert_line", {{"line", -2}, {"text", "X"}}, "a", std::nullopt},
      {"not a whole number", "insert_line", {{"line", "2.5"}, {"text", "X"}}, "a\nb", "X\na\nb"},
      {"multi-line text is one element", "insert_line", {{"text", "X\nY"}}, "a", "X\nY\na"},
  });
}

// Both ends of the range are included. An end past the file is cut to the last line, but a start
// past it, or an end before the start, proposes nothing. The final line feed of the text is
// dropped, so "X\nY\nZ\n" puts in three lines, not four.
TEST_F(HygieneTest, ReplaceLineRange) {
  const std::string five = "L1\nL2\nL3\nL4\nL5";
  Check({
      {"middle",
       "replace_line_range",
       {{"start", 2}, {"end", 3}, {"text", "X\nY\nZ\n"}},
       five,
       "L1\nX\nY\nZ\nL4\nL5"},
      {"shorter replacement",
       "replace_line_range",
       {{"start", 1}, {"end", 4}, {"text", "X"}},
       five,
       "X\nL5"},
      {"start beyond",
       "replace_line_range",
       {{"start", 6}, {"end", 9}, {"text", "X"}},
       five,
       std::nullopt},
      {"end beyond",
       "replace_line_range",
       {{"start", 4}, {"end", 99}, {"text", "X"}},
       five,
       "L1\nL2\nL3\nX"},
      {"end before start",
       "replace_line_range",
       {{"start", 3}, {"end", 2}, {"text", "X"}},
       five,
       std::nullopt},
      {"defaults to line 1", "replace_line_range", {{"text", "X"}}, five, "X\nL2\nL3\nL4\nL5"},
      {"trailing newline element kept",
       "replace_line_range",
       {{"start", 1}, {"end", 1}, {"text", "X"}},
       "a\nb\n",
       "X\nb\n"},
  });
}

// Blank text and JSON null count as missing, just like an absent argument. A path that does not
// exist also fails in init, before the run phase begins.
TEST_F(SkillsTest, HygieneArgumentErrorsEndInInit) {
  struct ErrCase {
    std::string skill;
    Args args;
    std::string err;
  };
  const std::vector<ErrCase> cases = {
      {"delete_lines_matching", {{"pattern", "  "}}, "missing required arg: pattern"},
      {"delete_lines_matching", {{"pattern", "(a"}, {"regex", true}}, "invalid pattern: "},
      {"prepend_lines", {}, "missing required arg: text"},
      {"append_lines", {{"text", " \n "}}, "missing required arg: text"},
      {"insert_line", {{"line", 2}}, "missing required arg: text"},
      {"replace_line_range", {{"text", Json()}}, "missing required arg: text"},
      {"trim_trailing_whitespace", {{"path", "nowhere/at/all.txt"}}, "path \"nowhere/at/all.txt\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.skill);
    auto [r, st] = Run(c.skill, c.args);
    ASSERT_FALSE(st);
    EXPECT_EQ(r.phase, "init");
    // Only the start is compared, because the regex engine's own words follow "invalid pattern: ".
    EXPECT_TRUE(r.message.starts_with(c.err)) << r.message;
  }
}

// Of the four files, c.txt has nothing to trim and .env fits neither include pattern, so two are
// proposed. The message has no replacement total, since that count is also two.
TEST_F(SkillsTest, HygieneSkillsRecordOnePendingSetPerRun) {
  tmp_.Write("src/a.txt", "a \n");
  tmp_.Write("src/b.md", "b\t\n");
  tmp_.Write("src/c.txt", "clean\n");
  tmp_.Write("src/.env", "A=1 \n");
  std::string msg = Ok("trim_trailing_whitespace", {{"path", "src"}, {"include", "*.txt,*.md"}});
  EXPECT_EQ(msg,
            "Skill \"trim_trailing_whitespace\" finished: 2 file(s) proposed (pending in Changes — "
            "user must Keep to apply).\nproposed changes in 2 file(s)");
  // Each path maps to its change type and its new content.
  EXPECT_EQ(Pending(), (std::map<std::string, std::pair<std::string, std::string>>{
                           {"src/a.txt", {"modified", "a\n"}}, {"src/b.md", {"modified", "b\n"}}}));
  // The workspace is untouched until the user keeps the change.
  EXPECT_EQ(testutil::ReadFileOrEmpty(tmp_.Sub("src/a.txt")), "a \n");

  // Nothing to change anywhere: the message for zero files.
  EXPECT_EQ(Ok("dedupe_consecutive_lines", {{"path", "src"}}),
            "Skill \"dedupe_consecutive_lines\" finished: 0 file(s) proposed (pending in Changes — "
            "user must Keep to apply).\nproposed changes in 0 file(s)\nNo files matched or no "
            "changes were needed.");
}

}  // namespace
}  // namespace skills
