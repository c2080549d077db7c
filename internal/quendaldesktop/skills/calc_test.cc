/*
 * Checks EvalCalc from text to formatted result, and from bad text to the exact error message.
 * Results are compared through formatG, so the tables also pin the output form, such as 1e+06 for
 * a million. The error cases cover the character check as well as each of the three passes behind
 * it.
 */
#include <gtest/gtest.h>

#include "internal/quendaldesktop/skills/explore.h"

namespace skills {
namespace {

TEST(CalcTest, Evaluates) {
  std::vector<std::pair<std::string, std::string>> cases = {
      {"(40 * 12) / 8", "60"},
      {"2 + 3 * 4", "14"},
      {"2 - 3 - 4", "-5"},
      {"8 / 2 / 2", "2"},
      {"(2 + 3) * 4", "20"},
      {"7.9 % 2.5", "1"},
      {"(0 - 7) % 3", "-1"},
      {"10 - 17 % 5", "8"},
      {"0 - 7 % 3", "-1"},
      {"0.1 + 0.2", "0.30000000000000004"},
      {"1 / 3", "0.3333333333333333"},
      {"1000000 * 1", "1e+06"},
      {"1. + .5", "1.5"},
      {"\t3\t*\t3 ", "9"},
      // Beyond 64 bits: the remainder of the integer parts without overflow.
      {"100000000000000000000 % 7", "2"},
      {"9223372036854775807 % 2", "0"},
  };
  // 10^300 fits a double but its square does not, so the products below become infinite instead of
  // failing.
  const std::string e300 = "1" + std::string(300, '0');
  cases.push_back({e300 + " * " + e300, "+Inf"});
  cases.push_back({"0 - " + e300 + " * " + e300, "-Inf"});
  // An infinite dividend takes the fmod path of the remainder, which gives NaN.
  cases.push_back({"(" + e300 + " * " + e300 + ") % 3", "NaN"});
  // The first number is below the smallest double and reads as 0, leaving 2.
  cases.push_back({"0." + std::string(400, '0') + "1 + 2", "2"});
  for (const auto& [expr, want] : cases) {
    auto v = EvalCalc(expr);
    // Must stop the test on failure, since the next line dereferences v.
    ASSERT_TRUE(v) << expr << ": " << v.error().message();
    EXPECT_EQ(formatG(*v), want) << expr;
  }
}

TEST(CalcTest, Errors) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "expression is required"},
      {"   ", "expression is required"},
      {"-3", "invalid expression"},
      {"2 * -3", "invalid expression"},
      {"1 2", "invalid expression"},
      {"()", "invalid expression"},
      {"1 / 0", "division by zero"},
      {"1 / (2 - 2)", "division by zero"},
      {"5 % 0", "modulo by zero"},
      {"5 % 0.5", "modulo by zero"},
      {"1,2", "unknown operator ','"},
      {"(1 + 2", "mismatched parentheses"},
      {"1 + 2)", "mismatched parentheses"},
      {"2^3",
       "expression contains unsupported characters (allowed: digits + - * / % and parentheses)"},
      {"x + 1",
       "expression contains unsupported characters (allowed: digits + - * / % and parentheses)"},
      {"1.2.3", "invalid number \"1.2.3\""},
      {"1 + .", "invalid number \".\""},
      {"1 +\n2", "unexpected character '\\n'"},
      {"1 +\r2", "unexpected character '\\r'"},
      {"1" + std::string(400, '0'), "invalid number \"1" + std::string(400, '0') + "\""},
  };
  for (const auto& [expr, want] : cases) {
    auto v = EvalCalc(expr);
    ASSERT_FALSE(v) << expr << " gave " << *v;
    EXPECT_EQ(v.error().message(), want) << expr;
  }
}

}  // namespace
}  // namespace skills
