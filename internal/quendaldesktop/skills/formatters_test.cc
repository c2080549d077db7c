/*
 * Pins the exact output and error texts of the JSON, YAML and Go formatters, and what the
 * validators accept. The formatting tests for JSON and YAML feed the result back in and expect no
 * further change. The Go test puts a shell script named gofmt on PATH, so it exercises the process
 * handling and not real Go formatting.
 */
#include "internal/quendaldesktop/skills/formatters.h"

#include <gtest/gtest.h>

#include "internal/shared/testutil/testutil.h"

namespace skills {
namespace {

TEST(FormatJSONTest, RoundTrips) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"b":1,"a":[true,null,{}],"c":[]})",
       "{\n  \"a\": [\n    true,\n    null,\n    {}\n  ],\n  \"b\": 1,\n  \"c\": []\n}\n"},
      // Number text is kept exactly: long integers, precise fractions,
      // exponents.
      {"[12345678901234567890, 0.1000000000000000055511, 1E+2, -0.0]",
       "[\n  12345678901234567890,\n  0.1000000000000000055511,\n  1E+2,\n  -0.0\n]\n"},
      // Go's string escapes.
      {R"(["<a&b>", "\u2028\/", "tab\there", "\ud83d\ude00", "\ud800x"])",
       "[\n  \"\\u003ca\\u0026b\\u003e\",\n  \"\\u2028/\",\n  \"tab\\there\",\n  \"😀\",\n"
       "  \"\ufffdx\"\n]\n"},
      {"\"bad \xff byte\"", "\"bad \xEF\xBF\xBD byte\"\n"},
      // A repeated key keeps its last value.
      {R"({"k":1,"k":2})", "{\n  \"k\": 2\n}\n"},
      {"  7  ", "7\n"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    auto r = formatJSON(in);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->content, want);
    // Holds for every case because no input ends in the line feed that the formatter adds.
    EXPECT_TRUE(r->changed);
    // Formatting is stable.
    auto again = formatJSON(r->content);
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->changed);
  }
}

// Messages are compared in full. Truncated input gives the same message wherever it stops, even
// inside a word such as "tru"; otherwise the message names the offending character and what the
// parser was doing.
TEST(FormatJSONTest, Errors) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "unexpected end of JSON input"},
      {"{\"a\":1", "unexpected end of JSON input"},
      {"{\"a\":1} x", "invalid character 'x' after top-level value"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"{a:1}", "invalid character 'a' looking for beginning of object key string"},
      {"[01]", "invalid character '1' after array element"},
      {"tru", "unexpected end of JSON input"},
      {"\"a\nb\"", "invalid character '\\n' in string literal"},
  };
  for (const auto& [in, want] : cases) {
    auto r = formatJSON(in);
    ASSERT_FALSE(r) << in;
    EXPECT_EQ(r.error().message(), want) << in;
  }
  // Validation reads numbers as doubles; formatting never does.
  EXPECT_FALSE(validateJSON("[1e400]"));
  EXPECT_TRUE(formatJSON("[1e400]"));
  // Underflow and lost integer precision are both accepted; only a number too large for a double
  // is refused.
  EXPECT_TRUE(validateJSON("[1e-400, 12345678901234567890]"));
}

TEST(FormatYAMLTest, ReindentsAndKeepsComments) {
  // Mixes four- and six-space indentation with comments in several positions, an anchor and its
  // alias, a flow mapping and a second document. The '#' line inside the literal block is content
  // and must survive as such.
  const std::string in =
      "# top comment\n"
      "name: demo   # trailing\n"
      "\n"
      "# before list\n"
      "list:    # on list\n"
      "    - a\n"
      "    # between\n"
      "    - b: 1\n"
      "      c: \"q\"\n"
      "base: &b\n"
      "    x: 1\n"
      "ref: *b\n"
      "lit: |\n"
      "    line1\n"
      "    # not a comment\n"
      "      line2\n"
      "flow: {a: 1, b: [x, y]}\n"
      "uni: héllo\n"
      "# end of first\n"
      "---\n"
      "second:\n"
      "      deep: 'single'\n";
  // Inside the literal block the indentation shrinks as a whole: line2 keeps its two extra columns
  // relative to line1, since those belong to the value.
  const std::string want =
      "# top comment\n"
      "name: demo # trailing\n"
      "\n"
      "# before list\n"
      "list: # on list\n"
      "  - a\n"
      "  # between\n"
      "  - b: 1\n"
      "    c: \"q\"\n"
      "base: &b\n"
      "  x: 1\n"
      "ref: *b\n"
      "lit: |\n"
      "  line1\n"
      "  # not a comment\n"
      "    line2\n"
      "flow: {a: 1, b: [x, y]}\n"
      "uni: héllo\n"
      "# end of first\n"
      "---\n"
      "second:\n"
      "  deep: 'single'\n";
  auto r = formatYAML(in);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->content, want);
  EXPECT_TRUE(r->changed);
  auto again = formatYAML(r->content);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->content, want);
  EXPECT_FALSE(again->changed);
}

TEST(FormatYAMLTest, ErrorsAndValidation) {
  // The flow sequence is never closed. Only the start of the message is checked, so the line
  // number and wording may vary.
  auto r = formatYAML("a: [1\n");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("yaml: line ")) << r.error().message();
  EXPECT_FALSE(validateYAML("a: b: c\n"));
  EXPECT_TRUE(validateYAML("a: 1\n"));
  // Only the first document is validated.
  EXPECT_TRUE(validateYAML("a: 1\n---\nb: [\n"));
  // The same text passes validation above, but formatting has to parse every document and so meets
  // the broken second one.
  EXPECT_FALSE(formatYAML("a: 1\n---\nb: [\n"));
}

TEST(FormatGoSourceTest, RunsGofmtFromPath) {
  testutil::TempDir bin;
  // A stand-in gofmt: upper-cases its input, fails on "syntax".
  testutil::WriteScript(bin.Sub("gofmt"),
                        "in=$(cat)\n"
                        "case \"$in\" in *syntax*) echo '<standard input>:1:1: expected x' >&2; "
                        "exit 2;; esac\n"
                        "printf '%s\\n' \"$in\" | tr a-z A-Z\n");
  // The script's directory comes first so its gofmt wins the lookup; the system directories stay
  // because the script itself calls cat and tr.
  testutil::ScopedEnv path("PATH", bin.path() + ":/usr/bin:/bin");
  auto ctx = core::Context::Background();
  auto r = formatGoSource(ctx, "package a\n");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->content, "PACKAGE A\n");
  EXPECT_TRUE(r->changed);
  // Upper-casing leaves this input as it is. The shell's $(cat) drops the final line feed and
  // printf puts one back, so the bytes match.
  r = formatGoSource(ctx, "PACKAGE A\n");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->changed);
  r = formatGoSource(ctx, "syntax\n");
  ASSERT_FALSE(r);
  // The script's standard error comes back trimmed and without a "gofmt:" prefix or the exit
  // status.
  EXPECT_EQ(r.error().message(), "<standard input>:1:1: expected x");

  // Points PATH at a name the test never creates, so the lookup fails before any process is
  // started.
  testutil::ScopedEnv none("PATH", bin.Sub("nothing"));
  r = formatGoSource(ctx, "package a\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "gofmt not found");
}

}  // namespace
}  // namespace skills
