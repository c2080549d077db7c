/*
 * Tests the matcher from query validation through hits, replacement and the two helper rules to
 * the scan for candidate lines. Most tests are tables: a row gives a query, its flags and the
 * expected result, and Make turns the query into a matcher. The line search has its expectations
 * written out; the candidate scan is then compared with that line search run over each line, so an
 * error in the line search has to show in the tables.
 */
#include "internal/quendaldesktop/files/matcher.h"

#include <gtest/gtest.h>

#include "internal/shared/core/strings.h"

namespace files {
namespace {

// The defaults are a literal search that ignores case, so a row names only the flags it changes.
struct Flags {
  bool cs = false, ww = false, re = false;
};

// For queries that must be accepted. It uses EXPECT because gtest's ASSERT macros cannot be used
// in a function that returns a value.
searchMatcher Make(std::string_view q, Flags f) {
  auto m = newSearchMatcher(q, f.cs, f.ww, f.re);
  EXPECT_TRUE(m) << q << ": " << (m ? "" : m.error().message());
  return std::move(*m);
}

// The length rule counts characters after trimming, so " a " and the two-byte "é" are refused,
// while a regular expression may be a single character.
TEST(NewSearchMatcher, Validation) {
  struct Case {
    std::string query;
    bool use_regex;
    std::string err;  // empty: accepted; otherwise the message or its prefix
  } cases[] = {
      {"", false, "query is required"},
      {"  \t ", true, "query is required"},
      {"a", false, "Enter at least 2 characters to search."},
      {" a ", false, "Enter at least 2 characters to search."},
      {"é", false, "Enter at least 2 characters to search."},  // one character, two bytes
      {"a", true, ""},
      {"ab", false, ""},
      {"(abc", true, "invalid regex: "},
      {"[z-a]", true, "invalid regex: "},
      {"(abc", false, ""},  // literal mode takes it as text
  };
  for (const auto& c : cases) {
    auto m = newSearchMatcher(c.query, false, false, c.use_regex);
    if (c.err.empty()) {
      EXPECT_TRUE(m) << c.query << ": " << (m ? "" : m.error().message());
    } else {
      // ASSERT, because the next line reads the error, which exists only if the query was refused.
      ASSERT_FALSE(m) << c.query;
      // Compared as a prefix, since what follows "invalid regex: " is the engine's own wording.
      EXPECT_TRUE(m.error().message().starts_with(c.err)) << c.query << ": " << m.error().message();
    }
  }
}

TEST(SearchMatcher, FindAllInLine) {
  struct Hit {
    int column;
    std::string text;
  };
  struct Case {
    std::string name, query;
    Flags flags;
    std::string line;
    std::vector<Hit> want;
  } cases[] = {
      {"ci literal", "foo", {}, "Foo fOO foo", {{1, "Foo"}, {5, "fOO"}, {9, "foo"}}},
      {"cs literal", "foo", {.cs = true}, "Foo fOO foo", {{9, "foo"}}},
      {"no overlap", "aa", {}, "aaaa a", {{1, "aa"}, {3, "aa"}}},
      {"whole word", "foo", {.ww = true}, "foobar foo", {{8, "foo"}}},
      {"underscore and digit join words", "foo", {.ww = true}, "foo_bar foo2 _foo", {}},
      {"hyphen separates words", "foo", {.ww = true}, "foo-bar", {{1, "foo"}}},
      {"unicode letters join words", "foo", {.ww = true}, "éfoo fooß foo", {{11, "foo"}}},
      {"passed over occurrence", "aa", {.ww = true}, "aaa aa", {{5, "aa"}}},
      {"column in characters", "ab", {}, "éab", {{2, "ab"}}},
      {"column after wide characters", "x1", {.cs = true}, "日本語 x1", {{5, "x1"}}},
      {"ci keeps the line's own case", "straße", {}, "STRAßE", {{1, "STRAßE"}}},
      {"ci non-ascii needle", "émile", {}, "Dear ÉMILE,", {{6, "ÉMILE"}}},
      // Lower-casing shortens the Kelvin sign to one byte; the hit is still
      // reported over the line as read.
      {"length-changing lower case", "kb", {}, "2 \u212AB free", {{3, "\u212AB"}}},
      {"dotted capital I lowers to i", "in", {}, "\u0130N x", {{1, "\u0130N"}}},
      {"carriage return stays in line", "end", {}, "the end\r", {{5, "end"}}},
      {"regex all matches", "o+", {.re = true}, "foo boo", {{2, "oo"}, {6, "oo"}}},
      {"regex ci", "FO+", {.re = true}, "foo", {{1, "foo"}}},
      {"regex cs", "FO+", {.cs = true, .re = true}, "foo", {}},
      {"regex whole word", "fo+", {.ww = true, .re = true}, "foobar fooo", {{8, "fooo"}}},
      {"regex empty matches", "x*", {.re = true}, "ab", {{1, ""}, {2, ""}, {3, ""}}},
      {"regex empty after match skipped",
       "a*",
       {.re = true},
       "baab",
       {{1, ""}, {2, "aa"}, {5, ""}}},
      {"regex column in characters", "b", {.re = true}, "ééb", {{3, "b"}}},
      {"regex anchors per line", "^x$", {.re = true}, "x", {{1, "x"}}},
  };
  for (const auto& c : cases) {
    searchMatcher m = Make(c.query, c.flags);
    auto hits = m.findAllInLine(c.line);
    // Stops on a wrong number of hits, as the loop below reads c.want by the same index.
    ASSERT_EQ(hits.size(), c.want.size()) << c.name;
    for (size_t i = 0; i < hits.size(); ++i) {
      EXPECT_EQ(hits[i].column, c.want[i].column) << c.name << " #" << i;
      EXPECT_EQ(hits[i].text, c.want[i].text) << c.name << " #" << i;
      // The byte offsets must cut exactly the reported text out of the line, which ties them to
      // text where lower-casing changes lengths.
      EXPECT_EQ(c.line.substr(hits[i].start, hits[i].end - hits[i].start), hits[i].text) << c.name;
    }
  }
}

// Covers the text around hits as well as the hits: what is passed over by the whole-word rule or
// stands after the last hit must survive. "$1" must arrive as those two characters, as
// replacements are not expanded.
TEST(SearchMatcher, ReplaceLine) {
  struct Case {
    std::string name, query;
    Flags flags;
    std::string line, replacement;
    bool preserve;
    std::string want;
    int count;
  } cases[] = {
      {"literal ci", "foo", {}, "Foo and foo", "bar", false, "bar and bar", 2},
      {"whole word keeps passed-over text",
       "foo",
       {.ww = true},
       "foobar foo",
       "X",
       false,
       "foobar X",
       1},
      {"no hit returns line unchanged", "zz", {}, "abc\r", "y", false, "abc\r", 0},
      {"preserve case", "foo", {}, "FOO Foo foo fOO", "bar", true, "BAR Bar bar bar", 4},
      {"regex dollar is literal", "(o+)", {.re = true}, "foo", "$1", false, "f$1", 1},
      {"regex preserve case",
       "wor[a-z]+",
       {.re = true},
       "World WORLD",
       "planet",
       true,
       "Planet PLANET",
       2},
      {"regex empty matches", "x*", {.re = true}, "ab", "-", false, "-a-b-", 3},
      {"replace to empty", "ab", {}, "xabyab", "", false, "xy", 2},
      {"length-changing lower case", "kb", {}, "\u212AB!", "MB", false, "MB!", 1},
  };
  for (const auto& c : cases) {
    searchMatcher m = Make(c.query, c.flags);
    auto [line, n] = m.replaceLine(c.line, c.replacement, c.preserve);
    EXPECT_EQ(line, c.want) << c.name;
    EXPECT_EQ(n, c.count) << c.name;
  }
}

// The rows settle the mixed cases: "fOO" has neither all capitals nor a capital first letter, so
// it lowers the replacement, as do "123" and an empty match. A single capital "F" counts as all
// capitals and gives "BAR".
TEST(ApplyPreserveCase, Table) {
  struct Case {
    std::string matched, replacement, want;
  } cases[] = {
      {"FOO", "bar", "BAR"},     {"Foo", "bar", "Bar"},     {"foo", "BAR", "bar"},
      {"fOO", "bar", "bar"},     {"123", "BAR", "bar"},     {"Foo", "", ""},
      {"ÉTÉ", "hiver", "HIVER"}, {"Été", "hiver", "Hiver"}, {"F", "bar", "BAR"},
      {"Foo", "élan", "Élan"},   {"FOO-1", "bar", "BAR"},   {"", "Bar", "bar"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(applyPreserveCase(c.matched, c.replacement), c.want)
        << c.matched << " " << c.replacement;
  }
}

// Offsets are in bytes, so the word in "éfoo" starts at 2. Letters and digits outside ASCII join
// words too, while a stray byte that does not decode does not.
TEST(IsWordBoundary, Table) {
  struct Case {
    std::string line;
    size_t start, end;
    bool want;
  } cases[] = {
      {"foo", 0, 3, true},    {"xfoo", 1, 4, false},   {"foo_", 0, 3, false},
      {"foo2", 0, 3, false},  {"(foo)", 1, 4, true},   {"éfoo", 2, 5, false},
      {"foo日", 0, 3, false}, {"foo\xff", 0, 3, true}, {"٣foo", 2, 5, false},  // Arabic-Indic digit
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isWordBoundary(c.line, c.start, c.end), c.want) << c.line;
  }
}

// The candidate lines must include every line with a hit, for every kind of
// query, including the ones that fall back to checking every line.
TEST(SearchMatcher, CandidateLinesNeverMissAHit) {
  // Holds what could upset offsets or line numbers: a "\r" before a line end, an empty line,
  // characters whose lower case is shorter, and a last line without a newline.
  const std::string text =
      "alpha beta\nGamma delta\r\n\nfoo bar\n  indented foo\n2 \u212AB, \u0130N\nlast line without "
      "newline ALPHA";
  // The final newline adds an empty eighth line, which ^$ and x* must still reach.
  const std::string with_final_nl = text + "\n";
  struct Case {
    std::string query;
    Flags flags;
  } cases[] = {
      {"alpha", {}},
      {"alpha", {.cs = true}},
      {"foo", {.ww = true}},
      {"^foo", {.re = true}},
      {"delta$", {.re = true}},
      {"\\Agamma", {.re = true}},
      {"(?-m)^foo", {.re = true}},
      {"a\\s+b", {.re = true}},
      {"^$", {.re = true}},
      {"x*", {.re = true}},
      {"\\bbar\\b", {.re = true}},
      {"\u212Ab", {}},
      {"kb", {}},
      {"\u0130n", {}},
      {"in", {}},
  };
  for (const std::string& buf : {text, with_final_nl}) {
    auto lines = core::Split(buf, "\n");
    for (const auto& c : cases) {
      searchMatcher m = Make(c.query, c.flags);
      std::vector<int> want;
      for (size_t i = 0; i < lines.size(); ++i) {
        if (!m.findAllInLine(lines[i]).empty()) want.push_back(static_cast<int>(i) + 1);
      }
      std::vector<int> got;
      m.forEachCandidateLine(buf, [&](int n, size_t s, size_t e) {
        // Checks the number and the span together: the bytes handed over must be the line of that
        // number.
        EXPECT_EQ(buf.substr(s, e - s), lines[static_cast<size_t>(n - 1)]) << c.query;
        // Candidates without a hit are allowed, so only lines the line search confirms are kept. A
        // missed line or one handed over twice makes the lists differ.
        if (!m.findAllInLine(std::string_view(buf).substr(s, e - s)).empty()) got.push_back(n);
        return true;
      });
      EXPECT_EQ(got, want) << c.query;
    }
  }
}

TEST(SearchMatcher, CaseInsensitiveCandidatesOverEveryLetter) {
  // Every letter at every offset within a word of eight bytes.
  std::string upper = "@[`{ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  // Eight lines, each with one more leading space than the last. The four signs in front are the
  // neighbours of the two letter ranges: if "@" or "[" were lowered as a letter, "@[`{a" would no
  // longer be found.
  std::string buf;
  for (int shift = 0; shift < 8; ++shift) buf += std::string(shift, ' ') + upper + "\n";
  for (std::string q : {"abcdefghijklmnopqrstuvwxyz", "@[`{a", "z", "xyz", "Mn"}) {
    // A single character is refused as a literal, so "z" is searched as an expression; the longer
    // queries go through the lower-casing scan.
    searchMatcher m = Make(q, {.re = q.size() == 1});
    int lines = 0;
    m.forEachCandidateLine(buf, [&](int, size_t s, size_t e) {
      lines += m.findAllInLine(std::string_view(buf).substr(s, e - s)).empty() ? 0 : 1;
      return true;
    });
    EXPECT_EQ(lines, 8) << q;
  }
}

// The clone compiles its expression anew, so it is made to search, not only asked for its
// settings.
TEST(SearchMatcher, CloneMatchesLikeTheOriginal) {
  searchMatcher m = Make("b+", {.re = true});
  searchMatcher c = m.Clone();
  EXPECT_EQ(c.findAllInLine("abbc")[0].text, "bb");
  EXPECT_TRUE(c.useRegex());
  EXPECT_EQ(c.needle(), "b+");
}

}  // namespace
}  // namespace files
