/*
 * Turns an infix arithmetic string into a double in three passes: tokenizeCalc splits the text,
 * toRPN reorders the tokens into postfix, and evalRPN folds them on a value stack. EvalCalc trims
 * and screens the text before chaining the passes, and the skill class feeds it the argument
 * stored by Init. The passes share one token convention: kind 0 is a number held in num, and
 * another kind is the operator character itself. No pass knows a unary sign, so "-3" only fails in
 * evalRPN, for want of a second operand.
 */
#include <re2/re2.h>

#include <charconv>
#include <cmath>
#include <limits>

#include "internal/quendaldesktop/skills/explore.h"
#include "internal/quendaldesktop/skills/patterns.h"
#include "internal/shared/core/strings.h"

namespace skills {
namespace {

int Precedence(int32_t op) {
  switch (op) {
    case '*':
    case '/':
    case '%':
      return 2;
    case '+':
    case '-':
      return 1;
    default:
      return 0;
  }
}

// The remainder of the integer parts, with the sign of the dividend. Values
// beyond 64 bits (or not numbers at all) take the floating-point remainder
// of their integer parts, which is the same rule without the overflow.
core::Result<double> Remainder(double a, double b) {
  double ta = std::trunc(a), tb = std::trunc(b);
  // Tested after truncation, so 5 % 0.5 is a modulo by zero too.
  if (tb == 0) return core::Fail("modulo by zero");
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  // The upper bound is strict because 2^63 itself does not fit int64_t while -2^63 does; casting a
  // double outside that range is undefined.
  auto fits = [&](double v) { return std::isfinite(v) && v >= -kLimit && v < kLimit; };
  if (!fits(ta) || !fits(tb)) return std::fmod(ta, tb);
  int64_t ia = static_cast<int64_t>(ta), ib = static_cast<int64_t>(tb);
  if (ib == -1) return 0.0;  // INT64_MIN % -1 overflows
  return static_cast<double>(ia % ib);
}

}  // namespace

core::Result<std::vector<calcTok>> tokenizeCalc(std::string_view s) {
  std::vector<calcTok> out;
  for (size_t i = 0; i < s.size();) {
    char c = s[i];
    if (c == ' ' || c == '\t') {
      ++i;
    } else if (std::string_view("%+-*/(),").find(c) != std::string_view::npos) {
      out.push_back({c, 0});
      ++i;
    } else if ((c >= '0' && c <= '9') || c == '.') {
      // Takes digits and dots greedily, so "1.2.3" is rejected as one number instead of being
      // split into 1.2 and .3.
      size_t j = i;
      while (j < s.size() && ((s[j] >= '0' && s[j] <= '9') || s[j] == '.')) ++j;
      std::string_view run = s.substr(i, j - i);
      double v = 0;
      auto r = std::from_chars(run.data(), run.data() + run.size(), v);
      bool whole = r.ptr == run.data() + run.size();
      // from_chars reports overflow and underflow with the same code. A first nonzero digit after
      // the dot means underflow; for 1 followed by 400 zeros there is no dot, find gives npos, and
      // the number is refused.
      if (r.ec == std::errc::result_out_of_range && whole &&
          run.find_first_of("123456789") > run.find('.')) {
        v = 0;  // a fraction too small for a double reads as zero
      } else if (r.ec != std::errc() || !whole) {
        return core::Failf("invalid number {}", core::GoQuote(run));
      }
      out.push_back({0, v});
      i = j;
    } else {
      core::DecodedRune d = core::DecodeRune(s, i);
      return core::Failf("unexpected character {}", quoteRune(d.rune));
    }
  }
  return out;
}

// Shunting-yard: numbers go straight to out while operators wait on the stack, so 2 + 3 * 4
// becomes 2 3 4 * +.
core::Result<std::vector<calcTok>> toRPN(const std::vector<calcTok>& tokens) {
  std::vector<calcTok> out, stack;
  for (const calcTok& t : tokens) {
    if (t.kind == 0) {
      out.push_back(t);
    } else if (t.kind == '(') {
      stack.push_back(t);
    } else if (t.kind == ')') {
      while (!stack.empty() && stack.back().kind != '(') {
        out.push_back(stack.back());
        stack.pop_back();
      }
      if (stack.empty()) return core::Fail("mismatched parentheses");
      stack.pop_back();
    } else {
      // Popping on equal precedence makes operators group to the left: 2 - 3 - 4 becomes 2 3 - 4
      // -, which is -5. With a strict comparison it would be 2 - (3 - 4), which is 3.
      while (!stack.empty() && stack.back().kind != '(' &&
             Precedence(stack.back().kind) >= Precedence(t.kind)) {
        out.push_back(stack.back());
        stack.pop_back();
      }
      stack.push_back(t);
    }
  }
  while (!stack.empty()) {
    if (stack.back().kind == '(') return core::Fail("mismatched parentheses");
    out.push_back(stack.back());
    stack.pop_back();
  }
  return out;
}

core::Result<double> evalRPN(const std::vector<calcTok>& rpn) {
  std::vector<double> st;
  for (const calcTok& t : rpn) {
    if (t.kind == 0) {
      st.push_back(t.num);
      continue;
    }
    if (st.size() < 2) return core::Fail("invalid expression");
    // The right operand was pushed last, so it comes off first; the order matters for - / and %.
    double b = st.back();
    st.pop_back();
    double a = st.back();
    st.pop_back();
    double v = 0;
    switch (t.kind) {
      case '+':
        v = a + b;
        break;
      case '-':
        v = a - b;
        break;
      case '*':
        v = a * b;
        break;
      case '/':
        if (b == 0) return core::Fail("division by zero");
        v = a / b;
        break;
      case '%':
        v = TRY(Remainder(a, b));
        break;
      default:
        // Reached by a comma, which the tokenizer accepts as an operator.
        return core::Failf("unknown operator {}", quoteRune(static_cast<char32_t>(t.kind)));
    }
    st.push_back(v);
  }
  // "1 2" leaves two values here and "()" leaves none.
  if (st.size() != 1) return core::Fail("invalid expression");
  return st[0];
}

core::Result<double> EvalCalc(std::string_view expr) {
  std::string_view e = core::TrimSpace(expr);
  if (e.empty()) return core::Fail("expression is required");
  if (!RE2::FullMatch(re2::StringPiece(e.data(), e.size()), calcSafeRE())) {
    return core::Fail(
        "expression contains unsupported characters (allowed: digits + - * / % and parentheses)");
  }
  std::vector<calcTok> tokens = TRY(tokenizeCalc(e));
  std::vector<calcTok> rpn = TRY(toRPN(tokens));
  return evalRPN(rpn);
}

namespace {

class CalcSkill : public Base {
 public:
  skills::Meta Meta() const override {
    return {"calc",
            "Evaluate a numeric math expression (+ - * / % parentheses). Use instead of doing "
            "arithmetic in prose.",
            R"({"expression": "(40 * 12) / 8"})"};
  }
  core::Status Init(Env& env) override {
    expr_ = argString(env.args, "expression");
    // "expr" is a fallback name for the same argument.
    if (expr_.empty()) expr_ = argString(env.args, "expr");
    if (expr_.empty()) return core::Fail("missing required arg: expression");
    return {};
  }
  core::Status Run(Env& env) override {
    double v = TRY(EvalCalc(expr_));
    env.output = fmt::format("{} = {}", expr_, formatG(v));
    return {};
  }

 private:
  std::string expr_;
};

}  // namespace

std::unique_ptr<Lifecycle> newCalcSkill() { return std::make_unique<CalcSkill>(); }

}  // namespace skills
