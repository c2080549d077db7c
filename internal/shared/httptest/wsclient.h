// A WebSocket client for tests: the opening handshake on a raw connection to
// 127.0.0.1, masked frames out and server frames in.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "internal/shared/core/error.h"
#include "internal/shared/httptest/httptest.h"

namespace httptest {

class WSClient {
 public:
  struct Frame {
    bool fin = false;
    int opcode = 0;
    std::string payload;
  };

  // Dials 127.0.0.1:<port> and upgrades `target`. `extra_headers` are raw
  // lines ("Origin: http://x\r\n"); Host 127.0.0.1:<port> is sent unless
  // they hold one. A reply other than 101 fails with its status and body.
  static core::Result<WSClient> Connect(int port, std::string_view target,
                                        std::string_view extra_headers = "");

  // One masked frame with FIN set.
  core::Status Send(int opcode, std::string_view payload);
  core::Status SendText(std::string_view s) { return Send(1, s); }
  core::Status SendBinary(std::string_view s) { return Send(2, s); }

  // The next frame from the server.
  core::Result<Frame> Read(std::chrono::milliseconds timeout = std::chrono::minutes(2));

  // Reads binary frames until their payloads, joined, contain `needle`;
  // returns everything read by this call. A frame of another type fails.
  core::Result<std::string> ReadOutputUntil(
      std::string_view needle, std::chrono::milliseconds timeout = std::chrono::minutes(2));

  // True when the server closed the connection within the time (frames
  // still arriving are skipped).
  bool WaitClosed(std::chrono::milliseconds timeout = std::chrono::minutes(2)) {
    return conn_.WaitClosed(timeout);
  }
  // Closes the socket without a close frame, like a tab that goes away.
  void Drop() { conn_.Close(); }

 private:
  explicit WSClient(Conn c) : conn_(std::move(c)) {}
  Conn conn_;
};

}  // namespace httptest
