/*
 * Turns an agent id into a built agent. Resolve and ResolveLoop differ only in the timeout they
 * pass on: the profile is looked up, then the local runtime is brought up if that profile targets
 * it, and last the agent is built with the resulting base URL. The resolver holds no state of its
 * own beyond its dependencies; whether the runtime is up is asked from the manager each time.
 */
#include "internal/quendaldesktop/runsetup/agents.h"

#include <algorithm>

#include "internal/quendaldesktop/agents/agent.h"
#include "internal/quendaldesktop/agents/profile.h"
#include "internal/quendaldesktop/config/file_store.h"
#include "internal/quendaldesktop/llama/llama.h"
#include "internal/quendaldesktop/resources/monitor.h"
#include "internal/shared/core/strings.h"

namespace quendaldesktop::runsetup {

core::Error localRuntimeDownError(std::string_view model) {
  if (model.empty()) return core::Error(kErrLocalRuntimeDown);
  return core::Error("local model " + core::GoQuote(model) + " is not running",
                     &kErrLocalRuntimeDown);
}

AgentResolver::AgentResolver(Deps deps) : deps_(std::move(deps)) {
  // EnsureLocalRuntime uses this pointer without a check, so it must not stay null. The resource
  // monitor may be null and is checked there; cfg, agents and runtime have to be set by the
  // caller.
  if (!deps_.installed) deps_.installed = NoInstalledModels();
}

core::Result<agents::Config> AgentResolver::Profile(const core::ContextPtr& ctx,
                                                    std::string_view id) const {
  std::string_view trimmed = core::TrimSpace(id);
  if (trimmed.empty() || core::EqualFoldASCII(trimmed, "auto")) return AutoProfile(ctx);
  return deps_.agents->Get(ctx, trimmed);
}

core::Result<agents::Config> AgentResolver::AutoProfile(const core::ContextPtr& ctx) const {
  auto profiles = TRY(deps_.agents->List(ctx));
  if (profiles.empty()) return core::Fail(agents::ErrNoAgents);
  // A reachable runtime outranks the default flag: with a remote default listed first and a local
  // profile second, the local one is picked while the runtime is up and the remote one when it is
  // down.
  if (deps_.runtime->Status(ctx).Reachable) {
    auto local = std::find_if(profiles.begin(), profiles.end(), agents::TargetsLocalRuntime);
    if (local != profiles.end()) return *local;
  }
  auto def = std::find_if(profiles.begin(), profiles.end(),
                          [](const agents::Config& p) { return p.is_default; });
  // front() is valid because an empty list has already returned above.
  return def != profiles.end() ? *def : profiles.front();
}

core::Result<std::shared_ptr<agents::Agent>> AgentResolver::resolveWithTimeout(
    const core::ContextPtr& ctx, std::string_view id, std::chrono::nanoseconds timeout) const {
  agents::Config profile = TRY(Profile(ctx, id));
  std::string base_url = TRY(LocalRuntimeBaseURL(ctx, profile));
  return agents::BuildWithTimeout(base_url, timeout, profile);
}

core::Result<std::shared_ptr<agents::Agent>> AgentResolver::Resolve(const core::ContextPtr& ctx,
                                                                    std::string_view id) const {
  return resolveWithTimeout(ctx, id, kAgentRequestTimeout);
}

core::Result<std::shared_ptr<agents::Agent>> AgentResolver::ResolveLoop(const core::ContextPtr& ctx,
                                                                        std::string_view id) const {
  return resolveWithTimeout(ctx, id, kLoopAgentRequestTimeout);
}

core::Result<std::string> AgentResolver::LocalRuntimeBaseURL(const core::ContextPtr& ctx,
                                                             const agents::Config& profile) const {
  if (!agents::TargetsLocalRuntime(profile)) return std::string();
  TRY(EnsureLocalRuntime(ctx, profile));
  // The status is asked again after the start, since the base URL comes from it and the runtime
  // may have gone down in the meantime.
  llama::RuntimeStatus st = deps_.runtime->Status(ctx);
  if (!st.Reachable) return std::unexpected(localRuntimeDownError(profile.name));
  return st.BaseURL;
}

core::Status AgentResolver::EnsureLocalRuntime(const core::ContextPtr& ctx,
                                               const agents::Config& profile) const {
  if (!agents::TargetsLocalRuntime(profile)) return {};
  std::string model_path = TRY(deps_.installed->ResolveForAgent(profile.name, profile.model));

  auto loaded = deps_.cfg->Load(ctx);
  // Settings that fail to load do not stop the start; the defaults are used instead. A port or
  // context size of 0 or less also falls back to its default below.
  config::LlamaConfig settings = loaded ? loaded->llama : config::LlamaConfig{};
  int port = settings.port > 0 ? static_cast<int>(settings.port) : llama::defaultPort;
  int64_t context = settings.context_size > 0 ? settings.context_size : llama::kDefaultContextSize;
  int64_t threads = 0;  // without a resource monitor the runtime chooses
  if (deps_.resources) {
    resources::Limits limits = deps_.resources->Limits();
    context = resources::EffectiveContextSize(limits, context);
    threads = resources::EffectiveThreads(limits);
  }

  llama::Manager& runtime = *deps_.runtime;
  llama::RuntimeStatus st = runtime.Status(ctx);
  // Reuse needs the same model file as well as a running, reachable server. Port, context size and
  // threads are not compared, so changing only those leaves a running server as it is.
  if (st.Reachable && st.Status == llama::kStatusRunning && st.ModelPath == model_path) return {};

  llama::RuntimeConfig cfg;
  cfg.BinaryPath = settings.binary_path;
  cfg.ModelPath = model_path;
  cfg.Port = port;
  cfg.ContextSize = context;
  cfg.Threads = threads;
  TRY(runtime.Start(ctx, cfg));
  // A successful Start alone is not enough: the caller gets its answer only after the wait ends,
  // with the error of that wait if there was one.
  return runtime.WaitUntilReady(ctx, kLocalRuntimeReadyLimit).err;
}

// With the runtime down, AutoProfile yields a local profile only if it is the default, or the
// first in the list when none is. Otherwise this returns success and starts nothing.
core::Status AgentResolver::WarmDefaultLocalRuntime(const core::ContextPtr& ctx) const {
  agents::Config profile = TRY(AutoProfile(ctx));
  if (!agents::TargetsLocalRuntime(profile)) return {};
  return EnsureLocalRuntime(ctx, profile);
}

}  // namespace quendaldesktop::runsetup
