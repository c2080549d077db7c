// The composer hand-off: a prompt taken out of a coach reply and addressed
// to the loop, the agent or the composer. Loop and agent hand-offs are
// answered at once; a composer hand-off waits in a one-slot store, shared by
// every window and workspace of the process, until a client collects it.
#include <time.h>

#include "internal/quendaldesktop/app.h"
#include "internal/quendaldesktop/errors.h"
#include "internal/quendaldesktop/handler_bodies.h"
#include "internal/quendaldesktop/reply/reply.h"
#include "internal/shared/coachprompt/coachprompt.h"
#include "internal/shared/core/strings.h"
#include "internal/shared/core/timefmt.h"
#include "internal/shared/jsonutil/json.h"

namespace quendaldesktop::processservices {

jsonutil::Json ToJson(const Handoff& v) {
  return jsonutil::Object()
      .Put("id", v.id)
      .Put("action", v.action)
      .Put("text", v.text)
      .PutOmitEmpty("sessionId", v.session_id)
      .Put("createdAt", v.created_at);
}

}  // namespace quendaldesktop::processservices

namespace quendaldesktop {
namespace {

// The UTC time as 14 digits: year, month, day, hour, minute, second.
std::string handoffID(core::SystemTime t) {
  time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm utc;
  gmtime_r(&secs, &utc);
  char buf[32];
  strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &utc);
  return buf;
}

}  // namespace

core::Result<App::Json> App::handleHandoff(R& r, const HandoffBody& body) {
  std::string action = core::ToLowerASCII(core::TrimSpace(body.action));
  std::string content = core::TrimSpaceCopy(body.text);
  std::string prompt = coachprompt::ExtractAgentPrompt(content);
  if (core::TrimSpace(prompt).empty()) prompt = content;
  if (core::TrimSpace(prompt).empty()) return FailWith(400, errHandoffTextRequired);
  if (action != "loop" && action != "agent" && action != "composer") {
    return FailWith(400, errSectionRequired);
  }
  std::string session_id = core::TrimSpaceCopy(body.session_id);
  if (action == "composer") {
    core::SystemTime now = core::Now();
    process_->handoff().Put({handoffID(now), "composer", prompt, session_id,
                             core::FormatRFC3339Nano(now, /*utc=*/true)});
    return jsonutil::Object().Put("action", "composer").Put("status", "pending");
  }
  return jsonutil::Object()  // members in byte order of their keys
      .Put("action", action)
      .Put("sessionId", session_id)
      .Put("status", "accepted")
      .Put("text", prompt);
}

void App::handleHandoffPending(W& w, R&) {
  writeJSON(w, 200, jsonutil::Object().Put("pending", process_->handoff().Take()));
}

void App::handleHandoffPendingDelete(W& w, R&) {
  process_->handoff().Clear();
  w.WriteHeader(204);
}

}  // namespace quendaldesktop
