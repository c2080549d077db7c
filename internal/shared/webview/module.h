// The native web view lives in a module of its own (a shared object that
// links the window toolkit), loaded only when the program opens a window:
// the headless server links and loads none of the toolkit.
#pragma once

#include <string>
#include <vector>

#include "internal/shared/core/error.h"
#include "internal/shared/webview/webview.h"

namespace webview {

// The module's file name and its one entry point. The entry fills a Backend
// when the module was built against the same interface version.
inline constexpr const char* kModuleFile = "libquendal-desktop-webview.so";
inline constexpr const char* kModuleEntry = "qd_webview_backend";
inline constexpr int kModuleInterface = 1;
using ModuleEntry = bool (*)(int interface_version, Backend* out);

// Where the module is looked for: beside the executable (the build tree
// and an installed copy alike), then in ../lib/quendal-desktop.
std::vector<std::string> ModuleCandidates(const std::string& executable);

// The first candidate that exists, or an error naming where it was looked
// for and how to get it.
core::Result<std::string> FindModule(const std::vector<std::string>& candidates);

// Loads the module (once per path; it stays loaded) and takes its backend.
core::Result<Backend> LoadModule(const std::vector<std::string>& candidates);

// DISPLAY or WAYLAND_DISPLAY is set; without either no window can open.
bool HasDisplay();
inline constexpr const char* kNoDisplay = "no display (DISPLAY and WAYLAND_DISPLAY are not set)";

}  // namespace webview
