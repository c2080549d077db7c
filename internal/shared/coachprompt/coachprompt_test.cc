/*
 * Checks the extraction against a table of replies, covering letter case, repeated markers, white
 * space and replies without a usable marker.
 */
#include "internal/shared/coachprompt/coachprompt.h"

#include <gtest/gtest.h>

namespace coachprompt {
namespace {

// In "first marker wins" the capture runs from the first marker to the end of the text, so the
// second marker stays in the result.
TEST(ExtractAgentPrompt, Table) {
  struct Case {
    std::string name, reply, want;
  } cases[] = {
      {"no marker", "Tell me more about the goal.", ""},
      {"marker and prompt", "Here is a plan.\n\n**Agent prompt:**\nAdd a README section.",
       "Add a README section."},
      {"lower-case marker", "**agent PROMPT:** fix the login bug", "fix the login bug"},
      {"first marker wins", "**Agent prompt:** one\n**Agent prompt:** two",
       "one\n**Agent prompt:** two"},
      {"marker at the end", "Almost there.\n**Agent prompt:**  \n", ""},
      {"several lines kept whole", "**Agent prompt:**\n\n  Step one.\n\n  Step two.  \n\n",
       "Step one.\n\n  Step two."},
      {"marker without bold", "Agent prompt: do it", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ExtractAgentPrompt(c.reply), c.want) << c.name;
}

}  // namespace
}  // namespace coachprompt
