// Test helpers for code that runs commands at a site.
#pragma once

#include <optional>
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

// The error the runner answers where the site's overlay cannot be entered
// (a chroot refuses new user namespaces), for a stand-in of the runner to
// answer the same: the caller then falls back to a copy as it does with the
// real runner.
inline std::optional<core::Error> OverlayRefused(const runner::Site& site) {
  if (!site.overlay) return std::nullopt;
  process::Spec s;
  s.path = "/bin/true";
  s.argv = {"true"};
  s.cwd = site.folder;
  s.overlay = site.overlay;
  auto out = process::RunCapture(core::Context::Background(), s);
  if (!out && out.error().Is(process::kErrOverlayUnavailable)) return out.error();
  return std::nullopt;
}

}  // namespace testsite
