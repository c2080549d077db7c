// "cli status" and "cli chat": one request after the other against the local
// API.
#include <fmt/core.h>

#include <cstdio>

#include "internal/quendaldesktop/cli/cli.h"
#include "internal/quendaldesktop/config/file_store.h"
#include "internal/shared/core/files.h"
#include "internal/shared/core/strings.h"
#include "internal/shared/httpclient/httpclient.h"
#include "internal/shared/jsonutil/json.h"

namespace cli {
namespace {

// Long, because a chat request is answered only when the agent's whole reply is ready.
constexpr auto kRequestTimeout = std::chrono::seconds(600);
// Short, so that a server that does not answer is reported quickly, before the long request
// begins.
constexpr auto kHealthTimeout = std::chrono::seconds(5);
// 8 << 20 is 8,388,608 bytes, the limit set on a reply body.
constexpr size_t kMaxReply = 8 << 20;

// The node token of the settings, when one is set: the client runs as the
// same user as the server and reads it from the 0600 settings file, so it
// keeps working once the API is locked.
std::string NodeToken(const std::string& app_dir) {
  auto store = config::NewFileStore(core::JoinPath(app_dir, "config.json"));
  auto cfg = store->Load(core::Context::Background());
  // Settings that cannot be loaded give an empty token, and the requests then go out without the
  // token header.
  return cfg ? core::TrimSpaceCopy(cfg->node_token) : std::string();
}

// A small client for one base address and one token. The public get and post both go through
// exchange, which adds the headers, and decodeJSON, which turns the reply into JSON or an error;
// health stands apart because it needs neither token nor JSON.
class APIClient {
 public:
  APIClient(std::string base, std::string token)
      : base_(core::TrimRightChars(base, "/")), token_(std::move(token)) {}
  const std::string& base() const { return base_; }

  core::Status health() {
    httpclient::Request req{.method = "GET", .url = base_ + "/health", .timeout = kHealthTimeout};
    auto rep = TRY(httpclient::Do(core::Context::Background(), req));
    // Exactly 200 is required here, while the JSON requests accept the whole range from 200 to
    // 299.
    if (rep.status == 200) return {};
    return core::Failf("health check failed: {}", rep.status_line);
  }

  core::Result<jsonutil::Json> get(const std::string& path) {
    return exchange("GET", path, nullptr);
  }
  core::Result<jsonutil::Json> post(const std::string& path, const jsonutil::Json& body) {
    return exchange("POST", path, &body);
  }

 private:
  // A null body means a request without content, as get sends it; post passes the address of its
  // JSON, which only has to live until this call returns.
  core::Result<jsonutil::Json> exchange(const std::string& method, const std::string& path,
                                        const jsonutil::Json* body) {
    httpclient::Request req{
        .method = method, .url = base_ + path, .timeout = kRequestTimeout, .max_body = kMaxReply};
    if (!token_.empty()) req.headers.push_back("X-Tidewell-Node-Token: " + token_);
    if (body) {
      req.headers.push_back("Content-Type: application/json");
      req.body = jsonutil::Marshal(*body);
    }
    auto rep = TRY(httpclient::Do(core::Context::Background(), req));
    // A reply can have a status and still a body error. It is reported before decoding, so that an
    // incomplete body is not parsed.
    if (rep.body_error) return core::Fail(*rep.body_error);
    return decodeJSON(rep);
  }

  static core::Result<jsonutil::Json> decodeJSON(const httpclient::Reply& rep) {
    if (rep.status >= 200 && rep.status <= 299) {
      // An empty success is valid and gives a null JSON value; parsing the empty text would fail.
      if (rep.body.empty()) return jsonutil::Json();
      return jsonutil::Parse(rep.body);
    }
    // Prefers the server's own message: a 400 with {"error":"no agent"} gives "no agent". A body
    // without one, such as plain "busy" with 503, gives "http 503: busy".
    std::string err;
    if (auto j = jsonutil::Parse(rep.body)) {
      jsonutil::ObjectReader r(*j);
      r("error", err);
    }
    if (!err.empty()) return core::Fail(err);
    return core::Failf("http {}: {}", rep.status, core::TrimSpace(rep.body));
  }

  std::string base_;
  std::string token_;
};

// The files of the thread's change sets that still wait to be kept.
std::vector<std::string> pendingFiles(const jsonutil::Json& reply) {
  std::vector<std::string> out;
  jsonutil::Json sets;
  jsonutil::ObjectReader{reply}("changes", sets);
  // The list may be null or absent when the thread has no changes, which means no files.
  if (!sets.is_array()) return out;
  for (const auto& set : sets) {
    std::string status;
    jsonutil::Json files;
    jsonutil::ObjectReader{set}("status", status)("files", files);
    // Kept and undone sets are passed over. A path that appears in two pending sets is listed, and
    // counted, twice.
    if (status != "pending" || !files.is_array()) continue;
    for (const auto& f : files) {
      std::string path;
      jsonutil::ObjectReader{f}("path", path);
      if (!path.empty()) out.push_back(path);
    }
  }
  return out;
}

// A turn that proposed edits wrote nothing yet: they wait in the thread's
// pending changes until kept. Says so, and how to keep them, on standard
// error beside "# via" (standard output stays the reply).
void notePendingChanges(APIClient& c, const std::string& session_id) {
  if (core::TrimSpace(session_id).empty()) return;
  // The id is escaped because it becomes one segment of the path. The same string is reused in the
  // keep-all hint below.
  const std::string changes = "/api/sessions/" + core::PathEscape(session_id) + "/changes";
  auto reply = c.get(changes);
  // A failed lookup is silent: the reply has already been printed, and the chat itself succeeded.
  if (!reply) return;
  std::vector<std::string> files = pendingFiles(*reply);
  if (files.empty()) return;
  constexpr size_t kNamed = 5;
  std::string named;
  // Names at most five files and counts the rest: seven files give five names and "and 2 more".
  for (size_t i = 0; i < files.size() && i < kNamed; ++i) named += (i ? ", " : "") + files[i];
  if (files.size() > kNamed) named += fmt::format(" and {} more", files.size() - kNamed);
  std::string what =
      files.size() == 1 ? "1 file change waits" : fmt::format("{} file changes wait", files.size());
  std::fprintf(stderr,
               "# %s in the pending changes of thread %s, not yet written: %s\n"
               "# Keep or Discard them in the app (the thread's pending changes), or keep them all "
               "with POST %s/keep-all\n",
               what.c_str(), session_id.c_str(), named.c_str(), changes.c_str());
}

}  // namespace

// Checks health first, so that a server that is not running gives a hint on how to start one
// instead of a bare network error. Workspace and agents are then fetched and printed in turn.
core::Status runStatus(const std::string& app_dir, const std::string& exe) {
  APIClient c(ResolveBaseURL(app_dir), NodeToken(app_dir));
  if (auto st = c.health(); !st) {
    return core::Failf("{} (is the app or `cli server` running? try: {} cli server)",
                       st.error().message(), exe);
  }
  std::printf("API: %s\n", c.base().c_str());
  std::string path, name;
  bool selected = false;
  // A failed workspace request does not end the command: path and selected keep their initial
  // values, and the line says that none is selected.
  if (auto ws = c.get("/api/workspace")) {
    jsonutil::ObjectReader r(*ws);
    jsonutil::Json inner;
    r("workspace", inner);
    jsonutil::ObjectReader{inner}("path", path)("name", name)("isSelected", selected);
  }
  if (selected && !path.empty()) {
    std::printf("Workspace: %s (%s)\n", name.c_str(), path.c_str());
  } else {
    std::printf("Workspace: (none selected)\n");
  }
  // Unlike the workspace, a failure here ends the command with an error, after the lines above
  // have been printed.
  auto agents = TRY(c.get("/api/agents"));
  jsonutil::Json list;
  TRY(jsonutil::ObjectReader{agents}("agents", list).status());
  if (list.is_array() && !list.empty()) {
    std::printf("Agents:\n");
    for (const auto& a : list) {
      std::string id, an, kind, model;
      bool is_default = false;
      jsonutil::ObjectReader{a}("id", id)("name", an)("kind", kind)("model", model)("isDefault",
                                                                                    is_default);
      // A blank model shows the agent's id in its place, as in "Local (local, a1)".
      std::string m(core::TrimSpace(model));
      std::printf("  - %s (%s, %s)%s\n", an.c_str(), kind.c_str(), (m.empty() ? id : m).c_str(),
                  is_default ? " [default]" : "");
    }
  } else {
    std::printf("Agents: none — add one in Settings or the GUI\n");
  }
  std::fflush(stdout);
  return {};
}

core::Status runChat(const std::string& app_dir, const std::string& exe,
                     const std::vector<std::string>& args) {
  // Flags are parsed before any request, so a wrong command line is reported even when no server
  // runs.
  ChatFlags f = TRY(parseChatFlags(args));
  APIClient c(ResolveBaseURL(app_dir), NodeToken(app_dir));
  if (auto st = c.health(); !st) {
    return core::Failf("{} — start `{} cli server` or the desktop app first", st.error().message(),
                       exe);
  }
  // Without --file the field is sent as null, not as an empty list.
  jsonutil::Json files = f.files.empty() ? jsonutil::Json(nullptr) : jsonutil::Encode(f.files);
  jsonutil::Json body =
      jsonutil::Object()
          .Put("agentId", f.agent)
          .Put("mode", f.mode)
          .Put("messages",
               jsonutil::Json::array(
                   {jsonutil::Object().Put("role", "user").Put("content", f.prompt).Build()}))
          .Put("context", jsonutil::Object()
                              .Put("workspace", true)
                              .Put("git", true)
                              .Put("session", false)
                              .Put("activity", false)
                              .Put("files", files)
                              .Build());
  auto reply = TRY(c.post("/api/chat", body));
  std::string message, agent, model, session_id;
  jsonutil::ObjectReader{reply}("message", message)("agent", agent)("model", model)("sessionId",
                                                                                    session_id);
  std::string msg(core::TrimSpace(message));
  // A blank reply counts as a failure, so a script gets exit code 1 rather than an empty line.
  if (msg.empty()) return core::Fail("empty reply from agent");
  if (!agent.empty() || !model.empty()) {
    std::string via = "# via " + agent;
    if (!model.empty()) via += " (" + model + ")";
    std::fprintf(stderr, "%s\n", via.c_str());
  }
  std::printf("%s\n", msg.c_str());
  // The reply is flushed before the changes are looked up, so it is visible at once and comes
  // ahead of the note on a terminal.
  std::fflush(stdout);
  notePendingChanges(c, session_id);
  return {};
}

}  // namespace cli
