// What exists once per process: the stores every window's App shares (one
// lock and one in-memory copy per file), the supervised local runtime, the
// installed models and their downloads, the model catalog and its
// refreshes, sign-in and telemetry, the composer hand-off and the table of
// job runners. Start-up makes it once; it stops what it owns at Shutdown.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace config {
class FileStore;
}
namespace appstate {
class Store;
}
namespace provenance {
class Key;
}
namespace localenv {
class Records;
}
namespace agents {
class Store;
}
namespace llama {
class Manager;
}
namespace tokenusage {
class Store;
}
namespace models {
class Registry;
}
namespace modelcatalog {
class BackgroundRefresher;
}
namespace modelforge {
class Store;
}
namespace auth {
class Service;
}
namespace telemetry {
class Client;
}

namespace quendaldesktop {
namespace models {
class Manager;
}
namespace jobdrain {
class JobRunners;
}

namespace processservices {

struct ProcessStores {
  std::shared_ptr<config::FileStore> cfg_store;
  std::shared_ptr<appstate::Store> app_state;
  // What the program wrote to each workspace's variable files: the
  // "localenv" folder.
  std::shared_ptr<localenv::Records> env_records;
  // The key of the proofs that records the program acts on by itself are
  // its own (provenance.h), in the "provenance" folder.
  std::shared_ptr<const provenance::Key> proof_key;
  // Agent profiles, agents.json.
  std::shared_ptr<agents::Store> agent_store;
  // The supervised local llama-server.
  std::shared_ptr<llama::Manager> runtime;
  // Daily token usage, token-usage.json.
  std::shared_ptr<tokenusage::Store> token_usage;
  // The installed models and their downloads, and the model catalog (none
  // when no catalog could be built).
  std::shared_ptr<::quendaldesktop::models::Manager> models;
  std::shared_ptr<::models::Registry> model_catalog;
  // The model forge folder "model-forge" (personalities, datasets, jobs).
  std::shared_ptr<modelforge::Store> model_forge;
  // Sign-in: the settings and session.json; and the telemetry client, none
  // unless the product service and sign-in are configured.
  std::shared_ptr<auth::Service> auth_service;
  std::shared_ptr<telemetry::Client> telemetry_client;
};

// A composer hand-off waiting until a client collects it.
struct Handoff {
  std::string id;
  std::string action;
  std::string text;
  std::string session_id;
  std::string created_at;
};

// The one-slot store of composer hand-offs, shared by every window and
// workspace of the process.
class HandoffSlot {
 public:
  void Put(Handoff h);
  // The waiting hand-off, taken out of the slot.
  std::optional<Handoff> Take();
  void Clear();

 private:
  std::mutex mu_;
  std::optional<Handoff> pending_;
};

class ProcessServices {
 public:
  // The process's services over the files of app_dir. The stores `given`
  // holds are taken as they are and the others made; with `given` the
  // model catalog is only the one it holds (tests stay off the network).
  static std::shared_ptr<ProcessServices> New(const std::string& app_dir,
                                              const ProcessStores* given = nullptr);
  ~ProcessServices();
  ProcessServices(const ProcessServices&) = delete;
  ProcessServices& operator=(const ProcessServices&) = delete;

  const ProcessStores& stores() const { return stores_; }
  HandoffSlot& handoff() { return handoff_; }
  const std::shared_ptr<jobdrain::JobRunners>& jobRunners() const { return job_runners_; }
  modelcatalog::BackgroundRefresher& catalogRefresher() { return *catalog_refresher_; }

  // Stops the local runtime, the downloads, the catalog refreshes and the
  // telemetry flush task. Safe to call twice; the windows' Apps end first.
  void Shutdown();

 private:
  ProcessServices() = default;

  ProcessStores stores_;
  HandoffSlot handoff_;
  std::shared_ptr<jobdrain::JobRunners> job_runners_;
  std::unique_ptr<modelcatalog::BackgroundRefresher> catalog_refresher_;
};

}  // namespace processservices
}  // namespace quendaldesktop
