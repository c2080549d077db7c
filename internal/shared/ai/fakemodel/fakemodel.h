// A fake OpenAI-compatible chat-completions server for tests: listens on
// 127.0.0.1 with an ephemeral port, answers POST .../chat/completions with
// scripted replies (plain or as server-sent events, following the request's
// "stream"), logs every request, and injects faults on demand.
//
//   auto server = fakemodel::Server::Start().value();
//   server->Push(fakemodel::TemplateError());       // first request: 400
//   server->Push(fakemodel::Text("hello", {5, 1}));  // the retry: "hello"
//   ... point a client at server->BaseURL() ...
//   EXPECT_EQ(server->Requests()[1].json["messages"].size(), 1);
//
// Control routes for tests that run the server as a separate process:
// GET /_fake/requests (the log as JSON), POST /_fake/replies (append a reply
// or a list of replies), POST /_fake/reset. GET /health answers
// {"status":"ok"}.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/shared/core/context.h"
#include "internal/shared/core/error.h"
#include "internal/shared/jsonutil/json.h"

namespace fakemodel {

struct Usage {
  int64_t prompt_tokens = 0;
  int64_t completion_tokens = 0;
  // Left out of the reply when 0, as some servers do.
  int64_t total_tokens = 0;
};

enum class Fault {
  kNone,
  // The connection is closed halfway through the reply body.
  kDropMidStream,
  // A stream ends without its "data: [DONE]" line.
  kMissingDone,
};

// One scripted reply.
struct Reply {
  std::string content;              // the assistant's text
  std::vector<std::string> chunks;  // stream fragments; empty: content split at words
  std::optional<Usage> usage;       // plain: "usage"; streams: a last chunk with usage
  int status = 200;
  // The body of a reply whose status is not 2xx (sent verbatim); also sent
  // verbatim in place of the generated body of a 2xx reply when `raw` is set.
  std::string body;
  bool raw = false;
  size_t write_size = 0;  // when set, the body goes out in flushed pieces of this size
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds delay{0};        // before the reply starts
  std::chrono::milliseconds chunk_delay{0};  // between stream events
  Fault fault = Fault::kNone;
};

// A reply with this text and, when given, this usage.
Reply Text(std::string content, std::optional<Usage> usage = std::nullopt);
// A 400 whose body names a chat-template failure (the system role).
Reply TemplateError();
// llama-server's 400 for a prompt longer than the context.
Reply ContextOverflow();
// A failure with this status and body.
Reply Status(int status, std::string body);
// A redirect to another URL.
Reply Redirect(std::string location, int status = 302);
// A stream whose body is exactly `body` (for example hand-written "data:"
// lines), sent in pieces of `write_size` bytes when that is not 0.
Reply RawStream(std::string body, size_t write_size = 0);

// The script file form: {"content", "chunks", "usage": {"prompt_tokens",
// "completion_tokens", "total_tokens"}, "status", "body", "raw", "writeSize",
// "headers": {name: value}, "delayMs", "chunkDelayMs", "fault": "drop" |
// "no-done"}.
core::Status FromJson(const jsonutil::Json& j, Reply& r);

// One request as it arrived.
struct LoggedRequest {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;  // canonical names
  std::string body;
  jsonutil::Json json;  // the parsed body; null when it is not JSON
  bool stream = false;  // the body's "stream"

  // The first value of a header (any letter case), or "".
  std::string Header(std::string_view name) const;
};
jsonutil::Json ToJson(const LoggedRequest& r);

// Chooses the reply to a request; nullopt falls back to the script.
using Responder = std::function<std::optional<Reply>(const LoggedRequest&)>;

struct Options {
  std::string host = "127.0.0.1";
  int port = 0;  // 0: an ephemeral port
  // Called for each request after it was logged (from the server's threads).
  std::function<void(const LoggedRequest&)> on_request;
  // Consulted first for every request with its method and path (GET /health
  // included); a reply answers the request (a 2xx one should be `raw`),
  // nullopt falls through to the built-in routes. Lets a test double add or
  // change routes such as a health check.
  std::function<std::optional<Reply>(const std::string& method, const std::string& path)> route;
};

class Server {
 public:
  static core::Result<std::unique_ptr<Server>> Start(Options options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int port() const;
  // "http://127.0.0.1:PORT".
  std::string BaseURL() const;

  // Replies are used in order, one per chat request; when none is left the
  // default reply answers (Text("ok") unless changed).
  void Push(Reply reply);
  void SetDefault(Reply reply);
  // Consulted before the script for every chat request.
  void SetResponder(Responder responder);
  // Forgets the log, the script and the responder.
  void Reset();

  std::vector<LoggedRequest> Requests() const;
  size_t RequestCount() const;
  // Waits until at least n chat requests arrived; false after the timeout.
  bool WaitForRequests(size_t n, std::chrono::milliseconds timeout) const;

  // Stops serving; ongoing replies are cut off. Also done by the destructor.
  void Stop();

  struct State;

 private:
  Server() = default;
  std::shared_ptr<State> state_;
};

}  // namespace fakemodel
