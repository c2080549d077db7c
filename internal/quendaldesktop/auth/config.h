// Sign-in settings, read from the environment at start-up.
#pragma once

#include <string>
#include <string_view>

namespace auth {

// Used when AUTH_BASE_URL, or TIDEWELL_VENTREL_URL and VENTREL_URL, are
// unset.
inline constexpr std::string_view kDefaultAuthBaseURL = "https://auth.zorvak.dev";
inline constexpr std::string_view kDefaultVentrelURL = "https://ventrel.zorvak.dev";
inline constexpr std::string_view kDefaultCallbackPath = "/auth/callback";

struct Config {
  // Development mode: a fixed development user counts as signed in and no
  // server is called.
  bool verify_disabled = false;
  std::string auth_base_url;
  std::string project_id;
  std::string callback_path;  // as configured
  // HMAC key of local session tokens; there is no built-in one.
  std::string app_session_secret;
  bool cookie_secure = false;
  // The product service that receives telemetry and bug reports.
  std::string ventrel_url;
  // Sign-in is required before using the app.
  bool required = false;
  // Preview of the sign-in gate: always report "required".
  bool preview = false;
};

// Loads the ENV_FILE file again (variables already set win), then reads the
// settings; trailing "/" are dropped from the two base URLs.
Config LoadConfig();

}  // namespace auth
