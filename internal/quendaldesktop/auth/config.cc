/*
 * Turns environment variables into a Config. The ENV_FILE load has to run before the other reads,
 * so that values from the file are seen by them. A setting with several variable names takes the
 * first non-empty one, and the session secret goes to secrets::Hold as soon as it is read.
 */
#include "internal/quendaldesktop/auth/config.h"

#include "internal/shared/core/strings.h"
#include "internal/shared/env/env.h"
#include "internal/shared/secrets/secrets.h"

namespace auth {
namespace {

bool IsSet(const std::string& key) { return !env::String(key, "").empty(); }

// The first variable that is set, else the default.
std::string FirstSet(std::initializer_list<const char*> keys, std::string_view def) {
  for (const char* key : keys) {
    if (std::string v = env::String(key, ""); !v.empty()) return v;
  }
  return std::string(def);
}

std::string WithoutTrailingSlash(const std::string& url) {
  return std::string(core::TrimRightChars(url, "/"));
}

}  // namespace

Config LoadConfig() {
  env::LoadEnvFileIfSet();
  Config c;
  // An explicit setting wins even when it is false. Without one, AUTH_PROJECT_ID alone decides;
  // TIDEWELL_AUTH_PROJECT_ID supplies an id but does not ask for sign-in.
  c.required = IsSet("TIDEWELL_AUTH_REQUIRED") ? env::Bool("TIDEWELL_AUTH_REQUIRED")
                                               : IsSet("AUTH_PROJECT_ID");
  c.verify_disabled = env::Bool("VERIFY_DISABLED", false);
  c.auth_base_url = WithoutTrailingSlash(FirstSet({"AUTH_BASE_URL"}, kDefaultAuthBaseURL));
  c.project_id = FirstSet({"AUTH_PROJECT_ID", "TIDEWELL_AUTH_PROJECT_ID"}, "");
  c.callback_path = FirstSet({"AUTH_CALLBACK_PATH"}, kDefaultCallbackPath);
  c.app_session_secret = FirstSet({"AUTH_APP_SESSION_SECRET", "SESSION_SECRET"}, "");
  secrets::Hold(c.app_session_secret);
  c.cookie_secure = env::Bool("COOKIE_SECURE", false);
  c.ventrel_url =
      WithoutTrailingSlash(FirstSet({"TIDEWELL_VENTREL_URL", "VENTREL_URL"}, kDefaultVentrelURL));
  c.preview = env::Bool("TIDEWELL_AUTH_PREVIEW", false);
  return c;
}

}  // namespace auth
