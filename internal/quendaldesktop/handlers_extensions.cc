// GET /api/extensions: the fixed extensions list.
#include "internal/quendaldesktop/app.h"
#include "internal/quendaldesktop/extensions/extensions.h"
#include "internal/quendaldesktop/reply/reply.h"
#include "internal/shared/jsonutil/json.h"

namespace quendaldesktop {

void App::handleListExtensions(W& w, R&) {
  writeJSON(w, 200, jsonutil::Object().Put("extensions", extensions::Catalog()));
}

}  // namespace quendaldesktop
