/*
 * Ties the keep-awake manager and the resource monitor to the life of one window. The constructor
 * gives the monitor its folders and limits, and later calls replace the folders. Stop, which the
 * destructor also runs, ends the sampling before it stops the keep-awake manager.
 */
#include "internal/quendaldesktop/machine/machine.h"

#include "internal/quendaldesktop/config/file_store.h"
#include "internal/quendaldesktop/models/manager.h"
#include "internal/quendaldesktop/resources/monitor.h"
#include "internal/shared/awake/awake.h"

namespace quendaldesktop::machine {

Machine::Machine(Deps deps)
    : deps_(std::move(deps)),
      awake_(std::make_shared<awake::Manager>()),
      monitor_(std::make_shared<resources::Monitor>(deps_.app_dir)) {
  monitor_->SetPaths(deps_.models->Dir(), "");
  // When the settings can't be loaded, the monitor keeps the limits it was built with.
  if (auto cfg = deps_.cfg->Load(core::Context::Background())) {
    monitor_->SetLimits(resources::LimitsFromConfig(cfg->resources));
  }
}

Machine::~Machine() { Stop(); }

void Machine::SetWorkspace(const std::string& workspace) {
  monitor_->SetPaths(deps_.models->Dir(), workspace);
}

// An unset callback counts as no workspace, since calling an empty std::function throws.
void Machine::SyncPaths() { SetWorkspace(deps_.workspace ? deps_.workspace() : ""); }

void Machine::Start() {
  tasks_.Go(
      [mon = monitor_](const core::ContextPtr& ctx) { mon->Run(ctx, resources::kSampleEvery); });
}

void Machine::Stop() {
  tasks_.Stop();
  tasks_.Wait();
  awake_->Stop();
}

}  // namespace quendaldesktop::machine
