/*
 * Cuts the agent prompt out of a reply with one regular expression, trimming before and after the
 * match.
 */
#include "internal/shared/coachprompt/coachprompt.h"

#include <re2/re2.h>

#include "internal/shared/core/strings.h"

namespace coachprompt {
namespace {

// Built on first use and never freed, so no destructor runs at exit.
const RE2& agentPromptRE() {
  static const RE2* re = new RE2(R"((?is)\*\*Agent prompt:\*\*\s*\n?([\s\S]*)$)");
  return *re;
}

}  // namespace

std::string ExtractAgentPrompt(std::string_view reply) {
  std::string_view trimmed = core::TrimSpace(reply);
  re2::StringPiece captured;
  if (!RE2::PartialMatch(re2::StringPiece(trimmed.data(), trimmed.size()), agentPromptRE(),
                         &captured)) {
    // A marker with nothing after it also yields "".
    return "";
  }
  return core::TrimSpaceCopy(std::string_view(captured.data(), captured.size()));
}

}  // namespace coachprompt
