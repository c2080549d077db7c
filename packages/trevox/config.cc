/*
 * Supplies the default window settings and checks settings before use. The defaults leave url
 * empty, so they fail validate until the caller sets one.
 */
#include "packages/trevox/config.h"

namespace trevox {

Config DefaultConfig() {
  Config c;
  c.title = "Zorvak App";
  c.width = 1200;
  c.height = 800;
  c.resizable = true;
  return c;
}

core::Status validate(const Config& c) {
  if (c.url.empty()) return core::Fail("trevox: URL is required");
  if (c.width <= 0) return core::Fail("trevox: width must be positive");
  if (c.height <= 0) return core::Fail("trevox: height must be positive");
  return {};
}

core::Status Config::Validate() const { return validate(*this); }

}  // namespace trevox
