/*
 * Plays the manager service over real HTTP, with its state in memory. Serve logs each request
 * under the prefix and hands it to Route, which looks for a canned override first and then answers
 * from the stored settings, replies and backups. Tests change and read that state from their own
 * thread while the server handles requests, so both sides take mu_. Multipart parsing and
 * unescaping are done by hand, just far enough for the routes here.
 */
#include "internal/quendaldesktop/managerlink/fakemanager/fakemanager.h"

#include <fmt/core.h>

#include "internal/shared/core/strings.h"

namespace fakemanager {
namespace {

// Minus one marks a character that is no hex digit, which lets Unescape tell a real escape from a
// stray percent sign.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The quoted value of `key=` in a header value such as a
// Content-Disposition.
std::string paramOf(std::string_view header, std::string_view key) {
  // A plain substring search where the first match counts. `name="` is also the tail of
  // `filename="`, so the header has to put name before filename, as in `form-data; name="payload";
  // filename="b.zip"`.
  std::string needle = std::string(key) + "=\"";
  size_t at = header.find(needle);
  if (at == std::string_view::npos) return "";
  size_t start = at + needle.size();
  size_t end = header.find('"', start);
  if (end == std::string_view::npos) return "";
  return std::string(header.substr(start, end - start));
}

// Splits a multipart/form-data body into fields and the "payload" part.
bool parseMultipart(std::string_view content_type, std::string_view body, Backup& out) {
  size_t b = content_type.find("boundary=");
  if (b == std::string_view::npos) return false;
  // Takes everything after "boundary=" (9 characters), so the parameter has to come last and
  // unquoted. Delimiters in the body carry two more dashes in front than the header's value.
  std::string boundary = "--" + std::string(content_type.substr(b + 9));
  size_t pos = body.find(boundary);
  while (pos != std::string_view::npos) {
    pos += boundary.size();
    // After a delimiter, two dashes close the body, and this is the only way to succeed. A line
    // break starts another part; anything else, or a body that ends early, is refused.
    if (body.substr(pos, 2) == "--") return true;
    if (body.substr(pos, 2) != "\r\n") return false;
    pos += 2;
    size_t head_end = body.find("\r\n\r\n", pos);
    if (head_end == std::string_view::npos) return false;
    std::string_view head = body.substr(pos, head_end - pos);
    size_t data_start = head_end + 4;
    // The line break before a delimiter belongs to the delimiter. Searching for both together
    // keeps line breaks inside the data and adds none to its end.
    size_t next = body.find("\r\n" + boundary, data_start);
    if (next == std::string_view::npos) return false;
    std::string data(body.substr(data_start, next - data_start));
    std::string name = paramOf(head, "name");
    std::string filename = paramOf(head, "filename");
    // A file name, or the name "payload", marks the part as the backup's content; the other parts
    // become fields under their names.
    if (!filename.empty() || name == "payload") {
      out.payload = std::move(data);
      out.filename = filename;
      // The lowered copy serves only to find the header in any letter case. Lowering ASCII keeps
      // the length, so the offset also fits `head`, from which the value is cut with its case
      // intact; 13 is the length of "content-type:".
      size_t ct = core::ToLowerASCII(head).find("content-type:");
      if (ct != std::string_view::npos) {
        std::string_view rest = head.substr(ct + 13);
        // For the last header no line break follows, find gives npos, and substr then takes the
        // rest.
        out.content_type = std::string(core::TrimSpace(rest.substr(0, rest.find("\r\n"))));
      }
    } else {
      out.fields[name] = std::move(data);
    }
    // Skips the two bytes of the line break, so that pos stands on the delimiter, as it did on
    // entering the loop.
    pos = next + 2;
  }
  return false;
}

Reply jsonReply(const jsonutil::Json& j, int status = 200) {
  return Reply{status, jsonutil::Marshal(j)};
}

}  // namespace

std::string Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // Both digits must lie within the string. "a%2Fb" gives 2 * 16 + 15 = 47, a slash, and i moves
    // past the digits; "%zz" or a "%" at the end is copied unchanged.
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

Server::Server(std::string prefix) : prefix_(std::move(prefix)) {
  // The default replies are filled in before the server is created below, because its handler
  // reads them through `this`.
  pair_reply_ = jsonutil::Object()
                    .Put("deviceId", "dev-1")
                    .Put("nodeToken", "node-token-1")
                    .Put("managerEndpoint", "")
                    .Put("deviceType", "tidewell_node")
                    .Put("tidewellUrl", "");
  mcp_reply_ = jsonutil::Object().Put("servers", jsonutil::Json::array());
  packages_reply_ = jsonutil::Object().Put("packages", jsonutil::Json::array());
  srv_ = std::make_unique<httptest::Server>(
      [this](httpserver::ResponseWriter& w, httpserver::Request& r) { Serve(w, r); });
}

// The handler uses the other members, so the server goes first, while they still exist.
Server::~Server() { srv_.reset(); }

std::string Server::url() const { return srv_->url() + prefix_; }

void Server::SetSettings(int64_t revision, jsonutil::Json settings, std::string updated_at) {
  std::lock_guard lock(mu_);
  revision_ = revision;
  settings_ = std::move(settings);
  updated_at_ = std::move(updated_at);
}

int64_t Server::Revision() const {
  std::lock_guard lock(mu_);
  return revision_;
}

jsonutil::Json Server::Settings() const {
  std::lock_guard lock(mu_);
  return settings_;
}

void Server::SetMCPReply(jsonutil::Json reply) {
  std::lock_guard lock(mu_);
  mcp_reply_ = std::move(reply);
}

void Server::SetPackagesReply(jsonutil::Json reply) {
  std::lock_guard lock(mu_);
  packages_reply_ = std::move(reply);
}

void Server::SetPairReply(jsonutil::Json reply) {
  std::lock_guard lock(mu_);
  pair_reply_ = std::move(reply);
}

void Server::AddBackup(Backup b) {
  std::lock_guard lock(mu_);
  // A given id is kept and doesn't advance the counter. Uploads through the POST route draw from
  // the same counter.
  if (b.id.empty()) b.id = fmt::format("b{}", next_backup_++);
  backups_.push_back(std::move(b));
}

std::vector<Backup> Server::Backups() const {
  std::lock_guard lock(mu_);
  return backups_;
}

void Server::Override(const std::string& method, const std::string& path, Reply reply) {
  std::lock_guard lock(mu_);
  // The key is the method, a space and the path without prefix or query, still escaped as the
  // client sent it. A second override for the same key replaces the first.
  overrides_[method + " " + path] = std::move(reply);
}

std::vector<Logged> Server::Requests() const {
  std::lock_guard lock(mu_);
  return log_;
}

std::vector<Logged> Server::RequestsTo(const std::string& method, const std::string& path) const {
  std::vector<Logged> out;
  // Requests returns a copy and has released the lock by then, so this method must not take mu_
  // around the call.
  for (auto& l : Requests()) {
    // The query is left out of the comparison; without a "?" find gives npos and the whole target
    // is compared.
    if (l.method == method && l.target.substr(0, l.target.find('?')) == path) out.push_back(l);
  }
  return out;
}

void Server::Serve(httpserver::ResponseWriter& w, httpserver::Request& r) {
  Logged l;
  l.method = r.method();
  l.target = r.target();
  l.headers = r.headers();
  // Accepts up to 1 GiB (2 to the power of 30). When the read fails, the request goes on with an
  // empty body.
  if (auto body = r.ReadBody(size_t{1} << 30)) l.body = std::move(*body);
  // Stays the answer for a target outside the prefix, which is not logged either.
  Reply reply{404, "not found"};
  if (l.target.starts_with(prefix_)) {
    l.target = l.target.substr(prefix_.size());
    std::string path = l.target.substr(0, l.target.find('?'));
    {
      // Logged before the answer goes out, so a client that has its reply will find its request
      // here. The block ends the lock before Route, which takes mu_ itself.
      std::lock_guard lock(mu_);
      log_.push_back(l);
    }
    reply = Route(l.method, path, l);
  }
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(reply.status);
  (void)w.Write(reply.body);
}

Reply Server::Route(const std::string& method, const std::string& path, const Logged& req) {
  // Held for the whole route, so a patch and the document it returns belong to the same revision.
  std::lock_guard lock(mu_);
  // An override also bypasses the route's effects: an overridden PATCH stores nothing and leaves
  // the revision alone.
  if (auto it = overrides_.find(method + " " + path); it != overrides_.end()) return it->second;
  auto document = [&] {
    return jsonutil::Object()
        .Put("userId", "user-1")
        .Put("revision", revision_)
        .Put("settings", settings_)
        .Put("updatedAt", updated_at_)
        .Build();
  };
  const std::string settings_prefix = "/api/account/settings/";
  if (method == "GET" && path == "/api/account/settings") return jsonReply(document());
  if (method == "PATCH" && path.starts_with(settings_prefix)) {
    std::string section = Unescape(path.substr(settings_prefix.size()));
    auto body = jsonutil::Parse(req.body);
    // Only "value" is required. The revision in the body is not compared with the stored one, so a
    // patch with an old revision is accepted.
    if (!body || !body->is_object() || !body->contains("value")) return Reply{400, "bad body"};
    // Settings may have been set to null or another non-object, which can't take a section by key.
    if (!settings_.is_object()) settings_ = jsonutil::Json::object();
    settings_[section] = (*body)["value"];
    ++revision_;
    return jsonReply(document());
  }
  if (method == "POST" && path == "/api/account/tidewell-nodes/pair") return jsonReply(pair_reply_);
  if (method == "POST" && path == "/api/devices/tidewell-heartbeat") return Reply{200, ""};
  if (method == "GET" && path == "/api/account/mcp/servers") return jsonReply(mcp_reply_);
  if (method == "GET" && path == "/api/account/packages") return jsonReply(packages_reply_);
  const std::string backups = "/api/account/backups";
  if (method == "GET" && path == backups) {
    jsonutil::Json list = jsonutil::Json::array();
    for (const auto& b : backups_) {
      jsonutil::Json item = jsonutil::Object().Put("id", b.id).Build();
      // The uploaded form fields are listed beside the id, as strings; the payload is not part of
      // the listing.
      for (const auto& [k, v] : b.fields) item[k] = v;
      list.push_back(std::move(item));
    }
    return jsonReply(jsonutil::Object().Put("backups", list));
  }
  if (method == "POST" && path == backups) {
    Backup b;
    if (!parseMultipart(req.headers.Get("Content-Type"), req.body, b)) {
      return Reply{400, "bad multipart body"};
    }
    b.id = fmt::format("b{}", next_backup_++);
    backups_.push_back(b);
    return jsonReply(jsonutil::Object().Put("id", b.id));
  }
  if (method == "GET" && path.starts_with(backups + "/") && path.ends_with("/download")) {
    // Cuts out what lies between "/api/account/backups/" and "/download" (9 characters). For
    // ".../backups/b1/download" the path has 32 characters, the id starts at 21 and its length is
    // 32 - 20 - 1 - 9 = 2.
    std::string id =
        Unescape(path.substr(backups.size() + 1, path.size() - backups.size() - 1 - 9));
    for (const auto& b : backups_) {
      if (b.id == id) return Reply{200, b.payload};
    }
    return Reply{404, "backup not found"};
  }
  return Reply{404, "not found"};
}

}  // namespace fakemanager
