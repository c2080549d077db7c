/*
 * Builds the address of the sign-in page, trades a one-time code for a user over HTTP, and tells
 * which user an incoming request belongs to. ExchangeCode yields a SessionResult that
 * LocalSessionToken can turn into a signed token; VerifyRequest later takes such a token from a
 * cookie or header and hands it to decodeLocalSession. ExchangeCode settles the expiry, from the
 * server or from the local lifetime, and the token then carries it. The Config methods are const
 * and keep nothing between calls.
 */
#include "internal/shared/authclient/authclient.h"

#include <fmt/core.h>

#include "internal/shared/core/strings.h"
#include "internal/shared/httpclient/httpclient.h"
#include "internal/shared/httpserver/request.h"

namespace authclient {
namespace {

std::string BaseURL(std::string_view url) { return std::string(core::TrimRightChars(url, "/")); }

struct ExchangeResponse {
  User user;
  std::vector<Membership> memberships;
  // Kept as text so that an unreadable expiry does not fail the whole reply; ServerExpiry then
  // treats it as not given.
  std::string expires_at;
};

core::Status FromJson(const jsonutil::Json& j, ExchangeResponse& r) {
  if (!j.is_object()) return std::unexpected(jsonutil::TypeError(j, "authclient.exchangeResponse"));
  return jsonutil::ObjectReader(j)("user", r.user)("memberships", r.memberships)("expires_at",
                                                                                 r.expires_at)
      .status();
}

// The server's expiry, when it names one the clock can hold (the zero time
// and unreadable texts name none).
std::optional<core::SystemTime> ServerExpiry(std::string_view text) {
  auto t = core::ParseRFC3339(text);
  if (!t) return std::nullopt;
  int year = 0;
  // The parse has succeeded, so the text opens with a four-digit year: "2030-05-01..." runs
  // through 2, 20, 203 and 2030.
  for (char c : text.substr(0, 4)) year = year * 10 + (c - '0');
  // A system_clock of nanoseconds spans the years 1678 to 2261.
  if (year < 1678 || year > 2261) return std::nullopt;
  return *t;
}

// The value of the first cookie of that name (Go's Request.Cookie), or
// nullopt when there is none.
std::optional<std::string> CookieValue(const httpserver::Request& r, std::string_view name) {
  for (const std::string& line : r.headers().Values("Cookie")) {
    for (const std::string& raw : core::Split(line, ";")) {
      std::string_view part = core::TrimChars(raw, " \t");
      if (part.empty()) continue;
      size_t eq = part.find('=');
      std::string_view key = core::TrimChars(part.substr(0, eq), " \t");
      if (key != name) continue;
      // A part without "=" is all key and gets an empty value.
      std::string_view value = eq == std::string_view::npos ? "" : part.substr(eq + 1);
      // The size check keeps a lone quote, which is both first and last character, from being
      // stripped as a pair.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      // The first match ends the search even when its value is empty; a later cookie of the same
      // name is not looked at.
      return std::string(value);
    }
  }
  return std::nullopt;
}

}  // namespace

std::chrono::nanoseconds Config::localSessionTTL() const {
  if (local_session_ttl.count() <= 0) return kDefaultLocalSessionTTL;
  return local_session_ttl;
}

std::string Config::localCookieName() const {
  if (local_session_cookie_name.empty()) return std::string(kDefaultLocalSessionCookieName);
  return local_session_cookie_name;
}

// Returns a reference into this Config, so it must not outlive it. With both keys empty the result
// is empty, which signing and verifying each refuse.
const std::string& Config::appSessionSecret() const {
  return app_session_secret.empty() ? session_secret : app_session_secret;
}

std::string normalizeAuthType(std::string_view auth_type) {
  std::string t = core::ToLowerASCII(core::TrimSpace(auth_type));
  if (t == "login" || t == "signin") return "signin";
  if (t == "signup" || t == "register") return "register";
  return "";
}

std::string Config::LoginURL(std::string_view return_to,
                             std::optional<std::string_view> auth_type) const {
  // Escaping keeps the project id one path segment: "team/app" becomes "team%2Fapp".
  std::string base = BaseURL(auth_base_url) + "/" + httpserver::PathEscape(project_id) + "/auth";
  // Keys in ascending order, as a form encoder writes them.
  std::vector<std::string> query;
  if (!return_to.empty()) query.push_back("return_to=" + httpserver::QueryEscape(return_to));
  if (auth_type) {
    // An unknown type such as "sso" is dropped, and the page is opened without one.
    if (std::string t = normalizeAuthType(*auth_type); !t.empty()) {
      query.push_back("type=" + httpserver::QueryEscape(t));
    }
  }
  if (query.empty()) return base;
  return base + "?" + core::Join(query, "&");
}

core::Result<SessionResult> Config::ExchangeCode(const core::ContextPtr& ctx,
                                                 std::string_view code) const {
  httpclient::Request req;
  req.method = "POST";
  req.url = BaseURL(auth_base_url) + "/api/auth/projects/" + httpserver::PathEscape(project_id) +
            "/exchange-code";
  req.headers = {"Accept: application/json", "Content-Type: application/json"};
  req.body = jsonutil::Marshal(jsonutil::Object().Put("code", code));
  req.timeout = request_timeout;
  req.max_body = kMaxExchangeReplyBytes;
  // A 2xx body is read up to the limit; what lies beyond is left unread.
  std::string body;
  auto sink = [&body](std::string_view bytes) -> core::Result<bool> {
    // The body never grows past the limit, so this subtraction cannot wrap; the last chunk is cut
    // to the room left.
    size_t room = kMaxExchangeReplyBytes - body.size();
    body.append(bytes.substr(0, room));
    return body.size() >= kMaxExchangeReplyBytes;
  };
  auto reply = TRY(httpclient::Do(ctx, req, sink));
  // Only 200 counts as success: a 201 fails here too, before its body is looked at.
  if (reply.status != 200) return core::Failf("exchange failed: {}", reply.status_line);
  if (reply.body_error) return core::Fail(*reply.body_error);

  ExchangeResponse out;
  auto parsed = jsonutil::Parse(body);
  if (!parsed) return core::Fail(parsed.error());
  if (auto st = FromJson(*parsed, out); !st) return core::Fail(st.error());
  if (out.user.id.empty()) return core::Fail(kErrMissingUser);

  // Only the user and memberships are moved out; out.expires_at is still read below.
  SessionResult result{std::move(out.user), std::move(out.memberships), {}};
  auto expiry = ServerExpiry(out.expires_at);
  // Such a session would sign the user out again at the next check.
  if (expiry && *expiry <= core::Now()) {
    return core::Fail(core::Error(
        fmt::format("exchange failed: the sign-in session has already expired (expires_at {}); "
                    "check this computer's clock and sign in again",
                    core::FormatRFC3339(*expiry, /*utc=*/true)),
        &kErrSessionExpired));
  }
  // Without a usable server expiry the session runs for the local lifetime, 14 days by default.
  // The cast is needed where the system clock ticks more coarsely than nanoseconds.
  result.expires_at =
      expiry
          ? *expiry
          : core::Now() + std::chrono::duration_cast<core::SystemTime::duration>(localSessionTTL());
  return result;
}

std::string bearerToken(std::string_view authorization) {
  // Trimming comes first, so a bare "Bearer " loses its space and does not match. Lowercasing
  // ASCII keeps the length, so the 7 characters of "bearer " can be cut from the original text,
  // leaving the token's case intact.
  std::string_view h = core::TrimSpace(authorization);
  if (!core::ToLowerASCII(h).starts_with("bearer ")) return "";
  return std::string(core::TrimSpace(h.substr(7)));
}

std::string bearerToken(const httpserver::Request& r) {
  return bearerToken(r.Header("Authorization"));
}

// An empty cookie counts as absent and lets the header be tried. A non-empty one that fails to
// decode returns its error at once.
core::Result<User> Config::VerifyRequest(const core::ContextPtr&,
                                         const httpserver::Request& r) const {
  // A session cookie decides alone: a bad one is not made good by a header.
  if (auto cookie = CookieValue(r, localCookieName()); cookie && !cookie->empty()) {
    return TRY(decodeLocalSession(*cookie)).user;
  }
  if (std::string token = bearerToken(r); !token.empty()) {
    return TRY(decodeLocalSession(token)).user;
  }
  return core::Fail(kErrNoSession);
}

}  // namespace authclient
