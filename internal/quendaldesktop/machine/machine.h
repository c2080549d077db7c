// One window's keep-awake and resource monitor. The monitor measures the
// application folder, the models folder and the open workspace, and samples
// on a task of its own from Start until Stop.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "internal/shared/core/task_group.h"

namespace config {
class FileStore;
}
namespace awake {
class Manager;
}
namespace resources {
class Monitor;
}

namespace quendaldesktop {
namespace models {
class Manager;
}

namespace machine {

class Machine {
 public:
  struct Deps {
    std::string app_dir;
    // The settings (the monitor's limits at the start).
    std::shared_ptr<config::FileStore> cfg;
    // The installed models (their folder is measured).
    std::shared_ptr<models::Manager> models;
    // The open workspace ("" none).
    std::function<std::string()> workspace;
  };
  // Measures no workspace until one is set: never a candidate that was
  // refused.
  explicit Machine(Deps deps);
  ~Machine();
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  const std::shared_ptr<awake::Manager>& Awake() const { return awake_; }
  const std::shared_ptr<resources::Monitor>& Monitor() const { return monitor_; }

  // The monitor measures the models folder and this workspace.
  void SetWorkspace(const std::string& workspace);
  // ... and the workspace open now.
  void SyncPaths();

  // Samples until Stop.
  void Start();
  // Ends the sampling and any keep-awake hold. Safe to call twice.
  void Stop();

 private:
  const Deps deps_;
  std::shared_ptr<awake::Manager> awake_;
  std::shared_ptr<resources::Monitor> monitor_;
  core::TaskGroup tasks_{"resource monitor"};
};

}  // namespace machine
}  // namespace quendaldesktop
