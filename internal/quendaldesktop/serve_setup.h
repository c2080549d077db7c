// What the process sets up once before it serves HTTP: the descriptor limit,
// the server limits, and the temporary files an earlier run left behind.
#pragma once

#include <string>

#include "internal/shared/httpserver/server.h"

namespace quendaldesktop {

// The server limits: the defaults, with the connection cap taken from
// QUENDAL_DESKTOP_MAX_CONNECTIONS when that is a positive number.
httpserver::Limits serverLimits();

// Raises the open-descriptor soft limit to the hard limit, makes
// serverLimits() the default of every HTTP server of the process, and
// removes stale temporary files of atomic writes (older than a minute) in
// the application directory and in the workspace's .quendal folder, and
// what verifications of an earlier, killed server left behind.
void prepareServing(const std::string& app_dir, const std::string& workspace);

}  // namespace quendaldesktop
