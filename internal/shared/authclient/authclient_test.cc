/*
 * Checks the auth client from outside: sign-in addresses, the local token, the code exchange and
 * the lookup of a request's user. Most tests run a table of cases through one Config method, with
 * SCOPED_TRACE naming the failing row. Tokens are made by the real LocalSessionToken and then
 * altered, so the refusals are tested against otherwise valid input. The exchange test talks HTTP
 * to a fakeauth::Server, whose replies are scripted per code and whose log shows what the client
 * sent.
 */
#include "internal/shared/authclient/authclient.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "internal/shared/authclient/fakeauth/fakeauth.h"
#include "internal/shared/core/strings.h"
#include "internal/shared/httpserver/request.h"

namespace authclient {
namespace {

using std::chrono::hours;
using std::chrono::minutes;

// The default key lets tests that don't care about the key share one; a different argument gives a
// Config whose tokens the others refuse.
Config KeyConfig(std::string key = "k1") {
  Config c;
  c.app_session_secret = std::move(key);
  return c;
}

// Email and display name are fixed, so cases differ only in user id and expiry. email_verified
// stays false and avatar_url empty, which keeps both out of the payload.
SessionResult Result(std::string id, core::SystemTime expires) {
  SessionResult r;
  r.user.id = std::move(id);
  r.user.email = "ada@example.com";
  r.user.display_name = "Ada";
  r.expires_at = expires;
  return r;
}

// The bytes of one base64url part of a token.
std::string DecodePart(std::string part) {
  // EVP_DecodeBlock knows only the standard alphabet, so the two URL-safe characters are mapped
  // back first.
  for (char& ch : part) ch = ch == '-' ? '+' : ch == '_' ? '/' : ch;
  // Fills up to a multiple of four: 43 characters need (4 - 3) % 4 = 1. The outer remainder turns
  // a full 4 into 0 when the length already fits.
  size_t pad = (4 - part.size() % 4) % 4;
  part.append(pad, '=');
  std::string out(part.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(part.data()),
                          static_cast<int>(part.size()));
  // The decoder counts padding as zero bytes: 44 characters give 33, less 1 pad is 32. A failed
  // decode, reported as a negative count, gives an empty string.
  out.resize(n < 0 ? 0 : static_cast<size_t>(n) - pad);
  return out;
}

// EXPECT_TRUE records a failure but goes on, so the return must not read the value of a failed
// result.
std::string Token(const Config& c, const SessionResult& r) {
  auto t = c.LocalSessionToken(r);
  EXPECT_TRUE(t) << t.error().message();
  return t ? *t : "";
}

// The base address ends in two slashes to show that both are trimmed before the path is added.
TEST(LoginURLTest, BuildsTheProjectPageWithSortedQuery) {
  Config c;
  c.auth_base_url = "https://auth.example.com//";
  c.project_id = "desk";
  const std::string base = "https://auth.example.com/desk/auth";
  const std::string back = "http://127.0.0.1:8090/auth/callback";
  struct Case {
    std::string return_to;
    std::optional<std::string> type;
    std::string want;
  };
  // The rows cover letter case, surrounding spaces, an unknown type that is left out, and the bare
  // address without "?" when there is no query.
  const Case cases[] = {
      {back, "Login",
       base + "?return_to=http%3A%2F%2F127.0.0.1%3A8090%2Fauth%2Fcallback&type=signin"},
      {back, "SIGNUP",
       base + "?return_to=http%3A%2F%2F127.0.0.1%3A8090%2Fauth%2Fcallback&type=register"},
      {back, "sso", base + "?return_to=http%3A%2F%2F127.0.0.1%3A8090%2Fauth%2Fcallback"},
      {"", " register ", base + "?type=register"},
      {"", std::nullopt, base},
  };
  for (const auto& c2 : cases) {
    SCOPED_TRACE(c2.want);
    EXPECT_EQ(c.LoginURL(c2.return_to, c2.type), c2.want);
  }
  // The slash in the id must come out escaped, or it would split into two path segments.
  c.project_id = "team/app";
  EXPECT_EQ(c.LoginURL(""), "https://auth.example.com/team%2Fapp/auth");
}

// Starts from one good token and breaks one thing per row, while the two good rows show that the
// same key works from either Config field.
TEST(LocalSessionTest, SignAndVerify) {
  const Config key1 = KeyConfig("k1");
  const auto now = core::Now();
  const std::string good = Token(key1, Result("u1", now + hours(1)));
  // The signature is the text after the only dot.
  const std::string sig = good.substr(good.find('.') + 1);

  // The same payload bytes with another user, keeping the old signature.
  std::string other = Token(key1, Result("u2", now + hours(1)));
  std::string swapped = other.substr(0, other.find('.')) + "." + sig;
  std::string last_changed = good;
  // A 32-byte signature takes 43 characters, 258 bits, so the last one ends in two unused zero
  // bits. "A" (0) and "Q" (16) both have those bits clear, so the text stays canonical and it is
  // the signature comparison that must refuse it.
  last_changed.back() = last_changed.back() == 'A' ? 'Q' : 'A';

  Config fallback;  // no app key: the session secret signs and verifies
  fallback.session_secret = "k1";

  struct Case {
    std::string name;
    Config cfg;
    std::string token;
    bool ok;
  };
  // The "standard alphabet" row expects success only when the token holds neither "-" nor "_",
  // because the replacement then changes nothing. The "expired" and "empty user id" rows are
  // correctly signed, so they reach the checks made after the signature.
  const Case cases[] = {
      {"valid", key1, good, true},
      {"session secret fallback", fallback, good, true},
      {"expired", key1, Token(key1, Result("u1", now - minutes(1))), false},
      {"last character changed", key1, last_changed, false},
      {"tampered payload", key1, swapped, false},
      {"signed under another key", key1, Token(KeyConfig("k2"), Result("u1", now + hours(1))),
       false},
      {"third part", key1, good + ".x", false},
      {"one part", key1, good.substr(0, good.find('.')), false},
      {"padded", key1, good + "=", false},
      {"standard alphabet", key1, core::ReplaceAll(core::ReplaceAll(good, "-", "+"), "_", "/"),
       good.find_first_of("-_") == std::string::npos},
      {"empty user id", key1, Token(key1, Result("", now + hours(1))), false},
      {"no key to verify with", Config{}, good, false},
      {"empty", key1, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.cfg.decodeLocalSession(c.token);
    // ASSERT_EQ leaves the test on a mismatch, so the value or error read below is known to be
    // there.
    ASSERT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().message());
    if (c.ok) {
      EXPECT_EQ(r->user.id, "u1");
      EXPECT_EQ(r->user.email, "ada@example.com");
      EXPECT_EQ(r->user.display_name, "Ada");
    } else {
      // All refusals share one kind and one message, so a caller can't tell from the error which
      // check failed.
      EXPECT_TRUE(r.error().Is(kErrInvalidLocalSession)) << r.error().message();
      EXPECT_EQ(r.error().message(), "invalid local session");
    }
  }
}

// Pins the exact payload text, so a change in member order, omitted members or time format shows
// up here.
TEST(LocalSessionTest, PayloadFormAndMissingKey) {
  Config c = KeyConfig();
  SessionResult r = Result("u1", core::SystemTime(std::chrono::seconds(4102444800)));  // 2100
  std::string token = Token(c, r);
  // None of these characters belongs to the unpadded URL-safe form, and "+", "/" and "=" would
  // need escaping in a query.
  EXPECT_EQ(token.find_first_of("=+/"), std::string::npos);
  // The payload is compact JSON in the declared member order: no
  // memberships member while there are none, a UTC expiry without fraction.
  EXPECT_EQ(DecodePart(core::Split(token, ".")[0]),
            R"({"user":{"id":"u1","email":"ada@example.com","display_name":"Ada"},)"
            R"("expires_at":"2100-01-01T00:00:00Z"})");
  // HMAC-SHA256 gives 32 bytes, which also shows that the signature is encoded raw and not as hex.
  EXPECT_EQ(DecodePart(core::Split(token, ".")[1]).size(), 32u);

  // 250 ms is written as ".25", with trailing zeros dropped.
  r.expires_at += std::chrono::milliseconds(250);
  r.memberships = {{"p1", "Desk", "owner"}};
  std::string with_members = Token(c, r);
  EXPECT_EQ(DecodePart(core::Split(with_members, ".")[0]),
            R"({"user":{"id":"u1","email":"ada@example.com","display_name":"Ada"},)"
            R"("memberships":[{"project_public_id":"p1","project_name":"Desk","role":"owner"}],)"
            R"("expires_at":"2100-01-01T00:00:00.25Z"})");
  auto decoded = c.decodeLocalSession(with_members);
  ASSERT_TRUE(decoded);
  // The fraction must survive the round trip, so the decoded time equals the original exactly.
  EXPECT_EQ(decoded->expires_at, r.expires_at);
  ASSERT_EQ(decoded->memberships.size(), 1u);
  EXPECT_EQ(decoded->memberships[0].role, "owner");

  // Signing without a key names the missing setting, whereas verifying without one gives the
  // general "invalid local session".
  auto missing = Config{}.LocalSessionToken(r);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "AppSessionSecret is required for code exchange sessions");
}

// Each code scripts one kind of server reply. The unreadable, year 1 and absent expiries must fall
// back to the default lifetime, while a readable past one must be refused.
TEST(ExchangeCodeTest, TradesACodeForTheUser) {
  fakeauth::Server srv;
  srv.AddUser("good", "u1", "ada@example.com", "Ada", "2030-05-01T10:00:00+02:00");
  srv.AddUser("no-expiry", "u2", "bob@example.com", "Bob");
  srv.AddUser("bad-expiry", "u3", "cy@example.com", "Cy", "tomorrow");
  srv.AddUser("zero-expiry", "u4", "di@example.com", "Di", "0001-01-01T00:00:00Z");
  srv.AddUser("past", "u7", "ed@example.com", "Ed", "2001-02-03T04:05:06Z");
  // A 201 with a usable user shows that only status 200 is accepted.
  srv.Set("created", {201, R"({"user":{"id":"u5"}})"});
  srv.Set("no-user", {200, R"({"user":{"id":""}})"});
  srv.Set("not-json", {200, "<html>"});
  // A reply whose tail lies beyond the read limit: only the first MiB counts.
  srv.Set("long", {200, R"({"user":{"id":"u6"}})" + std::string(2 << 20, ' ') + "garbage"});

  Config c;
  // The added slash is trimmed by the client; the logged target below confirms it.
  c.auth_base_url = srv.url() + "/";
  c.project_id = "team/app";
  auto ctx = core::Context::Background();
  // Taken before the exchanges run, so the default expiry is compared with a one-minute tolerance,
  // not for equality.
  const auto fourteen_days = core::Now() + hours(14 * 24);

  struct Case {
    std::string code;
    std::string want_id;     // "" when the exchange fails
    std::string want_error;  // prefix of the error message
    bool default_expiry = false;
  };
  // The "not-json" row leaves the error prefix empty, which matches any message, so the parser's
  // wording is not pinned. "unknown" was never scripted and gets the server's 401.
  const Case cases[] = {
      {"good", "u1", ""},
      {"no-expiry", "u2", "", true},
      {"bad-expiry", "u3", "", true},
      {"zero-expiry", "u4", "", true},
      {"created", "", "exchange failed: 201 Created"},
      {"unknown", "", "exchange failed: 401 Unauthorized"},
      {"no-user", "", "missing user"},
      {"past", "",
       "exchange failed: the sign-in session has already expired (expires_at "
       "2001-02-03T04:05:06Z); check this computer's clock and sign in again"},
      {"not-json", "", ""},
      {"long", "u6", "", true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.code);
    auto r = c.ExchangeCode(ctx, tc.code);
    if (tc.want_id.empty()) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().message().starts_with(tc.want_error)) << r.error().message();
      // Only the past expiry may carry this kind; the other failures must not be taken for an
      // expired session.
      EXPECT_EQ(r.error().Is(kErrSessionExpired), tc.code == "past");
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->user.id, tc.want_id);
    if (tc.default_expiry) {
      EXPECT_LE(std::chrono::abs(r->expires_at - fourteen_days), minutes(1));
    }
  }
  auto good = c.ExchangeCode(ctx, "good");
  ASSERT_TRUE(good);
  // 10:00 at offset +02:00 is 08:00 in UTC.
  EXPECT_EQ(core::FormatRFC3339(good->expires_at, true), "2030-05-01T08:00:00Z");
  ASSERT_EQ(good->memberships.size(), 1u);
  EXPECT_EQ(good->memberships[0].project_name, "Desk");
  EXPECT_TRUE(good->user.email_verified);

  // The log is in order of arrival, so entry 0 is the first row of the table, also the code
  // "good".
  auto log = srv.Requests();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log[0].method, "POST");
  // The target is compared as sent, with the slash of "team/app" still escaped.
  EXPECT_EQ(log[0].target, "/api/auth/projects/team%2Fapp/exchange-code");
  EXPECT_EQ(log[0].accept, "application/json");
  EXPECT_EQ(log[0].content_type, "application/json");
  EXPECT_EQ(log[0].body, R"({"code":"good"})");

  // Nobody listening: the transport error comes back.
  Config down;
  down.auth_base_url = "http://127.0.0.1:1";
  down.project_id = "p";
  auto failed = down.ExchangeCode(ctx, "good");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("Post \"http://127.0.0.1:1/"))
      << failed.error().message();
}

// The two tokens name different users, so the user returned shows which of the two was read.
TEST(VerifyRequestTest, CookieFirstThenBearer) {
  Config c = KeyConfig();
  const auto later = core::Now() + hours(1);
  const std::string cookie_tok = Token(c, Result("cookie-user", later));
  const std::string header_tok = Token(c, Result("header-user", later));
  struct Case {
    std::string name;
    std::string cookie;         // Cookie header, "" for none
    std::string authorization;  // "" for none
    std::string want_user;      // "" when it fails
    std::string want_error;
  };
  // The quoted cookie must lose its quotes before decoding. A cookie under another name is ignored
  // and the header is used, with its lowercase scheme and extra spaces accepted.
  const Case cases[] = {
      {"cookie wins", "zorvak_app_session=" + cookie_tok, "Bearer " + header_tok, "cookie-user",
       ""},
      {"cookie among others", "a=1; zorvak_app_session=\"" + cookie_tok + "\"; b=2", "",
       "cookie-user", ""},
      {"empty cookie falls through", "zorvak_app_session=", "Bearer " + header_tok, "header-user",
       ""},
      {"bad cookie is not saved by the header", "zorvak_app_session=junk", "Bearer " + header_tok,
       "", "invalid local session"},
      {"other cookie name", "session=" + cookie_tok, "bearer    " + header_tok, "header-user", ""},
      {"basic scheme", "", "Basic " + header_tok, "", "no session"},
      {"nothing", "", "", "", "no session"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = httpserver::NewRequest("GET", "/");
    // An empty field leaves the header out altogether, which differs from sending it empty.
    if (!tc.cookie.empty()) r.mutable_headers().Set("Cookie", tc.cookie);
    if (!tc.authorization.empty()) r.mutable_headers().Set("Authorization", tc.authorization);
    auto u = c.VerifyRequest(core::Context::Background(), r);
    if (tc.want_user.empty()) {
      ASSERT_FALSE(u);
      EXPECT_EQ(u.error().message(), tc.want_error);
    } else {
      ASSERT_TRUE(u) << u.error().message();
      EXPECT_EQ(u->id, tc.want_user);
    }
  }
  // With a configured name the default no longer applies, and the same token is found under
  // "desk".
  c.local_session_cookie_name = "desk";
  auto r = httpserver::NewRequest("GET", "/");
  r.mutable_headers().Set("Cookie", "desk=" + cookie_tok);
  auto u = c.VerifyRequest(core::Context::Background(), r);
  ASSERT_TRUE(u);
  EXPECT_EQ(u->id, "cookie-user");
}

TEST(BearerTokenTest, ParsesTheHeader) {
  struct Case {
    std::string header, want;
  };
  // "Bearer" alone and "Bearerabc" both fail because the scheme must be followed by a space.
  const Case cases[] = {
      {"Bearer abc", "abc"},
      {"  bearer    abc  ", "abc"},
      {"BEARER abc", "abc"},
      {"Basic abc", ""},
      {"Bearer", ""},
      {"Bearerabc", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(bearerToken(c.header), c.want) << c.header;
}

}  // namespace
}  // namespace authclient
