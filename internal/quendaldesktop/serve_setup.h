// What the process sets up once before it serves HTTP: the malloc arenas,
// the descriptor limit and the server limits. (What an earlier run left
// behind is swept after the port opens: leftovers::Sweeper.)
#pragma once

#include <string>

#include "internal/shared/httpserver/server.h"

namespace quendaldesktop {

// The server limits: the defaults, with the connection cap taken from
// QUENDAL_DESKTOP_MAX_CONNECTIONS when that is a positive number.
httpserver::Limits serverLimits();

// Bounds the malloc arenas to one per core (a thread per connection would
// otherwise leave memory behind in dozens of arenas), raises the
// open-descriptor soft limit to the hard limit and makes serverLimits() the
// default of every HTTP server of the process.
void prepareServing();

}  // namespace quendaldesktop
