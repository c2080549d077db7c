// The token usage a chat turn records.
#include "internal/quendaldesktop/agentloop/agentloop.h"
#include "internal/quendaldesktop/chatturns/chat_turns.h"
#include "internal/quendaldesktop/config/file_store.h"
#include "internal/quendaldesktop/tokenusage/store.h"

namespace quendaldesktop::chatturns {

void ChatTurns::RecordUsage(const core::ContextPtr& ctx,
                            const std::vector<::agentloop::Result>& runs) const {
  // Every run of the turn spent tokens (continuation and retry runs too), so
  // the turn counts their sum.
  agentloop::TokenUsage usage;
  for (const auto& run : runs) {
    const auto& u = run.usage;
    usage.prompt_tokens += u.prompt_tokens;
    usage.completion_tokens += u.completion_tokens;
    usage.total_tokens +=
        u.total_tokens != 0 ? u.total_tokens : u.prompt_tokens + u.completion_tokens;
  }
  if (!deps_.token_usage || usage.IsZero()) return;
  // Counted unless the user turned tracking off; unreadable settings count.
  auto cfg = deps_.cfg->Load(ctx);
  if (cfg && !cfg->ui.track_token_usage) return;
  (void)deps_.token_usage->Record(ctx, usage.prompt_tokens, usage.completion_tokens,
                                  usage.total_tokens);
}

}  // namespace quendaldesktop::chatturns
