// Test support: process services for an App whose agent keys live in a file
// and whose local runtime has the given options. Tests only.
#pragma once

#include <memory>
#include <string>

#include "internal/quendaldesktop/agents/profile.h"
#include "internal/quendaldesktop/app_options.h"
#include "internal/quendaldesktop/llama/llama.h"
#include "internal/quendaldesktop/processservices/process_services.h"

namespace quendaldesktop {

inline processservices::ProcessStores TestRuntimeStores(const std::string& app_dir,
                                                        llama::Options options) {
  processservices::ProcessStores stores;
  stores.agent_store = std::make_shared<agents::Store>(
      app_dir + "/agents.json",
      std::make_shared<agents::FileSecretStore>(app_dir + "/agent-keys.json"));
  stores.runtime = std::make_shared<llama::Manager>(std::move(options));
  return stores;
}

// The process's services over those stores (the others made as usual).
inline std::shared_ptr<processservices::ProcessServices> TestRuntimeProcess(
    const std::string& app_dir, llama::Options options) {
  processservices::ProcessStores stores = TestRuntimeStores(app_dir, std::move(options));
  return processservices::ProcessServices::New(app_dir, &stores);
}

}  // namespace quendaldesktop
