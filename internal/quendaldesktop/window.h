// Opening another window of the program: in the multi-window host when the
// program shows its own windows, else in trevox-host when the Trevox shell is
// on, else in a second instance of this program started detached with
// "--new-window" (and "--workspace").
#pragma once

#include <string>
#include <vector>

#include "internal/shared/core/error.h"
#include "internal/shared/webview/webview.h"

namespace quendaldesktop {

// Opens another window on `workspace` (trimmed; may be empty). Fails, and
// starts nothing, where no window can be opened.
core::Status SpawnNewWindow(const std::string& workspace);

// The native web view from the window module beside the program; fails
// without a display (the module is not loaded then) or without the module.
core::Result<webview::Backend> loadWindowBackend();
// Whether the program `exe` could open a window here: a display and the
// window module beside it.
core::Status windowsAvailable(const std::string& exe);

// Starts this program's own executable, detached, with "--new-window" and,
// for a non-empty workspace, "--workspace" and the path.
core::Status spawnDetachedWindowProcess(const std::string& workspace);

// Starts `exe` with `args` in a session of its own, detached from this
// process (never waited for, never a zombie of ours), with its standard
// streams on /dev/null, and waits for its word on whether its window opened
// (window_report.h): fails with its reason when the window did not open.
core::Status startDetachedWindowProcess(const std::string& exe,
                                        const std::vector<std::string>& args);

// This process's base URL, handed to the window processes it starts: one
// that wrote its own address into server.json gives this one back when it
// ends.
void SetServerURLForNewWindows(std::string url);

// The program's own executable as an absolute path.
core::Result<std::string> selfExecutable();

// Makes selfExecutable answer `exe` ("" restores the real one). For tests,
// whose own executable is the test program.
void SetSelfExecutableForTesting(std::string exe);

}  // namespace quendaldesktop
