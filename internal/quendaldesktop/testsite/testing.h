// Test helpers for code that runs commands at a site.
#pragma once

#include <string>

#include "internal/quendaldesktop/runner/runner.h"
#include "internal/shared/process/process.h"

namespace testsite {

// A workspace file as a command run at the site sees it (through its
// overlay, when it has one), or the error in angle brackets.
inline std::string ReadAtSite(const runner::Site& site, const std::string& rel) {
  process::Spec s;
  s.path = "/bin/cat";
  s.argv = {"cat", rel};
  s.cwd = site.folder;
  s.overlay = site.overlay;
  auto out = process::RunCapture(core::Context::Background(), s);
  return out ? out->stdout_data : "<" + out.error().message() + ">";
}

}  // namespace testsite
