#include "internal/shared/jsonutil/compact.h"

#include <gtest/gtest.h>

#include "internal/shared/jsonutil/json.h"

namespace jsonutil {
namespace {

std::string Compact(std::string_view text) {
  std::string out;
  AppendCompact(out, text);
  return out;
}

TEST(AppendCompact, IndentedTextBecomesWhatMarshalWrites) {
  // Strings keep their spaces, escaped quotes and backslashes (also a
  // backslash right before the closing quote); empty and nested containers
  // and every kind of scalar come out as Marshal writes them.
  std::vector<Json> values = {
      Json::object(),
      Json::array(),
      Json("plain"),
      Json(42),
      Json(-1.5),
      Json(nullptr),
      Json::parse(R"({"a b": "  two  spaces ", "q": "say \"hi\" \\", "end\\": "\\"})"),
      Json::parse(R"({"nested": {"list": [1, [], {}, [{"x": [true, false, null]}]]}})"),
      Json::parse(R"({"text": "line\nbreak\ttab <b> & \u2028", "n": 0.000001})"),
      Json::parse(R"([" ", "\"", "\\\\", "a\\\"b", "{[,:]}"])"),
  };
  for (const auto& v : values) {
    EXPECT_EQ(Compact(MarshalIndent(v)), Marshal(v)) << MarshalIndent(v);
    EXPECT_EQ(Compact(MarshalFile(v)), Marshal(v));
  }
}

TEST(AppendCompact, RunsOfATextJoinToTheWhole) {
  // Pieces cut between values compact to the pieces of the compact whole.
  Json v = Json::parse(R"({"messages": [{"a": "x y"}, {"b": "\" ,"}], "tail": " t "})");
  std::string text = MarshalIndent(v);
  size_t cut1 = text.find("{\n      \"a\"");
  size_t cut2 = text.find("{\n      \"b\"");
  ASSERT_NE(cut1, std::string::npos);
  ASSERT_NE(cut2, std::string::npos);
  std::string out;
  AppendCompact(out, std::string_view(text).substr(0, cut1));
  AppendCompact(out, std::string_view(text).substr(cut1, cut2 - cut1));
  AppendCompact(out, std::string_view(text).substr(cut2));
  EXPECT_EQ(out, Marshal(v));
}

}  // namespace
}  // namespace jsonutil
