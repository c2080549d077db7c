// POST /api/bug-report: the user's report, sent at once to the product
// service.
#include "internal/quendaldesktop/app.h"
#include "internal/quendaldesktop/handler_bodies.h"
#include "internal/quendaldesktop/reply/reply.h"
#include "internal/quendaldesktop/telemetry/telemetry.h"
#include "internal/shared/core/strings.h"
#include "internal/shared/jsonutil/json.h"

namespace quendaldesktop {
// Forwards a decoded report through the telemetry client, giving each failure its own status:
// without a client 503 comes first, even for a malformed request, then 400 for undecodable or
// blank text, then 502 with the send's own error.
core::Result<App::Json> App::handleBugReport(R& r, const Decoded<BugReportBody>& decoded) {
  const auto& t = telemetryClient();
  if (!t) return FailWith(503, telemetry::kErrNotConfigured.text);
  if (!decoded.status) return FailWith(400, "invalid json");
  const BugReportBody& body = decoded.value;
  if (core::TrimSpace(body.body).empty()) return FailWith(400, "body required");
  if (auto st = t->SendBugReport(r.ctx(), body.title, body.body, body.meta); !st) {
    return FailWith(502, st.error());
  }
  // Reached only after a successful send; the event carries the title, not the report's text or
  // meta.
  t->Track("bug_report_sent", jsonutil::Object().Put("title", body.title).Build());
  return jsonutil::Object().Put("ok", "true");
}

}  // namespace quendaldesktop
