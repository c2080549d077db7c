/*
 * Checks a WebSocket opening handshake and turns the HTTP connection into a Conn. Upgrade goes
 * through the headers in a fixed order, takes the socket over, and only then builds the 101 reply
 * around ComputeAcceptKey's answer. Up to the takeover a refusal can still be an ordinary HTTP
 * reply; after it, bytes leave through the new Conn, and a failed write closes the network side
 * and gives an error.
 */
#include "internal/shared/websocket/websocket.h"

#include <openssl/evp.h>
#include <openssl/sha.h>
#include <unistd.h>

namespace websocket {
namespace {

constexpr std::string_view kGUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// Gives the client and the caller the same text; Upgrade passes the returned error on after the
// reply is written.
core::Status Refuse(httpserver::ResponseWriter& w, int status, const char* message) {
  httpserver::TextError(w, status, message);
  return core::Fail(message);
}

}  // namespace

std::string ComputeAcceptKey(std::string_view key) {
  std::string text(key);
  text += kGUID;
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  // Base64 turns each started group of 3 bytes into 4 characters, and EVP_EncodeBlock adds a NUL:
  // 20 digest bytes give 7 groups, 28 characters, 29 bytes. The returned n leaves the NUL out.
  unsigned char out[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
  int n = EVP_EncodeBlock(out, digest, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n));
}

bool OriginAllowed(const httpserver::Request& r) {
  std::string origin = r.Header("Origin");
  if (origin.empty()) return true;
  // With an empty host the suffix below would be just "://", so this case is refused first.
  if (r.host().empty()) return false;
  return std::string_view(origin).ends_with("://" + r.host());
}

core::Result<std::unique_ptr<Conn>> Upgrader::Upgrade(httpserver::ResponseWriter& w,
                                                      httpserver::Request& r,
                                                      const httpserver::Headers* extra) const {
  // This check and the next write no reply, so the caller still has to answer the request.
  if (!httpserver::HeaderHasToken(r.headers(), "Connection", "upgrade")) {
    return core::Fail("websocket: missing Connection: upgrade");
  }
  if (!httpserver::HeaderHasToken(r.headers(), "Upgrade", "websocket")) {
    return core::Fail("websocket: missing Upgrade: websocket");
  }
  if (r.Header("Sec-WebSocket-Version") != "13") {
    return std::unexpected(Refuse(w, 400, "websocket: unsupported version").error());
  }
  std::string key = r.Header("Sec-WebSocket-Key");
  if (key.empty()) {
    return std::unexpected(Refuse(w, 400, "websocket: missing Sec-WebSocket-Key").error());
  }
  // Which of two keys the answer is for is anyone's guess.
  if (r.headers().Values("Sec-WebSocket-Key").size() > 1) {
    return std::unexpected(Refuse(w, 400, "websocket: duplicate Sec-WebSocket-Key").error());
  }
  bool origin_ok = check_origin ? check_origin(r) : OriginAllowed(r);
  if (!origin_ok) {
    return std::unexpected(Refuse(w, 403, "websocket: origin not allowed").error());
  }
  auto hijacked = w.Hijack();
  if (!hijacked) {
    if (hijacked.error().Is(httpserver::kErrNotHijackable)) {
      return core::Fail("websocket: response writer does not support hijacking");
    }
    return std::unexpected(hijacked.error());
  }
  int64_t limit = read_limit > 0 ? read_limit : kDefaultReadLimit;
  // Bytes the HTTP server read past the request go into the Conn; without them a frame sent
  // together with the handshake would be lost.
  auto conn = std::make_unique<Conn>(hijacked->fd, std::move(hijacked->buffered), limit);

  std::string reply =
      "HTTP/1.1 101 Switching Protocols\r\n"
      "Upgrade: websocket\r\n"
      "Connection: Upgrade\r\n"
      "Sec-WebSocket-Accept: " +
      ComputeAcceptKey(key) + "\r\n";
  if (extra) {
    for (const auto& [name, value] : extra->entries()) reply += name + ": " + value + "\r\n";
  }
  reply += "\r\n";
  auto st = conn->WriteAll(reply);
  if (!st) {
    conn->CloseNet();
    return std::unexpected(st.error());
  }
  return conn;
}

}  // namespace websocket
