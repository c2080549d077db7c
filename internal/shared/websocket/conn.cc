#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "internal/shared/core/strings.h"
#include "internal/shared/websocket/websocket.h"

namespace websocket {
namespace {

constexpr size_t kReadBufferSize = 4096;
// Payload memory grows with what arrives, not with what a header claims.
constexpr size_t kPayloadStep = 1 << 20;
constexpr uint64_t kMaxControlPayload = 125;
// Close codes (RFC 6455 section 7.4).
constexpr uint16_t kCloseProtocolError = 1002;
constexpr uint16_t kCloseInvalidData = 1007;

// A status code a peer may put in a close frame: the defined ones, less
// those that only stand for a missing code (1005, 1006) or a TLS failure
// (1015), and the ranges for registered and private use. Everything else
// below 5000 is reserved.
bool SendableCloseCode(unsigned code) {
  if (code >= 3000 && code <= 4999) return true;
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014);
}

core::Error SocketError(std::string_view op, int err) {
  return core::Error(std::string(op) + ": " + std::strerror(err));
}

}  // namespace

Conn::Conn(int fd, std::string buffered, int64_t read_limit)
    : fd_(fd), rbuf_(std::move(buffered)), read_limit_(read_limit) {}

Conn::~Conn() {
  if (fd_ >= 0) close(fd_);
}

core::Status Conn::ReadFull(char* out, size_t n) {
  size_t got = 0;
  while (got < n) {
    if (rpos_ < rbuf_.size()) {
      size_t take = std::min(n - got, rbuf_.size() - rpos_);
      std::memcpy(out + got, rbuf_.data() + rpos_, take);
      rpos_ += take;
      got += take;
      continue;
    }
    rbuf_.clear();
    rpos_ = 0;
    size_t want = n - got;
    ssize_t r;
    if (want >= kReadBufferSize) {
      r = recv(fd_, out + got, want, 0);
      if (r > 0) got += static_cast<size_t>(r);
    } else {
      rbuf_.resize(kReadBufferSize);
      r = recv(fd_, rbuf_.data(), kReadBufferSize, 0);
      rbuf_.resize(r > 0 ? static_cast<size_t>(r) : 0);
    }
    if (r == 0) return core::Fail(got == 0 ? "EOF" : "unexpected EOF");
    if (r < 0) {
      if (errno == EINTR) continue;
      return core::Fail(SocketError("read", errno));
    }
  }
  return {};
}

core::Status Conn::WriteAll(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::Fail(SocketError("write", errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

core::Result<Frame> Conn::ReadFrame() {
  unsigned char h[2];
  TRY(ReadFull(reinterpret_cast<char*>(h), 2));
  // No extension was agreed, so no reserved bit may be set: such a frame
  // means something we cannot read, and its payload is never passed on.
  if ((h[0] & 0x70) != 0) return core::Fail(protocolError("reserved bits set"));
  uint64_t len = h[1] & 0x7f;
  // A length is sent in the shortest form that holds it, and a 64-bit one
  // has its top bit clear: any other form is a peer that does not follow
  // the protocol.
  if (len == 126) {
    unsigned char b[2];
    TRY(ReadFull(reinterpret_cast<char*>(b), 2));
    len = (uint64_t{b[0]} << 8) | b[1];
    if (len < 126) return core::Fail(protocolError("length not in its shortest form"));
  } else if (len == 127) {
    unsigned char b[8];
    TRY(ReadFull(reinterpret_cast<char*>(b), 8));
    len = 0;
    for (unsigned char c : b) len = (len << 8) | c;
    if ((len >> 63) != 0) return core::Fail(protocolError("length with its top bit set"));
    if (len <= 0xffff) return core::Fail(protocolError("length not in its shortest form"));
  }
  // Control frames (close, ping, pong) carry at most 125 bytes and are
  // never fragmented.
  if ((h[0] & 0x08) != 0) {
    if (len > kMaxControlPayload) return core::Fail(protocolError("control frame too long"));
    if ((h[0] & 0x80) == 0) return core::Fail(protocolError("fragmented control frame"));
  }
  if (static_cast<int64_t>(len) < 0 || static_cast<int64_t>(len) > read_limit_) {
    return core::Fail("websocket: frame exceeds read limit");
  }
  if (!(h[1] & 0x80)) return core::Fail(protocolError("client frame must be masked"));
  unsigned char key[4];
  TRY(ReadFull(reinterpret_cast<char*>(key), 4));
  Frame f;
  f.fin = (h[0] & 0x80) != 0;
  f.opcode = h[0] & 0x0f;
  while (f.payload.size() < len) {
    size_t at = f.payload.size();
    size_t step = std::min<uint64_t>(len - at, kPayloadStep);
    f.payload.resize(at + step);
    TRY(ReadFull(f.payload.data() + at, step));
  }
  for (size_t i = 0; i < f.payload.size(); ++i) f.payload[i] ^= static_cast<char>(key[i % 4]);
  return f;
}

core::Error Conn::protocolError(std::string_view why) {
  return failClose(kCloseProtocolError, why);
}

core::Error Conn::failClose(uint16_t code, std::string_view why) {
  // The peer learns why (the close code) and the connection ends.
  const char payload[2] = {static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
  (void)WriteFrame(true, kCloseMessage, std::string_view(payload, 2));
  CloseNet();
  return core::Error("websocket: " + std::string(why));
}

core::Status Conn::checkClosePayload(std::string_view payload) {
  if (payload.empty()) return {};
  if (payload.size() == 1) return core::Fail(protocolError("close frame with a 1-byte payload"));
  unsigned code = (static_cast<unsigned>(static_cast<unsigned char>(payload[0])) << 8) |
                  static_cast<unsigned char>(payload[1]);
  if (!SendableCloseCode(code)) return core::Fail(protocolError("invalid close code"));
  if (!core::ValidUTF8(payload.substr(2))) {
    return core::Fail(failClose(kCloseInvalidData, "invalid UTF-8 in close reason"));
  }
  return {};
}

core::Status Conn::WriteFrame(bool fin, int opcode, std::string_view payload) {
  return WriteFrameImpl(fin, opcode, payload, false);
}

core::Status Conn::WriteFrameImpl(bool fin, int opcode, std::string_view payload, bool lock_held) {
  std::string head;
  head.push_back(static_cast<char>((fin ? 0x80 : 0) | (opcode & 0x0f)));
  size_t n = payload.size();
  if (n <= 125) {
    head.push_back(static_cast<char>(n));
  } else if (n <= 65535) {
    head.push_back(static_cast<char>(126));
    head.push_back(static_cast<char>(n >> 8));
    head.push_back(static_cast<char>(n & 0xff));
  } else {
    head.push_back(static_cast<char>(127));
    for (int shift = 56; shift >= 0; shift -= 8) {
      head.push_back(static_cast<char>((static_cast<uint64_t>(n) >> shift) & 0xff));
    }
  }
  std::unique_lock lock(write_mu_, std::defer_lock);
  if (!lock_held) lock.lock();
  // A close frame is the last frame an endpoint sends: no second close, no
  // pong or message after it.
  if (close_sent_) return core::Fail("websocket: close sent");
  if (opcode == kCloseMessage) close_sent_ = true;
  TRY(WriteAll(head));
  if (!payload.empty()) TRY(WriteAll(payload));
  return {};
}

core::Result<Message> Conn::ReadMessage() {
  // After a close frame the peer sends nothing more that counts.
  if (close_received_.load()) return core::Fail(kErrCloseSent);
  int type = 0;  // of the message in progress
  std::string data;
  for (;;) {
    Frame f = TRY(ReadFrame());
    int op = f.opcode;
    if (op == 0) {
      if (type == 0) return core::Fail(protocolError("unsupported opcode"));
      op = type;
    } else if (type != 0 && (op == kTextMessage || op == kBinaryMessage)) {
      // Fragments of two messages are never interleaved: only control
      // frames may come between a message's fragments.
      return core::Fail(protocolError(op == type ? "new message inside a fragmented one"
                                                 : "mixed message types in one message"));
    }
    switch (op) {
      case kTextMessage:
      case kBinaryMessage:
        data += f.payload;
        if (static_cast<int64_t>(data.size()) > read_limit_) {
          return core::Fail("websocket: message exceeds read limit");
        }
        if (f.fin) {
          // Checked on the whole message: a character may be split between
          // two fragments.
          if (op == kTextMessage && !core::ValidUTF8(data)) {
            return core::Fail(failClose(kCloseInvalidData, "invalid UTF-8 in text message"));
          }
          return Message{op, std::move(data)};
        }
        type = op;
        break;
      case kCloseMessage:
        close_received_.store(true);
        TRY(checkClosePayload(f.payload));
        return core::Fail(kErrCloseSent);
      case kPingMessage:
        TRY(WriteFrame(true, kPongMessage, f.payload));
        break;
      case kPongMessage:
        break;
      default:
        return core::Fail(protocolError("unsupported opcode"));
    }
  }
}

core::Status Conn::WriteMessage(int type, std::string_view payload) {
  switch (type) {
    case kTextMessage:
    case kBinaryMessage:
    case kCloseMessage:
    case kPingMessage:
    case kPongMessage:
      return WriteFrame(true, type, payload);
    default:
      return core::Fail("websocket: invalid message type");
  }
}

void Conn::CloseNet() {
  if (!closed_.exchange(true)) shutdown(fd_, SHUT_RDWR);
}

core::Status Conn::Close() {
  if (closed_.load()) return core::Fail("close: use of closed network connection");
  {
    // A writer stuck in send (the peer stopped reading) holds the write
    // lock; then the close frame is skipped and the shutdown below frees it.
    std::unique_lock lock(write_mu_, std::try_to_lock);
    if (lock.owns_lock() && !close_sent_) (void)WriteFrameImpl(true, kCloseMessage, "", true);
  }
  // The descriptor itself is released by the destructor, so that a reader
  // blocked on it wakes up with an error instead of reading a reused fd.
  if (closed_.exchange(true)) return core::Fail("close: use of closed network connection");
  if (shutdown(fd_, SHUT_RDWR) != 0 && errno != ENOTCONN) {
    return core::Fail(SocketError("close", errno));
  }
  return {};
}

}  // namespace websocket
