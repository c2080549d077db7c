// What the process sets up once before it serves HTTP: the descriptor limit
// and the server limits. (The allocator is set up first thing in Run:
// httpserver::SetUpAllocator; what an earlier run left behind is swept after
// the port opens: leftovers::Sweeper.)
#pragma once

#include <string>

#include "internal/shared/httpserver/server.h"

namespace quendaldesktop {

// The server limits: the defaults, with the connection cap taken from
// QUENDAL_DESKTOP_MAX_CONNECTIONS when that is a positive number.
httpserver::Limits serverLimits();

// Raises the open-descriptor soft limit to the hard limit and makes
// serverLimits() the default of every HTTP server of the process.
void prepareServing();

}  // namespace quendaldesktop
