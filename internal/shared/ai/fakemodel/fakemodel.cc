/*
 * Serves canned chat completions over HTTP. Start opens the listener and runs the app on its own
 * thread; each chat request is parsed, given a reply from the responder, the queue or the default,
 * logged, and only then answered as one JSON document or as server-sent events. The /_fake/ routes
 * work on the same log and queue as the methods of Server, so both go through the mutex in State.
 * Server owns State while the handler holds it weakly, and Stop has to end the app and join the
 * thread before the app is freed.
 */
#include "internal/shared/ai/fakemodel/fakemodel.h"

#include <fmt/core.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "internal/shared/core/strings.h"
#include "internal/shared/httpserver/json.h"
#include "internal/shared/httpserver/request.h"
#include "internal/shared/httpserver/response.h"
#include "internal/shared/httpserver/router.h"
#include "internal/shared/httpserver/server.h"

namespace fakemodel {

using jsonutil::Json;

// mu guards log, script, fallback and responder, which change while requests are served.
// on_request, route and host are filled in by Start before the listener exists and stay as they
// are, which is why route is called without the lock.
struct Server::State {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<LoggedRequest> log;
  std::deque<Reply> script;
  Reply fallback = Text("ok");
  Responder responder;
  std::function<void(const LoggedRequest&)> on_request;
  std::function<std::optional<Reply>(const std::string&, const std::string&)> route;

  std::unique_ptr<httpserver::HTTPApp> app;
  std::thread thread;
  std::string host;
  bool stopped = false;
};

namespace {

// 64 << 20 is 67,108,864 bytes. It bounds chat bodies and posted scripts alike; when ReadBody
// fails, the request gets a 400.
constexpr size_t kMaxRequestBody = 64 << 20;

Json UsageJson(const Usage& u) {
  jsonutil::Object o;
  o.Put("prompt_tokens", u.prompt_tokens).Put("completion_tokens", u.completion_tokens);
  // Usage{4, 2} has a total of 0, so the key is absent and the client has to add up the counts
  // itself.
  if (u.total_tokens != 0) o.Put("total_tokens", u.total_tokens);
  return std::move(o).Build();
}

// The words of a text, each with the white space after it.
std::vector<std::string> SplitWords(const std::string& text) {
  // A piece is closed at a space or newline only if the character after it is neither, so a run of
  // white space stays with the word before it: "a  b c" gives "a  ", "b " and "c". Joining the
  // pieces restores the text exactly. Leading white space becomes a piece of its own, and an empty
  // text gives no pieces.
  std::vector<std::string> out;
  std::string cur;
  for (size_t i = 0; i < text.size(); ++i) {
    cur.push_back(text[i]);
    bool space = text[i] == ' ' || text[i] == '\n';
    bool next_word = i + 1 < text.size() && text[i + 1] != ' ' && text[i + 1] != '\n';
    if (space && next_word) {
      out.push_back(std::move(cur));
      cur.clear();
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

// The blank line is what ends a server-sent event. Answer later splits the body at the same two
// newlines to send the events one by one.
std::string Event(const Json& chunk) { return "data: " + jsonutil::Marshal(chunk) + "\n\n"; }

// finish is null in every chunk but the closing one. The id and the creation time are constants,
// so equal replies produce equal bytes.
Json StreamChunk(const std::string& model, Json delta, Json finish) {
  return jsonutil::Object()
      .Put("id", "chatcmpl-fake")
      .Put("object", "chat.completion.chunk")
      .Put("created", 1700000000)
      .Put("model", model)
      .Put("choices", Json::array({jsonutil::Object()
                                       .Put("index", 0)
                                       .Put("delta", std::move(delta))
                                       .Put("finish_reason", std::move(finish))
                                       .Build()}))
      .Build();
}

// Echoes the model the client asked for; a body that is no object, or a "model" that is missing or
// no string, gives "fake-model".
std::string RequestModel(const LoggedRequest& req) {
  if (req.json.is_object()) {
    auto it = req.json.find("model");
    if (it != req.json.end() && it->is_string()) return it->get<std::string>();
  }
  return "fake-model";
}

// Only a boolean true counts. A missing option, a number or the string "true" all mean that no
// usage chunk is sent.
bool IncludeUsage(const LoggedRequest& req) {
  if (!req.json.is_object()) return false;
  auto opts = req.json.find("stream_options");
  if (opts == req.json.end() || !opts->is_object()) return false;
  auto inc = opts->find("include_usage");
  return inc != opts->end() && inc->is_boolean() && inc->get<bool>();
}

// Builds the whole stream as one string: a role chunk with null content, the fragments, a chunk
// with finish_reason "stop", the optional usage chunk, then [DONE]. Text("hello there") thus makes
// five events, two of them with content. A raw body returns before all this, so kMissingDone has
// no effect on it.
std::string StreamBody(const Reply& reply, const LoggedRequest& req) {
  if (reply.raw) return reply.body;
  std::string model = RequestModel(req);
  std::string out = Event(StreamChunk(
      model, jsonutil::Object().Put("role", "assistant").Put("content", Json(nullptr)).Build(),
      nullptr));
  // Scripted chunks replace the content altogether; nothing checks that they add up to it.
  std::vector<std::string> fragments =
      reply.chunks.empty() ? SplitWords(reply.content) : reply.chunks;
  for (const auto& f : fragments) {
    out += Event(StreamChunk(model, jsonutil::Object().Put("content", f).Build(), nullptr));
  }
  out += Event(StreamChunk(model, Json::object(), "stop"));
  // Usage needs both sides: the reply must carry it and the request must ask for it. Its chunk has
  // an empty choices list, so clients must not index choices[0] blindly.
  if (reply.usage && IncludeUsage(req)) {
    out += Event(jsonutil::Object()
                     .Put("id", "chatcmpl-fake")
                     .Put("object", "chat.completion.chunk")
                     .Put("created", 1700000000)
                     .Put("model", model)
                     .Put("choices", Json::array())
                     .Put("usage", UsageJson(*reply.usage))
                     .Build());
  }
  if (reply.fault != Fault::kMissingDone) out += "data: [DONE]\n\n";
  return out;
}

// The answer for requests that do not stream. It reads content and ignores chunks, so a reply
// scripted with chunks alone has an empty message here. Usage is included without being asked for,
// unlike in a stream.
std::string PlainBody(const Reply& reply, const LoggedRequest& req) {
  if (reply.raw) return reply.body;
  jsonutil::Object o;
  o.Put("id", "chatcmpl-fake")
      .Put("object", "chat.completion")
      .Put("created", 1700000000)
      .Put("model", RequestModel(req))
      .Put("choices", Json::array({jsonutil::Object()
                                       .Put("index", 0)
                                       .Put("message", jsonutil::Object()
                                                           .Put("role", "assistant")
                                                           .Put("content", reply.content)
                                                           .Build())
                                       .Put("finish_reason", "stop")
                                       .Build()}));
  if (reply.usage) o.Put("usage", UsageJson(*reply.usage));
  return jsonutil::Marshal(std::move(o).Build());
}

// send may take only part of the data, hence the loop. MSG_NOSIGNAL makes a closed peer show up as
// an error return instead of SIGPIPE, and an error ends the writing silently.
void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// Sends the status, the headers and half of the body on the bare connection,
// then closes it.
void DropHalfway(httpserver::ResponseWriter& w, const std::string& content_type,
                 const std::string& body, bool stream) {
  // Hijack hands over the bare connection, so the status line and headers must be written by hand
  // and the descriptor closed here.
  auto conn = w.Hijack();
  if (!conn) return;
  std::string half = body.substr(0, body.size() / 2);
  std::string head = "HTTP/1.1 200 OK\r\nContent-Type: " + content_type + "\r\n";
  // The head promises more than is sent, which is how a client can tell the reply was cut. A plain
  // body of 300 bytes announces 300 and delivers 150; a stream gets one chunk, its size in hex as
  // the encoding demands (200 is "c8"), and never the closing zero-size chunk.
  if (stream) {
    head += "Transfer-Encoding: chunked\r\n\r\n";
    head += fmt::format("{:x}\r\n{}\r\n", half.size(), half);
  } else {
    head += fmt::format("Content-Length: {}\r\n\r\n{}", body.size(), half);
  }
  WriteAll(conn->fd, head);
  ::shutdown(conn->fd, SHUT_RDWR);
  ::close(conn->fd);
}

// Writes the body in flushed pieces, waiting between them; false when the
// client went away.
bool WritePieces(httpserver::ResponseWriter& w, httpserver::Request& r,
                 const std::vector<std::string>& pieces, std::chrono::milliseconds gap) {
  for (size_t i = 0; i < pieces.size(); ++i) {
    // The wait comes before each piece except the first, so three pieces with a gap of 50 ms take
    // about 100 ms. WaitFor returning true means the request's context ended, and the rest is
    // dropped.
    if (i > 0 && gap.count() > 0 && r.ctx()->WaitFor(gap)) return false;
    if (!w.Write(pieces[i]) || !w.Flush()) return false;
  }
  return true;
}

// Ten bytes cut at 4 give pieces of 4, 4 and 2. Size 0 means one piece with everything, and an
// empty body gives none. Cuts fall at byte positions, so a piece may end inside an event or a
// UTF-8 character.
std::vector<std::string> Cut(const std::string& body, size_t size) {
  std::vector<std::string> out;
  if (size == 0) size = body.size() ? body.size() : 1;
  for (size_t i = 0; i < body.size(); i += size) out.push_back(body.substr(i, size));
  return out;
}

// Turns a reply into bytes on the connection. The delay runs before even the status is sent. After
// that the status decides first, then the request's stream flag, then the fault.
void Answer(const Reply& reply, const LoggedRequest& req, httpserver::ResponseWriter& w,
            httpserver::Request& r) {
  if (reply.delay.count() > 0 && r.ctx()->WaitFor(reply.delay)) return;
  for (const auto& [name, value] : reply.headers) w.Header().Set(name, value);

  // Outside 2xx the body goes out as it is, in one write: stream, fault, write_size and
  // chunk_delay play no part. A Content-Type among the reply's headers is kept here, while the 2xx
  // paths below set their own.
  if (reply.status < 200 || reply.status > 299) {
    if (!w.Header().Has("Content-Type")) {
      bool json = core::TrimSpace(reply.body).starts_with("{");
      w.Header().Set("Content-Type",
                     json ? "application/json; charset=utf-8" : "text/plain; charset=utf-8");
    }
    w.WriteHeader(reply.status);
    (void)w.Write(reply.body);
    return;
  }

  if (req.stream) {
    std::string body = StreamBody(reply, req);
    if (reply.fault == Fault::kDropMidStream) {
      DropHalfway(w, "text/event-stream", body, true);
      return;
    }
    w.Header().Set("Content-Type", "text/event-stream");
    w.Header().Set("Cache-Control", "no-cache");
    // The head is flushed on its own, so the client sees the stream open before the first event is
    // written.
    w.WriteHeader(reply.status);
    (void)w.Flush();
    std::vector<std::string> pieces;
    // A raw body need not consist of well-formed events, so it is cut by size only; with
    // write_size 0 it is a single piece.
    if (reply.write_size > 0 || reply.raw) {
      pieces = Cut(body, reply.write_size);
    } else {
      // One write per event, so that a gap between events is visible.
      for (auto& part : core::Split(body, "\n\n")) {
        // Split removes the separator, so it is put back. The body's final blank line leaves an
        // empty last part, which is skipped.
        if (!part.empty()) pieces.push_back(part + "\n\n");
      }
    }
    WritePieces(w, r, pieces, reply.chunk_delay);
    return;
  }

  std::string body = PlainBody(reply, req);
  if (reply.fault == Fault::kDropMidStream) {
    DropHalfway(w, "application/json", body, false);
    return;
  }
  w.Header().Set("Content-Type", "application/json; charset=utf-8");
  w.WriteHeader(reply.status);
  // Without a write_size this is one piece, and chunk_delay then has nothing to separate.
  WritePieces(w, r, Cut(body, reply.write_size), reply.chunk_delay);
}

// The responder is copied under the lock and called outside it, because mu is not recursive: a
// responder that calls Push or RequestCount would otherwise deadlock.
Reply NextReply(Server::State& s, const LoggedRequest& req) {
  Responder responder;
  {
    std::lock_guard lock(s.mu);
    responder = s.responder;
  }
  if (responder) {
    if (auto r = responder(req)) return std::move(*r);
  }
  std::lock_guard lock(s.mu);
  // The default is copied and stays for later requests, while a scripted reply is moved out and
  // removed under the same lock, so two concurrent requests cannot get the same entry.
  if (s.script.empty()) return s.fallback;
  Reply r = std::move(s.script.front());
  s.script.pop_front();
  return r;
}

// Keeps the raw body even when it does not parse; json then stays null and stream false. "stream"
// counts only as a boolean true.
LoggedRequest Describe(httpserver::Request& r, std::string body) {
  LoggedRequest req;
  req.method = r.method();
  req.path = r.path();
  for (const auto& [name, value] : r.headers().entries()) req.headers.emplace_back(name, value);
  req.body = std::move(body);
  if (auto j = jsonutil::Parse(req.body)) {
    req.json = std::move(*j);
    if (req.json.is_object()) {
      auto it = req.json.find("stream");
      req.stream = it != req.json.end() && it->is_boolean() && it->get<bool>();
    }
  }
  return req;
}

// The hook is copied and run outside the lock, so it may call back into the server. It can run on
// several threads at once, may still be running when WaitForRequests returns, and delays the reply
// for as long as it takes.
void Log(Server::State& s, const LoggedRequest& req) {
  std::function<void(const LoggedRequest&)> hook;
  {
    std::lock_guard lock(s.mu);
    s.log.push_back(req);
    hook = s.on_request;
  }
  s.cv.notify_all();
  if (hook) hook(req);
}

void HandleChat(Server::State& s, httpserver::ResponseWriter& w, httpserver::Request& r) {
  auto body = r.ReadBody(kMaxRequestBody);
  // A body that cannot be read is neither logged nor costs a scripted reply.
  if (!body) {
    httpserver::TextError(w, 400, body.error().message());
    return;
  }
  // The reply is taken before the request shows in the log: a test that
  // waits for the log and then scripts its next case must not have that
  // reply taken by this request.
  LoggedRequest req = Describe(r, std::move(*body));
  Reply reply = NextReply(s, req);
  Log(s, req);
  Answer(reply, req, w, r);
}

// Requests to these routes are not logged and take no scripted reply, so a test can inspect the
// server without disturbing its counts.
void HandleControl(Server::State& s, httpserver::ResponseWriter& w, httpserver::Request& r) {
  const std::string& path = r.path();
  if (r.method() == "GET" && path == "/_fake/requests") {
    Json list = Json::array();
    {
      std::lock_guard lock(s.mu);
      for (const auto& req : s.log) list.push_back(ToJson(req));
    }
    httpserver::WriteJSON(w, 200, jsonutil::Object().Put("requests", list).Build());
    return;
  }
  if (r.method() == "POST" && path == "/_fake/replies") {
    auto body = r.ReadBody(kMaxRequestBody);
    // A read error and a parse error end up in the same Result, so the one check below answers
    // both with 400.
    auto doc = body ? jsonutil::Parse(*body) : core::Result<Json>(std::unexpected(body.error()));
    if (!doc) {
      httpserver::TextError(w, 400, doc.error().message());
      return;
    }
    // Everything is decoded before the queue is touched, so a failed decode adds nothing, not even
    // the good replies ahead of the bad one.
    std::vector<Reply> replies;
    core::Status st = doc->is_array() ? jsonutil::Decode(*doc, replies) : [&]() -> core::Status {
      Reply one;
      auto d = FromJson(*doc, one);
      if (d) replies.push_back(std::move(one));
      return d;
    }();
    if (!st) {
      httpserver::TextError(w, 400, st.error().message());
      return;
    }
    {
      // One lock for the whole list keeps its replies next to each other, even if another caller
      // pushes at the same time.
      std::lock_guard lock(s.mu);
      for (auto& reply : replies) s.script.push_back(std::move(reply));
    }
    httpserver::WriteJSON(w, 200, jsonutil::Object().Put("ok", true).Build());
    return;
  }
  if (r.method() == "POST" && path == "/_fake/reset") {
    {
      // Narrower than Server::Reset: the responder stays. The default reply survives both.
      std::lock_guard lock(s.mu);
      s.log.clear();
      s.script.clear();
    }
    httpserver::WriteJSON(w, 200, jsonutil::Object().Put("ok", true).Build());
    return;
  }
  httpserver::TextError(w, 404, "404 page not found");
}

}  // namespace

Reply Text(std::string content, std::optional<Usage> usage) {
  Reply r;
  r.content = std::move(content);
  r.usage = usage;
  return r;
}

Reply TemplateError() {
  return Status(400,
                R"({"error":{"code":400,"message":"Jinja Exception: System role not supported",)"
                R"("type":"invalid_request_error"}})");
}

Reply ContextOverflow() {
  return Status(400, R"({"error":{"code":400,"message":"the request exceeds the available context )"
                     R"(size, try increasing it","type":"exceed_context_size_error",)"
                     R"("n_prompt_tokens":9000,"n_ctx":8192}})");
}

// Meant for statuses outside 2xx. With a 2xx status the body would be ignored and one generated
// from the empty content, since raw stays false.
Reply Status(int status, std::string body) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

Reply Redirect(std::string location, int status) {
  Reply r = Status(status, "");
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

// raw also holds when the request does not stream: PlainBody then returns the same bytes.
Reply RawStream(std::string body, size_t write_size) {
  Reply r;
  r.body = std::move(body);
  r.raw = true;
  r.write_size = write_size;
  return r;
}

// On failure r may already be partly filled, so callers must discard it.
core::Status FromJson(const Json& j, Reply& r) {
  jsonutil::ObjectReader rd(j);
  std::optional<std::map<std::string, int64_t>> usage;
  std::map<std::string, std::string> headers;
  int64_t delay_ms = 0, chunk_delay_ms = 0;
  int64_t write_size = 0;
  std::string fault;
  rd("content", r.content)("chunks", r.chunks)("usage", usage)("status", r.status)("body", r.body)(
      "raw", r.raw)("writeSize", write_size)("headers", headers)("delayMs", delay_ms)(
      "chunkDelayMs", chunk_delay_ms)("fault", fault);
  TRY(rd.status());
  if (usage) {
    Usage u;
    // operator[] yields 0 for a count that is not given, so a script may leave out total_tokens
    // and the reply leaves it out too.
    u.prompt_tokens = (*usage)["prompt_tokens"];
    u.completion_tokens = (*usage)["completion_tokens"];
    u.total_tokens = (*usage)["total_tokens"];
    r.usage = u;
  }
  for (auto& [k, v] : headers) r.headers.emplace_back(k, v);
  r.delay = std::chrono::milliseconds(delay_ms);
  r.chunk_delay = std::chrono::milliseconds(chunk_delay_ms);
  // A negative size becomes 0, meaning unset; cast directly, -1 would turn into the largest
  // size_t.
  r.write_size = write_size > 0 ? static_cast<size_t>(write_size) : 0;
  if (fault == "drop") {
    r.fault = Fault::kDropMidStream;
  } else if (fault == "no-done") {
    r.fault = Fault::kMissingDone;
  } else if (!fault.empty()) {
    // A misspelled fault is an error, since ignoring it would let a test pass without the fault it
    // asked for.
    return core::Fail("unknown fault: " + core::GoQuote(fault));
  }
  return {};
}

std::string LoggedRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (core::EqualFoldASCII(k, name)) return v;
  }
  return "";
}

Json ToJson(const LoggedRequest& r) {
  Json headers = Json::object();
  for (const auto& [k, v] : r.headers) {
    // A JSON object holds one value per name, so the first of a repeated header wins, as in
    // LoggedRequest::Header.
    if (!headers.contains(k)) headers[k] = v;
  }
  // The body appears as parsed JSON where there is any, otherwise as a string with the raw text.
  return jsonutil::Object()
      .Put("method", r.method)
      .Put("path", r.path)
      .Put("headers", headers)
      .Put("body", r.json.is_null() ? Json(r.body) : r.json)
      .Put("stream", r.stream)
      .Build();
}

core::Result<std::unique_ptr<Server>> Server::Start(Options options) {
  auto state = std::make_shared<State>();
  state->on_request = std::move(options.on_request);
  state->route = std::move(options.route);
  state->host = options.host;
  // State owns the app and the app holds the handler, so a shared pointer here would form a cycle
  // and State would never be freed. Locking it for each request keeps State alive until that
  // request is answered.
  std::weak_ptr<State> weak = state;
  auto handler = [weak](httpserver::ResponseWriter& w, httpserver::Request& r) {
    auto s = weak.lock();
    if (!s) {
      httpserver::TextError(w, 503, "stopped");
      return;
    }
    const std::string& path = r.path();
    if (s->route) {
      // A request answered here is not logged and takes nothing from the script. Its stream flag
      // stays false, so a 2xx reply goes out through PlainBody.
      if (auto reply = s->route(r.method(), path)) {
        LoggedRequest req;
        req.method = r.method();
        req.path = path;
        Answer(*reply, req, w, r);
        return;
      }
    }
    if (r.method() == "GET" && path == "/health") {
      httpserver::WriteJSON(w, 200, jsonutil::Object().Put("status", "ok").Build());
    } else if (path.starts_with("/_fake/")) {
      HandleControl(*s, w, r);
    } else if (r.method() == "POST" && path.ends_with("/chat/completions")) {
      HandleChat(*s, w, r);
    } else {
      httpserver::TextError(w, 404, "404 page not found");
    }
  };
  // A host with a colon is an IPv6 address and needs brackets to set it apart from the port: "::1"
  // with port 80 becomes "[::1]:80".
  std::string addr = options.host.find(':') != std::string::npos
                         ? fmt::format("[{}]:{}", options.host, options.port)
                         : fmt::format("{}:{}", options.host, options.port);
  state->app = httpserver::NewServer(addr, handler);
  // Listening happens before the thread starts, so a port that is taken is reported to the caller,
  // and there is no thread to join on that path.
  TRY(state->app->Listen());
  // The thread uses a plain pointer to the app, which is valid because Stop joins the thread
  // before it resets the app.
  state->thread = std::thread([app = state->app.get()] {
    auto st = app->Run(core::Context::Background());
    if (!st) fmt::print(stderr, "fake model server: {}\n", st.error().message());
  });
  std::unique_ptr<Server> server(new Server());
  server->state_ = std::move(state);
  return server;
}

Server::~Server() { Stop(); }

void Server::Stop() {
  // A second call returns here, so an explicit Stop followed by the destructor is fine. The log
  // stays readable after stopping, but port() gives 0.
  if (!state_ || state_->stopped) return;
  state_->stopped = true;
  // A short grace period, then ongoing replies (slow ones) are cut off.
  auto [ctx, cancel] =
      core::WithTimeout(core::Context::Background(), std::chrono::milliseconds(200));
  (void)state_->app->Shutdown(ctx);
  cancel();
  if (state_->thread.joinable()) state_->thread.join();
  state_->app.reset();
}

int Server::port() const { return state_->app ? state_->app->port() : 0; }

std::string Server::BaseURL() const {
  const std::string& host = state_->host;
  if (host.find(':') != std::string::npos) return fmt::format("http://[{}]:{}", host, port());
  return fmt::format("http://{}:{}", host, port());
}

void Server::Push(Reply reply) {
  std::lock_guard lock(state_->mu);
  state_->script.push_back(std::move(reply));
}

void Server::SetDefault(Reply reply) {
  std::lock_guard lock(state_->mu);
  state_->fallback = std::move(reply);
}

void Server::SetResponder(Responder responder) {
  std::lock_guard lock(state_->mu);
  state_->responder = std::move(responder);
}

void Server::Reset() {
  std::lock_guard lock(state_->mu);
  state_->log.clear();
  state_->script.clear();
  state_->responder = nullptr;
}

// Returns a copy, so the caller can read it without the lock while more requests arrive.
std::vector<LoggedRequest> Server::Requests() const {
  std::lock_guard lock(state_->mu);
  return state_->log;
}

size_t Server::RequestCount() const {
  std::lock_guard lock(state_->mu);
  return state_->log.size();
}

// The condition is tested before waiting, so requests already logged count at once. n is the size
// of the log since the last reset, not the number of new arrivals.
bool Server::WaitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, timeout, [&] { return state_->log.size() >= n; });
}

}  // namespace fakemodel
