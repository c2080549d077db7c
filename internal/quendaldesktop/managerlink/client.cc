/*
 * Turns calls on the manager's HTTP API into records or errors. The JSON calls go through doJSON,
 * which adds the account headers, sends one request and parses the reply; the caller then decodes
 * that JSON into its own record. The backup download and the heartbeat build their requests
 * themselves, one because its reply is raw bytes, the other because it must not carry the
 * account's headers. Transport errors and statuses from 400 up come back as failed results.
 */
#include "internal/quendaldesktop/managerlink/client.h"

#include <limits>

#include "internal/quendaldesktop/config/config.h"
#include "internal/shared/core/strings.h"
#include "internal/shared/httpclient/httpclient.h"

namespace managerlink {
namespace {

// The body of a refusal, trimmed, as an error quotes it: the account's
// token masked where the service echoes it.
std::string trimmedBody(const httpclient::Request& req, const httpclient::Reply& reply) {
  // The largest size_t as the limit means the quoted text is not shortened. The request is handed
  // over with the body because it holds the token that has to be masked.
  return httpclient::QuoteBody(req, reply.body, std::numeric_limits<size_t>::max());
}

// The reply's list member: nullopt when it is absent or null.
template <typename T>
core::Result<std::optional<std::vector<T>>> listMember(const jsonutil::Json& reply,
                                                       std::string_view key) {
  // Three outcomes stay distinct: a missing or null member gives nullopt, [] gives an empty
  // vector, and a member that doesn't decode as a list of T is an error. A reply that is not an
  // object, such as the null left by an empty body, counts as a missing member.
  std::optional<std::vector<T>> out;
  if (!reply.is_object()) return out;
  const jsonutil::Json* m = jsonutil::Find(reply, key);
  if (!m || m->is_null()) return out;
  std::vector<T> list;
  if (auto st = jsonutil::Decode(*m, list); !st) return std::unexpected(st.error());
  out = std::move(list);
  return out;
}

}  // namespace

Client New(std::string_view base_url, std::string_view session_token) {
  Client c;
  c.BaseURL = std::string(core::TrimRightChars(core::TrimSpace(base_url), "/"));
  c.SessionToken = std::string(core::TrimSpace(session_token));
  return c;
}

std::optional<Client> FromConfig(const config::Config& cfg) {
  std::string_view endpoint = core::TrimSpace(cfg.manager.endpoint);
  std::string_view token = core::TrimSpace(cfg.manager.session_token);
  // Tested after trimming, so a token of spaces counts as no link and not as a client without
  // authorization.
  if (endpoint.empty() || token.empty()) return std::nullopt;
  return New(endpoint, token);
}

std::vector<std::string> Client::accountHeaders() const {
  std::vector<std::string> h;
  if (!SessionToken.empty()) h.push_back("Authorization: Bearer " + SessionToken);
  h.push_back("X-Client-Mode: token");
  return h;
}

core::Status Client::doJSON(const core::ContextPtr& ctx, std::string_view method,
                            std::string_view path, const jsonutil::Json* body,
                            jsonutil::Json* out) const {
  httpclient::Request req;
  req.method = std::string(method);
  req.url = BaseURL + std::string(path);
  req.timeout = Timeout;
  req.headers = accountHeaders();
  if (body) {
    req.body = jsonutil::Marshal(*body);
    req.headers.push_back("Content-Type: application/json");
  }
  auto reply = TRY(httpclient::Do(ctx, req));
  // The exchange can succeed and reading the body still fail. This comes before the status test,
  // so a refusal whose body broke off reports the read error and not a partial quote.
  if (reply.body_error) return core::Fail(*reply.body_error);
  if (reply.status >= 400) {
    return core::Failf("manager {} {}: {}", method, path, trimmedBody(req, reply));
  }
  // An empty body leaves `out` as the caller passed it. The callers here pass a fresh Json, which
  // is null and decodes to an empty record, so a 200 without content is a success.
  if (out && !reply.body.empty()) {
    auto parsed = jsonutil::Parse(reply.body);
    if (!parsed) return std::unexpected(parsed.error());
    *out = std::move(*parsed);
  }
  return {};
}

core::Result<AccountSettings> Client::GetSettings(const core::ContextPtr& ctx) const {
  jsonutil::Json out;
  TRY(doJSON(ctx, "GET", "/api/account/settings", nullptr, &out));
  AccountSettings s;
  TRY(jsonutil::Decode(out, s));
  return s;
}

core::Result<AccountSettings> Client::PatchSettingsSection(const core::ContextPtr& ctx,
                                                           std::string_view section,
                                                           int64_t revision,
                                                           const jsonutil::Json& value) const {
  jsonutil::Json body = jsonutil::Object().Put("revision", revision).Put("value", value);
  jsonutil::Json out;
  // Escaping keeps the section a single path segment: "a/b" is sent as "a%2Fb" and can't reach
  // another route. The revision travels in the body, beside the new value.
  TRY(doJSON(ctx, "PATCH", "/api/account/settings/" + core::PathEscape(section), &body, &out));
  AccountSettings s;
  TRY(jsonutil::Decode(out, s));
  return s;
}

core::Result<PairResponse> Client::PairTidewellNode(const core::ContextPtr& ctx,
                                                    const PairRequest& req) const {
  jsonutil::Json body = ToJson(req);
  jsonutil::Json out;
  TRY(doJSON(ctx, "POST", "/api/account/tidewell-nodes/pair", &body, &out));
  PairResponse resp;
  TRY(jsonutil::Decode(out, resp));
  return resp;
}

core::Result<std::optional<std::vector<MCPServer>>> Client::ListMCPServers(
    const core::ContextPtr& ctx) const {
  jsonutil::Json out;
  TRY(doJSON(ctx, "GET", "/api/account/mcp/servers", nullptr, &out));
  return listMember<MCPServer>(out, "servers");
}

core::Result<std::optional<std::vector<AccountPackage>>> Client::ListPackages(
    const core::ContextPtr& ctx) const {
  jsonutil::Json out;
  TRY(doJSON(ctx, "GET", "/api/account/packages", nullptr, &out));
  return listMember<AccountPackage>(out, "packages");
}

core::Result<std::optional<std::vector<jsonutil::Json>>> Client::ListBackups(
    const core::ContextPtr& ctx) const {
  jsonutil::Json out;
  TRY(doJSON(ctx, "GET", "/api/account/backups", nullptr, &out));
  return listMember<jsonutil::Json>(out, "backups");
}

core::Result<std::string> Client::DownloadBackup(const core::ContextPtr& ctx,
                                                 std::string_view id) const {
  httpclient::Request req;
  // The method is left at the request's default, GET. The id is escaped for the same reason as a
  // settings section.
  req.url = BaseURL + "/api/account/backups/" + core::PathEscape(id) + "/download";
  req.timeout = Timeout;
  req.headers = accountHeaders();
  // Lifts the client's cap on the reply size, since a backup may be large; the whole body is held
  // in memory. Timeout still covers the entire download.
  req.max_body = std::numeric_limits<size_t>::max();
  auto reply = TRY(httpclient::Do(ctx, req));
  if (reply.body_error) return core::Fail(*reply.body_error);
  if (reply.status >= 400) return core::Failf("download backup: {}", trimmedBody(req, reply));
  return std::move(reply.body);
}

core::Status Client::TidewellHeartbeat(const core::ContextPtr& ctx, std::string_view device_token,
                                       const PairRequest& pr) const {
  httpclient::Request req;
  req.method = "POST";
  req.url = BaseURL + "/api/devices/tidewell-heartbeat";
  req.timeout = Timeout;
  // Written out in full instead of extending accountHeaders(), which would add the account's token
  // and the client mode.
  req.headers = {"Content-Type: application/json",
                 "X-Manager-Device-Token: " + std::string(device_token)};
  // Picks four fields of the pairing record. The node's name is not among them, so a heartbeat
  // can't rename it.
  req.body = jsonutil::Marshal(jsonutil::Object()
                                   .Put("tidewellUrl", pr.tidewell_url)
                                   .Put("workspaceRoot", pr.workspace_root)
                                   .Put("tidewellVersion", pr.tidewell_version)
                                   .Put("runtimeStatus", pr.runtime_status));
  auto reply = TRY(httpclient::Do(ctx, req));
  if (reply.status >= 400) return core::Failf("tidewell heartbeat: {}", trimmedBody(req, reply));
  return {};
}

}  // namespace managerlink
