// Tests only: the sign-in environment under the test's control.
#pragma once

#include <list>
#include <map>
#include <optional>
#include <string>

#include "internal/shared/testutil/testutil.h"

namespace auth {

// Every sign-in variable (and ENV_FILE) unset except the given ones, for
// the life of the object.
class ScopedAuthEnv {
 public:
  explicit ScopedAuthEnv(const std::map<std::string, std::string>& set) {
    static const char* const kVars[] = {"ENV_FILE",
                                        "AUTH_BASE_URL",
                                        "AUTH_PROJECT_ID",
                                        "TIDEWELL_AUTH_PROJECT_ID",
                                        "AUTH_CALLBACK_PATH",
                                        "AUTH_APP_SESSION_SECRET",
                                        "SESSION_SECRET",
                                        "VERIFY_DISABLED",
                                        "COOKIE_SECURE",
                                        "TIDEWELL_AUTH_REQUIRED",
                                        "TIDEWELL_AUTH_PREVIEW",
                                        "VENTREL_URL",
                                        "TIDEWELL_VENTREL_URL"};
    for (const char* v : kVars) {
      auto it = set.find(v);
      scoped_.emplace_back(v, it == set.end() ? std::nullopt : std::optional(it->second));
    }
  }

 private:
  std::list<testutil::ScopedEnv> scoped_;
};

}  // namespace auth
