// Window settings of the window-runtime package: what a program asks a
// native window host to show.
#pragma once

#include <string>

#include "internal/shared/core/error.h"

namespace trevox {

struct Config {
  std::string url;             // page to show; required
  std::string title;           // window title
  int width = 0;               // above 0
  int height = 0;              // above 0
  bool resizable = false;      // the user may resize the window
  bool debug = false;          // remote debugging of the web content
  std::string control_socket;  // host control socket; empty for none

  // The same check New makes.
  core::Status Validate() const;
};

// URL empty, "Zorvak App", 1200 by 800, resizable, no debugging, no socket.
Config DefaultConfig();

// URL, then width, then height; the first failure only.
core::Status validate(const Config& c);

}  // namespace trevox
