// The power source and keep-awake: GET /api/power, GET and POST /api/awake.
#include "internal/quendaldesktop/app.h"
#include "internal/quendaldesktop/handler_bodies.h"
#include "internal/quendaldesktop/power/power.h"
#include "internal/quendaldesktop/reply/reply.h"
#include "internal/shared/awake/awake.h"
#include "internal/shared/jsonutil/json.h"

namespace quendaldesktop {
// Power is detected anew on each request, while keep-awake state lives in the shared awake_, which
// the GET reads and the POST changes.
void App::handleGetPower(W& w, R& r) { writeJSON(w, 200, power::ToJson(power::Detect(r.ctx()))); }

void App::handleGetAwake(W& w, R&) { writeJSON(w, 200, awake::ToJson(awake_->Status())); }

core::Result<App::Json> App::handleSetAwake(R& r, const AwakeBody& body) {
  // Only enabling can answer 500; turning off has no failure branch and replies with the status
  // Disable returns.
  if (!body.enabled) return awake::ToJson(awake_->Disable());
  auto st = awake_->Enable(r.ctx());
  if (!st) return FailWith(500, st.error());
  return awake::ToJson(*st);
}

}  // namespace quendaldesktop
