// Daily token usage: the two routes that show and clear the counts, and the
// recording call of chat turns.
#include "internal/quendaldesktop/agentloop/agentloop.h"
#include "internal/quendaldesktop/app.h"
#include "internal/quendaldesktop/config/file_store.h"
#include "internal/quendaldesktop/reply/reply.h"
#include "internal/quendaldesktop/tokenusage/store.h"
#include "internal/shared/jsonutil/json.h"

namespace quendaldesktop {

void App::recordChatUsage(const core::ContextPtr& ctx,
                          const std::vector<::agentloop::Result>& runs) {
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
  if (!processStores().token_usage || usage.IsZero()) return;
  // Counted unless the user turned tracking off; unreadable settings count.
  auto cfg = processStores().cfg_store->Load(ctx);
  if (cfg && !cfg->ui.track_token_usage) return;
  (void)processStores().token_usage->Record(ctx, usage.prompt_tokens, usage.completion_tokens,
                                            usage.total_tokens);
}

void App::handleTokenUsage(W& w, R& r) {
  if (!processStores().token_usage)
    return writeJSON(w, 200, tokenusage::ToJson(tokenusage::Summary{}));
  auto summary = processStores().token_usage->Summary(r.Query("group"));
  if (!summary) return writeErr(w, 500, summary.error());
  writeJSON(w, 200, tokenusage::ToJson(*summary));
}

void App::handleClearTokenUsage(W& w, R& r) {
  if (processStores().token_usage) {
    if (auto st = processStores().token_usage->Clear(r.ctx()); !st)
      return writeErr(w, 500, st.error());
  }
  writeJSON(w, 200, jsonutil::Object().Put("ok", true));
}

}  // namespace quendaldesktop
