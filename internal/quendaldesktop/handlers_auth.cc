// Sign-in routes: what the front-end's sign-in gate needs, the code
// exchange, sign-out and the page the system browser returns to.
#include "internal/quendaldesktop/app.h"
#include "internal/quendaldesktop/auth/service.h"
#include "internal/quendaldesktop/reply.h"
#include "internal/quendaldesktop/telemetry/telemetry.h"
#include "internal/shared/core/strings.h"
#include "internal/shared/jsonutil/json.h"

namespace quendaldesktop {
namespace {

struct ExchangeBody {
  std::string code;
};
core::Status FromJson(const jsonutil::Json& j, ExchangeBody& b) {
  if (!j.is_object()) return std::unexpected(jsonutil::TypeError(j, "exchangeRequest"));
  return jsonutil::ObjectReader(j)("code", b.code).status();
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
  writeJSON(w, 200,
            jsonutil::Object()
                .Put("authenticated", preview ? signed_in && !(*session)->token.empty() : signed_in)
                .Put("callbackPath", cfg.callback_path)
                .Put("configured", svc.Configured())
                .Put("loginUrl", svc.LoginURL(port, "signin"))
                .Put("preview", preview)
                .Put("registerUrl", svc.LoginURL(port, "register"))
                .Put("required", preview || svc.Required())
                .Put("verifyDisabled", !preview && cfg.verify_disabled));
}

void App::handleAuthMe(W& w, R& r) {
  auto session = authService()->LoadSession(r.ctx());
  jsonutil::Json user = nullptr;
  if (session && *session) user = UserJson(**session);
  writeJSON(w, 200, jsonutil::Object().Put("user", user));
}

void App::handleAuthExchange(W& w, R& r) {
  ExchangeBody body;
  if (!readJSON(r, body)) return writeErr(w, 400, "invalid json");
  auto session = authService()->ExchangeCode(r.ctx(), body.code);
  if (!session) return writeErr(w, 401, "invalid code");
  if (const auto& t = telemetryClient()) {
    t->Track("login_complete", jsonutil::Object().Put("email", session->email).Build());
    (void)t->Flush(r.ctx());
  }
  writeJSON(w, 200, jsonutil::Object().Put("user", UserJson(*session)));
}

void App::handleAuthLogout(W& w, R& r) {
  (void)authService()->Logout(r.ctx());
  writeJSON(w, 200, jsonutil::Object().Put("ok", "true"));
}

void App::handleAuthCallback(W& w, R& r) {
  std::string code(core::TrimSpace(r.Query("code")));
  if (code.empty()) return Redirect(w, r, "/?auth=missing_code");
  if (!authService()->ExchangeCode(r.ctx(), code)) return Redirect(w, r, "/?auth=invalid_code");
  if (const auto& t = telemetryClient()) {
    t->Track("login_complete");
    (void)t->Flush(r.ctx());
  }
  Redirect(w, r, "/?auth=ok");
}

}  // namespace quendaldesktop
