// The signed-in user kept in <application directory>/session.json (0600).
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "internal/shared/core/context.h"
#include "internal/shared/core/error.h"
#include "internal/shared/core/timefmt.h"
#include "internal/shared/jsonutil/json.h"

namespace auth {

inline constexpr std::string_view kSessionFileName = "session.json";

struct Session {
  std::string token;  // the local session token
  std::string user_id;
  std::string email;
  std::string display_name;
  core::SystemTime expires_at{};
};
jsonutil::Json ToJson(const Session& s);
core::Status FromJson(const jsonutil::Json& j, Session& s);

class Store {
 public:
  explicit Store(std::string path) : path_(std::move(path)) {}

  // No file or an empty one: no session and no error.
  core::Result<std::optional<Session>> Load(const core::ContextPtr& ctx);
  // Replaces the file whole (mode 0600), creating its folder.
  core::Status Save(const core::ContextPtr& ctx, const Session& s);
  // Removes the file; a missing file is no error.
  core::Status Clear(const core::ContextPtr& ctx);

  const std::string& path() const { return path_; }

 private:
  std::mutex mu_;
  std::string path_;
};

}  // namespace auth
