/*
 * Runs the sign-in service against a fake auth server and a session file in a temporary folder.
 * The tests follow a code through exchange, storage, reload and logout, then cover refused
 * exchanges, stored tokens that do not verify, the development user, login addresses and the
 * limits on open attempts. Several of them look at the file on disk or at the server's request
 * list, because what must not happen, such as a save or a server call, does not show in the
 * returned value.
 */
#include "internal/quendaldesktop/auth/service.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/shared/authclient/fakeauth/fakeauth.h"
#include "internal/shared/core/files.h"
#include "internal/shared/testutil/testutil.h"

namespace auth {
namespace {

// Each test gets its own folder and server, so neither files nor recorded requests carry over
// between tests.
class ServiceTest : public ::testing::Test {
 protected:
  // Complete settings by default; an empty key gives a service that is not configured.
  Config Cfg(std::string key = "local-key") const {
    Config c;
    c.auth_base_url = srv_.url();
    c.project_id = "desk";
    c.app_session_secret = std::move(key);
    c.callback_path = "/auth/callback";
    return c;
  }
  std::string SessionPath() const { return dir_.Sub("session.json"); }

  testutil::TempDir dir_;
  fakeauth::Server srv_;
  core::ContextPtr ctx_ = core::Context::Background();
};

TEST_F(ServiceTest, ExchangeSignsInAndLogoutSignsOut) {
  srv_.AddUser("code-1", "u1", "ada@example.com", "Ada", "2099-01-01T00:00:00Z");
  Service s(dir_.path(), Cfg());

  // Before any sign-in there is no file, which has to read as signed out and not as an error.
  auto none = s.LoadSession(ctx_);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_EQ(s.BearerToken(ctx_), "");

  auto session = s.ExchangeCode(ctx_, "  code-1 ");  // the code is trimmed
  ASSERT_TRUE(session) << session.error().message();
  EXPECT_EQ(session->user_id, "u1");
  EXPECT_EQ(session->email, "ada@example.com");
  EXPECT_EQ(session->display_name, "Ada");
  EXPECT_FALSE(session->token.empty());
  EXPECT_TRUE(core::PathExists(SessionPath()));

  auto loaded = s.LoadSession(ctx_);
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->user_id, "u1");
  EXPECT_EQ(s.BearerToken(ctx_), session->token);
  // The token is the auth client's own and verifies under the same key.
  auto verified = s.clientConfig().decodeLocalSession(session->token);
  ASSERT_TRUE(verified);
  EXPECT_EQ(verified->user.email, "ada@example.com");

  ASSERT_TRUE(s.Logout(ctx_));
  EXPECT_FALSE(core::PathExists(SessionPath()));
  EXPECT_TRUE(s.Logout(ctx_));  // nothing to remove is fine
  // The same Service is asked again, which shows that it keeps no session in memory once the file
  // is gone.
  loaded = s.LoadSession(ctx_);
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(*loaded);
}

TEST_F(ServiceTest, FailedExchangesStoreNothing) {
  srv_.AddUser("code-1", "u1", "ada@example.com", "Ada");
  // This user's expiry is in the past, so the server accepts the code and the exchange fails
  // afterwards on the expiry.
  srv_.AddUser("expired", "u2", "bo@example.com", "Bo", "2001-02-03T04:05:06Z");
  struct Case {
    std::string name;
    Config cfg;
    std::string code;
    std::string want;
  };
  const Case cases[] = {
      {"rejected code", Cfg(), "wrong", "exchange failed: 401 Unauthorized"},
      {"no key", Cfg(""), "code-1",
       "sign-in is not configured on this machine: no session secret (set "
       "AUTH_APP_SESSION_SECRET or SESSION_SECRET)"},
      {"expiry already past", Cfg(), "expired",
       "exchange failed: the sign-in session has already expired (expires_at "
       "2001-02-03T04:05:06Z); check this computer's clock and sign in again"},
  };
  // The cases share one folder, so each check for a missing file also covers the cases before it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Service s(dir_.path(), c.cfg);
    auto r = s.ExchangeCode(ctx_, c.code);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
    EXPECT_FALSE(core::PathExists(SessionPath()));
  }
}

TEST_F(ServiceTest, StoredTokensAreVerifiedOnEveryRead) {
  Service s(dir_.path(), Cfg());
  Store& store = s.store();
  authclient::SessionResult user;
  user.user = {"u1", "token@example.com", false, "From Token", ""};
  user.expires_at = core::Now() + std::chrono::hours(1);
  // Makes a real token with a chosen key and expiry by way of a second Service. Only the key
  // differs between the two services, so a token made under "old-key" fails on the key alone.
  auto token_under = [&](const std::string& key, core::SystemTime expires) {
    auth::Config other = Cfg(key);
    auto r = user;
    r.expires_at = expires;
    return *Service(dir_.path(), other).clientConfig().LocalSessionToken(r);
  };
  const auto later = core::Now() + std::chrono::hours(1);

  struct Case {
    std::string name;
    std::string token;
    bool signed_in;
    bool file_kept;
  };
  // A token that fails verification signs the user out and removes the file. The empty token also
  // means signed out, but LoadSession returns before it verifies anything, so that file stays.
  const Case cases[] = {
      {"valid", token_under("local-key", later), true, true},
      {"other key", token_under("old-key", later), false, false},
      {"expired", token_under("local-key", core::Now() - std::chrono::seconds(1)), false, false},
      {"malformed", "abc", false, false},
      {"empty token", "", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The file's user fields give way to the token's.
    ASSERT_TRUE(store.Save(ctx_, {c.token, "stale", "stale@example.com", "Stale", later}));
    auto got = s.LoadSession(ctx_);
    ASSERT_TRUE(got);
    ASSERT_EQ(got->has_value(), c.signed_in);
    if (c.signed_in) {
      EXPECT_EQ((*got)->user_id, "u1");
      EXPECT_EQ((*got)->email, "token@example.com");
      EXPECT_EQ((*got)->display_name, "From Token");
      // The token comes back as stored; only the user fields are replaced.
      EXPECT_EQ((*got)->token, c.token);
    }
    EXPECT_EQ(core::PathExists(SessionPath()), c.file_kept);
  }

  // An unreadable file is an error and stays.
  dir_.Write("session.json", "{broken");
  // The read error is passed on before the code that clears the file, whereas BearerToken turns
  // the same error into an empty string.
  EXPECT_FALSE(s.LoadSession(ctx_));
  EXPECT_EQ(s.BearerToken(ctx_), "");
  EXPECT_TRUE(core::PathExists(SessionPath()));
}

TEST_F(ServiceTest, VerificationDisabledUsesTheDevelopmentUser) {
  Config cfg = Cfg("");
  cfg.verify_disabled = true;
  Service s(dir_.path(), cfg);
  // Reading this file would be an error, so a successful LoadSession proves that the store is not
  // consulted.
  dir_.Write("session.json", "{broken");  // ignored
  auto got = s.LoadSession(ctx_);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->user_id, "dev-user");
  EXPECT_EQ((*got)->display_name, "Developer");
  EXPECT_EQ((*got)->token, "");
  auto exchanged = s.ExchangeCode(ctx_, "anything");
  ASSERT_TRUE(exchanged);
  EXPECT_EQ(exchanged->user_id, "dev-user");
  EXPECT_TRUE(srv_.Requests().empty());  // no server call
  EXPECT_EQ(s.BearerToken(ctx_), "");
  // The unchanged text shows that the exchange neither saved a session nor cleared the file.
  EXPECT_EQ(testutil::ReadFileOrEmpty(SessionPath()), "{broken");
}

TEST_F(ServiceTest, LoginURLAndCallbackPath) {
  struct Case {
    std::string configured, resolved;
  };
  const Case cases[] = {
      {"/auth/callback", "/auth/callback"},
      {"cb", "/cb"},
      {"  ", "/auth/callback"},
      {" /x/y ", "/x/y"},
  };
  for (const auto& c : cases) {
    Config cfg = Cfg();
    cfg.callback_path = c.configured;
    Service s(dir_.path(), cfg);
    EXPECT_EQ(s.resolvedCallbackPath(), c.resolved);
    // config() keeps the path as configured; trimming and the leading slash are applied only when
    // the path is resolved.
    EXPECT_EQ(s.config().callback_path, c.configured);
    std::string escaped = c.resolved;
    // Replaces each slash with its escaped form and steps 3 characters past it. "/x/y" becomes
    // "%2Fx%2Fy".
    for (size_t i = 0; (i = escaped.find('/', i)) != std::string::npos; i += 3) {
      escaped.replace(i, 1, "%2F");
    }
    // The return address is escaped as a whole, so its own "?state=st1" appears as
    // "%3Fstate%3Dst1" and stays apart from the type parameter of the outer address.
    EXPECT_EQ(s.LoginURL(8123, "signin", "st1"),
              srv_.url() + "/desk/auth?return_to=http%3A%2F%2F127.0.0.1%3A8123" + escaped +
                  "%3Fstate%3Dst1&type=signin");
  }
  // No sign-in page is offered where sign-in cannot complete.
  Config no_project = Cfg();
  no_project.project_id = "";
  EXPECT_EQ(Service(dir_.path(), no_project).LoginURL(8090, "signin", "st1"), "");
  EXPECT_EQ(Service(dir_.path(), Cfg("")).LoginURL(8090, "signin", "st1"), "");
}

TEST_F(ServiceTest, NotConfiguredIsSaidAndNoServerIsAsked) {
  // The code is a valid one, so the refusal below can come only from the missing key, and the
  // empty request list confirms that the server was not asked.
  srv_.AddUser("code-1", "u1", "ada@example.com", "Ada", "2099-01-01T00:00:00Z");
  Config no_project = Cfg();
  no_project.project_id = "";
  Config dev = Cfg("");
  dev.verify_disabled = true;
  struct Case {
    std::string name;
    Config cfg;
    std::string reason;
  } cases[] = {
      {"no key", Cfg(""), "no session secret (set AUTH_APP_SESSION_SECRET or SESSION_SECRET)"},
      {"no project", no_project, "no project id (set AUTH_PROJECT_ID)"},
      {"configured", Cfg(), ""},
      {"verification disabled", dev, ""},
  };
  // A missing project id is reported before a missing key. Disabled verification gives no reason
  // even though its key is empty.
  for (const auto& c : cases) {
    EXPECT_EQ(Service(dir_.path(), c.cfg).NotConfiguredReason(), c.reason) << c.name;
  }
  auto refused = Service(dir_.path(), Cfg("")).ExchangeCode(ctx_, "code-1");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(kErrNotConfigured));
  EXPECT_EQ(refused.error().message(),
            "sign-in is not configured on this machine: no session secret (set "
            "AUTH_APP_SESSION_SECRET or SESSION_SECRET)");
  EXPECT_TRUE(srv_.Requests().empty());
}

TEST_F(ServiceTest, SignInAttemptsAreRandomSingleUseAndShortLived) {
  Service s(dir_.path(), Cfg());
  const std::string a = s.BeginSignIn();
  const std::string b = s.BeginSignIn();
  // 16 random bytes written as hex make 32 characters.
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
  // None of these may match, and none may use up an open attempt: a is still accepted afterwards.
  // a + "x" shows that the whole state has to match.
  for (const std::string& bad : std::vector<std::string>{"", "  ", "unknown", a + "x"})
    EXPECT_FALSE(s.TakeSignInState(bad));
  EXPECT_TRUE(s.TakeSignInState(" " + a + " "));
  EXPECT_FALSE(s.TakeSignInState(a));  // used up
  EXPECT_TRUE(s.TakeSignInState(b));

  // The lifetime has to change before BeginSignIn, since each attempt fixes its expiry when it is
  // made. The 5 ms sleep then outlasts the 1 ms lifetime.
  s.SetSignInAttemptTTL(std::chrono::milliseconds(1));
  const std::string old = s.BeginSignIn();
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(s.TakeSignInState(old));

  // Only the newest attempts stay open.
  s.SetSignInAttemptTTL(kSignInAttemptTTL);
  std::vector<std::string> states;
  // This opens 33 attempts where 32 may stay open, so the last one pushes out the first. states[1]
  // is then the oldest survivor, and accepting it shows that no more than one was dropped.
  for (size_t i = 0; i < kMaxOpenSignIns + 1; ++i) states.push_back(s.BeginSignIn());
  EXPECT_FALSE(s.TakeSignInState(states.front()));
  EXPECT_TRUE(s.TakeSignInState(states.back()));
  EXPECT_TRUE(s.TakeSignInState(states[1]));
}

TEST(ListenPortTest, FromTheEnvironment) {
  struct Case {
    std::optional<std::string> value;
    int want;
  };
  // nullopt leaves the variable unset. Spaces around a number are accepted, while zero, a negative
  // number, trailing letters and an empty value all fall back to 8090.
  const Case cases[] = {{std::nullopt, 8090}, {" 9123 ", 9123}, {"0", 8090},
                        {"-5", 8090},         {"80x", 8090},    {"", 8090}};
  for (const auto& c : cases) {
    testutil::ScopedEnv env("QUENDAL_DESKTOP_PORT", c.value);
    EXPECT_EQ(listenPort(), c.want) << c.value.value_or("<unset>");
  }
}

}  // namespace
}  // namespace auth
