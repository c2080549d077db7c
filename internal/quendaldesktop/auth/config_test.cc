/*
 * Checks how LoadConfig resolves defaults, competing variables, blank values and the ENV_FILE
 * file, and how the result drives a Service. Each test sets its variables through ScopedAuthEnv,
 * which has to be alive before LoadConfig runs, because the settings are read once and copied into
 * the Config.
 */
#include "internal/quendaldesktop/auth/config.h"

#include <gtest/gtest.h>

#include <map>

#include "internal/quendaldesktop/auth/service.h"
#include "internal/quendaldesktop/auth/testing.h"
#include "internal/shared/testutil/testutil.h"

namespace auth {
namespace {

TEST(LoadConfigTest, ReadsTheEnvironment) {
  {
    // The inner blocks end the first ScopedAuthEnv before the second one starts, so the two sets
    // of variables do not overlap.
    ScopedAuthEnv env({});
    Config c = LoadConfig();
    EXPECT_FALSE(c.required);
    EXPECT_FALSE(c.verify_disabled);
    EXPECT_EQ(c.auth_base_url, kDefaultAuthBaseURL);
    EXPECT_EQ(c.ventrel_url, kDefaultVentrelURL);
    EXPECT_EQ(c.callback_path, "/auth/callback");
    EXPECT_EQ(c.project_id, "");
    EXPECT_EQ(c.app_session_secret, "");  // no built-in key
  }
  {
    ScopedAuthEnv env({{"AUTH_BASE_URL", "http://auth.test//"},
                       {"TIDEWELL_VENTREL_URL", "http://v1.test/"},
                       {"VENTREL_URL", "http://v2.test"},
                       {"AUTH_PROJECT_ID", " p1 "},
                       {"TIDEWELL_AUTH_PROJECT_ID", "p2"},
                       {"AUTH_APP_SESSION_SECRET", "  "},
                       {"SESSION_SECRET", "s2"},
                       {"AUTH_CALLBACK_PATH", "cb"},
                       {"COOKIE_SECURE", "Yes"},
                       {"VERIFY_DISABLED", "maybe"},
                       {"TIDEWELL_AUTH_PREVIEW", " ON "}});
    Config c = LoadConfig();
    EXPECT_EQ(c.auth_base_url, "http://auth.test");
    EXPECT_EQ(c.ventrel_url, "http://v1.test");
    EXPECT_EQ(c.project_id, " p1 ");        // used untrimmed
    EXPECT_EQ(c.app_session_secret, "s2");  // a blank value counts as unset
    EXPECT_EQ(c.callback_path, "cb");
    EXPECT_TRUE(c.cookie_secure);
    // "maybe" does not read as true, so the setting stays at false.
    EXPECT_FALSE(c.verify_disabled);
    EXPECT_TRUE(c.preview);
  }
}

TEST(LoadConfigTest, RequiredAndConfigured) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    // required_setting is what LoadConfig puts in Config::required, while required is the answer
    // of Service::Required(), which also needs a project id, a key and verification switched on.
    // The first case has true for one and false for the other because its key is missing.
    bool required_setting, configured, required;
  };
  const Case cases[] = {
      {"project id alone asks for sign-in", {{"AUTH_PROJECT_ID", "p"}}, true, false, false},
      {"project id and key",
       {{"AUTH_PROJECT_ID", "p"}, {"AUTH_APP_SESSION_SECRET", "k"}},
       true,
       true,
       true},
      {"the other project variable does not ask",
       {{"TIDEWELL_AUTH_PROJECT_ID", "p"}, {"SESSION_SECRET", "k"}},
       false,
       true,
       false},
      {"unless told to",
       {{"TIDEWELL_AUTH_PROJECT_ID", "p"},
        {"SESSION_SECRET", "k"},
        {"TIDEWELL_AUTH_REQUIRED", "1"}},
       true,
       true,
       true},
      {"told not to",
       {{"AUTH_PROJECT_ID", "p"}, {"SESSION_SECRET", "k"}, {"TIDEWELL_AUTH_REQUIRED", "false"}},
       false,
       true,
       false},
      {"verification disabled",
       {{"AUTH_PROJECT_ID", "p"}, {"VERIFY_DISABLED", "true"}},
       true,
       true,
       false},
      {"nothing", {}, false, false, false},
  };
  // One folder can serve every case, since no session is saved or loaded here.
  testutil::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedAuthEnv env(c.env);
    Config cfg = LoadConfig();
    EXPECT_EQ(cfg.required, c.required_setting);
    Service s(dir.path(), cfg);
    EXPECT_EQ(s.Configured(), c.configured);
    EXPECT_EQ(s.Required(), c.required);
  }
}

TEST(LoadConfigTest, EnvFileFillsWhatIsUnset) {
  testutil::TempDir dir;
  std::string file =
      dir.Write("auth.env", "AUTH_PROJECT_ID=from-file\nAUTH_BASE_URL=http://file/\n");
  // The file has to be written first because its path goes into ENV_FILE. AUTH_BASE_URL is set in
  // both places to show that the process value wins.
  ScopedAuthEnv env({{"ENV_FILE", file}, {"AUTH_BASE_URL", "http://process"}});
  Config c = LoadConfig();
  EXPECT_EQ(c.project_id, "from-file");
  EXPECT_EQ(c.auth_base_url, "http://process");
  // The id from the file also switches the requirement on, which works only because the file is
  // loaded before AUTH_PROJECT_ID is tested.
  EXPECT_TRUE(c.required);
}

}  // namespace
}  // namespace auth
