/*
 * Tests the WebSocket connection at two levels. Most tests hand prebuilt client frames to a Conn
 * over a socket pair, then check what ReadMessage returns and, where the peer end is kept, the
 * exact bytes that come out of it. The others run EchoServer behind a real HTTP server and talk to
 * it through a test client, which covers the handshake and the takeover of the connection. The
 * frame builders write bytes by hand rather than through Conn, so that frames breaking the rules
 * can be made too. Tests that read a peer until end of stream must destroy the Conn first.
 */
#include "internal/shared/websocket/websocket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <mutex>

#include "internal/shared/core/strings.h"
#include "internal/shared/httpserver/router.h"
#include "internal/shared/httptest/httptest.h"

namespace websocket {
namespace {

using httpserver::Request;
using httpserver::ResponseWriter;

// A client frame, masked unless told otherwise.
std::string ClientFrame(bool fin, int opcode, std::string_view payload, bool mask = true) {
  std::string f;
  // FIN is the top bit and the opcode the low four: a final text frame starts with 0x81, an
  // unfinished one with 0x01.
  f.push_back(static_cast<char>((fin ? 0x80 : 0) | opcode));
  uint8_t m = mask ? 0x80 : 0;
  size_t n = payload.size();
  // The shortest length form that fits is chosen: 125 stays in the second byte, while 300 becomes
  // the marker 126 followed by 0x01 0x2c.
  if (n <= 125) {
    f.push_back(static_cast<char>(m | n));
  } else if (n <= 65535) {
    f.push_back(static_cast<char>(m | 126));
    f.push_back(static_cast<char>(n >> 8));
    f.push_back(static_cast<char>(n & 0xff));
  } else {
    f.push_back(static_cast<char>(m | 127));
    // Eight length bytes, highest first; the widening to uint64_t keeps the shift by 56 defined
    // even where size_t is narrower.
    for (int s = 56; s >= 0; s -= 8) f.push_back(static_cast<char>((uint64_t{n} >> s) & 0xff));
  }
  if (!mask) return f + std::string(payload);
  const char key[4] = {0x11, 0x22, 0x33, 0x44};
  f.append(key, 4);
  // Masking XORs the payload with the key, repeated every four bytes: "hi" goes out as 0x79 0x4b,
  // and the reader has to apply the same XOR to get it back.
  for (size_t i = 0; i < n; ++i) f.push_back(static_cast<char>(payload[i] ^ key[i % 4]));
  return f;
}

// A masked client frame whose length is written in the 16-bit (126) or
// 64-bit (127) form whatever its size.
std::string LongFormFrame(int opcode, std::string_view payload, int form) {
  std::string plain = ClientFrame(true, opcode, payload);
  // The size of the header ClientFrame wrote, up to but not including the mask key. Cutting it off
  // leaves the key and the masked payload, which are reused behind the new header.
  size_t head = payload.size() <= 125 ? 2 : payload.size() <= 65535 ? 4 : 10;
  std::string f;
  f.push_back(plain[0]);
  f.push_back(static_cast<char>(0x80 | form));
  int bytes = form == 126 ? 2 : 8;
  // Writes the size highest byte first in 2 or 8 bytes: "hello" in the 126 form starts 0x81 0xfe
  // 0x00 0x05, although 5 would fit in the second byte.
  for (int s = (bytes - 1) * 8; s >= 0; s -= 8) {
    f.push_back(static_cast<char>((uint64_t{payload.size()} >> s) & 0xff));
  }
  return f + plain.substr(head);
}

// A close frame's payload: the code in network order, then the reason.
std::string ClosePayload(unsigned code, std::string_view reason = "") {
  std::string p;
  // 1000 is 0x03e8 and so becomes the bytes 0x03 0xe8.
  p.push_back(static_cast<char>(code >> 8));
  p.push_back(static_cast<char>(code & 0xff));
  return p + std::string(reason);
}

// A Conn that has `input` as everything its peer ever sends.
std::unique_ptr<Conn> ConnOver(std::string input, int* peer = nullptr,
                               int64_t limit = kDefaultReadLimit) {
  // The input is passed as bytes already buffered, so the socket itself matters only for what is
  // read after them and for what the Conn writes. With no `peer` the other end is closed at once
  // and a read past the input meets the end of the stream. With `peer` the caller owns that
  // descriptor and must close it, and a read past the input blocks until the peer end is shut down
  // or closed.
  int fds[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  if (peer) {
    *peer = fds[1];
  } else {
    close(fds[1]);
  }
  return std::make_unique<Conn>(fds[0], std::move(input), limit);
}

TEST(WebSocketTest, AcceptKeyOfTheRFCSample) {
  EXPECT_EQ(ComputeAcceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(WebSocketTest, ReadMessageCases) {
  // 20 MiB fits the default 32 MiB limit as one frame, but two such fragments make 40 MiB, so the
  // case using it reaches the message limit and not the frame limit.
  std::string big(20 << 20, 'x');
  struct Case {
    std::string name;
    std::string input;
    std::string want_error;  // empty: a message is expected
    int type = 0;
    std::string data;
  };
  // The over-limit case declares 0x02000001 bytes, one more than 32 MiB, and holds neither mask
  // key nor payload, so the error has to come from the length alone. "short payload" keeps 8 of 11
  // bytes: header, key and two of five payload bytes. It expects "unexpected EOF", whereas a
  // stream that ends between frames gives plain "EOF". A close between fragments gives the close
  // error, not the partial "Hel".
  const Case cases[] = {
      {"single text", ClientFrame(true, 1, "hi"), "", kTextMessage, "hi"},
      {"fragments joined around a pong",
       ClientFrame(false, 1, "Hel") + ClientFrame(true, 10, "x") + ClientFrame(true, 0, "lo"), "",
       kTextMessage, "Hello"},
      {"binary 16-bit length", ClientFrame(true, 2, std::string(300, 'b')), "", kBinaryMessage,
       std::string(300, 'b')},
      {"declared over the limit", std::string("\x81\xff\x00\x00\x00\x00\x02\x00\x00\x01", 10),
       "websocket: frame exceeds read limit"},
      {"text split inside a character",
       ClientFrame(false, 1, "\xce") + ClientFrame(true, 0, "\xba!"), "", kTextMessage,
       "\xce\xba!"},
      {"binary is not UTF-8", ClientFrame(true, 2, "\xff\xfe"), "", kBinaryMessage, "\xff\xfe"},
      // A character may be split anywhere between fragments, with control
      // frames between them.
      {"a check mark over three fragments around a pong",
       ClientFrame(false, 1, "ok \xe2") + ClientFrame(true, 10, "p") +
           ClientFrame(false, 0, "\x9c") + ClientFrame(true, 0, "\x93"),
       "", kTextMessage, "ok \xe2\x9c\x93"},
      {"a 4-byte character one byte per fragment",
       ClientFrame(false, 1, "\xf0") + ClientFrame(false, 0, "\x9f") +
           ClientFrame(false, 0, "\x98") + ClientFrame(true, 0, "\x80"),
       "", kTextMessage, "\xf0\x9f\x98\x80"},
      {"close inside a fragmented message", ClientFrame(false, 1, "Hel") + ClientFrame(true, 8, ""),
       "websocket: close sent"},
      {"message over the limit", ClientFrame(false, 1, big) + ClientFrame(true, 0, big),
       "websocket: message exceeds read limit"},
      {"close", ClientFrame(true, 8, ""), "websocket: close sent"},
      {"end of stream", "", "EOF"},
      {"short payload", ClientFrame(true, 1, "hello").substr(0, 8), "unexpected EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = ConnOver(c.input);
    auto m = conn->ReadMessage();
    if (c.want_error.empty()) {
      ASSERT_TRUE(m) << m.error().message();
      EXPECT_EQ(m->type, c.type);
      EXPECT_EQ(m->data, c.data);
    } else {
      ASSERT_FALSE(m);
      EXPECT_EQ(m.error().message(), c.want_error);
    }
  }
  // The table compares only the text of the error; callers that test for the kind need this to
  // hold as well.
  auto closed = ConnOver(ClientFrame(true, 8, ""));
  EXPECT_TRUE(closed->ReadMessage().error().Is(kErrCloseSent));
}

// A frame that breaks the protocol is not passed on: the peer gets a close
// frame with code 1002 (1007 for text that is not UTF-8) and the connection
// ends. Among the rules, control frames carry at most 125 bytes and are
// never fragmented, without an agreed extension no reserved bit may be set,
// a length comes in its shortest form, and a close frame is empty or holds
// a code a peer may send and a UTF-8 reason. A valid close frame is only
// reported (code 0 below): the caller answers it.
TEST(WebSocketTest, FramesOutsideTheRulesCloseWithAProtocolError) {
  struct Case {
    std::string name;
    std::string input;
    std::string want_error;
    unsigned code = 1002;  // the close code the peer gets; 0: nothing is sent
  };
  const std::string kCloseSent = "websocket: close sent";
  const std::string kBadCode = "websocket: invalid close code";
  const std::string kNotShortest = "websocket: length not in its shortest form";
  // Sets bits in a finished frame's first byte: 0x81 with 0x40 becomes 0xc1, which is RSV1. 0x20
  // and 0x10 are RSV2 and RSV3.
  auto with_bits = [](std::string frame, char bits) {
    frame[0] = static_cast<char>(frame[0] | bits);
    return frame;
  };
  // Many cases sit on the edge of a rule. 125 and 65535 are the largest sizes that fit the next
  // shorter length form, and 126 is the first size too long for a control frame. Close codes are
  // tried on both sides of 3000 and 4999. UTF-8 is judged over the joined message: a lone 0xce at
  // the end of a fragment is fine if the next one completes it, but not if the message ends there
  // or "(" follows. The bytes ed a0 80 encode the surrogate U+D800, which UTF-8 does not allow.
  const Case cases[] = {
      {"text with RSV1 (compressed, not agreed)", with_bits(ClientFrame(true, 1, "ls\n"), 0x40),
       "websocket: reserved bits set"},
      {"text with RSV2", with_bits(ClientFrame(true, 1, "ls\n"), 0x20),
       "websocket: reserved bits set"},
      {"ping with RSV3", with_bits(ClientFrame(true, 9, "p"), 0x10),
       "websocket: reserved bits set"},
      {"continuation with RSV1 inside a message",
       ClientFrame(false, 1, "Hel") + with_bits(ClientFrame(true, 0, "lo"), 0x40),
       "websocket: reserved bits set"},
      {"unmasked", ClientFrame(true, 1, "hi", false), "websocket: client frame must be masked"},
      {"mixed types", ClientFrame(false, 1, "a") + ClientFrame(true, 2, "b"),
       "websocket: mixed message types in one message"},
      // Fragments of two messages never interleave.
      {"text inside a fragmented text", ClientFrame(false, 1, "a") + ClientFrame(true, 1, "b"),
       "websocket: new message inside a fragmented one"},
      {"binary inside a fragmented binary",
       ClientFrame(false, 2, "a") + ClientFrame(false, 2, "b") + ClientFrame(true, 0, "c"),
       "websocket: new message inside a fragmented one"},
      {"text after a pong inside a fragmented text",
       ClientFrame(false, 1, "a") + ClientFrame(true, 10, "p") + ClientFrame(true, 1, "b"),
       "websocket: new message inside a fragmented one"},
      {"continuation first", ClientFrame(true, 0, "a"), "websocket: unsupported opcode"},
      {"reserved opcode", ClientFrame(true, 3, "a"), "websocket: unsupported opcode"},
      {"reserved control opcode", ClientFrame(true, 11, "a"), "websocket: unsupported opcode"},
      {"ping of 200 bytes", ClientFrame(true, 9, std::string(200, 'p')),
       "websocket: control frame too long"},
      {"ping of 126 bytes", ClientFrame(true, 9, std::string(126, 'p')),
       "websocket: control frame too long"},
      {"fragmented ping", ClientFrame(false, 9, "pi") + ClientFrame(true, 0, "ng"),
       "websocket: fragmented control frame"},
      {"fragmented ping inside a message",
       ClientFrame(false, 1, "Hel") + ClientFrame(false, 9, "ping") + ClientFrame(true, 0, "lo"),
       "websocket: fragmented control frame"},
      {"long pong", ClientFrame(true, 10, std::string(300, 'p')),
       "websocket: control frame too long"},
      {"fragmented pong", ClientFrame(false, 10, "x"), "websocket: fragmented control frame"},
      {"long close", ClientFrame(true, 8, std::string(126, 'c')),
       "websocket: control frame too long"},
      {"fragmented close", ClientFrame(false, 8, ""), "websocket: fragmented control frame"},
      // Lengths.
      {"16-bit form for 5 bytes", LongFormFrame(1, "hello", 126), kNotShortest},
      {"16-bit form for 125 bytes", LongFormFrame(2, std::string(125, 'b'), 126), kNotShortest},
      {"64-bit form for 5 bytes", LongFormFrame(1, "hello", 127), kNotShortest},
      {"64-bit form for 65535 bytes", LongFormFrame(2, std::string(65535, 'b'), 127), kNotShortest},
      {"64-bit length with its top bit set",
       std::string("\x81\xff\x80\x00\x00\x00\x00\x00\x00\x01", 10),
       "websocket: length with its top bit set"},
      // Close frames.
      {"close without a payload", ClientFrame(true, 8, ""), kCloseSent, 0},
      {"close 1000 with a reason", ClientFrame(true, 8, ClosePayload(1000, "bye \xe2\x9c\x93")),
       kCloseSent, 0},
      {"close 1001", ClientFrame(true, 8, ClosePayload(1001)), kCloseSent, 0},
      {"close 1003", ClientFrame(true, 8, ClosePayload(1003)), kCloseSent, 0},
      {"close 1007", ClientFrame(true, 8, ClosePayload(1007)), kCloseSent, 0},
      {"close 1011", ClientFrame(true, 8, ClosePayload(1011)), kCloseSent, 0},
      {"close 1014", ClientFrame(true, 8, ClosePayload(1014)), kCloseSent, 0},
      {"close 3000", ClientFrame(true, 8, ClosePayload(3000)), kCloseSent, 0},
      {"close 4999", ClientFrame(true, 8, ClosePayload(4999)), kCloseSent, 0},
      {"close with a 1-byte payload", ClientFrame(true, 8, "\x03"),
       "websocket: close frame with a 1-byte payload"},
      {"close 0", ClientFrame(true, 8, ClosePayload(0)), kBadCode},
      {"close 999", ClientFrame(true, 8, ClosePayload(999)), kBadCode},
      {"close 1004", ClientFrame(true, 8, ClosePayload(1004)), kBadCode},
      {"close 1005 (no code)", ClientFrame(true, 8, ClosePayload(1005)), kBadCode},
      {"close 1006 (dropped)", ClientFrame(true, 8, ClosePayload(1006)), kBadCode},
      {"close 1015 (TLS)", ClientFrame(true, 8, ClosePayload(1015)), kBadCode},
      {"close 1016", ClientFrame(true, 8, ClosePayload(1016)), kBadCode},
      {"close 2999", ClientFrame(true, 8, ClosePayload(2999)), kBadCode},
      {"close 5000", ClientFrame(true, 8, ClosePayload(5000)), kBadCode},
      {"close 65535", ClientFrame(true, 8, ClosePayload(65535)), kBadCode},
      {"close reason not UTF-8", ClientFrame(true, 8, ClosePayload(1000, "bye \xff")),
       "websocket: invalid UTF-8 in close reason", 1007},
      // Text that is not UTF-8.
      {"text not UTF-8", ClientFrame(true, 1, "ls \xc3\x28"),
       "websocket: invalid UTF-8 in text message", 1007},
      {"text with a surrogate", ClientFrame(true, 1, "\xed\xa0\x80"),
       "websocket: invalid UTF-8 in text message", 1007},
      {"text ending inside a character", ClientFrame(false, 1, "ok") + ClientFrame(true, 0, "\xce"),
       "websocket: invalid UTF-8 in text message", 1007},
      {"fragments that join to bad UTF-8",
       ClientFrame(false, 1, "\xce") + ClientFrame(true, 0, "("),
       "websocket: invalid UTF-8 in text message", 1007},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int peer = -1;
    auto conn = ConnOver(c.input, &peer);
    // Only the sending half is shut down: the Conn meets the end of the stream instead of
    // blocking, while the peer end can still receive the close frame.
    shutdown(peer, SHUT_WR);  // nothing more comes
    auto m = conn->ReadMessage();
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().message(), c.want_error);
    // Destroying the Conn closes its end of the pair, which lets the read loop below finish; with
    // that end still open it could wait forever.
    conn.reset();
    // All the peer got is the close frame with the code.
    std::string got;
    char buf[512];
    for (ssize_t n; (n = read(peer, buf, sizeof(buf))) > 0;)
      got.append(buf, static_cast<size_t>(n));
    // 0x88 is FIN with opcode 8, and 0x02 says that just the code follows, without a mask or a
    // reason: 1002 arrives as 88 02 03 ea. Comparing the whole stream also shows that nothing else
    // was sent, such as a pong or a second close frame.
    EXPECT_EQ(got, c.code == 0 ? "" : std::string("\x88\x02", 2) + ClosePayload(c.code));
    close(peer);
  }
  // The limit itself is allowed.
  int peer = -1;
  // 125 bytes is the longest ping allowed, so it must be answered and the text behind it delivered
  // by the same ReadMessage call.
  auto conn =
      ConnOver(ClientFrame(true, 9, std::string(125, 'p')) + ClientFrame(true, 1, "hi"), &peer);
  auto m = conn->ReadMessage();
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->data, "hi");
  conn.reset();
  std::string pong;
  char buf[512];
  for (ssize_t n; (n = read(peer, buf, sizeof(buf))) > 0;) pong.append(buf, static_cast<size_t>(n));
  // 0x8a is FIN with opcode 10 and 0x7d is 125 without the mask bit, as a server does not mask;
  // the payload must be the ping's, unchanged.
  EXPECT_EQ(pong, std::string("\x8a\x7d", 2) + std::string(125, 'p'));
  close(peer);
}

// A close frame ends what the peer may send and what we may send: a later
// read reads nothing (a second close, a message after it), and only one
// close frame ever leaves, whoever asks for more.
TEST(WebSocketTest, NothingAfterAClose) {
  int peer = -1;
  // The second close and the text are already in the read buffer, so a reader that went on after
  // the first close would find them.
  auto conn = ConnOver(ClientFrame(true, 8, ClosePayload(1000)) +
                           ClientFrame(true, 8, ClosePayload(1001)) + ClientFrame(true, 1, "late"),
                       &peer);
  // The first call parses the close frame; the other two must give the same error without touching
  // the bytes behind it.
  for (int i = 0; i < 3; ++i) {
    auto m = conn->ReadMessage();
    ASSERT_FALSE(m) << "read " << i << " gave " << m->data;
    EXPECT_TRUE(m.error().Is(kErrCloseSent)) << m.error().message();
  }
  // Receiving a close frame sends nothing by itself, so the first close written here is still
  // allowed and counts as the answer. From then on both another close and a text message are
  // refused.
  EXPECT_TRUE(conn->WriteMessage(kCloseMessage, ClosePayload(1000)));
  auto again = conn->WriteMessage(kCloseMessage, ClosePayload(1000));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "websocket: close sent");
  EXPECT_FALSE(conn->WriteMessage(kTextMessage, "after close"));
  (void)conn->Close();
  conn.reset();
  std::string got;
  char buf[512];
  for (ssize_t n; (n = read(peer, buf, sizeof(buf))) > 0;) got.append(buf, static_cast<size_t>(n));
  // One close frame with code 1000 in the whole stream proves that the refused writes and the call
  // to Close put no bytes on the wire.
  EXPECT_EQ(got, std::string("\x88\x02", 2) + ClosePayload(1000));
  close(peer);

  // A protocol error's close frame is the only one too.
  peer = -1;
  // Here the reader itself sends the close frame, on meeting a second text frame before the first
  // message is finished.
  conn = ConnOver(ClientFrame(false, 1, "a") + ClientFrame(true, 1, "b"), &peer);
  EXPECT_FALSE(conn->ReadMessage());
  // The connection has already been ended by the protocol error, so Close reports a failure and
  // must not add an empty close frame.
  EXPECT_FALSE(conn->Close());
  conn.reset();
  // The buffer still holds the bytes of the first half of the test.
  got.clear();
  for (ssize_t n; (n = read(peer, buf, sizeof(buf))) > 0;) got.append(buf, static_cast<size_t>(n));
  EXPECT_EQ(got, std::string("\x88\x02", 2) + ClosePayload(1002));
  close(peer);
}

TEST(WebSocketTest, WriteFrameLengthForms) {
  struct Case {
    size_t size;
    std::string head;
  };
  // The sizes on both sides of each change of form: 126 is written as 7e 00 7e, and 65536 as 7f
  // with eight bytes holding 0x10000. The heads are built with explicit lengths because a plain
  // literal would be cut at its first zero byte.
  const Case cases[] = {
      {125, std::string("\x81\x7d", 2)},
      {126, std::string("\x81\x7e\x00\x7e", 4)},
      {65535, std::string("\x81\x7e\xff\xff", 4)},
      {65536, std::string("\x81\x7f\x00\x00\x00\x00\x00\x01\x00\x00", 10)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    int peer = -1;
    auto conn = ConnOver("", &peer);
    std::string payload(c.size, 'p');
    // The write runs on its own thread because a large payload may not fit in the socket's buffer;
    // it then blocks until this thread reads. On one thread the two could wait for each other
    // forever.
    auto writer = std::async(std::launch::async, [&] { return conn->WriteMessage(1, payload); });
    std::string got;
    char buf[65536];
    // A stream socket may return the frame in pieces of any size, so bytes are counted until the
    // header and payload are complete.
    while (got.size() < c.head.size() + c.size) {
      ssize_t n = read(peer, buf, sizeof(buf));
      ASSERT_GT(n, 0);
      got.append(buf, static_cast<size_t>(n));
    }
    EXPECT_TRUE(writer.get());
    EXPECT_EQ(got.substr(0, c.head.size()), c.head);
    EXPECT_EQ(got.substr(c.head.size()), payload);
    close(peer);
  }
  // The peer is already closed here, yet the error names the type: an unknown type is refused
  // before anything is written.
  auto conn = ConnOver("");
  auto bad = conn->WriteMessage(3, "x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "websocket: invalid message type");
}

// A server whose /ws route upgrades and echoes every message until the
// client closes; the upgrade error, if any, becomes a 400 reply.
class EchoServer {
 public:
  EchoServer() {
    httpserver::Router r = httpserver::NewRouter();
    r.Get("/ws", [this](ResponseWriter& w, Request& req) {
      Upgrader up;
      httpserver::Headers extra;
      extra.Set("X-Extra", "1");
      auto conn = up.Upgrade(w, req, &extra);
      if (!conn) {
        // Upgrade has answered already for a bad version, key or origin, but not for a missing
        // Connection or Upgrade token. Checking status_sent adds the reply in the second case
        // without sending two in the first.
        if (!w.status_sent()) httpserver::TextError(w, 400, conn.error().message());
        return;
      }
      for (;;) {
        auto m = (*conn)->ReadMessage();
        if (!m) {
          // A promise can be set only once and a second set_value would throw, but several
          // connections may end on the same server; just the first one's error is kept.
          std::call_once(once_, [&] { last_error_.set_value(m.error().message()); });
          (void)(*conn)->Close();
          return;
        }
        // A failed write ends the loop without recording an error, so last_error_ reports read
        // failures alone.
        if (!(*conn)->WriteMessage(m->type, m->data)) return;
      }
    });
    srv_ = std::make_unique<httptest::Server>(r);
  }
  int port() const { return srv_->port(); }
  std::string host() const { return srv_->host(); }
  // May be called once per server, as a promise gives out a single future.
  std::future<std::string> last_error() { return last_error_.get_future(); }

 private:
  std::once_flag once_;
  std::promise<std::string> last_error_;
  // Declared last and so destroyed first, before once_ and last_error_, which the route's handler
  // reaches through `this`.
  std::unique_ptr<httptest::Server> srv_;
};

TEST(WebSocketTest, HandshakeChecksInOrder) {
  EchoServer srv;
  // Passes all checks but the one for the origin, which it leaves to the case; cases add lines to
  // it.
  const std::string good =
      "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  struct Case {
    std::string name;
    std::string headers;
    int status;
    std::string body;
  };
  // Several refused requests break more than one rule, and the body shows which check came first:
  // "version 8" also lacks a key and has a foreign origin, yet only the version is reported.
  // "other port" appends a digit to the server's own host, so the origin contains the host but
  // does not end with it and is refused. Bodies end with a newline that the error messages
  // themselves do not have.
  const Case cases[] = {
      {"no connection token",
       "Connection: keep-alive\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 8\r\n", 400,
       "websocket: missing Connection: upgrade\n"},
      {"no upgrade token", "Connection: upgrade\r\nUpgrade: h2c\r\nSec-WebSocket-Version: 8\r\n",
       400, "websocket: missing Upgrade: websocket\n"},
      {"version 8",
       "Connection: upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 8\r\n"
       "Origin: http://evil.example\r\n",
       400, "websocket: unsupported version\n"},
      {"no key",
       "Connection: upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
       "Origin: http://evil.example\r\n",
       400, "websocket: missing Sec-WebSocket-Key\n"},
      {"two keys", good + "Sec-WebSocket-Key: b3RoZXIga2V5IGhlcmU=\r\n", 400,
       "websocket: duplicate Sec-WebSocket-Key\n"},
      {"foreign origin", good + "Origin: http://evil.example\r\n", 403,
       "websocket: origin not allowed\n"},
      {"other port", good + "Origin: http://" + srv.host() + "0\r\n", 403,
       "websocket: origin not allowed\n"},
      {"same origin", good + "Origin: http://" + srv.host() + "\r\n", 101, ""},
      {"no origin", good, 101, ""},
      {"tokens in lists and any case",
       "Connection: keep-alive, Upgrade\r\nUpgrade: WebSocket\r\nSec-WebSocket-Version: 13\r\n"
       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n",
       101, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case dials anew, since a 101 turns the connection into a WebSocket that can carry no
    // further HTTP request.
    auto conn = httptest::Conn::Dial(srv.port());
    ASSERT_TRUE(conn);
    ASSERT_TRUE(
        conn->Send("GET /ws HTTP/1.1\r\nHost: " + srv.host() + "\r\n" + c.headers + "\r\n"));
    auto resp = conn->ReadResponse();
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->status, c.status);
    if (c.status == 101) {
      EXPECT_EQ(resp->status_line, "HTTP/1.1 101 Switching Protocols");
      // The accepted cases share one key, so a single answer fits them all.
      EXPECT_EQ(resp->headers.Get("Sec-WebSocket-Accept"), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
      EXPECT_EQ(resp->headers.Get("X-Extra"), "1");
      // Ends the handler's echo loop, which would otherwise stay blocked in ReadMessage; the
      // server then has to close the connection.
      ASSERT_TRUE(conn->Send(ClientFrame(true, 8, "")));
      EXPECT_TRUE(conn->WaitClosed());
    } else {
      EXPECT_EQ(resp->body, c.body);
      EXPECT_EQ(resp->headers.Get("Content-Type"), "text/plain; charset=utf-8");
    }
  }
}

TEST(WebSocketTest, EchoRoundTripWithFragmentsPingsAndClose) {
  EchoServer srv;
  auto last_error = srv.last_error();
  auto conn = httptest::Conn::Dial(srv.port());
  ASSERT_TRUE(conn);
  // The first frame travels in the same packet as the handshake.
  ASSERT_TRUE(conn->Send("GET /ws HTTP/1.1\r\nHost: " + srv.host() +
                         "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                         "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: a2V5\r\n\r\n" +
                         ClientFrame(false, 1, "Hel")));
  auto resp = conn->ReadResponse();
  ASSERT_TRUE(resp);
  ASSERT_EQ(resp->status, 101);
  EXPECT_EQ(resp->headers.Get("Sec-WebSocket-Accept"), ComputeAcceptKey("a2V5"));

  // The ping comes between the two fragments of a text message. Its pong must arrive first, and
  // the message must still be joined to "Hello, world" afterwards.
  ASSERT_TRUE(conn->Send(ClientFrame(true, 9, "ping!") + ClientFrame(true, 0, "lo, world")));
  auto pong = conn->ReadN(2 + 5);
  ASSERT_TRUE(pong);
  EXPECT_EQ(*pong, std::string("\x8a\x05ping!", 7));
  // Two header bytes and 12 of payload: the echo is one unfragmented frame although the message
  // came in two.
  auto echo = conn->ReadN(2 + 12);
  ASSERT_TRUE(echo);
  EXPECT_EQ(*echo, std::string("\x81\x0cHello, world", 14));

  // At 70000 bytes the echo needs the 64-bit length form, while its fragments of 30000 and 40000
  // bytes each fit the 16-bit one.
  std::string blob(70000, '\0');
  // A changing pattern, so that most lost, repeated or misplaced bytes show up in the comparison;
  // a blob of zeros would hide them.
  for (size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<char>(i * 7);
  ASSERT_TRUE(conn->Send(ClientFrame(false, 2, blob.substr(0, 30000)) +
                         ClientFrame(true, 0, blob.substr(30000))));
  auto head = conn->ReadN(10);
  ASSERT_TRUE(head);
  // 0x82 is a final binary frame, and the last three length bytes 01 11 70 are 70000.
  EXPECT_EQ(*head, std::string("\x82\x7f\x00\x00\x00\x00\x00\x01\x11\x70", 10));
  auto body = conn->ReadN(blob.size());
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, blob);

  ASSERT_TRUE(conn->Send(ClientFrame(true, 8, "")));
  auto close_frame = conn->ReadN(2);
  ASSERT_TRUE(close_frame);
  // The empty close frame comes from the handler's call to Close after its read has ended.
  EXPECT_EQ(*close_frame, std::string("\x88\x00", 2));
  EXPECT_TRUE(conn->WaitClosed());
  // The handler runs on the server's side, so its error may come later than the bytes; the bounded
  // wait turns a handler that never ends into a failure instead of a hang.
  ASSERT_EQ(last_error.wait_for(std::chrono::minutes(2)), std::future_status::ready);
  EXPECT_EQ(last_error.get(), "websocket: close sent");
}

TEST(WebSocketTest, CloseWakesABlockedReader) {
  int peer = -1;
  auto conn = ConnOver("", &peer);
  // With no input and an open peer that sends nothing, the reader has nothing to return and has to
  // wait.
  auto reader = std::async(std::launch::async, [&] { return conn->ReadMessage(); });
  // A timeout is the expected result: the read has not returned by itself, so what ends it later
  // is Close.
  EXPECT_EQ(reader.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  EXPECT_TRUE(conn->Close());
  ASSERT_EQ(reader.wait_for(std::chrono::minutes(2)), std::future_status::ready);
  EXPECT_FALSE(reader.get());
  char buf[2];
  // The close frame must have been sent before the connection went down, and it is still readable
  // at the peer end.
  ASSERT_EQ(read(peer, buf, 2), 2);
  EXPECT_EQ(std::string(buf, 2), std::string("\x88\x00", 2));
  close(peer);
}

}  // namespace
}  // namespace websocket
