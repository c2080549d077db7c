// The interface through which a program drives a native window host, and the
// registry of the one engine that can make one. An engine library registers
// itself while the program starts (link it whole, see engine/native).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "internal/shared/core/error.h"
#include "packages/trevox/config.h"

namespace trevox {

class Runtime {
 public:
  virtual ~Runtime() = default;
  // Releases the host and everything it holds.
  virtual core::Status Destroy() = 0;
  // Opens a further window.
  virtual core::Status OpenWindow(const std::string& url, const std::string& title) = 0;
  // Runs the host; returns when it has ended.
  virtual core::Status Run() = 0;
  // Sets the title and subtitle of the host's window.
  virtual core::Status SetWindowTitle(const std::string& title, const std::string& subtitle) = 0;
  // Stops the host at once.
  virtual core::Status Terminate() = 0;
  // Passes a signal on to the host (a quit request it may answer by closing
  // its windows); one that comes before the host has started reaches it as
  // soon as it has.
  virtual core::Status Signal(int sig) { return core::Fail("trevox: signals not supported"); }
  // Once Run has returned: the host's exit code, or 128 plus the number of
  // the signal that ended it; -1 before.
  virtual int ExitCode() const { return -1; }
};

using EngineFactory = std::function<core::Result<std::unique_ptr<Runtime>>(const Config&)>;

inline const core::ErrorKind kErrNoEngine{
    "trevox: no engine registered (import an engine package, e.g. engine/native)"};

// Stores the engine; a second registration ends the program.
void RegisterEngine(EngineFactory factory);

// Validates the config, then makes the runtime with the registered engine.
core::Result<std::unique_ptr<Runtime>> New(const Config& config);

}  // namespace trevox
