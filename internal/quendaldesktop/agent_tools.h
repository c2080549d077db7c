// The workspace tools of one chat turn or run round, and the thread their
// writes are recorded into.
#pragma once

#include <string>

#include "internal/shared/core/context.h"
#include "internal/shared/core/error.h"

namespace quendaldesktop {

class App;

// The thread that the write tools of one registry record into. `id` is blank
// until the first write creates the thread.
struct chatWriteSession {
  App* app = nullptr;
  core::ContextPtr ctx;
  std::string id;
  std::string goal;

  // The thread id, creating the thread first when there is none yet.
  core::Result<std::string> ensure();
};

}  // namespace quendaldesktop
