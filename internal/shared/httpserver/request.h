// One HTTP request as a handler sees it: method, decoded and raw path, query,
// headers, peer address, a context that ends when the client goes away, the
// handler returns or the server is stopped, and a body that is read only when
// the handler asks for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/shared/core/context.h"
#include "internal/shared/core/error.h"
#include "internal/shared/httpserver/headers.h"

namespace httpserver {

// ReadBody found more bytes than its limit allows.
inline const core::ErrorKind kErrBodyTooLarge{"http: request body too large"};

// Where a request body comes from: the connection, or a string in tests.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Reads up to buf.size() bytes; 0 means the body has ended.
  virtual core::Result<size_t> Read(std::span<char> buf) = 0;
};

class Request {
 public:
  Request() = default;
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;
  Request(Request&&) = default;
  Request& operator=(Request&&) = default;

  // The method as the client sent it (the router compares it upper-cased).
  const std::string& method() const { return method_; }
  // The request target as sent, e.g. "/api/x%2Fy?a=1".
  const std::string& target() const { return target_; }
  // The percent-decoded path ("/api/x/y").
  const std::string& path() const { return path_; }
  // The path as sent, still escaped ("/api/x%2Fy").
  const std::string& raw_path() const { return raw_path_; }
  // The query text after "?", undecoded.
  const std::string& raw_query() const { return raw_query_; }
  // "HTTP/1.1" or "HTTP/1.0".
  const std::string& proto() const { return proto_; }
  int proto_minor() const { return proto_minor_; }

  // The first value of the query parameter, decoded ("+" is a space), or "".
  std::string Query(std::string_view key) const;
  bool HasQuery(std::string_view key) const;
  std::map<std::string, std::vector<std::string>> QueryValues() const;

  // The first value of the header (any letter case), or "".
  std::string Header(std::string_view name) const { return headers_.Get(name); }
  const Headers& headers() const { return headers_; }
  Headers& mutable_headers() { return headers_; }

  // The Host header (or the authority of an absolute request target).
  const std::string& host() const { return host_; }
  // The peer as "ip:port" ("[::1]:port" for IPv6).
  const std::string& remote_addr() const { return remote_addr_; }
  // The port this request arrived on (0 when the request was made in a test).
  int local_port() const { return local_port_; }
  // True when the peer's address is a loopback address.
  bool loopback_peer() const;
  // The user id that owns the client's socket, when the client runs on this
  // machine (the kernel is asked once per connection, on first use); nullopt
  // when it cannot be told. A request made without a connection (tests,
  // in-process calls) reports our own effective user id.
  std::optional<uint32_t> peer_uid() const;

  const core::ContextPtr& ctx() const { return ctx_; }
  void set_ctx(core::ContextPtr ctx) { ctx_ = std::move(ctx); }

  // Reads the whole body when it is at most `limit` bytes. A longer body fails
  // with kErrBodyTooLarge after reading limit+1 bytes; the rest stays unread.
  core::Result<std::string> ReadBody(size_t limit);
  // Reads at most `limit` bytes of the body and ignores anything beyond.
  core::Result<std::string> ReadBodyPrefix(size_t limit);
  // Reads the next piece of the body; 0 means it has ended.
  core::Result<size_t> ReadSome(std::span<char> buf);

  // Path parameters set by the router (see Param in router.h).
  const std::map<std::string, std::string>& params() const { return params_; }
  void set_params(std::map<std::string, std::string> p) { params_ = std::move(p); }

  // Used by the server and by NewRequest.
  struct Init {
    std::string method;
    std::string target;
    int proto_minor = 1;
    Headers headers;
    std::string remote_addr;
    int local_port = 0;
    core::ContextPtr ctx;
    std::shared_ptr<BodySource> body;
    // Answers peer_uid(); unset: our own user id.
    std::function<std::optional<uint32_t>()> peer_uid;
  };
  // Fails with "invalid URI for request" or "invalid URL escape ..." for a
  // target that cannot be parsed.
  static core::Result<Request> Make(Init init);

 private:
  std::string method_;
  std::string target_;
  std::string path_;
  std::string raw_path_;
  std::string raw_query_;
  std::string proto_ = "HTTP/1.1";
  int proto_minor_ = 1;
  Headers headers_;
  std::string host_;
  std::string remote_addr_;
  int local_port_ = 0;
  std::function<std::optional<uint32_t>()> peer_uid_;
  core::ContextPtr ctx_;
  std::shared_ptr<BodySource> body_;
  std::map<std::string, std::string> params_;
};

// A request for handler tests, as if a client sent it to 127.0.0.1 with the
// given body. The target may be a path with a query or an absolute URL.
Request NewRequest(std::string_view method, std::string_view target, std::string body = "",
                   core::ContextPtr ctx = nullptr);

// The same as the front-end sends it to our own port: Host 127.0.0.1:<port>,
// arriving on that port.
Request NewLocalRequest(std::string_view method, std::string_view target, std::string body = "",
                        int port = 8090, core::ContextPtr ctx = nullptr);

// True for a peer address ("ip:port", "[v6]:port") on the loopback network.
bool IsLoopbackAddr(std::string_view remote_addr);

// Percent-decoding. Path mode keeps "+"; query mode turns it into a space.
core::Result<std::string> PathUnescape(std::string_view s);
core::Result<std::string> QueryUnescape(std::string_view s);
// Percent-encoding as Go's url.PathEscape (one path segment: "/" is escaped)
// and url.QueryEscape (a blank becomes "+").
std::string PathEscape(std::string_view s);
std::string QueryEscape(std::string_view s);

}  // namespace httpserver
