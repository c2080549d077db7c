/*
 * Test helpers that run an HTTP server on a loopback port and talk to it over raw sockets. Server
 * listens in its constructor, serves on a thread of its own and joins that thread on shutdown.
 * Conn keeps received bytes in one buffer that its read methods consume from the front, so replies
 * on a keep-alive connection can be read one after another; Do wraps it for a single request.
 * Recorder captures a handler's output without a socket. The last part sends requests or holds
 * connections as the account "nobody", through setpriv with curl or bash.
 */
#include "internal/shared/httptest/httptest.h"

#include <fmt/core.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "internal/shared/core/context.h"
#include "internal/shared/core/strings.h"
#include "internal/shared/process/process.h"

namespace httptest {

Server::Server(httpserver::Handler handler)
    : Server(std::move(handler), httpserver::DefaultLimits()) {}

Server::Server(httpserver::Handler handler, httpserver::Limits limits)
    : app_(httpserver::NewServer("127.0.0.1:0", std::move(handler), limits)) {
  // Listen runs before the thread starts, so a failure surfaces here; a constructor has no status
  // to return, and the test program ends instead.
  auto st = app_->Listen();
  if (!st) {
    std::fprintf(stderr, "httptest: %s\n", st.error().what());
    std::abort();
  }
  thread_ = std::thread([this] { run_result_ = app_->Run(core::Context::Background()); });
}

Server::~Server() {
  (void)Shutdown();
  app_.reset();
}

std::string Server::host() const { return fmt::format("127.0.0.1:{}", port()); }
std::string Server::url() const { return "http://" + host(); }

core::Status Server::Shutdown(std::chrono::milliseconds timeout) {
  core::ScopedContext ctx(core::WithTimeout(core::Context::Background(), timeout));
  auto st = app_->Shutdown(ctx.get());
  // Run's result is written on the thread, so it may be read only after this join. The join has no
  // deadline itself, and a second call, such as the destructor's, skips it.
  if (thread_.joinable()) thread_.join();
  return st;
}

// ---- Conn -----------------------------------------------------------------

core::Result<Conn> Conn::Dial(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return core::Fail(core::ErrnoError("socket", "", errno));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    // close may overwrite errno, so it is saved first.
    int err = errno;
    close(fd);
    return core::Fail(core::ErrnoError("connect", fmt::format("127.0.0.1:{}", port), err));
  }
  return Conn(fd);
}

// The source gives up its descriptor, so its destructor does not close the socket the new object
// now holds.
Conn::Conn(Conn&& o) noexcept : fd_(o.fd_), buf_(std::move(o.buf_)) { o.fd_ = -1; }
Conn& Conn::operator=(Conn&& o) noexcept {
  if (this != &o) {
    Close();
    fd_ = o.fd_;
    buf_ = std::move(o.buf_);
    o.fd_ = -1;
  }
  return *this;
}
Conn::~Conn() { Close(); }

void Conn::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

core::Status Conn::Send(std::string_view data) {
  while (!data.empty()) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a closed
    // connection into an EPIPE error instead of a SIGPIPE that would end the test program.
    ssize_t n = send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::Fail(core::ErrnoError("write", "", errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Waits for data once and appends one recv of up to 64 KiB to buf_. The end of the stream is a
// failure with the text "EOF", which ReadToEOF compares literally, so the two have to change
// together.
core::Status Conn::Fill(std::chrono::milliseconds timeout) {
  pollfd pfd{fd_, POLLIN, 0};
  int n = poll(&pfd, 1, static_cast<int>(timeout.count()));
  if (n == 0) return core::Fail("timeout");
  if (n < 0) return core::Fail(core::ErrnoError("poll", "", errno));
  char chunk[65536];
  ssize_t r = recv(fd_, chunk, sizeof(chunk), 0);
  if (r == 0) return core::Fail("EOF");
  if (r < 0) return core::Fail(core::ErrnoError("read", "", errno));
  buf_.append(chunk, static_cast<size_t>(r));
  return {};
}

// Returns everything up to and including needle and leaves the rest buffered: with "a\r\nbc" in
// buf_ and "\r\n" as needle, it returns "a\r\n" and keeps "bc". The buffer is searched before the
// socket is read, and a failure leaves the bytes received so far in place. The deadline covers all
// the Fill calls together.
core::Result<std::string> Conn::ReadUntil(std::string_view needle,
                                          std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    size_t at = buf_.find(needle);
    if (at != std::string::npos) {
      std::string out = buf_.substr(0, at + needle.size());
      buf_.erase(0, at + needle.size());
      return out;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return core::Failf("timeout waiting for {}", core::GoQuote(needle));
    auto st = Fill(left);
    if (!st) {
      return core::Failf("waiting for {}: {} (got {})", core::GoQuote(needle), st.error().message(),
                         core::GoQuote(buf_));
    }
  }
}

core::Result<std::string> Conn::ReadN(size_t n, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (buf_.size() < n) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return core::Fail("timeout");
    TRY(Fill(left));
  }
  std::string out = buf_.substr(0, n);
  buf_.erase(0, n);
  return out;
}

core::Result<std::string> Conn::ReadToEOF(std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return core::Fail("timeout");
    auto st = Fill(left);
    if (!st) {
      // A reset also counts as the end, because a server that closes with unread input may cause
      // one. A timeout is passed on as an error and keeps buf_.
      if (st.error().message() == "EOF" || core::Contains(st.error().message(), "reset")) break;
      return std::unexpected(st.error());
    }
  }
  std::string out;
  out.swap(buf_);
  return out;
}

// Discards whatever still arrives while waiting; false means the deadline passed or the read
// failed otherwise.
bool Conn::WaitClosed(std::chrono::milliseconds timeout) {
  auto r = ReadToEOF(timeout);
  return r.has_value();
}

core::Result<Response> Conn::ReadResponse(bool head) {
  Response resp;
  std::string head_text = TRY(ReadUntil("\r\n\r\n"));
  auto lines = core::Split(std::string_view(head_text).substr(0, head_text.size() - 4), "\r\n");
  if (lines.empty()) return core::Fail("empty response");
  resp.status_line = lines[0];
  auto parts = core::Split(lines[0], " ");
  if (parts.size() < 2) return core::Failf("bad status line {}", core::GoQuote(lines[0]));
  resp.status = std::atoi(parts[1].c_str());
  for (size_t i = 1; i < lines.size(); ++i) {
    size_t colon = lines[i].find(':');
    if (colon == std::string::npos) continue;
    resp.headers.Add(lines[i].substr(0, colon), core::TrimChars(lines[i].substr(colon + 1), " \t"));
  }
  // An interim reply is returned by itself; the next call reads the one after it.
  if (resp.status >= 100 && resp.status < 200) return resp;
  // These replies have no body even when Content-Length is set, so reading one would wait until
  // the timeout.
  if (head || resp.status == 204 || resp.status == 304) return resp;
  if (core::EqualFoldASCII(resp.headers.Get("Transfer-Encoding"), "chunked")) {
    for (;;) {
      std::string size_line = TRY(ReadUntil("\r\n"));
      // strtoul stops at the first character that is no hex digit, so "1a;x" gives 26 and chunk
      // extensions are ignored.
      size_t size = std::strtoul(size_line.c_str(), nullptr, 16);
      if (size == 0) {
        TRY(ReadUntil("\r\n"));
        break;
      }
      resp.body += TRY(ReadN(size));
      // The CRLF after the chunk's data is not part of the body; left in the buffer, it would be
      // read as the next size line, give 0 and end the body early.
      TRY(ReadN(2));
    }
    return resp;
  }
  std::string cl = resp.headers.Get("Content-Length");
  if (!cl.empty()) {
    resp.body = TRY(ReadN(std::strtoull(cl.c_str(), nullptr, 10)));
    return resp;
  }
  resp.body = TRY(ReadToEOF());
  return resp;
}

core::Result<Response> Do(int port, std::string_view method, std::string_view target,
                          std::string_view extra_headers, std::string_view body) {
  Conn c = TRY(Conn::Dial(port));
  std::string req = fmt::format("{} {} HTTP/1.1\r\n", method, target);
  std::string lower = core::ToLowerASCII(extra_headers);
  if (!core::Contains(lower, "host:")) req += fmt::format("Host: 127.0.0.1:{}\r\n", port);
  // Pasted in as it stands, so each header in it needs its own closing CRLF.
  req += extra_headers;
  if (!body.empty() && !core::Contains(lower, "content-length:") &&
      !core::Contains(lower, "transfer-encoding:")) {
    req += fmt::format("Content-Length: {}\r\n", body.size());
  }
  req += "Connection: close\r\n\r\n";
  req += body;
  TRY(c.Send(req));
  return c.ReadResponse(method == "HEAD");
}

// ---- Recorder -------------------------------------------------------------

void Recorder::WriteHeader(int status) {
  // Counted even when the status is ignored, and the implicit calls from Write and Flush count
  // too. The first status stays, and sent_ keeps the headers as they were then, so later changes
  // to header_ do not show up in it.
  ++write_header_calls_;
  if (status_ != 0) return;
  status_ = status;
  sent_ = header_;
}

core::Status Recorder::Write(std::string_view data) {
  if (status_ == 0) WriteHeader(200);
  body_.append(data);
  return {};
}

core::Status Recorder::Flush() {
  if (status_ == 0) WriteHeader(200);
  ++flushes_;
  return {};
}

// ---- Another user ----------------------------------------------------------

core::Result<OtherUser> OtherUserAccount() {
  if (geteuid() != 0) return core::Fail("switching to another user needs root");
  passwd* pw = getpwnam("nobody");
  if (!pw) return core::Fail("no account \"nobody\" on this machine");
  if (pw->pw_uid == geteuid()) return core::Fail("\"nobody\" is our own user id");
  for (const char* tool : {"setpriv", "curl"}) {
    if (!process::LookPath(tool)) return core::Failf("{} is not installed", tool);
  }
  return OtherUser{pw->pw_uid, pw->pw_gid};
}

namespace {

// `command` run as the other user, from the root folder.
core::Result<process::Spec> AsOtherUser(std::vector<std::string> command) {
  auto user = TRY(OtherUserAccount());
  process::Spec spec;
  spec.path = TRY(process::LookPath("setpriv"));
  // Without --clear-groups the command would keep root's supplementary groups and their access.
  spec.argv = {"setpriv", fmt::format("--reuid={}", user.uid), fmt::format("--regid={}", user.gid),
               "--clear-groups"};
  spec.argv.insert(spec.argv.end(), command.begin(), command.end());
  spec.cwd = "/";
  return spec;
}

}  // namespace

core::Result<Response> DoAsOtherUser(int port, std::string_view method, std::string_view target,
                                     const std::vector<std::string>& headers,
                                     std::string_view body) {
  process::Spec spec = TRY(AsOtherUser({"curl", "--silent", "--show-error", "--include",
                                        "--max-time", "30", "--request", std::string(method)}));
  for (const auto& h : headers) {
    spec.argv.push_back("--header");
    spec.argv.push_back(h);
  }
  if (!body.empty()) {
    spec.argv.push_back("--data-binary");
    spec.argv.push_back(std::string(body));
  }
  spec.argv.push_back(fmt::format("http://127.0.0.1:{}{}", port, target));
  auto out = TRY(process::RunCapture(core::Context::Background(), spec));
  // HTTP error statuses do not end up here, since curl without --fail exits with 0 for a 404.
  if (out.exit_code != 0) {
    return core::Failf("curl ({}) exited with {}: {}", spec.argv[1], out.exit_code,
                       out.stderr_data);
  }
  // The reply as curl prints it with --include.
  std::string_view raw = out.stdout_data;
  size_t end = raw.find("\r\n\r\n");
  if (end == std::string_view::npos) return core::Failf("no reply head in {}", core::GoQuote(raw));
  Response resp;
  auto lines = core::Split(raw.substr(0, end), "\r\n");
  resp.status_line = lines.empty() ? "" : lines[0];
  auto parts = core::Split(resp.status_line, " ");
  if (parts.size() < 2) return core::Failf("bad status line {}", core::GoQuote(resp.status_line));
  resp.status = std::atoi(parts[1].c_str());
  for (size_t i = 1; i < lines.size(); ++i) {
    size_t colon = lines[i].find(':');
    if (colon == std::string::npos) continue;
    resp.headers.Add(lines[i].substr(0, colon), core::TrimSpace(lines[i].substr(colon + 1)));
  }
  resp.body = std::string(raw.substr(end + 4));
  return resp;
}

void HeldConnections::Release() {
  if (child_.pid() < 0 || child_.waited()) return;
  // Closing stdin ends the script's final read; bash then exits and its connections close. Waiting
  // first would block forever.
  child_.CloseStdin();
  child_.Wait();
}

core::Result<HeldConnections> HoldAsOtherUser(int port, int count, std::string_view data) {
  // bash opens the connections itself (/dev/tcp), so nothing of ours needs
  // to be readable by that user. A write to a connection the server already
  // refused fails quietly instead of ending the script.
  constexpr std::string_view kScript =
      "trap '' PIPE\n"
      "for ((i = 0; i < $2; i++)); do\n"
      "  exec {fd}<>\"/dev/tcp/127.0.0.1/$1\" || exit 1\n"
      "  printf '%s' \"$3\" >&$fd 2>/dev/null\n"
      "done\n"
      "echo ready\n"
      "read -r _\n";
  // "hold" becomes $0 of the script, which makes port $1, count $2 and data $3.
  process::Spec spec =
      TRY(AsOtherUser({TRY(process::LookPath("bash")), "-c", std::string(kScript), "hold",
                       std::to_string(port), std::to_string(count), std::string(data)}));
  spec.stdin_pipe = true;
  // A bash error message lands in out this way and can be reported below.
  spec.merge_stderr = true;
  HeldConnections held(TRY(process::Spawn(spec)));
  std::string out;
  char buf[256];
  // The whole of out is searched because "ready\n" may arrive split over two reads.
  while (!core::Contains(out, "ready\n")) {
    pollfd pfd{held.child_.stdout_fd(), POLLIN, 0};
    // Only a hang takes this long.
    if (poll(&pfd, 1, 60000) <= 0) return core::Fail("the other user's clients never got ready");
    ssize_t n = read(held.child_.stdout_fd(), buf, sizeof(buf));
    if (n <= 0) return core::Failf("the other user's clients failed: {}", out);
    out.append(buf, static_cast<size_t>(n));
  }
  return held;
}

}  // namespace httptest
