// Agent resolution: an agent id ("" or "auto" choose) to a ready agent, with
// the local llama-server started or reused first for a local profile.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/quendaldesktop/runsetup/installed_models.h"
#include "internal/shared/core/context.h"
#include "internal/shared/core/error.h"

namespace agents {
class Agent;
struct Config;
class Store;
}  // namespace agents
namespace config {
class FileStore;
}
namespace llama {
class Manager;
}
namespace resources {
class Monitor;
}

namespace quendaldesktop::runsetup {

// A local profile's runtime is still not reachable after it was started:
// "local model %q is not running" (the profile's name), or "local model
// runtime is not running" without a name. The chat answers it 503
// "local_runtime_down".
inline const core::ErrorKind kErrLocalRuntimeDown{"local model runtime is not running"};
core::Error localRuntimeDownError(std::string_view model);

// Limits of one model request of agents made by Resolve and by ResolveLoop,
// and of the wait for a started local runtime.
inline constexpr std::chrono::seconds kAgentRequestTimeout{120};
inline constexpr std::chrono::seconds kLoopAgentRequestTimeout{600};
inline constexpr std::chrono::seconds kLocalRuntimeReadyLimit{90};

class AgentResolver {
 public:
  struct Deps {
    std::shared_ptr<config::FileStore> cfg;
    std::shared_ptr<agents::Store> agents;
    std::shared_ptr<llama::Manager> runtime;
    // The model file of a local profile (none matches without it).
    std::shared_ptr<InstalledModels> installed;
    // The resource limits of the runtime (the runtime chooses without).
    std::shared_ptr<resources::Monitor> resources;
  };
  explicit AgentResolver(Deps deps);

  // An agent for an id, ready to call: a local profile first gets its
  // llama-server started or reused.
  core::Result<std::shared_ptr<agents::Agent>> Resolve(const core::ContextPtr& ctx,
                                                       std::string_view id) const;
  // The same with the longer request limit of autonomous runs.
  core::Result<std::shared_ptr<agents::Agent>> ResolveLoop(const core::ContextPtr& ctx,
                                                           std::string_view id) const;
  core::Result<agents::Config> Profile(const core::ContextPtr& ctx, std::string_view id) const;
  // The first local profile when the runtime is reachable, else the default
  // profile, else the first one; ErrNoAgents without profiles.
  core::Result<agents::Config> AutoProfile(const core::ContextPtr& ctx) const;
  // The runtime's base URL for a local profile ("" for any other).
  core::Result<std::string> LocalRuntimeBaseURL(const core::ContextPtr& ctx,
                                                const agents::Config& profile) const;
  // Makes sure the runtime serves a local profile's installed model.
  core::Status EnsureLocalRuntime(const core::ContextPtr& ctx, const agents::Config& profile) const;
  // EnsureLocalRuntime for the profile "auto" picks.
  core::Status WarmDefaultLocalRuntime(const core::ContextPtr& ctx) const;

 private:
  core::Result<std::shared_ptr<agents::Agent>> resolveWithTimeout(
      const core::ContextPtr& ctx, std::string_view id, std::chrono::nanoseconds timeout) const;

  Deps deps_;
};

}  // namespace quendaldesktop::runsetup
