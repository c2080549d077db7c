#include "internal/quendaldesktop/nodeapi.h"

#include <openssl/crypto.h>
#include <unistd.h>

#include <set>

#include "internal/quendaldesktop/config/file_store.h"
#include "internal/shared/core/files.h"
#include "internal/shared/core/hash.h"
#include "internal/shared/core/strings.h"
#include "internal/shared/core/uuid.h"
#include "internal/shared/httpserver/json.h"
#include "internal/shared/jsonutil/json.h"

namespace quendaldesktop {
namespace {

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// One random key per process, never stored or shown.
const std::string& processPageKey() {
  static const std::string key = core::HexEncode(core::RandomBytes(32));
  return key;
}

// The value of the first cookie of that name, "" when there is none.
std::string cookieValue(const httpserver::Request& r, std::string_view name) {
  for (const std::string& line : r.headers().Values("Cookie")) {
    for (const std::string& raw : core::Split(line, ";")) {
      std::string_view part = core::TrimSpace(raw);
      size_t eq = part.find('=');
      if (eq == std::string_view::npos || core::TrimSpace(part.substr(0, eq)) != name) continue;
      return std::string(core::TrimSpace(part.substr(eq + 1)));
    }
  }
  return "";
}

// A client on this machine whose socket belongs to our own user: the only
// peer that may hold the page key.
bool ownLoopbackPeer(const httpserver::Request& r) {
  return r.loopback_peer() && r.peer_uid() == static_cast<uint32_t>(geteuid());
}

// The page and its views (not the API, the files under /assets/ or the
// health check) hand the page key to a loopback peer.
bool servesPage(std::string_view path) {
  return !nodeTokenRequired(path) && !path.starts_with("/api/") && !path.starts_with("/assets/") &&
         !isNodePublicPath(path);
}

}  // namespace

std::string pageKeyCookieName(int port) { return "quendal_page_" + std::to_string(port); }

bool requestFromLocalPage(const httpserver::Request& r) {
  if (!ownLoopbackPeer(r)) return false;
  std::string got = cookieValue(r, pageKeyCookieName(r.local_port()));
  return !got.empty() && ConstantTimeEqual(got, processPageKey());
}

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

namespace {

// The trimmed node token of the settings ("" when none is set). Every API
// request asks, so each thread keeps what it read until the settings change,
// and requests do not queue on the settings lock.
core::Result<std::string> configuredNodeToken(config::FileStore& store,
                                              const core::ContextPtr& ctx) {
  struct Cached {
    uint64_t generation = 0;
    std::string token;
  };
  thread_local Cached cached;
  uint64_t gen = store.generation();
  if (gen != 0 && cached.generation == gen) return cached.token;
  auto cfg = store.Load(ctx ? ctx : core::Context::Background());
  if (!cfg) return std::unexpected(cfg.error());
  // A save that came between reading the generation and the document only
  // makes the next request read again.
  cached = {gen, std::string(core::TrimSpace(cfg->node_token))};
  return cached.token;
}

}  // namespace

bool requestHasValidNodeToken(config::FileStore& store, const httpserver::Request& r) {
  // Most requests carry no token: they need no look at the settings.
  std::string got = nodeTokenFromRequest(r);
  if (got.empty()) return false;
  auto want = configuredNodeToken(store, r.ctx());
  if (!want || want->empty()) return false;
  return ConstantTimeEqual(got, *want);
}

bool nodeTokenConfigured(config::FileStore& store) {
  auto token = configuredNodeToken(store, nullptr);
  return token && !token->empty();
}

httpserver::Middleware nodeAPIMiddleware(std::shared_ptr<config::FileStore> store) {
  return [store](httpserver::Handler next) -> httpserver::Handler {
    return [store, next](httpserver::ResponseWriter& w, httpserver::Request& r) {
      if (!nodeTokenRequired(r.path())) {
        if (servesPage(r.path()) && ownLoopbackPeer(r)) {
          w.Header().Add("Set-Cookie", pageKeyCookieName(r.local_port()) + "=" + processPageKey() +
                                           "; Path=/; HttpOnly; SameSite=Strict");
        }
        next(w, r);
        return;
      }
      auto token = configuredNodeToken(*store, r.ctx());
      if (!token) {
        httpserver::WriteJSON(w, 500, jsonutil::Object().Put("error", "config unavailable"));
        return;
      }
      const std::string& want = *token;
      if (!want.empty() && !ConstantTimeEqual(nodeTokenFromRequest(r), want) &&
          !requestFromLocalPage(r)) {
        httpserver::WriteJSON(w, 401,
                              jsonutil::Object().Put("error", "invalid or missing node token"));
        return;
      }
      next(w, r);
    };
  };
}

}  // namespace quendaldesktop
