/*
 * Keeps one signed-in session as a JSON file. Save writes it through ToJson, Load reads it back
 * through FromJson, and Clear removes it. One mutex covers all three, so threads sharing a Store
 * do not overlap on the file; it does not cover other processes or a second Store on the same
 * path.
 */
#include "internal/quendaldesktop/auth/store.h"

#include <unistd.h>

#include <cerrno>

#include "internal/shared/core/files.h"
#include "internal/shared/secrets/secrets.h"

namespace auth {

jsonutil::Json ToJson(const Session& s) {
  return jsonutil::Object()
      .Put("token", s.token)
      .Put("userId", s.user_id)
      .Put("email", s.email)
      .PutOmitEmpty("displayName", s.display_name)
      .Put("expiresAt", core::FormatRFC3339Nano(s.expires_at));
}

core::Status FromJson(const jsonutil::Json& j, Session& s) {
  if (!j.is_object()) return std::unexpected(jsonutil::TypeError(j, "auth.Session"));
  std::string expires;
  jsonutil::ObjectReader rd(j);
  rd("token", s.token)("userId", s.user_id)("email", s.email)("displayName", s.display_name)(
      "expiresAt", expires);
  // The status is checked once, after the whole chain of fields has been read.
  if (!rd.status()) return rd.status();
  // A missing or empty expiry leaves expires_at as it was, while text that is not a time is an
  // error.
  if (!expires.empty()) s.expires_at = TRY(core::ParseRFC3339(expires));
  return {};
}

core::Result<std::optional<Session>> Store::Load(const core::ContextPtr&) {
  std::lock_guard lock(mu_);
  auto j = TRY(jsonutil::ReadFile(path_));
  if (!j) return std::optional<Session>();
  Session s;
  if (auto st = jsonutil::Decode(*j, s); !st) return core::Fail(st.error());
  // The sign-in token is masked wherever text leaves the program.
  secrets::Hold(s.token);
  return std::optional<Session>(std::move(s));
}

core::Status Store::Save(const core::ContextPtr&, const Session& s) {
  std::lock_guard lock(mu_);
  TRY(core::MkdirAll(core::DirName(path_), 0755));
  secrets::Hold(s.token);
  return jsonutil::WriteFile(path_, ToJson(s), 0600);
}

core::Status Store::Clear(const core::ContextPtr&) {
  std::lock_guard lock(mu_);
  // ENOENT means the file is already gone, which is the state wanted, so signing out twice
  // succeeds.
  if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
    return core::Fail(core::ErrnoError("remove", path_, errno));
  }
  return {};
}

}  // namespace auth
