// Agent resolution: an agent id ("" or "auto" choose) to a ready agent, with
// the local llama-server started or reused for a local profile.
#include <algorithm>

#include "internal/quendaldesktop/agents/agent.h"
#include "internal/quendaldesktop/agents/profile.h"
#include "internal/quendaldesktop/app.h"
#include "internal/quendaldesktop/config/file_store.h"
#include "internal/quendaldesktop/llama/llama.h"
#include "internal/quendaldesktop/resources/monitor.h"
#include "internal/shared/core/strings.h"

namespace quendaldesktop {

// Both forms are built on kErrLocalRuntimeDown; a known name is added to the text, as in: local
// model "gemma" is not running.
core::Error localRuntimeDownError(std::string_view model) {
  if (model.empty()) return core::Error(kErrLocalRuntimeDown);
  return core::Error("local model " + core::GoQuote(model) + " is not running",
                     &kErrLocalRuntimeDown);
}

// Null is replaced by NoInstalledModels(), since ensureLocalRuntime calls through the pointer
// without a check.
void App::SetInstalledModels(std::shared_ptr<InstalledModels> models) {
  std::lock_guard lock(models_mu_);
  models_ = models ? std::move(models) : NoInstalledModels();
}

// Returns a shared owner copied under the lock. The caller's object stays alive if
// SetInstalledModels swaps in another, and the lock is not held while a model is resolved.
std::shared_ptr<InstalledModels> App::installedModels() const {
  std::lock_guard lock(models_mu_);
  return models_;
}

core::Result<agents::Config> App::resolveAgentConfig(const core::ContextPtr& ctx,
                                                     std::string_view id) const {
  // Spaces around the id and the case of "auto" do not matter, so " AUTO " chooses too. Any other
  // id is looked up trimmed, with its case kept.
  std::string_view trimmed = core::TrimSpace(id);
  if (trimmed.empty() || core::EqualFoldASCII(trimmed, "auto")) return resolveAutoAgentConfig(ctx);
  return stores_.agent_store->Get(ctx, trimmed);
}

// While the runtime is reachable the first local profile wins, even over the default one;
// otherwise the default profile, else the first in the list. With A (remote, default) and B
// (local), the answer is B while the runtime is reachable and A when it is not.
core::Result<agents::Config> App::resolveAutoAgentConfig(const core::ContextPtr& ctx) const {
  auto profiles = TRY(stores_.agent_store->List(ctx));
  // The last fallback below is profiles.front(), which needs a list that is not empty.
  if (profiles.empty()) return core::Fail(agents::ErrNoAgents);
  if (stores_.runtime->Status(ctx).Reachable) {
    auto local = std::find_if(profiles.begin(), profiles.end(), agents::TargetsLocalRuntime);
    if (local != profiles.end()) return *local;
  }
  auto def = std::find_if(profiles.begin(), profiles.end(),
                          [](const agents::Config& p) { return p.is_default; });
  return def != profiles.end() ? *def : profiles.front();
}

core::Result<std::shared_ptr<agents::Agent>> App::resolveAgentWithTimeout(
    const core::ContextPtr& ctx, std::string_view id, std::chrono::nanoseconds timeout) const {
  agents::Config profile = TRY(resolveAgentConfig(ctx, id));
  // Must come before the build: for a local profile this starts or reuses the server, and its
  // address is known only afterwards.
  std::string base_url = TRY(localRuntimeBaseURL(ctx, profile));
  return agents::BuildWithTimeout(base_url, timeout, profile);
}

core::Result<std::shared_ptr<agents::Agent>> App::resolveAgent(const core::ContextPtr& ctx,
                                                               std::string_view id) const {
  return resolveAgentWithTimeout(ctx, id, kAgentRequestTimeout);
}

core::Result<std::shared_ptr<agents::Agent>> App::resolveLoopAgent(const core::ContextPtr& ctx,
                                                                   std::string_view id) const {
  return resolveAgentWithTimeout(ctx, id, kLoopAgentRequestTimeout);
}

core::Result<std::string> App::localRuntimeBaseURL(const core::ContextPtr& ctx,
                                                   const agents::Config& profile) const {
  // An empty address is no error; it means that the profile does not use the local runtime.
  if (!agents::TargetsLocalRuntime(profile)) return std::string();
  TRY(ensureLocalRuntime(ctx, profile));
  // Asked again after the start, because the status seen inside ensureLocalRuntime may predate it.
  // A server that has gone away since is reported as an error instead of giving an agent a dead
  // address.
  llama::RuntimeStatus st = stores_.runtime->Status(ctx);
  if (!st.Reachable) return std::unexpected(localRuntimeDownError(profile.name));
  return st.BaseURL;
}

core::Status App::ensureLocalRuntime(const core::ContextPtr& ctx,
                                     const agents::Config& profile) const {
  if (!agents::TargetsLocalRuntime(profile)) return {};
  // Resolved first, so that a model that cannot be found fails before the runtime is touched.
  std::string model_path = TRY(installedModels()->ResolveForAgent(profile.name, profile.model));

  // Unreadable settings do not stop the start; a default LlamaConfig is used, and for port and
  // context size a value of 0 or less means the built-in default.
  auto loaded = stores_.cfg_store->Load(ctx);
  config::LlamaConfig settings = loaded ? loaded->llama : config::LlamaConfig{};
  int port = settings.port > 0 ? static_cast<int>(settings.port) : llama::defaultPort;
  int64_t context = settings.context_size > 0 ? settings.context_size : llama::kDefaultContextSize;
  int64_t threads = 0;  // without a resource monitor the runtime chooses
  if (resource_mon_) {
    resources::Limits limits = resource_mon_->Limits();
    // The monitor's limits are applied on top of the configured or default context size, so this
    // must follow the line that picks it.
    context = resources::EffectiveContextSize(limits, context);
    threads = resources::EffectiveThreads(limits);
  }

  llama::Manager& runtime = *stores_.runtime;
  llama::RuntimeStatus st = runtime.Status(ctx);
  // A server is reused when it is reachable, running and has this very model path. Port, context
  // size and threads are not compared, so a change to those alone does not start it again.
  if (st.Reachable && st.Status == llama::kStatusRunning && st.ModelPath == model_path) return {};

  llama::RuntimeConfig cfg;
  cfg.BinaryPath = settings.binary_path;
  cfg.ModelPath = model_path;
  cfg.Port = port;
  cfg.ContextSize = context;
  cfg.Threads = threads;
  TRY(runtime.Start(ctx, cfg));
  // Start may return before the server answers, so the outcome of the wait is the result.
  return runtime.WaitUntilReady(ctx, kLocalRuntimeReadyLimit).err;
}

// Picks the same profile that the id "auto" would. A remote choice is a success with nothing
// started, while an empty or unreadable profile list is an error.
core::Status App::warmDefaultLocalRuntime(const core::ContextPtr& ctx) const {
  agents::Config profile = TRY(resolveAutoAgentConfig(ctx));
  if (!agents::TargetsLocalRuntime(profile)) return {};
  return ensureLocalRuntime(ctx, profile);
}

}  // namespace quendaldesktop
