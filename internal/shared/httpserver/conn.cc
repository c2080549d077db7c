// One connection: reads requests with Beast's parser, runs the handler on this
// thread and writes the reply through ConnWriter.
#include <arpa/inet.h>
#include <fmt/core.h>
#include <limits.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <ctime>
#include <optional>
#include <stdexcept>
#include <vector>

#include "internal/shared/core/log.h"
#include "internal/shared/core/strings.h"
#include "internal/shared/httpserver/server_impl.h"

namespace httpserver::internal {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;

constexpr size_t kMaxHeaderBytes = 1 << 20;
// Unread request body the server still reads after the handler to keep the
// connection; beyond it the connection is closed.
constexpr size_t kMaxDrainBytes = 256 << 10;
// Written bytes kept before they go out as a chunk.
constexpr size_t kFlushThreshold = 32 << 10;
constexpr size_t kSniffLen = 512;
// How long a closing connection keeps reading what the client still sends,
// so that the reply is not lost to a reset.
constexpr auto kLingerTime = std::chrono::milliseconds(500);

bool BodyAllowed(int status) {
  if (status >= 100 && status <= 199) return false;
  return status != 204 && status != 304;
}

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
    if (c == '\r' || c == '\n') c = ' ';
  }
  return out;
}

// A Beast SyncReadStream over a blocking socket.
class FdStream {
 public:
  explicit FdStream(int fd) : fd_(fd) {}
  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers, beast::error_code& ec) {
    ec = {};
    for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers);
         ++it) {
      net::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      for (;;) {
        ssize_t n = recv(fd_, b.data(), b.size(), 0);
        if (n > 0) return static_cast<size_t>(n);
        if (n == 0) {
          ec = net::error::eof;
          return 0;
        }
        if (errno == EINTR) continue;
        ec = beast::error_code(errno, boost::system::system_category());
        return 0;
      }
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
  int fd_;
};

class Connection;

class ConnWriter final : public ResponseWriter {
 public:
  ConnWriter(Connection& c, bool head, int proto_minor, bool req_close)
      : c_(c), head_(head), proto_minor_(proto_minor), close_(req_close) {}

  Headers& Header() override { return header_; }
  void WriteHeader(int status) override;
  core::Status Write(std::string_view data) override;
  core::Status Flush() override;
  bool status_sent() const override { return wrote_header_; }
  int status() const override { return status_; }
  core::Result<Hijacked> Hijack() override;

  // Completes the reply after the handler; false when the connection must
  // close.
  bool Finish();
  bool hijacked() const { return hijacked_; }
  bool header_sent() const { return header_sent_; }

 private:
  core::Status Send(bool final);
  std::string BuildHead(bool final);

  Connection& c_;
  bool head_;
  int proto_minor_;
  bool close_;
  Headers header_;
  Headers sent_;  // the header map as it stood at WriteHeader
  int status_ = 0;
  bool wrote_header_ = false;
  bool header_sent_ = false;
  bool chunked_ = false;
  bool hijacked_ = false;
  std::optional<core::Error> failed_;
  std::optional<uint64_t> declared_;
  uint64_t written_ = 0;
  std::string buf_;
  std::string head_sniff_;  // first bytes written in reply to HEAD
};

class ConnBody;

class Connection {
 public:
  Connection(HTTPApp::Impl& s, uint64_t id, int fd) : s_(s), id_(id), fd_(fd), stream_(fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof(ss);
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) remote_ = FormatAddr(ss);
    len = sizeof(ss);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) local_port_ = PortOf(ss);
  }

  void Serve();

  core::Result<size_t> ReadBody(std::span<char> out);
  bool BodyDone() const { return !parser_ || (parser_->is_done() && !body_error_); }
  bool CanDrain() const { return !body_error_ && !(expect_continue_ && !continue_sent_); }
  bool DrainBody();
  core::Status SendAll(std::vector<iovec> iov);
  void RequestGone() {
    if (cancel_) cancel_();
  }
  bool ShuttingDown() { return s_.ShuttingDown(); }
  core::Result<Hijacked> Hijack();
  const std::string& remote() const { return remote_; }

 private:
  bool ServeOne();
  void SendRaw(std::string_view text);
  void Watch();
  void Unwatch();
  void Close();

  HTTPApp::Impl& s_;
  uint64_t id_;
  int fd_;
  FdStream stream_;
  beast::flat_buffer buf_;
  std::string remote_;
  int local_port_ = 0;
  bool linger_ = false;
  bool hijacked_ = false;

  // The request in progress.
  std::optional<http::request_parser<http::buffer_body>> parser_;
  bool expect_continue_ = false;
  bool continue_sent_ = false;
  bool body_error_ = false;
  uint64_t watch_id_ = 0;
  bool handler_running_ = false;
  core::CancelFunc cancel_;
  ConnWriter* writer_ = nullptr;
};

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
  if (status < 100 || status > 999) {
    throw std::invalid_argument(fmt::format("invalid WriteHeader code {}", status));
  }
  wrote_header_ = true;
  status_ = status;
  sent_ = header_;
  std::string cl = sent_.Get("Content-Length");
  if (!cl.empty()) {
    uint64_t v = 0;
    auto [p, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), v);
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
  if (head_) {
    if (head_sniff_.size() < kSniffLen) {
      head_sniff_.append(data.substr(0, kSniffLen - head_sniff_.size()));
    }
    return {};
  }
  buf_.append(data);
  if (buf_.size() >= kFlushThreshold) return Send(false);
  return {};
}

core::Status ConnWriter::Flush() {
  if (hijacked_) return core::Fail(kErrHijacked);
  if (!wrote_header_) WriteHeader(200);
  return Send(false);
}

std::string ConnWriter::BuildHead(bool final) {
  bool body_ok = BodyAllowed(status_);
  if (!c_.BodyDone()) {
    // The handler left part of the body unread: read the rest when it is
    // small, else close after this reply.
    if (!(final && c_.CanDrain() && c_.DrainBody())) close_ = true;
  }
  if (HeaderHasToken(sent_, "Connection", "close")) close_ = true;
  if (c_.ShuttingDown()) close_ = true;
  sent_.Del("Transfer-Encoding");
  std::string_view sniff = head_ ? std::string_view(head_sniff_) : std::string_view(buf_);
  if (body_ok && !sent_.Has("Content-Type") && !sniff.empty()) {
    sent_.Set("Content-Type", DetectContentType(sniff));
  }
  if (!declared_ && body_ok) {
    if (final) {
      uint64_t n = head_ ? written_ : buf_.size();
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
  if (close_) {
    sent_.Set("Connection", "close");
  } else if (proto_minor_ == 0) {
    sent_.Set("Connection", "keep-alive");
  }

  std::string_view reason = StatusText(status_);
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

core::Status ConnWriter::Send(bool final) {
  if (failed_) return core::Fail(*failed_);
  std::string head;
  if (!header_sent_) {
    head = BuildHead(final);
    header_sent_ = true;
  }
  std::vector<iovec> iov;
  auto add = [&](std::string_view s) {
    if (!s.empty()) iov.push_back({const_cast<char*>(s.data()), s.size()});
  };
  add(head);
  std::string chunk_head;
  if (!buf_.empty()) {
    if (chunked_) {
      chunk_head = fmt::format("{:x}\r\n", buf_.size());
      add(chunk_head);
      add(buf_);
      add("\r\n");
    } else {
      add(buf_);
    }
  }
  if (final && chunked_) add("0\r\n\r\n");
  if (iov.empty()) return {};
  auto st = c_.SendAll(std::move(iov));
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
  if (declared_ && !head_ && BodyAllowed(status_) && written_ < *declared_) close_ = true;
  if (!c_.BodyDone()) close_ = true;
  return !close_ && !failed_;
}

core::Result<Hijacked> ConnWriter::Hijack() {
  if (hijacked_) return core::Fail(kErrHijacked);
  if (wrote_header_) TRY(Send(false));
  auto h = TRY(c_.Hijack());
  hijacked_ = true;
  return h;
}

// ---- Connection -----------------------------------------------------------

core::Status Connection::SendAll(std::vector<iovec> iov) {
  size_t idx = 0;
  while (idx < iov.size()) {
    msghdr msg{};
    msg.msg_iov = &iov[idx];
    msg.msg_iovlen = std::min<size_t>(iov.size() - idx, IOV_MAX);
    ssize_t n = sendmsg(fd_, &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::Failf("write tcp {}: {}", remote_, std::strerror(errno));
    }
    size_t left = static_cast<size_t>(n);
    while (idx < iov.size() && left >= iov[idx].iov_len) {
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

void Connection::SendRaw(std::string_view text) {
  (void)SendAll({{const_cast<char*>(text.data()), text.size()}});
}

core::Result<size_t> Connection::ReadBody(std::span<char> out) {
  if (hijacked_) return core::Fail(kErrHijacked);
  if (!parser_ || body_error_) return core::Fail("http: invalid Read on closed Body");
  auto& p = *parser_;
  if (p.is_done() || out.empty()) return size_t{0};
  if (expect_continue_ && !continue_sent_) {
    continue_sent_ = true;
    if (writer_ && !writer_->header_sent()) SendRaw("HTTP/1.1 100 Continue\r\n\r\n");
  }
  for (;;) {
    p.get().body().data = out.data();
    p.get().body().size = out.size();
    beast::error_code ec;
    http::read_some(stream_, buf_, p, ec);
    if (ec == http::error::need_buffer) ec = {};
    size_t n = out.size() - p.get().body().size;
    if (ec) {
      body_error_ = true;
      linger_ = true;
      if (ec == http::error::partial_message || ec == net::error::eof) {
        return core::Fail("unexpected EOF");
      }
      return core::Fail("read body: " + ec.message());
    }
    if (p.is_done()) Watch();
    if (n > 0 || p.is_done()) return n;
  }
}

bool Connection::DrainBody() {
  char scratch[16384];
  size_t total = 0;
  while (!BodyDone() && total <= kMaxDrainBytes) {
    auto n = ReadBody(scratch);
    if (!n) return false;
    total += *n;
  }
  return BodyDone();
}

void Connection::Watch() {
  if (!handler_running_ || watch_id_ || !cancel_ || !s_.watcher) return;
  watch_id_ = s_.watcher->Watch(fd_, [cancel = cancel_] { cancel(); });
}

void Connection::Unwatch() {
  if (watch_id_ && s_.watcher) s_.watcher->Unwatch(watch_id_);
  watch_id_ = 0;
}

core::Result<Hijacked> Connection::Hijack() {
  Unwatch();
  Hijacked h;
  h.fd = fd_;
  auto data = buf_.data();
  h.buffered.assign(static_cast<const char*>(data.data()), data.size());
  buf_.consume(buf_.size());
  hijacked_ = true;
  s_.MarkHijacked(id_);
  fd_ = -1;
  return h;
}

void Connection::Close() {
  Unwatch();
  if (linger_) {
    shutdown(fd_, SHUT_WR);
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
  s_.CloseConn(id_, fd_);
  fd_ = -1;
}

void Connection::Serve() {
  for (;;) {
    if (buf_.size() == 0 && !s_.WaitReadable(fd_)) break;
    if (!s_.BeginRequest(id_)) break;
    bool keep = ServeOne();
    if (hijacked_) return;
    s_.EndRequest(id_);
    if (!keep) break;
  }
  Close();
}

bool Connection::ServeOne() {
  parser_.emplace();
  parser_->header_limit(kMaxHeaderBytes);
  parser_->body_limit(boost::none);
  expect_continue_ = continue_sent_ = body_error_ = false;

  beast::error_code ec;
  http::read_header(stream_, buf_, *parser_, ec);
  if (ec) {
    bool quiet = ec == http::error::end_of_stream || ec == http::error::partial_message ||
                 ec == net::error::eof || ec.category() == boost::system::system_category();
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

  auto& msg = parser_->get();
  Request::Init init;
  for (const auto& f : msg) init.headers.Add(f.name_string(), f.value());
  int minor = msg.version() == 10 ? 0 : 1;
  if (minor == 1 && !init.headers.Has("Host")) {
    SendRaw(
        "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: "
        "close\r\n\r\n400 Bad Request: missing required Host header");
    linger_ = true;
    return false;
  }
  // Request contexts hang off no shared parent: the server keeps each cancel
  // function itself, so requests never contend on one context's lock.
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  cancel_ = cancel;
  s_.SetRequestCancel(id_, cancel);
  auto body = std::make_shared<ConnBody>(this);
  init.method = std::string(msg.method_string());
  init.target = std::string(msg.target());
  init.proto_minor = minor;
  init.remote_addr = remote_;
  init.local_port = local_port_;
  init.ctx = ctx;
  init.body = body;
  auto req = Request::Make(std::move(init));
  if (!req) {
    SendRaw(fmt::format(
        "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: "
        "close\r\n\r\n400 Bad Request: {}",
        req.error().message()));
    linger_ = true;
    cancel();
    cancel_ = nullptr;
    return false;
  }
  expect_continue_ = minor == 1 && HeaderHasToken(req->headers(), "Expect", "100-continue");

  ConnWriter w(*this, req->method() == "HEAD", minor, !msg.keep_alive());
  writer_ = &w;
  handler_running_ = true;
  if (parser_->is_done()) Watch();
  bool aborted = false;
  try {
    s_.handler(w, *req);
  } catch (const std::exception& e) {
    core::Logf("http: panic serving {}: {}", remote_, e.what());
    aborted = true;
  } catch (...) {
    core::Logf("http: panic serving {}: unknown exception", remote_);
    aborted = true;
  }
  body->Detach();
  handler_running_ = false;
  bool keep = false;
  if (!w.hijacked()) {
    Unwatch();
    keep = !aborted && w.Finish();
    if (!BodyDone()) linger_ = true;
  }
  writer_ = nullptr;
  cancel();
  cancel_ = nullptr;
  parser_.reset();
  return keep;
}

}  // namespace

void ServeConnection(HTTPApp::Impl& server, uint64_t id, int fd) {
  Connection c(server, id, fd);
  c.Serve();
}

}  // namespace httpserver::internal
