// Waiting for an HTTP server of ours to answer its health check.
#pragma once

#include <chrono>
#include <string>

namespace quendaldesktop {

inline std::chrono::milliseconds kReadyPoll{50};
inline std::chrono::milliseconds kReadyRequestTimeout{500};

// Returns when GET http://<addr>/health answers 200 or the time is up;
// reports nothing either way.
void waitHTTPReady(const std::string& addr, std::chrono::milliseconds limit);

}  // namespace quendaldesktop
