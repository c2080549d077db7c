// The manager link of a window: settings sync with the linked account, the
// sections that settings and profile saves push, the key backups are sealed
// with and the runtime status a manager is told.
#pragma once

#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "internal/shared/core/context.h"

namespace config {
class FileStore;
struct Config;
}  // namespace config
namespace agents {
class Store;
}
namespace llama {
class Manager;
}

namespace quendaldesktop {
namespace sync {
class Service;
}

namespace accountlink {

class AccountLink {
 public:
  struct Deps {
    std::shared_ptr<config::FileStore> cfg;
    std::shared_ptr<agents::Store> agents;
    std::shared_ptr<llama::Manager> runtime;
    // Where sync-cache.json lives.
    std::string app_dir;
  };
  explicit AccountLink(Deps deps);

  // Settings sync over the settings store and <app_dir>/sync-cache.json.
  sync::Service Sync() const;
  // Hands one settings section to the manager link for settings sync; the
  // caller waits and ignores the outcome.
  void PushSection(const core::ContextPtr& ctx, std::string_view section,
                   const nlohmann::ordered_json& value) const;
  // The "agents" section: every profile (never a key) and the settings'
  // default agent id; skipped when the profiles cannot be read.
  void PushAgents(const core::ContextPtr& ctx) const;
  // The local runtime's status text, else "ready" when reachable, else
  // "idle".
  std::string RuntimeStatus(const core::ContextPtr& ctx) const;

 private:
  const Deps deps_;
};

// The key backups are sealed with, from the account's session token and the
// node token; "" without a session token.
std::string BackupKey(const config::Config& cfg);

}  // namespace accountlink
}  // namespace quendaldesktop
