// Opening another window of the program. A second instance of this program,
// started detached with "--new-window" (and "--workspace"), shows it.
#pragma once

#include <string>
#include <vector>

#include "internal/shared/core/error.h"

namespace quendaldesktop {

// Opens another window on `workspace` (trimmed; may be empty). The
// in-process window host and the window-host control client, once they
// exist, take the request before the fallback used here: a second instance.
core::Status SpawnNewWindow(const std::string& workspace);

// Starts this program's own executable, detached, with "--new-window" and,
// for a non-empty workspace, "--workspace" and the path.
core::Status spawnDetachedWindowProcess(const std::string& workspace);

// Starts `exe` with `args` in a session of its own, detached from this
// process (never waited for, never a zombie of ours), with its standard
// streams on /dev/null. Only a failure to start it is returned.
core::Status startDetachedWindowProcess(const std::string& exe,
                                        const std::vector<std::string>& args);

// The program's own executable as an absolute path.
core::Result<std::string> selfExecutable();

// Makes selfExecutable answer `exe` ("" restores the real one). For tests,
// whose own executable is the test program.
void SetSelfExecutableForTesting(std::string exe);

}  // namespace quendaldesktop
