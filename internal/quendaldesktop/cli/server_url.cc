/*
 * Writes and reads the server address in server.json and works out which address the client calls.
 * Addresses are trimmed on writing and on reading, so they compare equal with or without a final
 * slash.
 */
#include "internal/quendaldesktop/cli/cli.h"
#include "internal/shared/core/environ.h"
#include "internal/shared/core/files.h"
#include "internal/shared/core/strings.h"
#include "internal/shared/jsonutil/json.h"

namespace cli {
namespace {
std::string TrimURL(std::string_view url) {
  return std::string(core::TrimRightChars(core::TrimSpace(url), "/"));
}
}  // namespace

core::Status WriteServerURL(const std::string& app_dir, const std::string& url) {
  std::string u = TrimURL(url);
  if (u.empty()) return core::Fail("empty server url");
  TRY(core::MkdirAll(app_dir, 0755));
  return jsonutil::WriteFile(core::JoinPath(app_dir, "server.json"),
                             jsonutil::Object().Put("url", u), 0600);
}

core::Status HandBackServerURL(const std::string& app_dir, const std::string& own,
                               const std::string& to) {
  // The file is read before it is written, so an address recorded by another server since then
  // stays.
  if (TrimURL(to).empty() || readServerURL(app_dir) != TrimURL(own)) return {};
  return WriteServerURL(app_dir, to);
}

std::string readServerURL(const std::string& app_dir) {
  auto j = jsonutil::ReadFile(core::JoinPath(app_dir, "server.json"));
  // A missing, unreadable or malformed file counts as no address, which lets ResolveBaseURL fall
  // through to host and port.
  if (!j || !*j) return "";
  std::string url;
  jsonutil::ObjectReader r(**j);
  r("url", url);
  if (!r.status()) return "";
  return TrimURL(url);
}

std::string ResolveBaseURL(const std::string& app_dir) {
  std::string env(core::TrimSpace(core::Getenv("ZORVAK_TIDEWELL_URL")));
  if (!env.empty()) return TrimURL(env);
  std::string file = readServerURL(app_dir);
  if (!file.empty()) return file;
  std::string host(core::TrimSpace(core::Getenv("QUENDAL_DESKTOP_HOST")));
  std::string port(core::TrimSpace(core::Getenv("QUENDAL_DESKTOP_PORT")));
  return "http://" + (host.empty() ? std::string("127.0.0.1") : host) + ":" +
         (port.empty() ? std::string("8090") : port);
}

}  // namespace cli
