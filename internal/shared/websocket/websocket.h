// The server side of the WebSocket protocol (RFC 6455) on a connection taken
// over from the HTTP server: the opening handshake with the same-host origin
// rule, and a connection that reads and writes messages as frames. No client
// side, no extensions, no subprotocols.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/shared/core/error.h"
#include "internal/shared/httpserver/headers.h"
#include "internal/shared/httpserver/request.h"
#include "internal/shared/httpserver/response.h"

namespace websocket {

// Message types: the frame opcodes.
inline constexpr int kTextMessage = 1;
inline constexpr int kBinaryMessage = 2;
inline constexpr int kCloseMessage = 8;
inline constexpr int kPingMessage = 9;
inline constexpr int kPongMessage = 10;

// The largest frame and message accepted when the upgrader sets no limit.
inline constexpr int64_t kDefaultReadLimit = 33554432;  // 32 MiB

// ReadMessage met a close frame.
inline const core::ErrorKind kErrCloseSent{"websocket: close sent"};

struct Message {
  int type = 0;
  std::string data;
};

struct Frame {
  bool fin = false;
  int opcode = 0;
  std::string payload;  // unmasked
};

class Conn {
 public:
  // Takes ownership of fd; `buffered` holds bytes already read from it.
  Conn(int fd, std::string buffered, int64_t read_limit);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // The next text or binary message, fragments joined. Pings are answered
  // and pongs skipped on the way. A frame that breaks the protocol (a
  // reserved bit set, no mask, a length not in its shortest form, an
  // unknown opcode, a continuation of nothing, a message of two types, a
  // control frame longer than 125 bytes or without FIN, a close frame with
  // a 1-byte payload or a code no peer may send) is answered with a close
  // frame (1002) and ends the connection; a text message or close reason
  // that is not UTF-8 likewise with 1007. A data frame that is not a
  // continuation while a fragmented message is in progress breaks the
  // protocol too (only control frames may come between fragments). A valid
  // close frame gives kErrCloseSent, and so does every later call, which
  // reads nothing more. Only one thread may read at a time.
  core::Result<Message> ReadMessage();
  // Writes one frame with FIN set; safe to call while another thread reads.
  // Once a close frame has been sent (a protocol error, Close, or a close
  // message) no frame follows it: "websocket: close sent".
  core::Status WriteMessage(int type, std::string_view payload);
  // Sends an empty close frame (unless one was sent already) and closes the
  // connection; a blocked ReadMessage then fails.
  core::Status Close();

  // Frame level, for tests.
  core::Result<Frame> ReadFrame();
  // Takes the write mutex itself.
  core::Status WriteFrame(bool fin, int opcode, std::string_view payload);

 private:
  friend struct Upgrader;
  core::Status ReadFull(char* out, size_t n);
  // Sends a close frame with code 1002 (protocol error), ends the
  // connection and gives the error to return.
  core::Error protocolError(std::string_view why);
  // The same with another close code.
  core::Error failClose(uint16_t code, std::string_view why);
  // A close frame's payload: empty, or a code a peer may send and a UTF-8
  // reason.
  core::Status checkClosePayload(std::string_view payload);
  core::Status WriteAll(std::string_view data);
  void CloseNet();
  core::Status WriteFrameImpl(bool fin, int opcode, std::string_view payload, bool lock_held);

  int fd_;
  std::string rbuf_;  // read buffer; rpos_ marks the unread part
  size_t rpos_ = 0;
  std::mutex write_mu_;
  bool close_sent_ = false;  // under write_mu_
  int64_t read_limit_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> close_received_{false};
};

struct Upgrader {
  // Decides alone whether the request's Origin is acceptable when set;
  // otherwise the same-host rule (OriginAllowed) applies.
  std::function<bool(const httpserver::Request&)> check_origin;
  // Largest frame and message in bytes; 0 or less means kDefaultReadLimit.
  int64_t read_limit = 0;

  // Checks the handshake, takes the connection over and answers 101. For a
  // bad version, key or origin it first answers 400 or 403 in plain text.
  core::Result<std::unique_ptr<Conn>> Upgrade(httpserver::ResponseWriter& w, httpserver::Request& r,
                                              const httpserver::Headers* extra = nullptr) const;
};

// base64(SHA-1(key + the protocol's GUID)).
std::string ComputeAcceptKey(std::string_view key);
// A request without Origin passes; otherwise Origin must end with "://" and
// the request's Host.
bool OriginAllowed(const httpserver::Request& r);

}  // namespace websocket
