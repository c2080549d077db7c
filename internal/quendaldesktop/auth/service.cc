#include "internal/quendaldesktop/auth/service.h"

#include <charconv>

#include "internal/shared/core/environ.h"
#include "internal/shared/core/files.h"
#include "internal/shared/core/strings.h"

namespace auth {

Service::Service(const std::string& app_dir, Config cfg)
    : cfg_(std::move(cfg)), store_(core::JoinPath(app_dir, kSessionFileName)) {}

std::shared_ptr<Service> NewService(const std::string& app_dir, Config cfg) {
  return std::make_shared<Service>(app_dir, std::move(cfg));
}

bool Service::Configured() const {
  return cfg_.verify_disabled || (!cfg_.project_id.empty() && !cfg_.app_session_secret.empty());
}

bool Service::Required() const {
  return !cfg_.verify_disabled && cfg_.required && !cfg_.project_id.empty() &&
         !cfg_.app_session_secret.empty();
}

std::string Service::resolvedCallbackPath() const {
  std::string p(core::TrimSpace(cfg_.callback_path));
  if (p.empty()) return std::string(kDefaultCallbackPath);
  if (!p.starts_with("/")) p.insert(0, "/");
  return p;
}

authclient::Config Service::clientConfig() const {
  authclient::Config c;
  c.auth_base_url = cfg_.auth_base_url;
  c.project_id = cfg_.project_id;
  c.callback_path = resolvedCallbackPath();
  c.app_session_secret = cfg_.app_session_secret;
  c.cookie_secure = cfg_.cookie_secure;
  return c;
}

std::string Service::LoginURL(int port, std::string_view auth_type) const {
  if (cfg_.project_id.empty()) return "";
  std::string back = "http://127.0.0.1:" + std::to_string(port) + resolvedCallbackPath();
  return clientConfig().LoginURL(back, auth_type);
}

core::Result<std::optional<Session>> Service::LoadSession(const core::ContextPtr& ctx) {
  if (cfg_.verify_disabled) {
    Session dev;
    dev.user_id = kDevUserID;
    dev.email = kDevUserEmail;
    dev.display_name = kDevUserName;
    dev.expires_at = core::Now() + std::chrono::hours(24);
    return std::optional<Session>(std::move(dev));
  }
  auto stored = TRY(store_.Load(ctx));
  if (!stored || stored->token.empty()) return std::optional<Session>();
  // Verified as a request carrying the token as its Bearer header would be.
  authclient::Config client = clientConfig();
  std::string token = authclient::bearerToken("Bearer " + stored->token);
  auto verified =
      token.empty() ? core::Result<authclient::SessionResult>(core::Fail(authclient::kErrNoSession))
                    : client.decodeLocalSession(token);
  if (!verified) {
    (void)store_.Clear(ctx);
    return std::optional<Session>();
  }
  stored->user_id = verified->user.id;
  stored->email = verified->user.email;
  stored->display_name = verified->user.display_name;
  return stored;
}

core::Result<Session> Service::ExchangeCode(const core::ContextPtr& ctx, std::string_view code) {
  if (cfg_.verify_disabled) return TRY(LoadSession(ctx)).value();
  authclient::Config client = clientConfig();
  auto result = TRY(client.ExchangeCode(ctx, core::TrimSpace(code)));
  Session s;
  s.token = TRY(client.LocalSessionToken(result));
  s.user_id = result.user.id;
  s.email = result.user.email;
  s.display_name = result.user.display_name;
  s.expires_at = result.expires_at;
  TRY(store_.Save(ctx, s));
  return s;
}

std::string Service::BearerToken(const core::ContextPtr& ctx) {
  auto s = LoadSession(ctx);
  if (!s || !*s) return "";
  return (*s)->token;
}

core::Status Service::Logout(const core::ContextPtr& ctx) { return store_.Clear(ctx); }

int listenPort() {
  std::string v(core::TrimSpace(core::Getenv("QUENDAL_DESKTOP_PORT")));
  int port = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), port);
  if (ec == std::errc() && end == v.data() + v.size() && port > 0) return port;
  return 8090;
}

}  // namespace auth
