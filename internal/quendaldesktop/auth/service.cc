/*
 * Carries a sign-in from its first step to a stored session. BeginSignIn makes a state, LoginURL
 * puts it in the return address, TakeSignInState accepts it once, and ExchangeCode trades the code
 * for a local token and saves it. ExchangeCode does not look at the state, so a caller has to
 * check that first. LoadSession verifies the saved token again on each call, and BearerToken
 * relies on it. Open attempts are guarded by attempts_mu_, while the store has its own lock.
 */
#include "internal/quendaldesktop/auth/service.h"

#include <charconv>

#include "internal/shared/core/environ.h"
#include "internal/shared/core/files.h"
#include "internal/shared/core/hash.h"
#include "internal/shared/core/strings.h"
#include "internal/shared/core/uuid.h"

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
  // "cb" becomes "/cb"; without the slash the path would run into the port number in LoginURL.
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

std::string Service::NotConfiguredReason() const {
  if (cfg_.verify_disabled) return "";
  if (cfg_.project_id.empty()) return "no project id (set AUTH_PROJECT_ID)";
  if (cfg_.app_session_secret.empty()) {
    return "no session secret (set AUTH_APP_SESSION_SECRET or SESSION_SECRET)";
  }
  return "";
}

std::string Service::LoginURL(int port, std::string_view auth_type, std::string_view state) const {
  // A flow that cannot end in a session is not offered.
  if (cfg_.project_id.empty() || !NotConfiguredReason().empty()) return "";
  std::string back = "http://127.0.0.1:" + std::to_string(port) + resolvedCallbackPath();
  // The state is added unescaped, which suits the hex digits made by BeginSignIn.
  if (!state.empty()) back += "?state=" + std::string(state);
  return clientConfig().LoginURL(back, auth_type);
}

std::string Service::BeginSignIn() {
  using Clock = std::chrono::steady_clock;
  std::string state = core::HexEncode(core::RandomBytes(16));
  std::lock_guard lock(attempts_mu_);
  const auto now = Clock::now();
  // Expired attempts go first, so that they do not cost a live one its place. The loop then leaves
  // at most 31, and the new attempt makes 32.
  std::erase_if(attempts_, [&](const auto& a) { return a.second.expires <= now; });
  while (attempts_.size() >= kMaxOpenSignIns) {
    // The map is ordered by the random state, which says nothing about age, so the lowest seq
    // marks the oldest attempt.
    auto oldest =
        std::min_element(attempts_.begin(), attempts_.end(),
                         [](const auto& a, const auto& b) { return a.second.seq < b.second.seq; });
    attempts_.erase(oldest);
  }
  // The expiry is fixed here, so a later SetSignInAttemptTTL affects new attempts only.
  attempts_[state] = {now + std::chrono::duration_cast<Clock::duration>(attempt_ttl_),
                      ++attempt_seq_};
  return state;
}

bool Service::TakeSignInState(std::string_view state) {
  std::string s = core::TrimSpaceCopy(state);
  if (s.empty()) return false;
  std::lock_guard lock(attempts_mu_);
  auto it = attempts_.find(s);
  if (it == attempts_.end()) return false;
  // Read before the erase, which invalidates the iterator. The attempt is removed even when it has
  // expired, and one that expires exactly now counts as expired, as in BeginSignIn.
  const bool fresh = std::chrono::steady_clock::now() < it->second.expires;
  attempts_.erase(it);
  return fresh;
}

void Service::SetSignInAttemptTTL(std::chrono::nanoseconds ttl) {
  std::lock_guard lock(attempts_mu_);
  attempt_ttl_ = ttl;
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
  // A read error returns here, before Clear can be reached, so a file that cannot be read is kept.
  // An empty token also leaves the file alone.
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
  // The identity comes from the verified token and replaces whatever the file says; token and
  // expires_at stay as loaded.
  stored->user_id = verified->user.id;
  stored->email = verified->user.email;
  stored->display_name = verified->user.display_name;
  return stored;
}

core::Result<Session> Service::ExchangeCode(const core::ContextPtr& ctx, std::string_view code) {
  // With verification disabled LoadSession always returns a user, so value() has something to
  // unwrap.
  if (cfg_.verify_disabled) return TRY(LoadSession(ctx)).value();
  if (std::string why = NotConfiguredReason(); !why.empty()) {
    // The kind lets callers test with Is(kErrNotConfigured), while the text adds the reason.
    return core::Fail(
        core::Error(std::string(kErrNotConfigured.text) + ": " + why, &kErrNotConfigured));
  }
  authclient::Config client = clientConfig();
  auto result = TRY(client.ExchangeCode(ctx, core::TrimSpace(code)));
  Session s;
  s.token = TRY(client.LocalSessionToken(result));
  s.user_id = result.user.id;
  s.email = result.user.email;
  s.display_name = result.user.display_name;
  s.expires_at = result.expires_at;
  // A failed save fails the whole sign-in, so a returned session is one that was stored.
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
  // from_chars stops at the first character that is not part of the number, so "80x" gives 80 with
  // end before the "x". Requiring end to reach the last character rejects it, and a value too
  // large for int sets ec.
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), port);
  if (ec == std::errc() && end == v.data() + v.size() && port > 0) return port;
  return 8090;
}

}  // namespace auth
