// Daily token usage: the two routes that show and clear the counts (chat
// turns record it: ChatTurns::RecordUsage).
#include "internal/quendaldesktop/app.h"
#include "internal/quendaldesktop/config/file_store.h"
#include "internal/quendaldesktop/reply/reply.h"
#include "internal/quendaldesktop/tokenusage/store.h"
#include "internal/shared/jsonutil/json.h"

namespace quendaldesktop {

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
