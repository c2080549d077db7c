// The life of one quendal-desktop process: start-up, serving and the
// orderly shutdown.
#pragma once

#include <string>
#include <vector>

#include "internal/shared/webview/webview.h"

namespace quendaldesktop {

// Runs the program with its arguments (program path first); returns the
// process exit status. The web view path loads the window module beside the
// program when it opens a window (`backend`, when given, is used instead);
// without a display or a module it serves headless.
int Run(std::vector<std::string> args, const webview::Backend* backend = nullptr);

// QUENDAL_DESKTOP_CONFIG_DIR, else "Quendal Desktop" under the user
// configuration folder ($XDG_CONFIG_HOME, else ~/.config).
std::string appConfigDir();

// Copies legacy settings files from <workspace>/.quendal into the
// application directory when they are missing there.
void migrateLegacyConfig(const std::string& app_dir, const std::string& legacy_workspace);

}  // namespace quendaldesktop
