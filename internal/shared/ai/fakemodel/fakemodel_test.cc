/*
 * Tests the fake server in two settings: inside the test process, and as a separate executable
 * driven by a script file, a log file and a signal. The real llama.cpp chat client makes the chat
 * calls, and bare HTTP requests reach the other routes. Each test keeps one server for its whole
 * length, so replies, counts and log positions depend on the order of the calls; a chat call added
 * in the middle shifts those after it.
 */
#include "internal/shared/ai/fakemodel/fakemodel.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "internal/shared/ai/chat/llamacpp.h"
#include "internal/shared/core/strings.h"
#include "internal/shared/httptest/httptest.h"
#include "internal/shared/process/process.h"
#include "internal/shared/testutil/testutil.h"

namespace fakemodel {
namespace {

using namespace std::chrono_literals;

// A bare request to the fake server: status and body.
std::pair<long, std::string> Fetch(const std::string& method, int port, const std::string& path,
                                   const std::string& body = "") {
  // A failure to connect, send or read comes back as status 0 with the error text, so it shows up
  // as a failed comparison in the caller.
  auto conn = httptest::Conn::Dial(port);
  if (!conn) return {0, conn.error().message()};
  auto sent = conn->Send(fmt::format(
      "{} {} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      method, path, body.size(), body));
  if (!sent) return {0, sent.error().message()};
  auto resp = conn->ReadResponse();
  if (!resp) return {0, resp.error().message()};
  return {resp->status, resp->body};
}

chat::ChatRequest Hello() {
  chat::ChatRequest req;
  req.messages = {{"user", "hello", {}}};
  return req;
}

TEST(FakeModel, ScriptResponderDefaultAndControlRoutes) {
  auto started = Server::Start();
  ASSERT_TRUE(started) << started.error().message();
  auto& server = *started;
  EXPECT_GT(server->port(), 0);
  chat::LlamaCpp client(chat::Config{server->BaseURL() + "/v1", "m", "", 10s});
  auto bg = core::Context::Background();

  // The default answers when the script is empty; the script goes first.
  EXPECT_EQ(client.Chat(bg, Hello())->message, "ok");
  server->Push(Text("scripted"));
  // The default is changed while "scripted" is still queued, which shows that the queue goes first
  // and the new default waits for it to empty.
  server->SetDefault(Text("new default"));
  EXPECT_EQ(client.Chat(bg, Hello())->message, "scripted");
  EXPECT_EQ(client.Chat(bg, Hello())->message, "new default");

  // A responder sees the parsed request; nullopt falls back to the script.
  server->Push(Text("from script"));
  server->SetResponder([](const LoggedRequest& r) -> std::optional<Reply> {
    if (r.json["messages"][0]["content"] == "echo")
      return Text("echo: " + r.json["model"].get<std::string>());
    return std::nullopt;
  });
  chat::ChatRequest echo = Hello();
  echo.messages[0].content = "echo";
  // The responder's answer takes nothing from the queue, so "from script" is still there for the
  // next call.
  EXPECT_EQ(client.Chat(bg, echo)->message, "echo: m");
  EXPECT_EQ(client.Chat(bg, Hello())->message, "from script");
  // Five chat calls so far: the first default, "scripted", "new default", the echo and "from
  // script". Index 3 is the echo.
  EXPECT_EQ(server->RequestCount(), 5u);
  EXPECT_EQ(server->Requests()[3].path, "/v1/chat/completions");

  // Control routes.
  auto [health_status, health] = Fetch("GET", server->port(), "/health");
  EXPECT_EQ(health_status, 200);
  EXPECT_EQ(health, "{\"status\":\"ok\"}\n");
  EXPECT_EQ(Fetch("GET", server->port(), "/v1/models").first, 404);
  // This appends to the queue that Push fills, so "one" and then the 503 answer the next two chat
  // calls.
  auto [push_status, _] = Fetch("POST", server->port(), "/_fake/replies",
                                R"([{"content":"one"},{"status":503,"body":"down"}])");
  EXPECT_EQ(push_status, 200);
  // The refused reply must leave the queue as it was; the two calls below would otherwise get
  // something else.
  EXPECT_EQ(Fetch("POST", server->port(), "/_fake/replies", R"({"fault":"melt"})").first, 400);
  // Without a responder, the chat calls below are answered from the queue alone.
  server->SetResponder(nullptr);
  EXPECT_EQ(client.Chat(bg, Hello())->message, "one");
  EXPECT_EQ(client.Chat(bg, Hello()).error().message(),
            "llama.cpp chat 503 Service Unavailable: down");
  auto [log_status, log] = Fetch("GET", server->port(), "/_fake/requests");
  EXPECT_EQ(log_status, 200);
  auto doc = jsonutil::Parse(log);
  ASSERT_TRUE(doc);
  // Five earlier calls plus the two just made. The health check, the 404 and the control requests
  // are not in the log.
  EXPECT_EQ((*doc)["requests"].size(), 7u);
  EXPECT_EQ((*doc)["requests"][0]["body"]["messages"][0]["content"], "hello");
  EXPECT_EQ(Fetch("POST", server->port(), "/_fake/reset").first, 200);
  EXPECT_EQ(server->RequestCount(), 0u);
}

TEST(FakeModel, StandaloneExecutable) {
  testutil::TempDir dir;
  // The first reply gives no total_tokens, the second refuses the system role, and the third sets
  // its own stream fragments. The default answers once these three are used up.
  std::string script = dir.Write("script.json", R"({
    "replies": [
      {"content": "first reply", "usage": {"prompt_tokens": 4, "completion_tokens": 2}},
      {"status": 400, "body": "{\"error\":\"system role not supported\"}"},
      {"content": "repaired", "chunks": ["re", "paired"]}
    ],
    "default": {"content": "fallback"}
  })");
  std::string log_path = dir.Sub("requests.jsonl");

  process::Spec spec;
  spec.path = testutil::BinaryDir() + "/internal/shared/ai/fakemodel/fake-model-server";
  // Port 0 lets the system choose a free port, so the address has to be read from the child's
  // output.
  spec.argv = {spec.path, "--port", "0", "--script", script, "--log", log_path};
  auto child = process::Spawn(spec);
  ASSERT_TRUE(child) << child.error().message();

  // Reading byte by byte takes nothing past the newline. It also blocks until the child prints its
  // address, which it does only once it listens and has loaded the script.
  std::string first_line;
  char c;
  while (::read(child->stdout_fd(), &c, 1) == 1 && c != '\n') first_line.push_back(c);
  ASSERT_TRUE(first_line.starts_with("listening on http://127.0.0.1:")) << first_line;
  std::string base = first_line.substr(std::string("listening on ").size());

  chat::LlamaCpp client(chat::Config{base, "", "", 10s});
  auto bg = core::Context::Background();
  auto first = client.Chat(bg, Hello());
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->message, "first reply");
  // The server sends 4 and 2 without a total, and the client works out the 6.
  EXPECT_EQ(first->usage, (chat::TokenUsage{4, 2, 6}));

  // This one call uses two scripted replies: the 400 makes the client try again, and the second
  // attempt gets "repaired".
  std::vector<std::string> deltas;
  auto streamed =
      client.ChatStream(bg, Hello(), [&](std::string_view d) { deltas.emplace_back(d); });
  ASSERT_TRUE(streamed) << streamed.error().message();
  EXPECT_EQ(streamed->message, "repaired");
  // The deltas are the scripted chunks, not the content split at words, which would be the single
  // piece "repaired".
  EXPECT_EQ(deltas, (std::vector<std::string>{"re", "paired"}));
  EXPECT_EQ(client.Chat(bg, Hello())->message, "fallback");

  // The child waits for this signal, then stops its server and returns 0, so an exit code of 0
  // shows an orderly end.
  child->SignalGroup(SIGTERM);
  int status = child->Wait();
  EXPECT_EQ(process::ExitCode(status), 0);

  auto lines = core::Split(core::TrimSpaceCopy(testutil::ReadFileOrEmpty(log_path)), "\n");
  // One line for the first call, two for the stream with its retry, one for the fallback.
  ASSERT_EQ(lines.size(), 4u);
  auto req = jsonutil::Parse(lines[1]);
  ASSERT_TRUE(req);
  EXPECT_EQ((*req)["path"], "/v1/chat/completions");
  EXPECT_EQ((*req)["stream"], true);
  // The client was set up without a model name and fills in this one itself.
  EXPECT_EQ((*req)["body"]["model"], "local-model");
  EXPECT_EQ((*req)["headers"]["Accept"], "text/event-stream");
}

}  // namespace
}  // namespace fakemodel
