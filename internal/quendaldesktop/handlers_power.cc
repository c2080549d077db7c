// The power source and keep-awake: GET /api/power, GET and POST /api/awake.
#include "internal/quendaldesktop/app.h"
#include "internal/quendaldesktop/power/power.h"
#include "internal/quendaldesktop/reply/reply.h"
#include "internal/shared/awake/awake.h"
#include "internal/shared/jsonutil/json.h"

namespace quendaldesktop {
namespace {

struct AwakeBody {
  bool enabled = false;
};
core::Status FromJson(const jsonutil::Json& j, AwakeBody& b) {
  jsonutil::ObjectReader r(j);
  r("enabled", b.enabled);
  return r.status();
}

}  // namespace

void App::handleGetPower(W& w, R& r) { writeJSON(w, 200, power::ToJson(power::Detect(r.ctx()))); }

void App::handleGetAwake(W& w, R&) { writeJSON(w, 200, awake::ToJson(awake_->Status())); }

void App::handleSetAwake(W& w, R& r) {
  AwakeBody body;
  if (auto st = readJSON(r, body); !st) return writeErr(w, 400, st.error());
  if (!body.enabled) return writeJSON(w, 200, awake::ToJson(awake_->Disable()));
  auto st = awake_->Enable(r.ctx());
  if (!st) return writeErr(w, 500, st.error());
  writeJSON(w, 200, awake::ToJson(*st));
}

}  // namespace quendaldesktop
