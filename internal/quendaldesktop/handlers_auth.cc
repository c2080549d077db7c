// Sign-in routes: what the front-end's sign-in gate needs, the code
// exchange, sign-out and the page the system browser returns to.
#include "internal/quendaldesktop/app.h"
#include "internal/quendaldesktop/auth/service.h"
#include "internal/quendaldesktop/handler_bodies.h"
#include "internal/quendaldesktop/reply/reply.h"
#include "internal/quendaldesktop/telemetry/telemetry.h"
#include "internal/shared/core/log.h"
#include "internal/shared/core/strings.h"
#include "internal/shared/jsonutil/json.h"

namespace quendaldesktop {
namespace {

constexpr std::string_view kNotConfiguredText = "sign-in is not configured on this machine";
constexpr std::string_view kBadStateText =
    "unknown or expired sign-in attempt; start signing in again from the app";

// Why a code may not be exchanged before the server is asked: "" when it
// may. Sign-in that cannot complete here is logged with its reason; a code
// must come back with the state of an attempt this app began (a code from
// anywhere else would sign the user in as someone else).
std::string_view exchangeRefusal(auth::Service& svc, std::string_view state) {
  if (svc.config().verify_disabled) return "";
  if (std::string why = svc.NotConfiguredReason(); !why.empty()) {
    core::Logf("sign-in refused: {}: {}", kNotConfiguredText, why);
    return kNotConfiguredText;
  }
  if (!svc.TakeSignInState(state)) {
    core::Logf("sign-in refused: the code came back without the state of an open attempt");
    return kBadStateText;
  }
  return "";
}

jsonutil::Json UserJson(const auth::Session& s) {
  return jsonutil::Object()
      .Put("displayName", s.display_name)
      .Put("email", s.email)
      .Put("id", s.user_id)
      .Build();
}

// A 302 to a path of this server, as Go's http.Redirect writes it.
void Redirect(httpserver::ResponseWriter& w, const httpserver::Request& r, std::string_view to) {
  w.Header().Set("Location", to);
  bool body = r.method() == "GET";
  if (body) w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(302);
  if (body) (void)w.Write("<a href=\"" + std::string(to) + "\">Found</a>.\n\n");
}

// The sign-in pages send the browser back to the port this request came in
// on; the configured port only stands in when that is unknown.
int ReturnPort(const httpserver::Request& r) {
  return r.local_port() > 0 ? r.local_port() : auth::listenPort();
}

}  // namespace

void App::handleAuthInfo(W& w, R& r) {
  auth::Service& svc = *authService();
  auth::Config cfg = svc.config();
  auto session = svc.LoadSession(r.ctx());
  bool signed_in = session && *session;
  bool preview = svc.Preview();
  int port = ReturnPort(r);
  // One attempt per look at the sign-in pages: both links carry its state.
  std::string state = svc.NotConfiguredReason().empty() && !cfg.project_id.empty()
                          ? svc.BeginSignIn()
                          : std::string();
  writeJSON(w, 200,
            jsonutil::Object()
                .Put("authenticated", preview ? signed_in && !(*session)->token.empty() : signed_in)
                .Put("callbackPath", cfg.callback_path)
                .Put("configured", svc.Configured())
                .Put("loginUrl", svc.LoginURL(port, "signin", state))
                .Put("preview", preview)
                .Put("registerUrl", svc.LoginURL(port, "register", state))
                .Put("required", preview || svc.Required())
                .Put("verifyDisabled", !preview && cfg.verify_disabled));
}

void App::handleAuthMe(W& w, R& r) {
  auto session = authService()->LoadSession(r.ctx());
  jsonutil::Json user = nullptr;
  if (session && *session) user = UserJson(**session);
  writeJSON(w, 200, jsonutil::Object().Put("user", user));
}

core::Result<App::Json> App::handleAuthExchange(R& r, const Decoded<ExchangeBody>& decoded) {
  if (!decoded.status) return FailWith(400, "invalid json");
  const ExchangeBody& body = decoded.value;
  std::string_view refused = exchangeRefusal(*authService(), body.state);
  if (refused == kNotConfiguredText) return FailWith(503, std::string(refused));
  if (!refused.empty()) return FailWith(401, std::string(refused));
  auto session = authService()->ExchangeCode(r.ctx(), body.code);
  if (!session) {
    core::Logf("sign-in: code exchange failed: {}", session.error().message());
    if (session.error().Is(authclient::kErrSessionExpired)) {
      return FailWith(401, session.error().message());
    }
    return FailWith(401, "invalid code");
  }
  if (const auto& t = telemetryClient()) {
    t->Track("login_complete", jsonutil::Object().Put("email", session->email).Build());
    (void)t->Flush(r.ctx());
  }
  return jsonutil::Object().Put("user", UserJson(*session));
}

void App::handleAuthLogout(W& w, R& r) {
  (void)authService()->Logout(r.ctx());
  writeJSON(w, 200, jsonutil::Object().Put("ok", "true"));
}

void App::handleAuthCallback(W& w, R& r) {
  std::string code(core::TrimSpace(r.Query("code")));
  // The state is used up by every return, whatever else is wrong.
  std::string_view refused = exchangeRefusal(*authService(), r.Query("state"));
  if (refused == kNotConfiguredText) return Redirect(w, r, "/?auth=not_configured");
  if (code.empty()) return Redirect(w, r, "/?auth=missing_code");
  if (!refused.empty()) return Redirect(w, r, "/?auth=invalid_state");
  auto session = authService()->ExchangeCode(r.ctx(), code);
  if (!session) {
    core::Logf("sign-in: code exchange failed: {}", session.error().message());
    if (session.error().Is(authclient::kErrSessionExpired)) {
      return Redirect(w, r, "/?auth=expired");
    }
    return Redirect(w, r, "/?auth=invalid_code");
  }
  if (const auto& t = telemetryClient()) {
    t->Track("login_complete");
    (void)t->Flush(r.ctx());
  }
  Redirect(w, r, "/?auth=ok");
}

}  // namespace quendaldesktop
