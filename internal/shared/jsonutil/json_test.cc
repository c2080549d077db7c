/*
 * Checks the exact text that Marshal and MarshalFile write, and the values and errors that Parse,
 * Decode and Unmarshal give back. A small record with its own ToJson and FromJson shows how a
 * struct goes out through Encode and comes in through Unmarshal; the other tests use bare values
 * or literal text. Output is compared as whole strings, so key order, omitted fields and number
 * format all count.
 */
#include "internal/shared/jsonutil/json.h"

#include <gtest/gtest.h>

#include <limits>

namespace jsonutil {
namespace {

struct Profile {
  std::string id;
  std::string name;
  bool is_default = false;
  int budget = 0;
  // Optional so that an unset list, written as null, stays distinct from an empty one, written as
  // [].
  std::optional<std::vector<std::string>> tags;
  std::map<std::string, std::string> labels;
};

// Put writes its field whatever the value; PutOmitEmpty leaves out "", false, 0 and an empty map.
// Keys appear in the order of these calls.
Json ToJson(const Profile& p) {
  return Object()
      .Put("id", p.id)
      .PutOmitEmpty("name", p.name)
      .PutOmitEmpty("default", p.is_default)
      .PutOmitEmpty("budget", p.budget)
      .Put("tags", p.tags)
      .PutOmitEmpty("labels", p.labels);
}

// The reader's calls chain, and a field of the wrong type shows up only in the status taken at the
// end.
core::Status FromJson(const Json& j, Profile& p) {
  ObjectReader r(j);
  r("id", p.id)("name", p.name)("default", p.is_default)("budget", p.budget)("tags", p.tags)(
      "labels", p.labels);
  return r.status();
}

TEST(Json, StringEscapesLikeGo) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"line\nfeed\ttab\r", R"("line\nfeed\ttab\r")"},
      {"\b\f", R"("\b\f")"},
      {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\x7f\""},
      {"sep\u2028para\u2029", R"("sep\u2028para\u2029")"},
      {"bad\xff\xfe", R"("bad\ufffd\ufffd")"},
      {"h\xc3\xa9 \xe2\x80\xa2", "\"h\xc3\xa9 \xe2\x80\xa2\""},
      {"\xc3", R"("\ufffd")"},  // a split character
  };
  for (const auto& c : cases) EXPECT_EQ(Marshal(Json(c.in)), c.want) << c.in;
}

// Exponents start at 1e21 and below 0.000001; between them the digits are written out. The largest
// uint64_t must keep its last digit, which a trip through double would lose.
TEST(Json, NumbersLikeGo) {
  struct Case {
    Json in;
    std::string want;
  } cases[] = {
      {Json(50), "50"},
      {Json(50.0), "50"},
      {Json(0.5), "0.5"},
      {Json(-3), "-3"},
      {Json(1e21), "1e+21"},
      {Json(1e20), "100000000000000000000"},
      {Json(1e-7), "1e-7"},
      {Json(0.000001), "0.000001"},
      {Json(1.5e-10), "1.5e-10"},
      {Json(0.1 + 0.2), "0.30000000000000004"},
      {Json(uint64_t{18446744073709551615u}), "18446744073709551615"},
  };
  for (const auto& c : cases) EXPECT_EQ(Marshal(c.in), c.want);
}

TEST(Json, RecordOrderOmitEmptyAndNullVersusEmpty) {
  Profile p;
  p.id = "x";
  EXPECT_EQ(Marshal(Encode(p)), R"({"id":"x","tags":null})");
  p.tags = std::vector<std::string>{};
  p.name = "N";
  p.labels = {{"b", "2"}, {"a", "1"}};
  // The labels were given as b, a but come out sorted, as std::map holds them; budget and default
  // are still zero and stay out.
  EXPECT_EQ(Marshal(Encode(p)), R"({"id":"x","name":"N","tags":[],"labels":{"a":"1","b":"2"}})");
}

TEST(Json, FileFormIsIndentedWithNewline) {
  Json j = Object()
               .Put("a", 1)
               .Put("list", std::vector<int>{1, 2})
               .Put("empty", Json::object())
               .Put("none", Json::array());
  EXPECT_EQ(
      MarshalFile(j),
      "{\n  \"a\": 1,\n  \"list\": [\n    1,\n    2\n  ],\n  \"empty\": {},\n  \"none\": []\n}\n");
}

TEST(Json, ReadingMatchesNamesCaseInsensitivelyAndKeepsOnNull) {
  Profile p;
  p.name = "kept";
  p.tags = std::vector<std::string>{"t"};
  // Null leaves the plain string as it was but clears the optional, and the unknown key is skipped
  // without an error.
  ASSERT_TRUE(Unmarshal(R"({"ID":"abc","name":null,"Default":true,"unknown":5,"tags":null})", p));
  EXPECT_EQ(p.id, "abc");
  EXPECT_EQ(p.name, "kept");
  EXPECT_TRUE(p.is_default);
  EXPECT_FALSE(p.tags.has_value());
}

TEST(Json, TypeErrorsAreReported) {
  Profile p;
  auto st = Unmarshal(R"({"budget":"ten"})", p);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("cannot unmarshal string"), std::string::npos);
  EXPECT_FALSE(Unmarshal(R"({"budget":1.5})", p));
  // Whole numbers written with an exponent fit only inside the range.
  int64_t big = 0;
  // This is 2^63, one more than int64_t can hold; its negative, tested below, is exactly the
  // minimum and must be accepted.
  EXPECT_FALSE(Decode(*Parse("9.223372036854775808e18"), big));
  EXPECT_FALSE(Decode(*Parse("1e30"), big));
  EXPECT_FALSE(Decode(*Parse("-1e30"), big));
  ASSERT_TRUE(Decode(*Parse("-9.223372036854775808e18"), big));
  EXPECT_EQ(big, std::numeric_limits<int64_t>::min());
  int small = 0;
  // The same edge for a 32-bit int: 2147483648 is refused, 2147483647 fits.
  EXPECT_FALSE(Decode(*Parse("2.147483648e9"), small));
  ASSERT_TRUE(Decode(*Parse("2.147483647e9"), small));
  EXPECT_EQ(small, 2147483647);
  EXPECT_FALSE(Unmarshal("{} trailing", p));
  EXPECT_FALSE(Unmarshal("[1]", p));
}

// Parse errors name the position in plain words, never the library's tag.
TEST(Json, ParseErrorsGiveLineAndColumn) {
  struct Case {
    std::string text;
    std::string prefix;
  };
  // Columns count from 1. In {"a": tru} the word starts at column 7 and the closing brace, where
  // the literal breaks off, is column 10.
  for (const auto& c : std::vector<Case>{
           {"{\n  \"a\": 1,\n  }", "invalid json at line 3, column 3: "},
           {"{\"a\": tru}", "invalid json at line 1, column 10: "},
           {"", "invalid json at line 1, column 1: "},
           {"[1] x", "invalid json at line 1, column 5: "},
       }) {
    auto j = Parse(c.text);
    ASSERT_FALSE(j) << c.text;
    const std::string& msg = j.error().message();
    EXPECT_TRUE(msg.starts_with(c.prefix)) << msg;
    EXPECT_EQ(msg.find("json.exception"), std::string::npos) << msg;
    EXPECT_EQ(msg.find("parse error"), std::string::npos) << msg;
  }
}

}  // namespace
}  // namespace jsonutil
