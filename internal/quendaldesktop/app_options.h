// What an App is made with besides its folders: the time limits tests
// shorten and the test seams that replace a real service.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "internal/quendaldesktop/chatturns/chat_turns.h"
#include "internal/quendaldesktop/jobdrain/drain.h"
#include "internal/quendaldesktop/runsetup/installed_models.h"
#include "internal/quendaldesktop/runsetup/run_setup.h"

namespace quendaldesktop {

// Time limits of the catalog reads.
struct ModelCatalogTimings {
  std::chrono::milliseconds registry_read = std::chrono::seconds(3);
  std::chrono::milliseconds background_refresh = std::chrono::seconds(45);
};

// Time limits of the thread features.
struct SessionTimings {
  std::chrono::milliseconds events_heartbeat = std::chrono::seconds(12);
  std::chrono::milliseconds loop_poll = std::chrono::milliseconds(500);
  // How often a chat stream whose turn waits for the user's answer says it
  // is alive: within the page's idle limit of a turn, which counts silence.
  std::chrono::milliseconds approval_heartbeat = std::chrono::seconds(10);
  // How long after a workspace opens the program's own work on its threads
  // (the job queues' recovery, the loop mirrors' clean-up) reads them.
  std::chrono::milliseconds thread_work_after_opening = docs::kThreadWorkAfterOpening;
};

struct AppOptions {
  ModelCatalogTimings catalog_timings;
  SessionTimings session_timings;
  // The installed-models lookup of agent resolution (none: the process's
  // installed-models manager).
  std::shared_ptr<runsetup::InstalledModels> installed_models;
  // The job drain's loop gate (none: the run engine's preflight; an empty
  // gate holds no loop back).
  std::optional<jobdrain::LoopGate> loop_gate;
  // The loop service of each workspace as it opens (none: the real one).
  runsetup::LoopServiceFactory loop_service;
  // The tools of every chat turn (none: the workspace tools).
  chatturns::ChatToolsFactory chat_tools;
  // The tools of every run round (none: the workspace tools).
  runsetup::LoopToolsFactory loop_tools;
  // The power-supply tree the loop service and the step route read ("" the
  // system's).
  std::string power_root;
};

}  // namespace quendaldesktop
