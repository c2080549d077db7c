// Test support: process stores for an App whose agent keys live in a file
// and whose local runtime has the given options. Tests only.
#pragma once

#include <memory>
#include <string>

#include "internal/quendaldesktop/agents/profile.h"
#include "internal/quendaldesktop/app.h"
#include "internal/quendaldesktop/llama/llama.h"

namespace quendaldesktop {

inline ProcessStores TestRuntimeStores(const std::string& app_dir, llama::Options options) {
  ProcessStores stores;
  stores.agent_store = std::make_shared<agents::Store>(
      app_dir + "/agents.json",
      std::make_shared<agents::FileSecretStore>(app_dir + "/agent-keys.json"));
  stores.runtime = std::make_shared<llama::Manager>(std::move(options));
  return stores;
}

}  // namespace quendaldesktop
