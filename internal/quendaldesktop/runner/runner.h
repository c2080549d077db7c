// The project's default test command and the record of one executed test
// step of an autonomous run.
#pragma once

#include <memory>
#include <string>

#include "internal/shared/core/error.h"
#include "internal/shared/jsonutil/json.h"
#include "internal/shared/process/overlay.h"

namespace runner {

struct Result {
  std::string command;  // the test command line as configured
  int exit_code = 0;
  std::string stdout_text;  // captured, capped and masked
  std::string stderr_text;
  bool passed = false;  // the command ran and exited with status 0
  std::string at;       // RFC 3339 in UTC, whole seconds: when the step finished
  // What the step's record says of how it ran, in sentences: a time limit
  // that ended it, what of the folder's git the guard refused or left out.
  // Not part of the stored result.
  std::string note;
};

// Where a test command runs: a folder, seen through an overlay when one is
// set (the folder is then usually the overlay's own lower folder).
struct Site {
  std::string folder;
  std::shared_ptr<const process::Overlay> overlay;
};

jsonutil::Json ToJson(const Result& r);
core::Status FromJson(const jsonutil::Json& j, Result& r);

// The default test command line of a folder ("" means "."), by the first
// marker present: go.mod, pnpm-lock.yaml, yarn.lock, package.json. Empty
// when none is there.
std::string Discover(const std::string& dir);

}  // namespace runner
