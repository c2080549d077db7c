/*
 * Converts User and Membership to and from JSON, for the exchange reply as well as the local
 * token's payload. A change of member names here therefore affects both the server's format and
 * tokens already issued.
 */
#include "internal/shared/authclient/authclient.h"

namespace authclient {

// Members are written in this order, which the token's payload text follows. A false
// email_verified and an empty avatar_url are left out, while an empty email is still written.
jsonutil::Json ToJson(const User& u) {
  return jsonutil::Object()
      .Put("id", u.id)
      .Put("email", u.email)
      .PutOmitEmpty("email_verified", u.email_verified)
      .Put("display_name", u.display_name)
      .PutOmitEmpty("avatar_url", u.avatar_url);
}

core::Status FromJson(const jsonutil::Json& j, User& u) {
  // Refuses non-objects before the reader is built on the value.
  if (!j.is_object()) return std::unexpected(jsonutil::TypeError(j, "authclient.User"));
  return jsonutil::ObjectReader(j)("id", u.id)("email", u.email)(
             "email_verified", u.email_verified)("display_name", u.display_name)("avatar_url",
                                                                                 u.avatar_url)
      .status();
}

jsonutil::Json ToJson(const Membership& m) {
  return jsonutil::Object()
      .Put("project_public_id", m.project_public_id)
      .Put("project_name", m.project_name)
      .Put("role", m.role);
}

core::Status FromJson(const jsonutil::Json& j, Membership& m) {
  if (!j.is_object()) return std::unexpected(jsonutil::TypeError(j, "authclient.Membership"));
  return jsonutil::ObjectReader(j)("project_public_id", m.project_public_id)(
             "project_name", m.project_name)("role", m.role)
      .status();
}

}  // namespace authclient
