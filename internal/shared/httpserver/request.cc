/*
 * Builds Request objects from a raw request target and gives access to their path, query and body.
 * Request::Make splits the target and decodes the path once, while the query stays raw and is
 * parsed again on each call that asks for it. Bodies are pulled through ReadSome, where 0 bytes
 * means the end, and the two larger readers add their limits on top. The New helpers feed Make
 * with an in-memory body and a fixed loopback address.
 */
#include "internal/shared/httpserver/request.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "internal/shared/core/strings.h"

namespace httpserver {
namespace {

// -1 marks a character that is not a hex digit; Unescape relies on it being negative.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

core::Result<std::string> Unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must exist: "%41" decodes to 4 * 16 + 1 = 65, "A", while "%4" at the end fails
      // and is quoted in the error.
      if (i + 2 >= s.size() || HexValue(s[i + 1]) < 0 || HexValue(s[i + 2]) < 0) {
        std::string_view bad = s.substr(i, std::min<size_t>(3, s.size() - i));
        return core::Failf("invalid URL escape {}", core::GoQuote(bad));
      }
      out.push_back(static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2])));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Go's shouldEscape for a path segment or a query component.
bool ShouldEscape(unsigned char c, bool query) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return false;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
      return false;
    case '$':
    case '&':
    case '+':
    case ':':
    case '=':
    case '@':
      // These may stand as they are in a path segment, but in a query some of them separate pairs
      // or mean a space.
      return query;
    default:
      return true;  // "/", ";", ",", "?" and everything else
  }
}

std::string Escape(std::string_view s, bool query) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // Bytes are taken unsigned so that the shift below gives an index from 0 to 15: byte 0xE9
  // becomes "%E9". A space turns into "+" in a query and "%20" in a path.
  for (unsigned char c : s) {
    if (query && c == ' ') {
      out.push_back('+');
    } else if (ShouldEscape(c, query)) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// Go's url.ParseQuery: pairs split at "&", a pair holding ";" or a bad escape
// is skipped.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view q) {
  // Keeps order and duplicates: "a=1&&b&a=2" gives (a, 1), (b, empty), (a, 2). A missing "=" means
  // an empty value, and an empty pair is dropped.
  std::vector<std::pair<std::string, std::string>> out;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    std::string_view k = pair.substr(0, eq);
    std::string_view v = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    auto key = QueryUnescape(k);
    auto value = QueryUnescape(v);
    if (!key || !value) continue;
    out.emplace_back(std::move(*key), std::move(*value));
  }
  return out;
}

// Hands out the string piece by piece; once pos_ reaches the end each Read returns 0, which
// readers take as the end of the body.
class StringBody : public BodySource {
 public:
  explicit StringBody(std::string data) : data_(std::move(data)) {}
  core::Result<size_t> Read(std::span<char> buf) override {
    size_t n = std::min(buf.size(), data_.size() - pos_);
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  size_t pos_ = 0;
};

}  // namespace

core::Result<std::string> PathUnescape(std::string_view s) { return Unescape(s, false); }
core::Result<std::string> QueryUnescape(std::string_view s) { return Unescape(s, true); }
std::string PathEscape(std::string_view s) { return Escape(s, false); }
std::string QueryEscape(std::string_view s) { return Escape(s, true); }

// The first pair with the key wins. An absent key and an empty value both give ""; HasQuery tells
// them apart.
std::string Request::Query(std::string_view key) const {
  for (auto& [k, v] : ParseQuery(raw_query_)) {
    if (k == key) return v;
  }
  return "";
}

bool Request::HasQuery(std::string_view key) const {
  for (auto& [k, v] : ParseQuery(raw_query_)) {
    if (k == key) return true;
  }
  return false;
}

std::map<std::string, std::vector<std::string>> Request::QueryValues() const {
  std::map<std::string, std::vector<std::string>> out;
  for (auto& [k, v] : ParseQuery(raw_query_)) out[k].push_back(std::move(v));
  return out;
}

// Judges by the start of the text. The IPv6 form needs its brackets and the colon before the port,
// as in "[::1]:8090".
bool IsLoopbackAddr(std::string_view remote_addr) {
  return remote_addr.starts_with("127.") || remote_addr.starts_with("[::1]:");
}

bool Request::loopback_peer() const { return IsLoopbackAddr(remote_addr_); }

std::optional<uint32_t> Request::peer_uid() const {
  // Without a lookup function the request counts as coming from this process's own user, as with
  // NewLocalRequest, which sets none.
  if (!peer_uid_) return static_cast<uint32_t>(geteuid());
  return peer_uid_();
}

core::Result<size_t> Request::ReadSome(std::span<char> buf) {
  if (!body_ || buf.empty()) return size_t{0};
  return body_->Read(buf);
}

// One read may return less than asked, so it loops until the limit or the end. With a limit of
// 20000 the first read asks for 16384 bytes and a later one never for more than is left. A read
// error discards what was gathered.
core::Result<std::string> Request::ReadBodyPrefix(size_t limit) {
  std::string out;
  char chunk[16384];
  while (out.size() < limit) {
    size_t want = std::min(sizeof(chunk), limit - out.size());
    size_t n = TRY(ReadSome(std::span<char>(chunk, want)));
    if (n == 0) break;
    out.append(chunk, n);
  }
  return out;
}

core::Result<std::string> Request::ReadBody(size_t limit) {
  std::string out = TRY(ReadBodyPrefix(limit));
  // Exactly limit bytes may be the whole body or just its start, so one more byte is tried. With a
  // limit of 10, a 10-byte body is returned and an 11-byte one fails.
  if (out.size() < limit) return out;
  char extra;
  size_t n = TRY(ReadSome(std::span<char>(&extra, 1)));
  if (n > 0) return core::Fail(kErrBodyTooLarge);
  return out;
}

core::Result<Request> Request::Make(Init init) {
  Request r;
  r.method_ = std::move(init.method);
  r.target_ = std::move(init.target);
  r.proto_minor_ = init.proto_minor;
  r.proto_ = init.proto_minor == 0 ? "HTTP/1.0" : "HTTP/1.1";
  r.headers_ = std::move(init.headers);
  r.remote_addr_ = std::move(init.remote_addr);
  r.local_port_ = init.local_port;
  r.peer_uid_ = std::move(init.peer_uid);
  r.ctx_ = init.ctx ? std::move(init.ctx) : core::Context::Background();
  r.body_ = std::move(init.body);
  // Only the default: an absolute target below replaces it with its own authority.
  r.host_ = r.headers_.Get("Host");

  // t points into r.target_, so target_ must not change while the pieces are cut out.
  std::string_view t = r.target_;
  if (t == "*") {
    r.path_ = r.raw_path_ = "*";
    return r;
  }
  if (!t.starts_with("/")) {
    // Absolute form: scheme "://" authority path.
    size_t scheme_end = t.find("://");
    if (scheme_end == std::string_view::npos || scheme_end == 0) {
      return core::Fail("invalid URI for request");
    }
    std::string_view rest = t.substr(scheme_end + 3);
    size_t path_start = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, path_start);
    r.host_ = std::string(authority);
    t = path_start == std::string_view::npos ? std::string_view() : rest.substr(path_start);
  }
  size_t q = t.find('?');
  r.raw_path_ = std::string(t.substr(0, q));
  if (q != std::string_view::npos) r.raw_query_ = std::string(t.substr(q + 1));
  // A bad escape in the path fails the whole request, whereas in the query it only drops that
  // pair.
  r.path_ = TRY(PathUnescape(r.raw_path_));
  return r;
}

// Makes a request that looks as if it came from this machine to the given port, with a matching
// Host header. A target that Make rejects aborts the process, so callers must pass a valid one.
Request NewLocalRequest(std::string_view method, std::string_view target, std::string body,
                        int port, core::ContextPtr ctx) {
  Request::Init init;
  init.method = std::string(method);
  init.target = std::string(target);
  init.remote_addr = "127.0.0.1:1234";
  init.local_port = port;
  init.ctx = std::move(ctx);
  init.body = std::make_shared<StringBody>(std::move(body));
  init.headers.Set("Host", "127.0.0.1:" + std::to_string(port));
  auto r = Request::Make(std::move(init));
  if (!r) {
    std::fprintf(stderr, "NewLocalRequest %s: %s\n", std::string(target).c_str(), r.error().what());
    std::abort();
  }
  return std::move(*r);
}

Request NewRequest(std::string_view method, std::string_view target, std::string body,
                   core::ContextPtr ctx) {
  Request::Init init;
  init.method = std::string(method);
  init.target = std::string(target);
  init.remote_addr = "127.0.0.1:1234";
  init.ctx = std::move(ctx);
  init.body = std::make_shared<StringBody>(std::move(body));
  init.headers.Set("Host", "example.com");
  auto r = Request::Make(std::move(init));
  if (!r) {
    // Only tests call this; an unparsable target is a mistake in the test.
    std::fprintf(stderr, "NewRequest %s: %s\n", std::string(target).c_str(), r.error().what());
    std::abort();
  }
  // An absolute target changed host() but not the header, so the header is brought into line with
  // it.
  if (r->host() != "example.com") r->mutable_headers().Set("Host", r->host());
  return std::move(*r);
}

}  // namespace httpserver
