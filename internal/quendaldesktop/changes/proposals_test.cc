/*
 * Table-driven checks of the proposal parser, the line listing and the line splitter, comparing
 * whole results so that a stray or lost line shows. Each parser case goes through ParseProposals
 * and is copied into a local comparable struct. The size test builds texts that sit exactly on the
 * line cap and one line past it, where an off-by-one would show.
 */
#include "internal/quendaldesktop/changes/proposals.h"

#include <gtest/gtest.h>

namespace changes {
namespace {

// Holds just the three fields the parser fills, with the equality that comparing whole vectors
// needs.
struct Parsed {
  std::string path, change_type, content;
  bool operator==(const Parsed&) const = default;
};

// Found by argument-dependent lookup, so it has to stay in the namespace of Parsed; without it
// gtest would print a failed case as raw bytes.
std::ostream& operator<<(std::ostream& os, const Parsed& p) {
  return os << "{" << p.path << ", " << p.change_type << ", \"" << p.content << "\"}";
}

// The cases pin where a block starts and ends. In the one with a header inside a block, "```js" is
// content because only a bare fence closes, and "after" is then skipped as prose.
TEST(ParseProposals, Markup) {
  struct Case {
    std::string name;
    std::string text;
    std::vector<Parsed> want;
  };
  const std::vector<Case> cases = {
      {"example as a model writes it",
       "Here you go.\n\n=== FILE: docs/notes.md (modified) ===\n\n```markdown\nRelease "
       "notes\n```\nDone.",
       {{"docs/notes.md", "modified", "Release notes"}}},
      {"crlf lines and several proposals",
       "=== FILE: a.go (created) ===\r\n```go\r\npackage a\r\n\r\nfunc A() {}\r\n```\r\n"
       "=== FILE: b.txt (modified) ===\r\n```\r\nb\r\n```\r\n",
       {{"a.go", "created", "package a\n\nfunc A() {}"}, {"b.txt", "modified", "b"}}},
      {"deletion followed by prose has no content",
       "=== FILE: old.txt (deleted) ===\nThis file is no longer needed.\n",
       {{"old.txt", "deleted", ""}}},
      {"header right after a header without a block",
       "=== FILE: x.txt (deleted) ===\n=== FILE: y.txt (created) ===\n```\ny\n```",
       {{"x.txt", "deleted", ""}, {"y.txt", "created", "y"}}},
      {"header without spaces, surrounding white space on the line",
       "  ===FILE:a/b.c(created)===  \n```\nx\n```",
       {{"a/b.c", "created", "x"}}},
      {"unclosed block takes the rest",
       "=== FILE: a.txt (created) ===\n```\none\n  two  \n",
       {{"a.txt", "created", "one\n  two  \n"}}},
      {"header inside a block is content; fence with a tag never closes",
       "=== FILE: a.md (created) ===\n```\n=== FILE: b.md (created) ===\n```js\n```\nafter",
       {{"a.md", "created", "=== FILE: b.md (created) ===\n```js"}}},
      {"lines are kept exactly, indented closing fence closes",
       "=== FILE: a.py (modified) ===\n  ```python\n    def f():\n\treturn 1\n   ```  ",
       {{"a.py", "modified", "    def f():\n\treturn 1"}}},
      {"parenthesised word in the path is kept",
       "=== FILE: notes (draft) v2.md (modified) ===\n```\nx\n```",
       {{"notes (draft) v2.md", "modified", "x"}}},
      {"blank lines before the block",
       "=== FILE: a.txt (created) ===\n\n   \n```\nx\n```",
       {{"a.txt", "created", "x"}}},
      {"empty block", "=== FILE: a.txt (created) ===\n```\n```", {{"a.txt", "created", ""}}},
      {"not headers: wrong case, unknown type, missing equals",
       "=== file: a.txt (created) ===\n=== FILE: a.txt (renamed) ===\n== FILE: a.txt (created) "
       "===\n=== FILE: a.txt (Created) ===",
       {}},
      {"empty text", "", {}},
  };
  for (const auto& c : cases) {
    std::vector<Parsed> got;
    for (const auto& p : ParseProposals(c.text)) got.push_back({p.path, p.change_type, p.content});
    // EXPECT lets the loop go on after a mismatch, so the name is what tells which case failed.
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// The text ends in a newline, so n lines split into n + 1 entries: Lines(2) is "l0\nl1\n" and
// gives l0, l1 and an empty one.
std::string Lines(int n, const std::string& prefix = "l") {
  std::string out;
  for (int i = 0; i < n; ++i) out += prefix + std::to_string(i) + "\n";
  return out;
}

// In the changed line case the sides split into a, b, empty and a, c, empty. After the common a,
// dropping b or adding c each leaves one common line, a tie, so "- b" precedes "+ c"; the shared
// empty entry ends the listing as two spaces.
TEST(UnifiedDiff, Listing) {
  struct Case {
    std::string name, before, after, want;
  };
  const std::vector<Case> cases = {
      {"equal", "a\nb\n", "a\nb\n", ""},
      {"both empty", "", "", ""},
      {"changed line with final newline", "a\nb\n", "a\nc\n", "  a\n- b\n+ c\n  \n"},
      {"added to empty", "", "x", "+ x\n"},
      {"removed to empty", "x", "", "- x\n"},
      {"crlf against lf differ in bytes, lines are common", "a\r\nb\r\n", "a\nb\n",
       "  a\n  b\n  \n"},
      {"lone carriage return stays in the line", "a\rb", "a\nb", "- a\rb\n+ a\n+ b\n"},
      {"insertion in the middle", "a\nc", "a\nb\nc", "  a\n+ b\n  c\n"},
      {"tie lists the removal first", "a", "b", "- a\n+ b\n"},
      {"no folding or trimming", "A \n", "a\n", "- A \n+ a\n  \n"},
  };
  for (const auto& c : cases) EXPECT_EQ(UnifiedDiff(c.before, c.after), c.want) << c.name;
}

TEST(UnifiedDiff, LineCap) {
  // 1999 lines plus the final newline's empty line: 2000 entries per side.
  std::string at_cap = Lines(1999);
  // Differs from at_cap only in its last full line, l1998, so the listing must end with that one
  // replacement and the common empty entry.
  std::string at_cap_changed = Lines(1998) + "changed\n";
  std::string diff = UnifiedDiff(at_cap, at_cap_changed);
  EXPECT_TRUE(diff.ends_with("- l1998\n+ changed\n  \n")) << diff.substr(diff.size() - 40);
  EXPECT_EQ(splitLines(at_cap).size(), 2000u);

  std::string over = Lines(2000);  // 2001 entries
  // One side past the cap is enough, whichever it is, hence the same check with the sides swapped.
  EXPECT_EQ(UnifiedDiff(over, "x"), kDiffTooLarge);
  EXPECT_EQ(UnifiedDiff("x", over), kDiffTooLarge);
  EXPECT_EQ(UnifiedDiff(over, over), "");  // equal texts never reach the cap
}

// A newline separates entries and does not end them, so "\n" alone gives two empty ones, while an
// empty text gives none.
TEST(SplitLines, Shapes) {
  EXPECT_TRUE(splitLines("").empty());
  EXPECT_EQ(splitLines("a"), (std::vector<std::string>{"a"}));
  EXPECT_EQ(splitLines("a\r\nb\n"), (std::vector<std::string>{"a", "b", ""}));
  EXPECT_EQ(splitLines("\n"), (std::vector<std::string>{"", ""}));
}

}  // namespace
}  // namespace changes
