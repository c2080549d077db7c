/*
 * Checks the text helpers mostly through tables of input and expected output, with each row's
 * input printed on failure. The rows lean on the edges: malformed bytes, multi-byte characters at
 * a cut, non-ASCII spaces and empty strings.
 */
#include "internal/shared/core/strings.h"

#include <gtest/gtest.h>

#include "internal/shared/core/unicase.h"

namespace core {
namespace {

TEST(Strings, TrimSpaceUnicode) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"  a b  ", "a b"},
      {"\t\n\v\f\r x \r\n", "x"},
      {"\u00a0\u3000word\u2029", "word"},
      {"\xff x \xff", "\xff x \xff"},  // invalid bytes are not space
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << c.in;
}

TEST(Strings, FieldsSplitsOnRunsOfSpace) {
  EXPECT_EQ(Fields("  go   test\t./...\n"), (std::vector<std::string>{"go", "test", "./..."}));
  EXPECT_TRUE(Fields(" \t ").empty());
}

TEST(Strings, GoQuote) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\there\nnl", "\"tab\\there\\nnl\""},
      {std::string("nul\0x", 5), "\"nul\\x00x\""},
      {"\x7f", "\"\\x7f\""},
      {"h\xc3\xa9llo \xe2\x80\xa2", "\"h\xc3\xa9llo \xe2\x80\xa2\""},
      {"\xff", "\"\\xff\""},
      {"\u2028", "\"\\u2028\""},
      {"\u00a0", "\"\\u00a0\""},
  };
  for (const auto& c : cases) EXPECT_EQ(GoQuote(c.in), c.want) << c.in;
}

TEST(Strings, PathEscapeKeepsOneSegment) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"editor", "editor"},         {"a/b", "a%2Fb"},
      {"x?y#z%", "x%3Fy%23z%25"},   {"a b", "a%20b"},
      {"~-_.$&+:=@", "~-_.$&+:=@"}, {"\xc3\xa9", "%C3%A9"},
  };
  for (const auto& c : cases) EXPECT_EQ(PathEscape(c.in), c.want) << c.in;
}

TEST(Strings, CutsKeepWholeCharacters) {
  EXPECT_EQ(CutRunes("héllo", 2), "hé");
  EXPECT_EQ(CutRunes("ab", 5), "ab");
  // Two bytes would end between the halves of "é", so the whole character goes.
  EXPECT_EQ(CutBytesClean("h\xc3\xa9llo", 2), "h");
  EXPECT_EQ(CutBytesClean("abc", 3), "abc");
  // The stray 0xFF counts as a third rune.
  EXPECT_EQ(RuneCount("h\xc3\xa9\xff"), 3u);
}

TEST(Strings, ToValidUTF8ReplacesRuns) {
  // Two bad bytes give one replacement. The literal is split because "b" would otherwise be read
  // as another digit of the hex escape.
  EXPECT_EQ(ToValidUTF8("a\xff\xfe"
                        "b"),
            "a\uFFFD"
            "b");
  EXPECT_TRUE(ValidUTF8("h\xc3\xa9"));
  EXPECT_FALSE(ValidUTF8("\xed\xa0\x80"));  // a surrogate half
}

// The 0xFF row shows a malformed byte passing through unchanged while the letter after it is still
// lowered.
TEST(Strings, ToLowerMapsEveryCodePoint) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"Where IS", "where is"},
      {"ÉCOLE Ärger", "école ärger"},
      {"\u212A", "k"},  // the Kelvin sign lowers to an ASCII letter
      {"A\xff"
       "B",
       "a\xff"
       "b"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ToLower(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace core
