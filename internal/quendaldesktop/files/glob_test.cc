/*
 * Checks the glob functions mostly with tables of inputs and wanted answers, from the
 * single-pattern matcher up through list splitting and path matching to the combined filters. The
 * loops use EXPECT, so one wrong row does not hide the others, and print the input of a row that
 * fails. Only the ignore-file test works with a file on disk, in a temporary folder.
 */
#include "internal/quendaldesktop/files/glob.h"

#include <gtest/gtest.h>

#include "internal/shared/testutil/testutil.h"

namespace files {
namespace {

// Go's path.Match rules, malformed patterns matching nothing.
TEST(WildcardMatch, GoPathMatchRules) {
  struct Case {
    std::string pattern, name;
    bool want;
  } cases[] = {
      {"abc", "abc", true},
      {"*", "abc", true},
      {"*c", "abc", true},
      {"a*", "a", true},
      {"a*", "abc", true},
      {"a*", "ab/c", false},
      {"a*/b", "abc/b", true},
      {"a*/b", "a/c/b", false},
      {"a*b*c*d*e*/f", "axbxcxdxe/f", true},
      {"a*b*c*d*e*/f", "axbxcxdxexxx/f", true},
      {"a*b*c*d*e*/f", "axbxcxdxe/xxx/f", false},
      {"a*b*c*d*e*/f", "axbxcxdxexxx/fff", false},
      {"a*b?c*x", "abxbbxdbxebxczzx", true},
      {"a*b?c*x", "abxbbxdbxebxczzy", false},
      {"ab[c]", "abc", true},
      {"ab[b-d]", "abc", true},
      {"ab[e-g]", "abc", false},
      {"ab[^c]", "abc", false},
      {"ab[^b-d]", "abc", false},
      {"ab[^e-g]", "abc", true},
      {"a\\*b", "a*b", true},
      {"a\\*b", "ab", false},
      {"a?b", "a☺b", true},
      {"a[^a]b", "a☺b", true},
      {"a???b", "a☺b", false},
      {"a[^a][^a][^a]b", "a☺b", false},
      {"[a-ζ]*", "α", true},
      {"*[a-ζ]", "A", false},
      {"a?b", "a/b", false},
      {"a*b", "a/b", false},
      {"[\\]a]", "]", true},
      {"[\\-]", "-", true},
      {"[x\\-]", "x", true},
      {"[x\\-]", "-", true},
      {"[x\\-]", "z", false},
      {"[\\-x]", "a", false},
      // Malformed patterns match nothing, even where a prefix matched.
      {"[]a]", "]", false},
      {"[-]", "-", false},
      {"[x-]", "x", false},
      {"[-x]", "a", false},
      {"\\", "a", false},
      {"[a-b-c]", "a", false},
      {"[", "a", false},
      {"[^", "a", false},
      {"[^bc", "a", false},
      {"a[", "a", false},
      {"a[", "ab", false},
      {"a[", "x", false},
      {"a/b[", "x", false},
      {"*x", "xxx", true},
  };
  for (const auto& c : cases) {
    // Malformed and merely unequal both give false, so a row such as "a/b[" on "x" cannot tell
    // which of the two was found.
    EXPECT_EQ(wildcardMatch(c.pattern, c.name), c.want) << c.pattern << " ~ " << c.name;
  }
}

TEST(SplitPatterns, BracesAndCommas) {
  struct Case {
    std::string list;
    std::vector<std::string> want;
  } cases[] = {
      {"", {}},
      {"  ", {}},
      {"*.ts", {"*.ts"}},
      {" *.ts , *.go ,, ", {"*.ts", "*.go"}},
      {"*.{ts,tsx}", {"*.ts", "*.tsx"}},
      {"src/**, *.{js, ,jsx}", {"src/**", "*.js", "*.jsx"}},
      {"{a,b}/{c,d}", {"a/c", "a/d", "b/c", "b/d"}},
      {"{,}x", {"{,}x"}},                // no non-empty alternative: stands alone
      {"a{b", {"a{b"}},                  // no closing brace
      {"a}b,c", {"a}b", "c"}},           // a stray "}" never drops the depth below 0
      {"{a,{b,c}}", {"a}", "b", "c}"}},  // nested groups end at the first "}"
  };
  for (const auto& c : cases) {
    EXPECT_EQ(splitPatterns(c.list), c.want) << c.list;
  }
}

TEST(MatchesGlob, Table) {
  struct Case {
    std::string pattern, rel;
    bool want;
  } cases[] = {
      {"*.ts", "a.ts", true},
      {"*.ts", "src/deep/a.ts", true},  // the base name matches
      {"*.ts", "a.tsx", false},
      {"src/**", "src", true},
      {"src/**", "src/a/b.go", true},
      {"src/**", "srcx/a.go", false},
      {"**/*.json", "a/b/c.json", true},
      {"**/*.json", "c.json", true},
      {"src/*.ts", "src/a.ts", true},
      {"src/*.ts", "src/x/a.ts", false},
      {"src/**/*.ts", "src/x/a.ts", true},  // "**" in the middle is two stars: one level
      {"src/**/*.ts", "src/x/y/a.ts", false},
      {"README.md", "README.md", true},
      {"README.md", "docs/README.md", true},
      {"docs/README.md", "docs/README.md", true},
      {"*.{ts,go}", "x/a.go", true},
      {"", "a", false},
      {"   ", "a", false},
      {"[", "[", true},  // equal text counts before the pattern is parsed
      {"[", "x/[", false},
      {"build/", "build/a.txt", false},  // a trailing "/" excludes nothing
  };
  for (const auto& c : cases) {
    EXPECT_EQ(matchesGlob(c.pattern, c.rel), c.want) << c.pattern << " ~ " << c.rel;
  }
}

TEST(PathMatchesFilters, IncludeExcludeAndExtra) {
  struct Case {
    std::string rel, include, exclude;
    std::vector<std::string> extra;
    bool want;
  } cases[] = {
      {"a.go", "", "", {}, true},
      {"a.go", "*.ts", "", {}, false},
      {"a.ts", "*.go, *.ts", "", {}, true},
      {"src/a.ts", "*.{go,ts}", "", {}, true},
      {"x/data.json", "", "**/*.json", {}, false},
      {"x/data.json", "*.json", "x/**", {}, false},
      {"logs/app.log", "", "", {"*.log"}, false},
      {"a.txt", "", "", {"build/"}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pathMatchesFilters(c.rel, c.include, c.exclude, c.extra), c.want) << c.rel;
  }
}

TEST(LoadGitignorePatterns, UsableLines) {
  testutil::TempDir ws;
  // Asked before the file exists: a missing file gives an empty list, not a failure.
  EXPECT_TRUE(loadGitignorePatterns(ws.path()).empty());
  ws.Write(".gitignore", "# comment\n\n/dist\n  *.log  \n!keep.log\nbuild/\nsecret.txt\r\n/\n");
  // The comment, the blank line, the negated line and the lone "/" yield nothing. The others lose
  // a leading slash, padding or a carriage return, but "build/" keeps its trailing slash.
  std::vector<std::string> want = {"dist", "*.log", "build/", "secret.txt"};
  EXPECT_EQ(loadGitignorePatterns(ws.path()), want);
}

}  // namespace
}  // namespace files
