// Client of the hosted auth server (sign-in pages and the one-time code
// exchange) and the keeper of the local session token: a JSON description of
// the signed-in user, signed with HMAC-SHA256 under a key only this
// installation knows. Stateless: callers build a Config per call.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/shared/core/context.h"
#include "internal/shared/core/error.h"
#include "internal/shared/core/timefmt.h"
#include "internal/shared/jsonutil/json.h"

namespace httpserver {
class Request;
}

namespace authclient {

inline constexpr std::chrono::hours kDefaultLocalSessionTTL{14 * 24};
inline constexpr std::string_view kDefaultLocalSessionCookieName = "zorvak_app_session";
// The exchange reply is read up to this many bytes; the rest is ignored.
inline constexpr size_t kMaxExchangeReplyBytes = 1 << 20;

// The one answer for every token that does not verify.
inline const core::ErrorKind kErrInvalidLocalSession{"invalid local session"};
inline const core::ErrorKind kErrNoSession{"no session"};
inline const core::ErrorKind kErrMissingUser{"missing user"};
inline const core::ErrorKind kErrNoSecret{
    "AppSessionSecret is required for code exchange sessions"};
// The exchange named an expiry that has already passed.
inline const core::ErrorKind kErrSessionExpired{"the sign-in session has already expired"};

struct User {
  std::string id;
  std::string email;
  bool email_verified = false;
  std::string display_name;
  std::string avatar_url;
};
jsonutil::Json ToJson(const User& u);
core::Status FromJson(const jsonutil::Json& j, User& u);

struct Membership {
  std::string project_public_id;
  std::string project_name;
  std::string role;
};
jsonutil::Json ToJson(const Membership& m);
core::Status FromJson(const jsonutil::Json& j, Membership& m);

// The signed-in user (in memory only).
struct SessionResult {
  User user;
  std::vector<Membership> memberships;
  core::SystemTime expires_at{};
};

struct Config {
  std::string auth_base_url;
  std::string cookie_name;  // not used by this system
  // Cookie that may carry the local token; empty means
  // kDefaultLocalSessionCookieName.
  std::string local_session_cookie_name;
  // Lifetime of a token when the server names no expiry; zero or negative
  // means kDefaultLocalSessionTTL.
  std::chrono::nanoseconds local_session_ttl{0};
  std::string callback_path;         // carried along, not read here
  std::string shared_cookie_domain;  // not used by this system
  std::string app_session_secret;    // HMAC key of local tokens (bytes)
  std::string session_secret;        // fallback key when the first is empty
  bool cookie_secure = false;        // carried along, not read here
  std::string project_id;
  // Limit of each server call; 0 means none of its own (the caller's
  // context bounds it).
  std::chrono::nanoseconds request_timeout{0};

  std::chrono::nanoseconds localSessionTTL() const;
  std::string localCookieName() const;
  // The key in use: app_session_secret when non-empty, else session_secret.
  const std::string& appSessionSecret() const;

  // The auth server's sign-in page of the project, with "return_to" and a
  // normalised "type" in the query when given.
  std::string LoginURL(std::string_view return_to,
                       std::optional<std::string_view> auth_type = std::nullopt) const;
  // Trades a one-time code for the signed-in user. A session whose expiry
  // has already passed is refused (kErrSessionExpired).
  core::Result<SessionResult> ExchangeCode(const core::ContextPtr& ctx,
                                           std::string_view code) const;
  // Issues the signed local token of a session.
  core::Result<std::string> LocalSessionToken(const SessionResult& result) const;
  // Verifies a local token; kErrInvalidLocalSession for any token that does
  // not verify (bad form, signature, payload or expiry).
  core::Result<SessionResult> decodeLocalSession(std::string_view token) const;
  // The user of a request carrying a local token in the session cookie or,
  // without one, as a Bearer header.
  core::Result<User> VerifyRequest(const core::ContextPtr& ctx, const httpserver::Request& r) const;
};

// The token of an "Authorization: Bearer <token>" value, "" for any other.
std::string bearerToken(std::string_view authorization);
std::string bearerToken(const httpserver::Request& r);
// "login"/"signin" give "signin", "signup"/"register" give "register",
// anything else "".
std::string normalizeAuthType(std::string_view auth_type);

}  // namespace authclient
