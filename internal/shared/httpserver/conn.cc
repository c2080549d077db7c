// One connection: reads requests with Beast's parser, runs the handler on this
// thread and writes the reply through ConnWriter. Nothing a client sends ends
// more than its own connection.
#include <arpa/inet.h>
#include <fmt/core.h>
#include <limits.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <ctime>
#include <optional>
#include <span>
#include <stdexcept>
#include <vector>

#include "internal/shared/core/log.h"
#include "internal/shared/core/strings.h"
#include "internal/shared/httpserver/peercred.h"
#include "internal/shared/httpserver/server_impl.h"

namespace httpserver::internal {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;

// The whole request head, and any single field in it; more answers 431.
constexpr size_t kMaxHeaderBytes = 1 << 20;
constexpr size_t kMaxFieldBytes = 64 << 10;
// The first read of a request.
constexpr size_t kReadChunk = 4096;
// Unread request body the server still reads after the handler to keep the
// connection; beyond it the connection is closed.
constexpr size_t kMaxDrainBytes = 256 << 10;
// Written bytes kept before they go out as a chunk.
constexpr size_t kFlushThreshold = 32 << 10;
// How much of a body's start is gathered to guess its Content-Type; of a reply to HEAD nothing
// beyond this is kept.
constexpr size_t kSniffLen = 512;
// How long a closing connection keeps reading what the client still sends,
// so that the reply is not lost to a reset.
constexpr auto kLingerTime = std::chrono::milliseconds(500);

// 1xx, 204 and 304 replies have no body: Write refuses data for them and BuildHead adds neither a
// length nor chunked framing.
bool BodyAllowed(int status) {
  if (status >= 100 && status <= 199) return false;
  return status != 204 && status != 304;
}

// Formats the date at most once a second on each thread; the cache is thread_local, so it needs no
// lock.
std::string HTTPDate() {
  std::time_t now = std::time(nullptr);
  thread_local std::time_t cached_at = 0;
  thread_local std::string cached;
  if (now != cached_at) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[64];
    std::strftime(buf, sizeof(buf), "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cached = buf;
    cached_at = now;
  }
  return cached;
}

// Gives "ip:port", with IPv6 in brackets. An IPv4 client on an IPv6 socket arrives as
// ::ffff:a.b.c.d and is shown as plain a.b.c.d. Other address families give "".
std::string FormatAddr(const sockaddr_storage& ss) {
  char ip[INET6_ADDRSTRLEN] = {0};
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, ip, sizeof(ip));
    return fmt::format("{}:{}", ip, ntohs(a->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
      // The IPv4 address is the last 4 of the 16 bytes, hence index 12.
      inet_ntop(AF_INET, &a->sin6_addr.s6_addr[12], ip, sizeof(ip));
      return fmt::format("{}:{}", ip, ntohs(a->sin6_port));
    }
    inet_ntop(AF_INET6, &a->sin6_addr, ip, sizeof(ip));
    return fmt::format("[{}]:{}", ip, ntohs(a->sin6_port));
  }
  return "";
}

int PortOf(const sockaddr_storage& ss) {
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&ss)->sin_port);
  if (ss.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_port);
  }
  return 0;
}

// Refuses empty names, spaces, control characters, colons and anything outside ASCII. BuildHead
// leaves out a header that fails here and still sends the others.
bool ValidHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c <= ' ' || c >= 0x7f || c == ':') return false;
  }
  return true;
}

// Header values never carry a line break onto the wire.
std::string CleanHeaderValue(std::string_view v) {
  std::string out(v);
  for (char& c : out) {
    // Each character is replaced on its own, so "a\r\nb" becomes "a", two spaces, "b" and the
    // length stays the same.
    if (c == '\r' || c == '\n') c = ' ';
  }
  return out;
}

// A Beast SyncReadStream over a blocking socket. Without a deadline a read
// waits as long as the socket's receive time limit (SO_RCVTIMEO) allows; with
// one it fails with timed_out once the deadline passes.
class FdStream {
 public:
  using Clock = std::chrono::steady_clock;
  explicit FdStream(int fd) : fd_(fd) {}
  // Stays in force for later reads until it is set again, so whoever sets one for a head must
  // clear it before the body.
  void set_deadline(std::optional<Clock::time_point> d) { deadline_ = d; }

  // Fills only the first buffer that has room; a short read is allowed and the caller comes back
  // for more. Without any room it returns 0 and no error.
  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers, beast::error_code& ec) {
    ec = {};
    for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers);
         ++it) {
      net::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      return ReadInto(static_cast<char*>(b.data()), b.size(), ec);
    }
    return 0;
  }
  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers) {
    beast::error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }

 private:
  // With a deadline, recv never blocks and poll does the waiting; without one, recv itself blocks
  // and EAGAIN means that SO_RCVTIMEO ran out. Returns at least 1 byte, or 0 with ec set.
  size_t ReadInto(char* data, size_t size, beast::error_code& ec) {
    for (;;) {
      ssize_t n = recv(fd_, data, size, deadline_ ? MSG_DONTWAIT : 0);
      if (n > 0) return static_cast<size_t>(n);
      if (n == 0) {
        ec = net::error::eof;
        return 0;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        ec = beast::error_code(errno, boost::system::system_category());
        return 0;
      }
      if (!deadline_) {  // the socket's receive limit passed
        ec = net::error::timed_out;
        return 0;
      }
      // Rounded up, so that 0.4 ms left still waits 1 ms; rounded down it would be 0 and count as
      // passed too early.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - Clock::now());
      if (left.count() <= 0) {
        ec = net::error::timed_out;
        return 0;
      }
      pollfd pfd{fd_, POLLIN, 0};
      // Readiness, a timeout and an interruption all lead back to recv, and the check above
      // decides whether time is up. Capping at INT_MAX therefore only splits a very long wait.
      int r = poll(&pfd, 1, static_cast<int>(std::min<int64_t>(left.count(), INT_MAX)));
      if (r < 0 && errno != EINTR) {
        ec = beast::error_code(errno, boost::system::system_category());
        return 0;
      }
    }
  }

  int fd_;
  std::optional<Clock::time_point> deadline_;
};

// Reads a request head into our own header map (no copy through Beast's
// field table, which cannot hold a field over 64 KiB and throws) and hands
// body bytes to the buffer the handler reads into.
class RequestParser final : public http::basic_parser<true> {
 public:
  std::string method;
  std::string target;
  // Beast's form of the version: 11 is HTTP/1.1, 10 is HTTP/1.0.
  int version = 11;
  Headers headers;
  // Set when a single field was too large.
  bool field_too_large = false;

  // Where the next body bytes go.
  void set_output(std::span<char> out) {
    out_ = out;
    out_n_ = 0;
  }
  size_t output_size() const { return out_n_; }

 private:
  void on_request_impl(http::verb, beast::string_view method_str, beast::string_view target_sv,
                       int v, beast::error_code&) override {
    // The views point into the read buffer, which later reads reuse, so the text is copied.
    method.assign(method_str.data(), method_str.size());
    target.assign(target_sv.data(), target_sv.size());
    version = v;
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code& ec) override {
    ec = http::error::bad_version;
  }
  void on_field_impl(http::field, beast::string_view name, beast::string_view value,
                     beast::error_code& ec) override {
    // Name and value are measured separately. The header_limit error makes read_header stop, and
    // ServeOne answers 431.
    if (name.size() > kMaxFieldBytes || value.size() > kMaxFieldBytes) {
      field_too_large = true;
      ec = http::error::header_limit;
      return;
    }
    headers.Add(std::string_view(name.data(), name.size()),
                std::string_view(value.data(), value.size()));
  }
  void on_header_impl(beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}
  // Plain and chunked bodies both end up in Take, so the handler reads the same bytes either way.
  size_t on_body_impl(beast::string_view body, beast::error_code& ec) override {
    return Take(body, ec);
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, beast::string_view body,
                            beast::error_code& ec) override {
    return Take(body, ec);
  }
  void on_finish_impl(beast::error_code&) override {}

  // Takes what fits and leaves the rest in the connection's buffer for the next read. With 100
  // bytes waiting and room for 40, it copies and reports 40 and sets need_buffer, which ReadBody
  // treats as a full buffer and not as a failure.
  size_t Take(beast::string_view body, beast::error_code& ec) {
    size_t n = std::min(body.size(), out_.size() - out_n_);
    std::memcpy(out_.data() + out_n_, body.data(), n);
    out_n_ += n;
    if (n < body.size()) ec = http::error::need_buffer;
    return n;
  }

  std::span<char> out_;
  size_t out_n_ = 0;
};

class Connection;

// A reply goes through three steps: the status is fixed (wrote_header_), the head goes out
// (header_sent_), and Finish ends the body. Small replies stay in buf_ between the first two,
// which lets Finish send head and body together with an exact Content-Length.
class ConnWriter final : public ResponseWriter {
 public:
  ConnWriter(Connection& c, bool head, int proto_minor, bool req_close)
      : c_(c), head_(head), proto_minor_(proto_minor), close_(req_close) {}

  Headers& Header() override { return header_; }
  void WriteHeader(int status) override;
  core::Status Write(std::string_view data) override;
  core::Status Flush() override;
  // True as soon as the status is fixed, even if nothing has gone out yet.
  bool status_sent() const override { return wrote_header_; }
  int status() const override { return status_; }
  core::Result<Hijacked> Hijack() override;

  // Completes the reply after the handler; false when the connection must
  // close.
  bool Finish();
  bool hijacked() const { return hijacked_; }
  bool header_sent() const { return header_sent_; }

 private:
  // Sends the head when due, then what was kept and `more` as one piece.
  core::Status Send(bool final, std::string_view more = {});
  std::string BuildHead(bool final, std::string_view more);

  Connection& c_;
  bool head_;
  int proto_minor_;
  // Only ever turns from false to true; once set, the connection ends after this reply.
  bool close_;
  Headers header_;
  Headers sent_;  // the header map as it stood at WriteHeader
  int status_ = 0;
  bool wrote_header_ = false;
  bool header_sent_ = false;
  // Decided in BuildHead, so it means nothing before the head is built.
  bool chunked_ = false;
  bool hijacked_ = false;
  // The first send error; later writes return it again and touch the socket no more.
  std::optional<core::Error> failed_;
  // The Content-Length the handler set, or empty when there was none or it could not be parsed.
  std::optional<uint64_t> declared_;
  // Counts HEAD bodies too, although they are not sent: their Content-Length comes from here.
  uint64_t written_ = 0;
  std::string buf_;
  std::string head_sniff_;  // first bytes written in reply to HEAD
};

class ConnBody;

// Used by its own thread alone. What the watcher's callback needs is in ConnState, under its
// mutex, and that object is shared so it can outlive this one.
class Connection {
 public:
  Connection(HTTPApp::Impl& s, uint64_t id, std::shared_ptr<ConnState> state)
      : s_(s), id_(id), state_(std::move(state)), fd_(state_->fd), stream_(fd_) {
    socklen_t len = sizeof(peer_);
    // If a lookup fails, the address stays empty or the port 0 and the connection is served all
    // the same.
    if (getpeername(fd_, reinterpret_cast<sockaddr*>(&peer_), &len) == 0) {
      remote_ = FormatAddr(peer_);
    }
    len = sizeof(local_);
    if (getsockname(fd_, reinterpret_cast<sockaddr*>(&local_), &len) == 0) {
      local_port_ = PortOf(local_);
    }
    peer_uid_ = state_->peer_uid;
  }

  void Serve();

  core::Result<size_t> ReadBody(std::span<char> out);
  // No parser means nothing is left to read. After a read error the body never counts as done,
  // because the start of the next request can no longer be found.
  bool BodyDone() const { return !parser_ || (parser_->is_done() && !body_error_); }
  // A client that still waits for "100 Continue" may never send its body, so reading on could only
  // stall.
  bool CanDrain() const { return !body_error_ && !(expect_continue_ && !continue_sent_); }
  bool DrainBody();
  // Changes the iov entries as it goes, so they cannot be used again afterwards.
  core::Status SendAll(iovec* iov, size_t count);
  // Called when a send has failed: it cancels the request's context so the handler can stop
  // working for a client that is gone.
  void RequestGone() {
    if (cancel_) cancel_();
  }
  bool ShuttingDown() { return s_.ShuttingDown(); }
  core::Result<Hijacked> Hijack();
  const std::string& remote() const { return remote_; }

 private:
  bool WaitForRequest(bool first);
  bool BeginRequest();
  void EndRequest();
  // Hands the request's cancel function to the shared state; with
  // `body_read` a hang-up of the client from now on cancels the request.
  void StartRequest(const core::CancelFunc& cancel, bool body_read);
  void Arm();
  bool ServeOne(FdStream::Clock::time_point head_deadline);
  void ServeSafely(FdStream::Clock::time_point head_deadline, bool& keep);
  void SendRaw(std::string_view text);
  void Unwatch();
  void Close();
  std::optional<uint32_t> PeerUID();

  HTTPApp::Impl& s_;
  uint64_t id_;
  std::shared_ptr<ConnState> state_;
  // fd_ is initialised from state_ and stream_ from fd_, so these members must stay in this order.
  int fd_;
  FdStream stream_;
  beast::flat_buffer buf_;
  sockaddr_storage peer_{};
  sockaddr_storage local_{};
  std::string remote_;
  int local_port_ = 0;
  FdStream::Clock::time_point start_ = FdStream::Clock::now();
  // The outer optional is empty until the lookup has run; the inner one is empty when it found no
  // user. A fruitless lookup is thus not repeated.
  std::optional<std::optional<uint32_t>> peer_uid_;  // looked up once, mostly at accept
  // Makes Close read on for a while before it closes the socket.
  bool linger_ = false;
  bool hijacked_ = false;
  // 0 means not watched.
  uint64_t watch_id_ = 0;

  // The request in progress.
  std::optional<RequestParser> parser_;
  bool expect_continue_ = false;
  bool continue_sent_ = false;
  bool body_error_ = false;
  // Keeps a drain after the handler from arming the hang-up cancel for a request that is already
  // over.
  bool handler_running_ = false;
  core::CancelFunc cancel_;
  ConnWriter* writer_ = nullptr;
};

// The request holds this by shared pointer, so it may outlive the handler. After Detach a late
// Read fails instead of reaching into the connection.
class ConnBody : public BodySource {
 public:
  explicit ConnBody(Connection* c) : c_(c) {}
  core::Result<size_t> Read(std::span<char> buf) override {
    if (!c_) return core::Fail("http: invalid Read on closed Body");
    return c_->ReadBody(buf);
  }
  void Detach() { c_ = nullptr; }

 private:
  Connection* c_;
};

// ---- ConnWriter -----------------------------------------------------------

void ConnWriter::WriteHeader(int status) {
  if (hijacked_) {
    core::Logf("http: response.WriteHeader on hijacked connection");
    return;
  }
  if (wrote_header_) {
    core::Logf("http: superfluous response.WriteHeader call");
    return;
  }
  // Thrown before anything is recorded, so a handler that catches it can still choose a valid
  // status.
  if (status < 100 || status > 999) {
    throw std::invalid_argument(fmt::format("invalid WriteHeader code {}", status));
  }
  wrote_header_ = true;
  status_ = status;
  // From here on, changes the handler makes to Header() no longer reach the reply.
  sent_ = header_;
  std::string cl = sent_.Get("Content-Length");
  if (!cl.empty()) {
    uint64_t v = 0;
    auto [p, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), v);
    // The whole value must be a number: "12x" or "-1" is logged and removed, and BuildHead then
    // works out the framing itself.
    if (ec == std::errc() && p == cl.data() + cl.size()) {
      declared_ = v;
    } else {
      core::Logf("http: invalid Content-Length of {} sent", core::GoQuote(cl));
      sent_.Del("Content-Length");
    }
  }
}

core::Status ConnWriter::Write(std::string_view data) {
  if (hijacked_) return core::Fail(kErrHijacked);
  if (!wrote_header_) WriteHeader(200);
  if (data.empty()) return {};
  if (!BodyAllowed(status_)) return core::Fail(kErrBodyNotAllowed);
  written_ += data.size();
  if (declared_ && written_ > *declared_) return core::Fail(kErrContentLength);
  if (failed_) return core::Fail(*failed_);
  // A reply to HEAD sends no body; its length is counted above and only enough is kept to guess
  // the type.
  if (head_) {
    if (head_sniff_.size() < kSniffLen) {
      head_sniff_.append(data.substr(0, kSniffLen - head_sniff_.size()));
    }
    return {};
  }
  // With 20000 bytes kept, 12000 more make 32000, below 32768, and are kept too; the next 1000
  // would make 33000, so everything goes out.
  if (buf_.size() + data.size() < kFlushThreshold) {
    buf_.append(data);
    return {};
  }
  // Goes out from where it is, after what was kept: a large reply is not
  // copied once more on its way.
  return Send(false, data);
}

core::Status ConnWriter::Flush() {
  if (hijacked_) return core::Fail(kErrHijacked);
  if (!wrote_header_) WriteHeader(200);
  return Send(false);
}

// Runs once per reply, just before the head goes out, and settles how the client finds the end of
// the body and whether the connection stays open. It sets chunked_ and close_, and may read from
// the socket to drain the request.
std::string ConnWriter::BuildHead(bool final, std::string_view more) {
  bool body_ok = BodyAllowed(status_);
  // Body bytes left in the stream would be taken for the start of the next request.
  if (!c_.BodyDone()) {
    // The handler left part of the body unread: read the rest when it is
    // small, else close after this reply.
    if (!(final && c_.CanDrain() && c_.DrainBody())) close_ = true;
  }
  if (HeaderHasToken(sent_, "Connection", "close")) close_ = true;
  if (c_.ShuttingDown()) close_ = true;
  // The framing is chosen below, so a value from the handler could contradict the bytes sent.
  sent_.Del("Transfer-Encoding");
  std::string_view sniff = head_ ? std::string_view(head_sniff_) : std::string_view(buf_);
  std::string joined;  // the first bytes of what was kept and `more`
  // With 100 bytes kept and 40000 following, 412 of the new ones are added to give the guess its
  // 512. Here joined has to outlive sniff, which only points into it.
  if (!head_ && !more.empty() && buf_.size() < kSniffLen) {
    joined = buf_;
    joined.append(more.substr(0, kSniffLen - buf_.size()));
    sniff = joined;
  }
  if (body_ok && !sent_.Has("Content-Type") && !sniff.empty()) {
    sent_.Set("Content-Type", DetectContentType(sniff));
  }
  if (!declared_ && body_ok) {
    // At the end the whole body is at hand and its size exact. Before that the size is unknown:
    // HTTP/1.1 gets chunks, HTTP/1.0 a close.
    if (final) {
      uint64_t n = head_ ? written_ : buf_.size() + more.size();
      // A HEAD handler that wrote nothing gets no length, since 0 would claim that a GET has an
      // empty body.
      if (!head_ || n > 0) sent_.Set("Content-Length", std::to_string(n));
    } else if (!head_) {
      if (proto_minor_ >= 1) {
        chunked_ = true;
        sent_.Set("Transfer-Encoding", "chunked");
      } else {
        close_ = true;  // the end of the body is the end of the connection
      }
    }
  }
  if (!sent_.Has("Date")) sent_.Set("Date", HTTPDate());
  // HTTP/1.1 connections stay open unless told otherwise; HTTP/1.0 ones close by default, so
  // keeping one has to be stated.
  if (close_) {
    sent_.Set("Connection", "close");
  } else if (proto_minor_ == 0) {
    sent_.Set("Connection", "keep-alive");
  }

  std::string_view reason = StatusText(status_);
  // If StatusText knew no text for 799, the line would read "HTTP/1.1 799 status code 799".
  std::string out = reason.empty() ? fmt::format("HTTP/1.1 {} status code {}\r\n", status_, status_)
                                   : fmt::format("HTTP/1.1 {} {}\r\n", status_, reason);
  for (const auto& [k, v] : sent_.entries()) {
    if (!ValidHeaderName(k)) continue;
    out += k;
    out += ": ";
    out += CleanHeaderValue(v);
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

core::Status ConnWriter::Send(bool final, std::string_view more) {
  if (failed_) return core::Fail(*failed_);
  std::string head;
  if (!header_sent_) {
    // Has to come before the pieces are collected, because it decides whether they are framed as a
    // chunk.
    head = BuildHead(final, more);
    header_sent_ = true;
  }
  iovec iov[6];  // head, chunk head, kept data, more data, chunk end, last chunk
  size_t count = 0;
  auto add = [&](std::string_view s) {
    if (!s.empty()) iov[count++] = {const_cast<char*>(s.data()), s.size()};
  };
  add(head);
  // Declared outside the block because iov only points to the text until SendAll has run.
  std::string chunk_head;
  // One chunk covers both parts: 300 bytes kept and 33000 new ones give the size line "8214", hex
  // for 33300. An empty chunk is never written here, as size 0 would mark the end of the body.
  if (const size_t n = buf_.size() + more.size(); n > 0) {
    if (chunked_) {
      chunk_head = fmt::format("{:x}\r\n", n);
      add(chunk_head);
      add(buf_);
      add(more);
      add("\r\n");
    } else {
      add(buf_);
      add(more);
    }
  }
  if (final && chunked_) add("0\r\n\r\n");
  if (count == 0) return {};
  auto st = c_.SendAll(iov, count);
  // Cleared after a failure too; the reply is broken by then and nothing is sent again.
  buf_.clear();
  if (!st) {
    failed_ = st.error();
    c_.RequestGone();
  }
  return st;
}

bool ConnWriter::Finish() {
  if (hijacked_) return false;
  if (!wrote_header_) WriteHeader(200);
  (void)Send(true);
  // With 10 bytes declared and 8 written, the client waits for 2 more; only closing the connection
  // ends that wait.
  if (declared_ && !head_ && BodyAllowed(status_) && written_ < *declared_) close_ = true;
  // Still unread when the head went out before the end, or when draining was not possible.
  if (!c_.BodyDone()) close_ = true;
  return !close_ && !failed_;
}

core::Result<Hijacked> ConnWriter::Hijack() {
  if (hijacked_) return core::Fail(kErrHijacked);
  // A status already chosen, such as a 101, must reach the client before the new owner writes to
  // the socket.
  if (wrote_header_) TRY(Send(false));
  auto h = TRY(c_.Hijack());
  hijacked_ = true;
  return h;
}

// ---- Connection -----------------------------------------------------------

core::Status Connection::SendAll(iovec* iov, size_t count) {
  size_t idx = 0;
  while (idx < count) {
    msghdr msg{};
    msg.msg_iov = &iov[idx];
    msg.msg_iovlen = std::min<size_t>(count - idx, IOV_MAX);
    // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; the SIGPIPE raised
    // otherwise would by default end the whole process.
    ssize_t n = sendmsg(fd_, &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::Failf("write tcp {}: {}", remote_, std::strerror(errno));
    }
    size_t left = static_cast<size_t>(n);
    // The kernel may take only part. If 120 bytes of a 100 and a 50 byte piece went out, the first
    // is skipped and the second moves on by 20, leaving 30.
    while (idx < count && left >= iov[idx].iov_len) {
      left -= iov[idx].iov_len;
      ++idx;
    }
    if (left > 0) {
      iov[idx].iov_base = static_cast<char*>(iov[idx].iov_base) + left;
      iov[idx].iov_len -= left;
    }
  }
  return {};
}

// For text sent outside a ConnWriter. The cast is harmless, since sendmsg only reads the bytes,
// and a failure is dropped.
void Connection::SendRaw(std::string_view text) {
  iovec iov{const_cast<char*>(text.data()), text.size()};
  (void)SendAll(&iov, 1);
}

// Returns 0 only at the end of the body or for an empty buffer. A failure is final for this
// request: later reads are refused.
core::Result<size_t> Connection::ReadBody(std::span<char> out) {
  if (hijacked_) return core::Fail(kErrHijacked);
  if (!parser_ || body_error_) return core::Fail("http: invalid Read on closed Body");
  auto& p = *parser_;
  if (p.is_done() || out.empty()) return size_t{0};
  // Sent at the first read, so a handler that refuses a request without reading spares the client
  // the upload. Once the reply's head is out, an interim reply would come too late and is skipped.
  if (expect_continue_ && !continue_sent_) {
    continue_sent_ = true;
    if (writer_ && !writer_->header_sent()) SendRaw("HTTP/1.1 100 Continue\r\n\r\n");
  }
  // A body that stalls for the idle limit fails; one that keeps coming may
  // take as long as it takes.
  stream_.set_deadline(std::nullopt);
  // A read may bring nothing but chunk framing; returning 0 then would look like the end of the
  // body, so it reads on.
  for (;;) {
    p.set_output(out);
    beast::error_code ec;
    http::read_some(stream_, buf_, p, ec);
    if (ec == http::error::need_buffer) ec = {};
    size_t n = p.output_size();
    if (ec) {
      body_error_ = true;
      linger_ = true;
      if (ec == http::error::partial_message || ec == net::error::eof) {
        return core::Fail("unexpected EOF");
      }
      if (ec == net::error::timed_out) return core::Fail("read body: i/o timeout");
      return core::Fail("read body: " + ec.message());
    }
    // With the whole body in, the handler has no more reads that would notice a hang-up, so the
    // watcher's cancel takes over.
    if (p.is_done() && handler_running_) Arm();
    if (n > 0 || p.is_done()) return n;
  }
}

bool Connection::DrainBody() {
  char scratch[16384];
  size_t total = 0;
  // The total is checked before each read, so up to one scratch buffer, 16 KiB, may be read beyond
  // the limit.
  while (!BodyDone() && total <= kMaxDrainBytes) {
    auto n = ReadBody(scratch);
    if (!n) return false;
    total += *n;
  }
  return BodyDone();
}

bool Connection::BeginRequest() {
  if (s_.ShuttingDown()) return false;
  // Check and change happen under one lock, so a phase set by another thread is noticed and not
  // overwritten.
  std::lock_guard lock(state_->mu);
  if (state_->phase != ConnState::Phase::kIdle) return false;
  state_->phase = ConnState::Phase::kActive;
  return true;
}

void Connection::EndRequest() {
  std::lock_guard lock(state_->mu);
  state_->phase = ConnState::Phase::kIdle;
  // Cleared so that a hang-up noticed between requests does not cancel one that has ended.
  state_->cancel = nullptr;
  state_->armed = false;
}

void Connection::StartRequest(const core::CancelFunc& cancel, bool body_read) {
  // The function is only picked under the lock and called after it is released, as cancelling may
  // run other code that needs the same mutex.
  core::CancelFunc now;
  {
    std::lock_guard lock(state_->mu);
    state_->cancel = cancel;
    state_->armed = body_read;
    if (s_.forced) {
      now = cancel;  // the server is already past its deadline
    } else if (body_read && state_->peer_closed) {
      now = state_->GoneLocked();
    }
  }
  if (now) now();
}

void Connection::Arm() {
  core::CancelFunc now;
  {
    std::lock_guard lock(state_->mu);
    state_->armed = true;
    if (state_->peer_closed) now = state_->GoneLocked();
  }
  if (now) now();
}

void Connection::Unwatch() {
  if (watch_id_ && s_.watcher) s_.watcher->Unwatch(watch_id_);
  watch_id_ = 0;
}

// Hands the socket to a new owner. Afterwards neither this object nor the shared state holds the
// descriptor, and Serve returns without closing it.
core::Result<Hijacked> Connection::Hijack() {
  Unwatch();
  // The new owner reads without our time limit.
  timeval none{0, 0};
  setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof(none));
  Hijacked h;
  h.fd = fd_;
  auto data = buf_.data();
  // Bytes read past the request's head already belong to the new protocol, so they are copied out
  // before the buffer is emptied.
  h.buffered.assign(static_cast<const char*>(data.data()), data.size());
  buf_.consume(buf_.size());
  hijacked_ = true;
  {
    std::lock_guard lock(state_->mu);
    state_->phase = ConnState::Phase::kHijacked;
    state_->fd = -1;
  }
  s_.MarkHijacked(id_);
  fd_ = -1;
  return h;
}

void Connection::Close() {
  Unwatch();
  // Closing a socket with unread input makes TCP send a reset, which can discard the reply at the
  // client. So only the sending side is shut first, and input is read and dropped until the client
  // closes or the time is up.
  if (linger_) {
    shutdown(fd_, SHUT_WR);
    // One limit for the whole loop, so a client that keeps sending cannot extend it.
    auto until = std::chrono::steady_clock::now() + kLingerTime;
    char scratch[4096];
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd pfd{fd_, POLLIN, 0};
      if (poll(&pfd, 1, static_cast<int>(left.count())) <= 0) break;
      if (recv(fd_, scratch, sizeof(scratch), MSG_DONTWAIT) <= 0) break;
    }
  }
  {
    // The kernel may give the same number to a new connection right after close, so the shared
    // copy is cleared under the same lock.
    std::lock_guard lock(state_->mu);
    state_->phase = ConnState::Phase::kClosed;
    state_->fd = -1;
    close(fd_);
  }
  fd_ = -1;
}

std::optional<uint32_t> Connection::PeerUID() {
  if (!peer_uid_) peer_uid_ = LookupPeerUID(local_, peer_);
  return *peer_uid_;
}

// Waits for the first bytes of the next request: the first request of a
// connection must arrive within the head limit, a later one within the idle
// limit.
bool Connection::WaitForRequest(bool first) {
  if (first) {
    // Counted from when the connection was set up, not from its first byte.
    stream_.set_deadline(start_ + s_.limits.head_timeout);
  } else {
    stream_.set_deadline(std::nullopt);
  }
  beast::error_code ec;
  // Reads straight into the buffer the parser uses, so these bytes are the start of the next head.
  size_t n = stream_.read_some(buf_.prepare(kReadChunk), ec);
  buf_.commit(n);
  return !ec && n > 0;
}

void Connection::Serve() {
  timeval idle{};
  auto idle_us = std::chrono::duration_cast<std::chrono::microseconds>(s_.limits.idle_timeout);
  // Split into whole seconds and the rest: 1.5 s gives 1 and 500000.
  idle.tv_sec = static_cast<time_t>(idle_us.count() / 1000000);
  idle.tv_usec = static_cast<suseconds_t>(idle_us.count() % 1000000);
  setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof(idle));
  if (s_.watcher) {
    // Captures the shared state and not this object, so a late event cannot reach a Connection
    // that is gone.
    watch_id_ = s_.watcher->Watch(fd_, [st = state_] {
      core::CancelFunc cancel;
      {
        std::lock_guard lock(st->mu);
        st->peer_closed = true;
        cancel = st->GoneLocked();
      }
      if (cancel) cancel();
    });
  }
  bool first = true;
  for (;;) {
    if (s_.ShuttingDown()) break;
    // Bytes left over from the previous read mean that the client has already sent its next
    // request, so there is nothing to wait for.
    if (buf_.size() == 0 && !WaitForRequest(first)) break;
    if (!BeginRequest()) break;
    // A later request gets a fresh limit that starts once its first bytes are here; the first
    // shares its limit with the wait before it.
    auto head_deadline =
        first ? start_ + s_.limits.head_timeout : FdStream::Clock::now() + s_.limits.head_timeout;
    first = false;
    bool keep = false;
    ServeSafely(head_deadline, keep);
    // The socket belongs to someone else now, so neither EndRequest nor Close may run.
    if (hijacked_) return;
    EndRequest();
    if (!keep) break;
  }
  Close();
}

// Serves one request; whatever the reader, the writer or the handler throws
// ends this connection only.
void Connection::ServeSafely(FdStream::Clock::time_point head_deadline, bool& keep) {
  try {
    keep = ServeOne(head_deadline);
    return;
  } catch (const std::length_error& e) {
    core::Logf("http: request from {} too large: {}", remote_, e.what());
    if (!writer_ || !writer_->header_sent()) {
      SendRaw(
          "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
          "charset=utf-8\r\nConnection: close\r\n\r\n431 Request Header Fields Too Large");
    }
  } catch (const std::exception& e) {
    core::Logf("http: error serving {}: {}", remote_, e.what());
  } catch (...) {
    core::Logf("http: error serving {}: unknown exception", remote_);
  }
  keep = false;
  if (hijacked_) return;
  linger_ = true;
  handler_running_ = false;
  writer_ = nullptr;
  if (cancel_) cancel_();
  cancel_ = nullptr;
  parser_.reset();
}

bool Connection::ServeOne(FdStream::Clock::time_point head_deadline) {
  // A Beast parser reads a single message, so each request gets a new one.
  parser_.emplace();
  parser_->header_limit(kMaxHeaderBytes);
  // Lifts Beast's own default limit, so the size of a body is left to the handler.
  parser_->body_limit(boost::none);
  expect_continue_ = continue_sent_ = body_error_ = false;

  beast::error_code ec;
  stream_.set_deadline(head_deadline);
  http::read_header(stream_, buf_, *parser_, ec);
  stream_.set_deadline(std::nullopt);
  if (ec) {
    // The client left or ran out of time, so the connection is closed without an answer.
    bool quiet = ec == http::error::end_of_stream || ec == http::error::partial_message ||
                 ec == net::error::eof || ec == net::error::timed_out ||
                 ec.category() == boost::system::system_category();
    if (ec == http::error::header_limit) {
      SendRaw(
          "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; "
          "charset=utf-8\r\nConnection: close\r\n\r\n431 Request Header Fields Too Large");
      linger_ = true;
    } else if (!quiet) {
      SendRaw(
          "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: "
          "close\r\n\r\n400 Bad Request");
      linger_ = true;
    }
    parser_.reset();
    return false;
  }

  auto& p = *parser_;
  int minor = p.version == 10 ? 0 : 1;
  // Destroys the parser, so p must not be used after this; each caller returns at once.
  auto bad_request = [&](std::string_view why) {
    SendRaw(fmt::format(
        "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: "
        "close\r\n\r\n400 Bad Request: {}",
        why));
    linger_ = true;
    parser_.reset();
    return false;
  };
  size_t hosts = p.headers.Values("Host").size();
  // HTTP/1.0 did not yet require Host, so only 1.1 requests are refused without it.
  if (minor == 1 && hosts == 0) return bad_request("missing required Host header");
  // Which one would count is anyone's guess, so neither does.
  if (hosts > 1) return bad_request("too many Host headers");
  if (p.headers.Values("Origin").size() > 1) return bad_request("too many Origin headers");

  // Request contexts hang off no shared parent: the connection keeps each
  // cancel function itself, so requests never contend on one context's lock.
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  cancel_ = cancel;
  bool keep_alive = p.keep_alive();
  auto body = std::make_shared<ConnBody>(this);
  Request::Init init;
  // Method, target and headers move into the request; from here on the parser serves only for the
  // body.
  init.method = std::move(p.method);
  init.target = std::move(p.target);
  init.headers = std::move(p.headers);
  init.proto_minor = minor;
  init.remote_addr = remote_;
  init.local_port = local_port_;
  init.ctx = ctx;
  init.body = body;
  // Passed as a function, so a lookup that was not done at accept runs only if the handler asks.
  init.peer_uid = [this] { return PeerUID(); };
  auto req = Request::Make(std::move(init));
  if (!req) {
    cancel();
    cancel_ = nullptr;
    return bad_request(req.error().message());
  }
  expect_continue_ = minor == 1 && HeaderHasToken(req->headers(), "Expect", "100-continue");

  ConnWriter w(*this, req->method() == "HEAD", minor, !keep_alive);
  writer_ = &w;
  handler_running_ = true;
  // A request without a body is done as soon as its head is read, so a hang-up cancels it from the
  // start.
  StartRequest(cancel, p.is_done());
  bool aborted = false;
  try {
    s_.handler(w, *req);
  } catch (const std::exception& e) {
    core::Logf("http: panic serving {}: {}", remote_, e.what());
    // The reply is not completed: what was still kept is not sent, and the close shows the client
    // that it ended early.
    aborted = true;
  } catch (...) {
    core::Logf("http: panic serving {}: unknown exception", remote_);
    aborted = true;
  }
  // Comes before Finish, which may drain the body itself, and before the parser goes away.
  body->Detach();
  handler_running_ = false;
  bool keep = false;
  if (!w.hijacked()) {
    keep = !aborted && w.Finish();
    // Unread input would cause a reset on closing, so Close has to linger for the reply to arrive.
    if (!BodyDone()) linger_ = true;
  }
  writer_ = nullptr;
  // Done after every handled request, so work still tied to its context learns that the request is
  // over.
  cancel();
  cancel_ = nullptr;
  parser_.reset();
  return keep;
}

}  // namespace

void ServeConnection(HTTPApp::Impl& server, uint64_t id, const std::shared_ptr<ConnState>& state) {
  // Constructing the Connection can throw as well, for instance when memory runs out, and that
  // happens outside the handlers in Serve.
  try {
    Connection c(server, id, state);
    c.Serve();
  } catch (const std::exception& e) {
    // Serve catches what a request throws; this is the last net.
    core::Logf("http: connection ended by an error: {}", e.what());
  } catch (...) {
    core::Logf("http: connection ended by an unknown error");
  }
}

}  // namespace httpserver::internal
