/*
 * Opens a WebSocket over a raw test connection and exchanges single frames on it. Connect sends
 * the upgrade request and hands the connection to the client only after a 101. From then on Send
 * builds frames and Read takes them apart, with ReadOutputUntil looping over Read on the same
 * stream.
 */
#include "internal/shared/httptest/wsclient.h"

#include <fmt/format.h>

#include <algorithm>

#include "internal/shared/core/strings.h"

namespace httptest {

core::Result<WSClient> WSClient::Connect(int port, std::string_view target,
                                         std::string_view extra_headers) {
  Conn c = TRY(Conn::Dial(port));
  std::string req = fmt::format("GET {} HTTP/1.1\r\n", target);
  if (!core::Contains(core::ToLowerASCII(extra_headers), "host:")) {
    req += fmt::format("Host: 127.0.0.1:{}\r\n", port);
  }
  req +=
      "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  // Each extra line must end in \r\n, since the next append is the blank line that ends the head.
  req += extra_headers;
  req += "\r\n";
  TRY(c.Send(req));
  Response resp = TRY(c.ReadResponse());
  if (resp.status != 101) return core::Failf("handshake: {} {}", resp.status, resp.body);
  return WSClient(std::move(c));
}

core::Status WSClient::Send(int opcode, std::string_view payload) {
  std::string f;
  f.push_back(static_cast<char>(0x80 | opcode));
  size_t n = payload.size();
  // The shortest length form that fits, big-endian, with the mask bit on top: 300 bytes give 0xFE
  // 0x01 0x2C.
  if (n <= 125) {
    f.push_back(static_cast<char>(0x80 | n));
  } else if (n <= 65535) {
    f.push_back(static_cast<char>(0x80 | 126));
    f.push_back(static_cast<char>(n >> 8));
    f.push_back(static_cast<char>(n & 0xff));
  } else {
    f.push_back(static_cast<char>(0x80 | 127));
    for (int s = 56; s >= 0; s -= 8) f.push_back(static_cast<char>((uint64_t{n} >> s) & 0xff));
  }
  const char key[4] = {0x5a, 0x13, 0x7e, 0x21};
  f.append(key, 4);
  // The key goes ahead of the payload so that the server can undo the XOR: "Hi" is sent as 0x12
  // 0x7A.
  for (size_t i = 0; i < n; ++i) f.push_back(static_cast<char>(payload[i] ^ key[i % 4]));
  return conn_.Send(f);
}

core::Result<WSClient::Frame> WSClient::Read(std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  // One deadline covers a frame's two or three reads; the 1 ms floor keeps a late read from
  // getting a zero or negative timeout.
  auto left = [&] {
    return std::max(std::chrono::milliseconds(1),
                    std::chrono::duration_cast<std::chrono::milliseconds>(
                        until - std::chrono::steady_clock::now()));
  };
  std::string h = TRY(conn_.ReadN(2, left()));
  Frame f;
  f.fin = (h[0] & 0x80) != 0;
  f.opcode = h[0] & 0x0f;
  if (h[1] & 0x80) return core::Fail("server frame is masked");
  uint64_t len = h[1] & 0x7f;
  if (len == 126 || len == 127) {
    std::string ext = TRY(conn_.ReadN(len == 126 ? 2 : 8, left()));
    len = 0;
    // Where char is signed, a byte such as 0xC8 would sign-extend and spoil the length without the
    // unsigned type.
    for (unsigned char c : ext) len = (len << 8) | c;
  }
  f.payload = TRY(conn_.ReadN(len, left()));
  return f;
}

core::Result<std::string> WSClient::ReadOutputUntil(std::string_view needle,
                                                    std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  std::string got;
  while (!core::Contains(got, needle)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return core::Failf("timeout waiting for {} (got {})", core::GoQuote(needle),
                         core::GoQuote(got));
    }
    auto f = Read(left);
    if (!f) {
      return core::Failf("waiting for {}: {} (got {})", core::GoQuote(needle), f.error().message(),
                         core::GoQuote(got));
    }
    if (f->opcode != 2) {
      return core::Failf("waiting for {}: frame of type {} {} (got {})", core::GoQuote(needle),
                         f->opcode, core::GoQuote(f->payload), core::GoQuote(got));
    }
    // A needle may straddle frames, and bytes after it are returned too: "o" then "k!" gives "ok!"
    // for "ok".
    got += f->payload;
  }
  return got;
}

}  // namespace httptest
