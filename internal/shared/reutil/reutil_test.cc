/*
 * Checks replacement against a table of expected strings, and that a search ends when its callback
 * returns false.
 */
#include "internal/shared/reutil/reutil.h"

#include <gtest/gtest.h>

#include <vector>

namespace reutil {
namespace {

TEST(ReplaceAllFunc, MatchesGo) {
  // Results as Go's regexp.ReplaceAllStringFunc gives them with "<" + m + ">".
  struct Case {
    std::string pattern, text, want;
  } cases[] = {
      {"a+", "baaac", "b<aaa>c"},
      {"x*", "ab", "<>a<>b<>"},
      {"a*", "baaac", "<>b<aaa>c<>"},
      {"", "héé", "<>h<>é<>é<>"},
      {"z", "abc", "abc"},
      {"(?i)k[0-9]", "K1 k2 k", "<K1> <k2> k"},
      {"b*", "", "<>"},
  };
  // For a* on "baaac" the matches are empty at 0, 1 to 4, and empty at 5; the empty one at 4 is
  // skipped, as it touches the previous end.
  for (const auto& c : cases) {
    RE2 re(c.pattern);
    ASSERT_TRUE(re.ok()) << c.pattern;
    EXPECT_EQ(
        ReplaceAllFunc(re, c.text, [](std::string_view m) { return "<" + std::string(m) + ">"; }),
        c.want)
        << c.pattern << " on " << c.text;
  }
}

TEST(FindAllMatches, Stops) {
  RE2 re("[0-9]");
  std::vector<size_t> starts;
  FindAllMatches(re, "1a2b3", [&](size_t a, size_t) {
    starts.push_back(a);
    // False at the second match, so the 3 at offset 4 is not reported.
    return starts.size() < 2;
  });
  EXPECT_EQ(starts, (std::vector<size_t>{0, 2}));
}

}  // namespace
}  // namespace reutil
