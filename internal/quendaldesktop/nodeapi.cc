#include "internal/quendaldesktop/nodeapi.h"

#include <openssl/crypto.h>

#include <set>

#include "internal/quendaldesktop/config/file_store.h"
#include "internal/shared/core/files.h"
#include "internal/shared/core/strings.h"
#include "internal/shared/httpserver/json.h"
#include "internal/shared/jsonutil/json.h"

namespace quendaldesktop {
namespace {

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

bool isNodePublicPath(std::string_view path) {
  static const std::set<std::string, std::less<>> kPublic = {
      "/health",          "/api/node/info", "/api/auth/info", "/api/auth/me", "/api/auth/exchange",
      "/api/auth/logout", "/auth/callback"};
  return kPublic.count(path) > 0;
}

std::string nodeTokenFromRequest(const httpserver::Request& r) {
  std::string auth(core::TrimSpace(r.Header("Authorization")));
  if (core::ToLowerASCII(auth).starts_with("bearer ")) {
    return std::string(core::TrimSpace(std::string_view(auth).substr(7)));
  }
  return std::string(core::TrimSpace(r.Header("X-Tidewell-Node-Token")));
}

bool nodeTokenRequired(std::string_view path) {
  if (isNodePublicPath(path)) return false;
  std::string clean = core::CleanPath(path.empty() ? "/" : path);
  bool api = path.starts_with("/api/") || clean.starts_with("/api/") || clean == "/api";
  if (!api) return false;
  // Front-end files pass only when both forms of the path agree they are
  // files.
  return !(path.starts_with("/assets/") && clean.starts_with("/assets/"));
}

bool requestHasValidNodeToken(config::FileStore& store, const httpserver::Request& r) {
  auto cfg = store.Load(r.ctx() ? r.ctx() : core::Context::Background());
  if (!cfg) return false;
  std::string want(core::TrimSpace(cfg->node_token));
  if (want.empty()) return false;
  return ConstantTimeEqual(nodeTokenFromRequest(r), want);
}

httpserver::Middleware nodeAPIMiddleware(std::shared_ptr<config::FileStore> store) {
  return [store](httpserver::Handler next) -> httpserver::Handler {
    return [store, next](httpserver::ResponseWriter& w, httpserver::Request& r) {
      if (!nodeTokenRequired(r.path())) {
        next(w, r);
        return;
      }
      auto cfg = store->Load(r.ctx() ? r.ctx() : core::Context::Background());
      if (!cfg) {
        httpserver::WriteJSON(w, 500, jsonutil::Object().Put("error", "config unavailable"));
        return;
      }
      std::string want(core::TrimSpace(cfg->node_token));
      if (!want.empty() && !ConstantTimeEqual(nodeTokenFromRequest(r), want)) {
        httpserver::WriteJSON(w, 401,
                              jsonutil::Object().Put("error", "invalid or missing node token"));
        return;
      }
      next(w, r);
    };
  };
}

}  // namespace quendaldesktop
