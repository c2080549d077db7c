// Machine resources and the user's limits: GET /api/resources, POST
// /api/resources/limits and POST /api/resources/profile.
#include "internal/quendaldesktop/app.h"
#include "internal/quendaldesktop/config/file_store.h"
#include "internal/quendaldesktop/handler_bodies.h"
#include "internal/quendaldesktop/llama/llama.h"
#include "internal/quendaldesktop/machine/machine.h"
#include "internal/quendaldesktop/reply/reply.h"
#include "internal/quendaldesktop/resources/monitor.h"
#include "internal/shared/jsonutil/json.h"

namespace quendaldesktop {
namespace {

// Reports machine readings beside the limits in force, and changes those limits directly or from a
// named profile. The monitor holds the limits in use and the config store keeps them. Both writes
// hand the new limits to the monitor first, then save them together with the runtime's context
// size in one config update.
constexpr std::string_view kNoMonitor = "resource monitor not initialized";

jsonutil::Json LimitsReply(const resources::Limits& l) {
  return jsonutil::Object().Put("limits", resources::ToJson(l));
}

}  // namespace

void App::handleGetResources(W& w, R& r) {
  if (!resource_mon_) return writeErr(w, 500, kNoMonitor);
  machine_->SyncPaths();
  resources::Snapshot snap = resource_mon_->Collect(r.ctx());
  resources::Limits limits = resource_mon_->Limits();
  llama::RuntimeStatus runtime = processStores().runtime->Status(r.ctx());
  // Both parts must hold: a running status from a runtime that cannot be reached is reported as
  // not running.
  bool llama_running = runtime.Reachable && runtime.Status == llama::kStatusRunning;
  std::string llama_model_path = runtime.ModelPath;
  // Worked out from the same limits and snapshot that go into the reply, so the three agree.
  auto pressure = resources::Pressure(limits, snap);
  writeJSON(w, 200,
            jsonutil::Object()
                .Put("snapshot", resources::ToJson(snap))
                .Put("limits", resources::ToJson(limits))
                .Put("pressure", pressure)
                .Put("recommendedProfile", resources::RecommendedProfile(snap.memory_total))
                .Put("llamaRunning", llama_running)
                .Put("llamaModelPath", llama_model_path));
}

core::Result<App::Json> App::handleSaveResourceLimits(R& r, const resources::Limits& body) {
  // The normalized copy goes to the monitor, the config and the reply, so the client sees what was
  // kept, which may differ from what it sent.
  resources::Limits limits = body.Normalize();
  // A missing monitor is no error here: the limits are still saved.
  if (resource_mon_) resource_mon_->SetLimits(limits);
  // One read-modify-write, so a concurrent settings change is not lost.
  auto saved = processStores().cfg_store->Update(r.ctx(), [&](config::Config& cfg) -> core::Status {
    cfg.resources = resources::ConfigFromLimits(limits);
    // A smaller context limit also lowers the runtime's configured size.
    if (limits.max_context_size > 0 && limits.max_context_size < cfg.llama.context_size) {
      // With 8192 configured, a limit of 4096 lowers it to 4096, while 16384 or 0 leaves 8192.
      cfg.llama.context_size = limits.max_context_size;
    }
    return {};
  });
  if (!saved) return FailWith(500, saved.error());
  return LimitsReply(limits);
}

core::Result<App::Json> App::handleApplyResourceProfile(R& r, const ProfileBody& body) {
  if (!resource_mon_) return FailWith(500, kNoMonitor);
  uint64_t total = resource_mon_->Snapshot().memory_total;
  // A total of 0 counts as no reading yet, so a fresh one is taken before the profile is sized.
  if (total == 0) total = resource_mon_->Collect(r.ctx()).memory_total;
  resources::Limits limits = resources::ProfileLimits(body.profile, total);
  resource_mon_->SetLimits(limits);
  auto saved = processStores().cfg_store->Update(r.ctx(), [&](config::Config& cfg) -> core::Status {
    // With 8192 configured, a profile giving 16384 raises it to 16384, where
    // handleSaveResourceLimits would leave it; 0 changes nothing.
    cfg.resources = resources::ConfigFromLimits(limits);
    // The profile's context size replaces the runtime's, up or down.
    if (limits.max_context_size > 0) cfg.llama.context_size = limits.max_context_size;
    return {};
  });
  if (!saved) return FailWith(500, saved.error());
  // The limits as the profile gave them (an empty name stays empty here).
  return LimitsReply(limits);
}

}  // namespace quendaldesktop
