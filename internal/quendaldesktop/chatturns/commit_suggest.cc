/*
 * Turns a list of changed paths and a diff stat into one user message, sends it to an agent and
 * cleans the reply. ChatTurns resolves the agent by its id and hands over to the free function,
 * which works with an agent from anywhere. Failures on the way become an empty string, so callers
 * cannot tell them from a reply with nothing in it.
 */
#include "internal/quendaldesktop/chatturns/commit_suggest.h"

#include "internal/quendaldesktop/agents/agent.h"
#include "internal/quendaldesktop/chatturns/chat_turns.h"
#include "internal/quendaldesktop/runsetup/agents.h"
#include "internal/shared/core/strings.h"

namespace quendaldesktop::chatturns {
namespace {

constexpr std::string_view kCommitPromptRules =
    "Write ONE conventional git commit message for the staged workspace changes.\n"
    "Rules: first line <= 72 chars; type(scope): summary; types: feat, fix, chore, docs, "
    "refactor, perf, test, build, ci.\n"
    "Reply with ONLY the commit message text.\n\n"
    "Changed paths:\n";

// Bytes, not characters: a split character is repaired where the text is
// encoded.
std::string CutBytes(std::string text, size_t limit) {
  // A text of exactly the limit stays whole. The mark comes on top of it: 4000 bytes of paths
  // become 4004, as the line feed takes one byte and the ellipsis three.
  if (text.size() <= limit) return text;
  text.resize(limit);
  return text + "\n…";
}

}  // namespace

std::string commitMessagePrompt(const std::vector<std::string>& paths, std::string_view stat) {
  return std::string(kCommitPromptRules) +
         CutBytes(core::Join(paths, "\n"), kCommitPromptPathBytes) + "\n\nDiff stat:\n" +
         CutBytes(std::string(stat), kCommitPromptStatBytes);
}

std::string cleanCommitSuggestion(std::string_view reply) {
  // White space goes first, or a line feed after the closing quote would shield it. White space
  // inside the quotes stays.
  return std::string(core::TrimChars(core::TrimSpace(reply), "`\""));
}

std::string suggestCommitWith(const core::ContextPtr& ctx, agents::Agent& agent,
                              const std::vector<std::string>& paths, std::string_view stat) {
  agents::ChatRequest req;
  req.messages.push_back({.role = "user", .content = commitMessagePrompt(paths, stat)});
  auto resp = agent.Chat(ctx, req);
  if (!resp) return "";
  return cleanCommitSuggestion(resp->message);
}

std::string ChatTurns::SuggestCommit(const core::ContextPtr& ctx, std::string_view agent_id,
                                     const std::vector<std::string>& paths,
                                     std::string_view stat) const {
  auto agent = agents_.Resolve(ctx, agent_id);
  // Both the lookup and the pointer it gives are checked, because the agent is dereferenced next.
  if (!agent || !*agent) return "";
  return suggestCommitWith(ctx, **agent, paths, stat);
}

}  // namespace quendaldesktop::chatturns
