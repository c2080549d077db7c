// Test support: a manager service on 127.0.0.1 that keeps one account in
// memory (settings document, MCP server list, packages, backups), answers
// pairing and heartbeats, logs every request, and lets a test script the
// reply of any route.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/shared/httpserver/headers.h"
#include "internal/shared/httptest/httptest.h"
#include "internal/shared/jsonutil/json.h"

namespace fakemanager {

struct Logged {
  std::string method;
  std::string target;  // raw, without the server's path prefix
  httpserver::Headers headers;
  std::string body;
};

struct Reply {
  int status = 200;
  std::string body;
};

// One uploaded backup: its text fields and the "payload" file part.
struct Backup {
  std::string id;
  std::map<std::string, std::string> fields;
  std::string payload;
  std::string filename;
  std::string content_type;
};

class Server {
 public:
  // Every route answers below `prefix` ("" or like "/mgr").
  explicit Server(std::string prefix = "");
  ~Server();

  // "http://127.0.0.1:<port>" followed by the prefix.
  std::string url() const;

  // The account's settings document; PATCH raises the revision by one.
  void SetSettings(int64_t revision, jsonutil::Json settings, std::string updated_at);
  int64_t Revision() const;
  jsonutil::Json Settings() const;
  // The whole reply bodies of the list routes.
  void SetMCPReply(jsonutil::Json reply);
  void SetPackagesReply(jsonutil::Json reply);
  // The pairing reply (default: device "dev-1", node token "node-token-1").
  void SetPairReply(jsonutil::Json reply);
  void AddBackup(Backup b);
  std::vector<Backup> Backups() const;

  // A scripted reply for a method and raw path (without the prefix), ahead
  // of the built-in behaviour.
  void Override(const std::string& method, const std::string& path, Reply reply);

  std::vector<Logged> Requests() const;
  // Requests whose raw path (query cut) equals `path`.
  std::vector<Logged> RequestsTo(const std::string& method, const std::string& path) const;

 private:
  void Serve(httpserver::ResponseWriter& w, httpserver::Request& r);
  Reply Route(const std::string& method, const std::string& path, const Logged& req);

  std::string prefix_;
  mutable std::mutex mu_;
  int64_t revision_ = 0;
  jsonutil::Json settings_ = jsonutil::Json::object();
  std::string updated_at_ = "2024-05-01T10:00:00Z";
  jsonutil::Json mcp_reply_;
  jsonutil::Json packages_reply_;
  jsonutil::Json pair_reply_;
  std::vector<Backup> backups_;
  int next_backup_ = 1;
  std::map<std::string, Reply> overrides_;
  std::vector<Logged> log_;
  std::unique_ptr<httptest::Server> srv_;
};

// The text of a percent-encoded path segment.
std::string Unescape(std::string_view s);

}  // namespace fakemanager
