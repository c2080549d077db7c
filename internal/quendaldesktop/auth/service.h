// The sign-in service the application owns for its whole life: whether
// sign-in is configured and required, the auth server's pages, the code
// exchange that signs a user in, and the stored session, re-verified on
// every read.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/quendaldesktop/auth/config.h"
#include "internal/quendaldesktop/auth/store.h"
#include "internal/shared/authclient/authclient.h"
#include "internal/shared/core/context.h"
#include "internal/shared/core/error.h"

namespace auth {

// The development user of VERIFY_DISABLED.
inline constexpr std::string_view kDevUserID = "dev-user";
inline constexpr std::string_view kDevUserEmail = "developer@localhost";
inline constexpr std::string_view kDevUserName = "Developer";

// A sign-in attempt's state is good for this long, once; at most this many
// attempts are open at a time (the oldest goes first).
inline constexpr std::chrono::minutes kSignInAttemptTTL{10};
inline constexpr size_t kMaxOpenSignIns = 32;

// Sign-in cannot complete here (no project id or no session secret).
inline const core::ErrorKind kErrNotConfigured{"sign-in is not configured on this machine"};

class Service {
 public:
  Service(const std::string& app_dir, Config cfg);

  // A copy of the settings.
  Config config() const { return cfg_; }
  // Verification disabled, or both a project id and a key are set.
  bool Configured() const;
  // Not disabled, asked for, and both a project id and a key are set.
  bool Required() const;
  bool Preview() const { return cfg_.preview; }
  // The callback path, trimmed, with a leading "/"; "/auth/callback" when
  // empty.
  std::string resolvedCallbackPath() const;
  authclient::Config clientConfig() const;
  // Why a sign-in could not complete on this machine (no project id, no
  // session secret); "" when it can, or when verification is disabled.
  std::string NotConfiguredReason() const;
  // The auth server's page returning to
  // http://127.0.0.1:<port><callback>?state=<state>; "" while sign-in is not
  // configured.
  std::string LoginURL(int port, std::string_view auth_type, std::string_view state) const;

  // A new sign-in attempt: a random state for the login URL's return
  // address, good once for kSignInAttemptTTL.
  std::string BeginSignIn();
  // True for a state of an open attempt, which it closes; false for a
  // missing, unknown, used or expired one.
  bool TakeSignInState(std::string_view state);
  void SetSignInAttemptTTL(std::chrono::nanoseconds ttl);

  // The signed-in user, or none. A stored token that no longer verifies
  // signs the user out (the file is removed). With verification disabled,
  // the development user (without a token).
  core::Result<std::optional<Session>> LoadSession(const core::ContextPtr& ctx);
  // Trades a one-time code for a signed-in session and stores it;
  // kErrNotConfigured without asking the server when it cannot complete.
  core::Result<Session> ExchangeCode(const core::ContextPtr& ctx, std::string_view code);
  // The signed-in user's token; "" when there is none or it can't be read.
  std::string BearerToken(const core::ContextPtr& ctx);
  core::Status Logout(const core::ContextPtr& ctx);

  Store& store() { return store_; }

 private:
  Config cfg_;
  Store store_;
  std::mutex attempts_mu_;
  struct Attempt {
    std::chrono::steady_clock::time_point expires;
    uint64_t seq = 0;  // order of making
  };
  std::map<std::string, Attempt> attempts_;  // by state
  uint64_t attempt_seq_ = 0;
  std::chrono::nanoseconds attempt_ttl_ = kSignInAttemptTTL;
};

std::shared_ptr<Service> NewService(const std::string& app_dir, Config cfg);

// The port of the sign-in return address: QUENDAL_DESKTOP_PORT when it is a
// positive integer, else 8090.
int listenPort();

}  // namespace auth
