// POST /api/bug-report: the user's report, sent at once to the product
// service.
#include "internal/quendaldesktop/app.h"
#include "internal/quendaldesktop/reply/reply.h"
#include "internal/quendaldesktop/telemetry/telemetry.h"
#include "internal/shared/core/strings.h"
#include "internal/shared/jsonutil/json.h"

namespace quendaldesktop {
namespace {

struct BugReportBody {
  std::string title;
  std::string body;
  jsonutil::Json meta;
};
core::Status FromJson(const jsonutil::Json& j, BugReportBody& b) {
  if (!j.is_object()) return std::unexpected(jsonutil::TypeError(j, "bugReportRequest"));
  jsonutil::ObjectReader rd(j);
  rd("title", b.title)("body", b.body)("meta", b.meta);
  if (!rd.status()) return rd.status();
  if (!b.meta.is_null() && !b.meta.is_object()) {
    return std::unexpected(jsonutil::TypeError(b.meta, "map[string]interface {}"));
  }
  return {};
}

}  // namespace

void App::handleBugReport(W& w, R& r) {
  const auto& t = telemetryClient();
  if (!t) return writeErr(w, 503, telemetry::kErrNotConfigured.text);
  BugReportBody body;
  if (!readJSON(r, body)) return writeErr(w, 400, "invalid json");
  if (core::TrimSpace(body.body).empty()) return writeErr(w, 400, "body required");
  if (auto st = t->SendBugReport(r.ctx(), body.title, body.body, body.meta); !st) {
    return writeErr(w, 502, st.error());
  }
  t->Track("bug_report_sent", jsonutil::Object().Put("title", body.title).Build());
  writeJSON(w, 200, jsonutil::Object().Put("ok", "true"));
}

}  // namespace quendaldesktop
