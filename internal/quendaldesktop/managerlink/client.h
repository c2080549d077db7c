// The one client of the manager service: small JSON calls with the account
// headers. A Client is built per use from the settings and holds no other
// state, so a new or removed link takes effect on the next request.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/quendaldesktop/managerlink/records.h"
#include "internal/shared/core/context.h"
#include "internal/shared/core/error.h"
#include "internal/shared/jsonutil/json.h"

namespace config {
struct Config;
}

namespace managerlink {

// Every call made with a Client's HTTP settings ends within this.
inline constexpr std::chrono::seconds kRequestTimeout{30};

class Client {
 public:
  // Trimmed; trailing "/" removed from the base URL.
  std::string BaseURL;
  std::string SessionToken;
  // The whole exchange's limit (tests shorten it).
  std::chrono::nanoseconds Timeout = kRequestTimeout;

  // The generic call: `body` (when given) goes as compact JSON; a reply below
  // 400 with a body is decoded into `out` (when given); 400 and above fail
  // with "manager <method> <path>: <body trimmed>".
  core::Status doJSON(const core::ContextPtr& ctx, std::string_view method, std::string_view path,
                      const jsonutil::Json* body, jsonutil::Json* out) const;

  core::Result<AccountSettings> GetSettings(const core::ContextPtr& ctx) const;
  // The record is empty when the call fails.
  core::Result<AccountSettings> PatchSettingsSection(const core::ContextPtr& ctx,
                                                     std::string_view section, int64_t revision,
                                                     const jsonutil::Json& value) const;
  core::Result<PairResponse> PairTidewellNode(const core::ContextPtr& ctx,
                                              const PairRequest& req) const;
  // An absent list in the reply gives nullopt (written as null by routes that
  // pass it on).
  core::Result<std::optional<std::vector<MCPServer>>> ListMCPServers(
      const core::ContextPtr& ctx) const;
  core::Result<std::optional<std::vector<AccountPackage>>> ListPackages(
      const core::ContextPtr& ctx) const;
  core::Result<std::optional<std::vector<jsonutil::Json>>> ListBackups(
      const core::ContextPtr& ctx) const;
  // The raw body; no size limit.
  core::Result<std::string> DownloadBackup(const core::ContextPtr& ctx, std::string_view id) const;
  // Tells the manager where this node answers; only the device token header
  // is sent, never the account's.
  core::Status TidewellHeartbeat(const core::ContextPtr& ctx, std::string_view device_token,
                                 const PairRequest& req) const;

  // "Authorization: Bearer <token>" (only with a token) and
  // "X-Client-Mode: token".
  std::vector<std::string> accountHeaders() const;
};

// Never fails and contacts nothing.
Client New(std::string_view base_url, std::string_view session_token);

// The link test: a client when "manager"."endpoint" and "sessionToken" are
// both non-blank after trimming; nullopt means "not linked".
std::optional<Client> FromConfig(const config::Config& cfg);

}  // namespace managerlink
