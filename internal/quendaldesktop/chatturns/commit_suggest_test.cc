/*
 * Checks the commit message helpers from the prompt text to the cleaned reply. The first two tests
 * compare plain strings, and the last one sends a request to a local fake model server and looks
 * at the body it received. Replies are queued on the server before the call that uses them.
 */
#include "internal/quendaldesktop/chatturns/commit_suggest.h"

#include <gtest/gtest.h>

#include "internal/quendaldesktop/agents/agent.h"
#include "internal/quendaldesktop/agents/profile.h"
#include "internal/shared/ai/fakemodel/fakemodel.h"

namespace quendaldesktop::chatturns {
namespace {

using namespace std::chrono_literals;

// Spelled out a second time, so that a change to the wording in the code fails here until it is
// repeated.
constexpr std::string_view kRules =
    "Write ONE conventional git commit message for the staged workspace changes.\n"
    "Rules: first line <= 72 chars; type(scope): summary; types: feat, fix, chore, docs, "
    "refactor, perf, test, build, ci.\n"
    "Reply with ONLY the commit message text.\n\n"
    "Changed paths:\n";

TEST(CommitSuggestion, Prompt) {
  EXPECT_EQ(commitMessagePrompt({"a.go", "docs/"}, " a.go | 2 +-\n"),
            std::string(kRules) + "a.go\ndocs/\n\nDiff stat:\n a.go | 2 +-\n");
  // Without paths or a stat the headings still stand, with nothing under them.
  EXPECT_EQ(commitMessagePrompt({}, ""), std::string(kRules) + "\n\nDiff stat:\n");

  // Both lists are cut at their byte limits, even inside a character.
  std::vector<std::string> paths(1000, "dir/file.go");  // 11,999 bytes joined
  // The last character takes two bytes, which makes 2001 in all, one over the limit, so the cut
  // falls between them.
  std::string stat = std::string(1999, 's') + "é";
  std::string prompt = commitMessagePrompt(paths, stat);
  std::string joined =
      prompt.substr(kRules.size(), prompt.find("\n\nDiff stat:\n") - kRules.size());
  EXPECT_EQ(joined.size(), kCommitPromptPathBytes + std::string_view("\n…").size());
  EXPECT_TRUE(joined.ends_with("\n…"));
  // The heading with its line feeds is 13 bytes long, so the rest is the stat alone.
  std::string tail = prompt.substr(prompt.find("\n\nDiff stat:\n") + 13);
  // The first byte of the split character stays in front of the mark.
  EXPECT_EQ(tail, std::string(1999, 's') + "\xC3\n…");
}

TEST(CommitSuggestion, CleanReply) {
  struct Case {
    std::string reply, want;
  } cases[] = {
      {"  feat: add x \n", "feat: add x"},
      {"`fix(ui): y`", "fix(ui): y"},
      {"\"\"`docs: z`\"", "docs: z"},
      {"```\nfeat: multi\n\nbody line\n```", "\nfeat: multi\n\nbody line\n"},
      {" `\" ", ""},
      {"", ""},
  };
  // Only the ends are trimmed: the fenced reply loses its backquotes but keeps the line feeds that
  // stood inside them.
  for (const auto& c : cases) EXPECT_EQ(cleanCommitSuggestion(c.reply), c.want) << c.reply;
}

TEST(CommitSuggestion, AsksTheModelOnce) {
  auto server = fakemodel::Server::Start();
  ASSERT_TRUE(server) << server.error().message();
  agents::Config profile;
  profile.name = "Fake";
  profile.kind = "api";
  profile.base_url = (*server)->BaseURL() + "/v1";
  auto agent = agents::BuildWithTimeout("", 60s, profile);
  ASSERT_TRUE(agent) << agent.error().message();
  auto ctx = core::Context::Background();

  (*server)->Push(fakemodel::Text("`feat(git): suggest messages`\n"));
  EXPECT_EQ(suggestCommitWith(ctx, **agent, {"a.go"}, "stat"), "feat(git): suggest messages");
  auto requests = (*server)->Requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& body = requests[0].json;
  ASSERT_EQ(body["messages"].size(), 1u);
  EXPECT_EQ(body["messages"][0]["role"], "user");
  EXPECT_EQ(body["messages"][0]["content"], commitMessagePrompt({"a.go"}, "stat"));
  // The request leaves these fields out altogether instead of sending a default.
  EXPECT_FALSE(body.contains("temperature"));
  EXPECT_FALSE(body.contains("max_tokens"));

  (*server)->Push(fakemodel::Status(500, "boom"));
  // An HTTP error gives the same empty string as the blank reply below.
  EXPECT_EQ(suggestCommitWith(ctx, **agent, {"a.go"}, "stat"), "");
  (*server)->Push(fakemodel::Text("  \"\"  "));
  // This call succeeds, but white space and quotes are all the reply holds, so the clean-up leaves
  // nothing.
  EXPECT_EQ(suggestCommitWith(ctx, **agent, {"a.go"}, "stat"), "");
}

}  // namespace
}  // namespace quendaldesktop::chatturns
