#include "internal/quendaldesktop/skills/patterns.h"

#include <re2/re2.h>

#include <string>

namespace skills {
namespace {

RE2::Options Quiet() {
  RE2::Options o;
  o.set_log_errors(false);
  return o;
}

// Compiled once, when the package starts.
const RE2 kCalcSafe(R"(^[\d\s+\-*/().%,]+$)", Quiet());

}  // namespace

const RE2& calcSafeRE() { return kCalcSafe; }

core::Result<std::shared_ptr<const RE2>> compilePattern(std::string_view pattern, bool regex) {
  std::string src = regex ? std::string(pattern)
                          : RE2::QuoteMeta(re2::StringPiece(pattern.data(), pattern.size()));
  auto re = std::make_shared<const RE2>(src, Quiet());
  if (!re->ok()) return core::Fail(re->error());
  return re;
}

}  // namespace skills
