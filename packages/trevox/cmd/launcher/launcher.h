// launcher: opens trevox-host on a URL (normally quendal-desktop's loopback
// URL) or on its own demo server, waits for trevox-host to end and tears
// down what it started.
#pragma once

#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "internal/shared/core/error.h"
#include "packages/trevox/config.h"

namespace launcher {

// The health wait: per-request limit, overall limit and pause; tests may
// shorten them.
inline std::chrono::milliseconds kHealthRequestTimeout{500};
inline std::chrono::milliseconds kHealthWait{5000};
inline std::chrono::milliseconds kHealthPoll{100};
// While the host shows the application, its port is dialled this often;
// this many refused dials in a row mean the application has ended.
inline std::chrono::milliseconds kServerWatchPoll{2000};
inline int kServerWatchMisses = 2;

// Runs the launcher with the arguments after the program name; returns the
// exit code. Messages go to `err`.
int run(const std::vector<std::string>& args, std::ostream& err);

struct Built {
  trevox::Config config;
  std::function<void()> stop;  // stops the demo server; empty without one
  bool watch = false;          // an application of its own: watched while shown
  bool healthy = false;        // it answered the health check
};

core::Result<Built> buildConfig(bool demo, const std::string& url, const std::string& title,
                                int width, int height, bool resizable, bool debug,
                                std::ostream& err);

// Polls the health URL until it answers 200 or the wait is over.
core::Status waitHTTPReady(const std::string& health_url);

}  // namespace launcher
