/*
 * Checks, with tables of replies, where the cut starts and ends and which replies give nullopt.
 */
#include "internal/shared/ai/chat/replyjson.h"

#include <gtest/gtest.h>

namespace chat {
namespace {

// The case with a stray "}" after the prose shows that braces are not balanced: the cut runs to
// the last one, and the result is not valid JSON.
TEST(ReplyJSON, CutsToTheOutermostObject) {
  struct Case {
    std::string reply;
    std::optional<std::string> want;
  } cases[] = {
      {"  {\"a\":1}  ", "{\"a\":1}"},
      {"```json\n{\"a\":{\"b\":2}}\n```", "{\"a\":{\"b\":2}}"},
      {"Here you go: {\"a\":1} hope it helps }", "{\"a\":1} hope it helps }"},
      {"no object here", std::nullopt},
      {"} backwards {", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(JSONFromReply(c.reply, ReplyJSON::kObject), c.want) << c.reply;
  }
}

// Two arrays in one reply, "[1] and [2]", come back as one piece with the prose between them.
TEST(ReplyJSON, CutsToTheOutermostArray) {
  struct Case {
    std::string reply;
    std::optional<std::string> want;
  } cases[] = {
      {"[]", "[]"},
      {"Here you go:\n```json\n[{\"id\":\"x\"}]\n```\nEnjoy", "[{\"id\":\"x\"}]"},
      {"no brackets at all", std::nullopt},
      {"] before [", std::nullopt},
      {"[1] and [2]", "[1] and [2]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(JSONFromReply(c.reply, ReplyJSON::kArray), c.want) << c.reply;
  }
}

}  // namespace
}  // namespace chat
