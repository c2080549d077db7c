// The account's MCP servers through the App: chats that start them through
// the command approval flow and call their tools, servers kept across turns
// and stopped on a workspace switch and at shutdown, the listing route, and
// a real MCP server from npm.
#include <gtest/gtest.h>

#include "internal/quendaldesktop/agents/profile.h"
#include "internal/quendaldesktop/app.h"
#include "internal/quendaldesktop/app_options.h"
#include "internal/quendaldesktop/appstate/store.h"
#include "internal/quendaldesktop/chatturns/chat_turn.h"
#include "internal/quendaldesktop/chatturns/command_gate.h"
#include "internal/quendaldesktop/commandrunner/policy.h"
#include "internal/quendaldesktop/config/file_store.h"
#include "internal/quendaldesktop/handlers_testing.h"
#include "internal/quendaldesktop/managerlink/fakemanager/fakemanager.h"
#include "internal/quendaldesktop/managerlink/records.h"
#include "internal/quendaldesktop/mcp/pool.h"
#include "internal/quendaldesktop/mcp/testsupport.h"
#include "internal/quendaldesktop/mcpservers/mcp_servers.h"
#include "internal/quendaldesktop/workspacescope/scope.h"
#include "internal/shared/agentloop/registry.h"
#include "internal/shared/ai/fakemodel/fakemodel.h"
#include "internal/shared/core/files.h"
#include "internal/shared/core/strings.h"
#include "internal/shared/httptest/httptest.h"
#include "internal/shared/process/process.h"
#include "internal/shared/testutil/testutil.h"

namespace quendaldesktop {
namespace {

using Json = jsonutil::Json;

core::ContextPtr bg() { return core::Context::Background(); }

const std::string kReadFile =
    R"([{"name":"read-file","description":"Reads.","inputSchema":{"type":"object",)"
    R"("properties":{"path":{"type":"string"}}}}])";

std::string ToolCall(std::string_view tool, Json args) {
  return jsonutil::Marshal(
      jsonutil::Object().Put("tool", std::string(tool)).Put("args", args).Build());
}

// The observations the model has been sent so far, in order.
std::vector<std::string> Observations(const fakemodel::LoggedRequest& r) {
  std::vector<std::string> out;
  for (const auto& m : r.json["messages"]) {
    std::string content = m.value("content", "");
    if (content.starts_with("OBSERVATION [")) out.push_back(content);
  }
  return out;
}

std::string ChatBody(std::string_view text) {
  return jsonutil::Marshal(jsonutil::Object()
                               .Put("mode", "chat")
                               .Put("messages", Json::array({jsonutil::Object()
                                                                 .Put("role", "user")
                                                                 .Put("content", std::string(text))
                                                                 .Build()})));
}

struct Frame {
  std::string event;
  Json data;
};

// An App on a workspace, linked to a fake manager, with an agent on the fake
// model server and no workspace tools, so a turn offers the MCP tools alone.
class MCPChatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ws_ = dir_.Mkdir("ws");
    AppOptions opts;
    opts.chat_tools = [](const std::shared_ptr<chatturns::chatWriteSession>&) {
      return ::agentloop::Registry();
    };
    app_ = App::NewApp(dir_.Sub("app"), "", false, nullptr, opts);
    app_->workspace().Build(ws_, false);
    auto model = fakemodel::Server::Start();
    ASSERT_TRUE(model) << model.error().message();
    model_ = std::move(*model);
    agents::Config profile;
    profile.name = "Fake";
    profile.kind = "api";
    profile.model = "fake-1";
    profile.base_url = model_->BaseURL() + "/v1";
    profile.is_default = true;
    ASSERT_TRUE(app_->agentStore()->Save(bg(), profile));
    Settings([&](config::Config& c) {
      c.manager.endpoint = mgr_.url();
      c.manager.session_token = "account-token";
      // Limits only a hang reaches (a test of a limit sets its own).
      c.mcp.handshake_timeout_ms = 600'000;
      c.mcp.call_timeout_ms = 600'000;
    });
    caller_ = std::make_unique<RouteCaller>(app_);
    router_ = *app_->Router();
    server_ = std::make_unique<httptest::Server>(
        [r = *router_](httpserver::ResponseWriter& w, httpserver::Request& req) {
          r.ServeHTTP(w, req);
        });
  }
  void TearDown() override {
    conn_.reset();
    server_.reset();
    caller_.reset();
    if (app_) app_->Shutdown();
  }

  void Settings(const std::function<void(config::Config&)>& fn) {
    ASSERT_TRUE(app_->cfgStore()->Update(bg(), [&](config::Config& c) -> core::Status {
      fn(c);
      return {};
    }));
  }
  void Servers(const std::vector<managerlink::MCPServer>& list) {
    std::vector<Json> out;
    for (const auto& s : list) out.push_back(managerlink::ToJson(s));
    mgr_.SetMCPReply(jsonutil::Object().Put("servers", out));
  }
  void Trust(const std::string& command, const std::vector<std::string>& args) {
    ASSERT_TRUE(app_->commandGate().Trust(bg(), commandrunner::Fingerprint(command, args)));
  }
  // Tool calls first, then one text answer.
  void Script(std::vector<std::string> calls, std::string answer = "All done.") {
    model_->SetResponder(
        [calls, answer](const fakemodel::LoggedRequest& r) -> std::optional<fakemodel::Reply> {
          size_t seen = Observations(r).size();
          if (seen < calls.size()) return fakemodel::Text(calls[seen]);
          return fakemodel::Text(answer);
        });
  }

  void OpenStream(const std::string& body) {
    auto c = httptest::Conn::Dial(server_->port());
    ASSERT_TRUE(c);
    conn_ = std::make_unique<httptest::Conn>(std::move(*c));
    ASSERT_TRUE(conn_->Send("POST /api/chat/stream HTTP/1.1\r\nHost: " + server_->host() +
                            "\r\nContent-Type: application/json\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body));
    ASSERT_TRUE(conn_->ReadUntil("\r\n\r\n"));
  }
  // The next event of the stream. The stream is silent while servers start
  // (node takes tens of seconds on a busy machine): a limit only a hang
  // reaches.
  std::optional<Frame> Next(std::chrono::milliseconds timeout = std::chrono::minutes(5)) {
    for (;;) {
      auto text = conn_->ReadUntil("\n\n", timeout);
      if (!text) return std::nullopt;
      size_t e = text->find("event: ");
      if (e == std::string::npos) continue;
      std::string block = text->substr(e);
      size_t nl = block.find("\ndata: ");
      if (nl == std::string::npos) continue;
      Frame f{block.substr(7, nl - 7), nullptr};
      if (auto j = jsonutil::Parse(core::TrimSpace(block.substr(nl + 7)))) f.data = *j;
      return f;
    }
  }
  std::optional<Frame> WaitFor(std::string_view event) {
    for (;;) {
      auto f = Next();
      if (!f || f->event == event) return f;
    }
  }
  void Answer(const std::string& id, std::string_view decision) {
    std::string body =
        jsonutil::Marshal(jsonutil::Object().Put("id", id).Put("decision", std::string(decision)));
    auto resp = httptest::Do(server_->port(), "POST", "/api/commands/approve",
                             "Content-Type: application/json\r\n", body);
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->status, 200) << resp->body;
  }
  mcp::ServerState Listed(const std::string& id) {
    for (const auto& s : app_->mcpServers().Get()->List()) {
      if (s.id == id) return s;
    }
    ADD_FAILURE() << "no server " << id;
    return {};
  }

  testutil::TempDir dir_;
  std::string ws_;
  fakemanager::Server mgr_;
  std::shared_ptr<App> app_;
  std::unique_ptr<fakemodel::Server> model_;
  std::unique_ptr<RouteCaller> caller_;
  std::optional<httpserver::Router> router_;
  std::unique_ptr<httptest::Server> server_;
  std::unique_ptr<httptest::Conn> conn_;
};

TEST_F(MCPChatTest, StreamedChatAsksOnceThenCallsTheTool) {
  const std::string log = dir_.Sub("server.jsonl");
  const std::vector<std::string> args = {"--tools", kReadFile, "--log", log};
  Servers({{"s1", "", "My Server", "stdio", mcp::testing::FakeServerPath(), args, true}});
  Script({ToolCall(
      "mcp_my_server_read_file",
      jsonutil::Object().Put("arguments", jsonutil::Object().Put("path", "a").Build()).Build())});

  OpenStream(ChatBody("what is in a?"));
  auto first = Next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->event, "status");
  auto ask = WaitFor("command_approval");
  ASSERT_TRUE(ask) << "no approval was asked for";
  EXPECT_EQ(ask->data["command"],
            commandrunner::DisplayCommand(mcp::testing::FakeServerPath(), args));
  EXPECT_EQ(testutil::ReadFileOrEmpty(log), "");  // nothing runs before the answer
  Answer(ask->data["id"], "allow");

  auto done = WaitFor("done");
  ASSERT_TRUE(done);
  ASSERT_EQ(done->data["toolSteps"].size(), 1u);
  EXPECT_EQ(done->data["toolSteps"][0]["tool"], "mcp_my_server_read_file");
  EXPECT_EQ(done->data["toolSteps"][0]["ok"], true);
  auto requests = model_->Requests();
  ASSERT_EQ(requests.size(), 2u);
  // The tool was in the prompt, and its answer reached the model.
  EXPECT_NE(jsonutil::Marshal(requests[0].json).find("mcp_my_server_read_file"), std::string::npos);
  EXPECT_EQ(Observations(requests[1]),
            std::vector<std::string>{"OBSERVATION [mcp_my_server_read_file]:\n{\"path\":\"a\"}"});

  // "Allow" trusts the command; the next turn reuses the running server and
  // asks nothing.
  auto state = app_->appState()->Load(bg());
  ASSERT_TRUE(state);
  EXPECT_EQ(state->trusted_commands.front(),
            commandrunner::Fingerprint(mcp::testing::FakeServerPath(), args));
  conn_.reset();
  model_->Reset();
  Script({ToolCall("mcp_my_server_read_file", jsonutil::Object().Put("path", "b").Build())});
  OpenStream(ChatBody("and b?"));
  auto again = WaitFor("done");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->data["toolSteps"][0]["ok"], true);
  EXPECT_EQ(core::Split(core::TrimSpace(testutil::ReadFileOrEmpty(log)), "\n").size(), 5u)
      << "one handshake (2 lines), one tool list, two calls";
}

// A refusal is kept for the workspace; a chat that ends before the answer
// leaves the question to the next chat. Neither starts anything.
TEST_F(MCPChatTest, RefusedOrUnansweredQuestionsStartNothing) {
  struct Case {
    std::string ending;  // "reject", or "close" the chat
    std::string state, reason;
    bool asked_again;
  } cases[] = {
      {"reject", "failed", "command rejected by user", false},
      {"close", "idle", "the chat ended before the command was allowed", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ending);
    const std::string log = dir_.Sub(c.ending + ".jsonl");
    Servers({{"s1",
              "",
              "My Server",
              "stdio",
              mcp::testing::FakeServerPath(),
              {"--tools", kReadFile, "--log", log},
              true}});
    Script({});
    OpenStream(ChatBody("hello"));
    auto ask = WaitFor("command_approval");
    ASSERT_TRUE(ask);
    EXPECT_EQ(Listed("s1").state, mcp::kStateWaitingApproval);
    if (c.ending == "reject") {
      Answer(ask->data["id"], "reject");
      ASSERT_TRUE(WaitFor("done"));
      EXPECT_EQ(jsonutil::Marshal(model_->Requests().back().json).find("mcp_my_server"),
                std::string::npos);
    } else {
      conn_->Close();
    }
    ASSERT_TRUE(testutil::Eventually([&] { return Listed("s1").state == c.state; }));
    EXPECT_EQ(Listed("s1").reason, c.reason);

    OpenStream(ChatBody("hello again"));
    auto next = Next();
    while (next && next->event != "command_approval" && next->event != "done") next = Next();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->event == "command_approval", c.asked_again);
    if (next->event == "command_approval") Answer(next->data["id"], "reject");
    conn_.reset();
    EXPECT_EQ(testutil::ReadFileOrEmpty(log), "");
  }
}

TEST_F(MCPChatTest, AServerThatNeverAnswersNeitherDelaysTheStreamNorKeepsItsTools) {
  const std::vector<std::string> hung = {"--mute"};
  const std::vector<std::string> fine = {"--tools", kReadFile};
  const managerlink::MCPServer fine_server{
      "fine", "", "Fine", "stdio", mcp::testing::FakeServerPath(), fine, true};
  Trust(mcp::testing::FakeServerPath(), hung);
  Trust(mcp::testing::FakeServerPath(), fine);
  Script({});
  // The server that answers is connected first, in a turn of its own: the
  // short limit below is for the hung one alone, however long a start takes
  // on this machine.
  Servers({fine_server});
  OpenStream(ChatBody("hello"));
  ASSERT_TRUE(WaitFor("done"));
  ASSERT_EQ(Listed("fine").state, mcp::kStateConnected);
  conn_.reset();

  // The account's new list is known before the limit is short: a turn
  // reads the list within the handshake limit too, and keeps the list it
  // had when the manager answers later than that.
  Servers({{"hung", "", "Hung", "stdio", mcp::testing::FakeServerPath(), hung, true}, fine_server});
  ASSERT_TRUE(testutil::Eventually([&] {
    auto j = caller_->JSON("GET", "/api/manager/mcp");
    return j["servers"].size() == 2 && j["refreshing"] == false;
  }));
  Settings([](config::Config& c) { c.mcp.handshake_timeout_ms = 400; });
  OpenStream(ChatBody("hello again"));
  auto first = Next();
  ASSERT_TRUE(first) << "the stream sent nothing";
  EXPECT_EQ(first->event, "status");
  ASSERT_TRUE(WaitFor("done"));
  std::string prompt = jsonutil::Marshal(model_->Requests().back().json);
  EXPECT_NE(prompt.find("mcp_fine_read_file"), std::string::npos);
  EXPECT_EQ(prompt.find("mcp_hung"), std::string::npos);

  auto listed = caller_->JSON("GET", "/api/manager/mcp");
  ASSERT_EQ(listed["servers"].size(), 2u);
  EXPECT_EQ(listed["servers"][0]["state"], "failed");
  EXPECT_EQ(listed["servers"][0]["reason"], "no answer within 400ms (the handshake limit)");
  EXPECT_EQ(listed["servers"][1]["state"], "connected");
  EXPECT_EQ(listed["servers"][1]["toolCount"], 1);
}

TEST_F(MCPChatTest, ServersAreKeptAcrossTurnsAndStoppedOnSwitchAndShutdown) {
  const std::string pidfile = dir_.Sub("pid");
  const std::vector<std::string> args = {"--tools", kReadFile, "--pidfile", pidfile};
  Servers({{"s1", "", "S", "stdio", mcp::testing::FakeServerPath(), args, true}});
  Trust(mcp::testing::FakeServerPath(), args);
  Script({}, "fine");

  auto turn = [&] { return caller_->JSON("POST", "/api/chat", ChatBody("hi")); };
  turn();
  const testutil::KnownProcess first = testutil::Know(mcp::testing::ReadPid(pidfile));
  turn();
  EXPECT_EQ(mcp::testing::ReadPid(pidfile), first.pid);
  EXPECT_TRUE(testutil::ProcessAlive(first));

  // Another workspace: the servers of the first one stop.
  app_->workspace().Build(dir_.Mkdir("ws2"), false);
  EXPECT_FALSE(testutil::ProcessAlive(first));
  turn();
  const testutil::KnownProcess second = testutil::Know(mcp::testing::ReadPid(pidfile, first.pid));
  EXPECT_TRUE(testutil::ProcessAlive(second));
  // Opening the same folder again keeps them.
  app_->workspace().Build(dir_.Sub("ws2"), false);
  EXPECT_TRUE(testutil::ProcessAlive(second));

  app_->Shutdown();
  EXPECT_FALSE(testutil::ProcessAlive(second));
}

TEST_F(MCPChatTest, PlainChatStartsOnlyWhatNeedsNoQuestion) {
  const std::string log = dir_.Sub("server.jsonl");
  Servers({{"s1",
            "",
            "S",
            "stdio",
            mcp::testing::FakeServerPath(),
            {"--tools", kReadFile, "--log", log},
            true}});
  Script({}, "fine");
  auto j = caller_->JSON("POST", "/api/chat", ChatBody("hi"));
  EXPECT_EQ(j["message"], "fine");
  EXPECT_EQ(j["toolsAvailable"], false);
  EXPECT_EQ(testutil::ReadFileOrEmpty(log), "");
  EXPECT_EQ(Listed("s1").state, mcp::kStateIdle);
  EXPECT_EQ(Listed("s1").reason, "needs your approval in a chat");
}

TEST_F(MCPChatTest, ListingAnswersFromKnownStates) {
  Settings([](config::Config& c) { c.mcp.handshake_timeout_ms = 60'000; });
  const std::vector<std::string> hung = {"--mute"};
  Servers({{"hung", "", "Hung", "stdio", mcp::testing::FakeServerPath(), hung, true}});
  // Nothing is known yet: the account's list is asked for in the background.
  EXPECT_EQ(caller_->Call("GET", "/api/manager/mcp").body(),
            "{\"servers\":[],\"refreshing\":true}\n");
  ASSERT_TRUE(testutil::Eventually([&] {
    auto j = caller_->JSON("GET", "/api/manager/mcp");
    return j["servers"].size() == 1 && j["refreshing"] == false;
  }));
  EXPECT_EQ(caller_->JSON("GET", "/api/manager/mcp")["servers"][0]["state"], "idle");

  // While a server hangs in its handshake, the route still answers at once.
  mcp::Gate gate;
  gate.allowed = [](const std::string&, const std::vector<std::string>&) { return true; };
  app_->mcpServers().Get()->StartDue(gate);
  auto j = caller_->JSON("GET", "/api/manager/mcp");
  EXPECT_EQ(j["servers"][0]["state"], "starting");
  EXPECT_EQ(j["servers"][0]["connected"], false);

  // Unlinked: nothing listed, and the servers stop.
  Settings([](config::Config& c) { c.manager = {}; });
  EXPECT_EQ(caller_->Call("GET", "/api/manager/mcp").body(), "{\"servers\":[]}\n");
  EXPECT_TRUE(app_->mcpServers().Get()->List().empty());
}

// A real MCP server from npm (installed by scripts/setup.sh into
// test-deps/mcp): a chat calls its tools after the user allowed it.
TEST_F(MCPChatTest, RealFilesystemServerThroughApproval) {
  const std::string script = std::string(QD_SOURCE_DIR) +
                             "/test-deps/mcp/node_modules/@modelcontextprotocol/"
                             "server-filesystem/dist/index.js";
  ASSERT_TRUE(core::PathExists(script)) << script << " is missing: run scripts/setup.sh";
  auto node = process::LookPath("node");
  ASSERT_TRUE(node) << "node is not on the PATH";
  const std::string root = dir_.Mkdir("shared");
  dir_.Write("shared/hello.txt", "hello from the filesystem server\n");
  dir_.Write("outside.txt", "not for the server\n");
  const std::vector<std::string> args = {script, root};
  Servers({{"fs", "", "fs", "stdio", "node", args, true}});
  Script(
      {ToolCall("mcp_fs_read_text_file",
                jsonutil::Object()
                    .Put("arguments", jsonutil::Object().Put("path", root + "/hello.txt").Build())
                    .Build()),
       ToolCall(
           "mcp_fs_read_text_file",
           jsonutil::Object()
               .Put("arguments", jsonutil::Object().Put("path", dir_.Sub("outside.txt")).Build())
               .Build())});

  OpenStream(ChatBody("read the shared file"));
  auto ask = WaitFor("command_approval");
  ASSERT_TRUE(ask) << "no approval was asked for";
  EXPECT_EQ(ask->data["command"], commandrunner::DisplayCommand("node", args));
  Answer(ask->data["id"], "allow_once");
  auto done = WaitFor("done");
  ASSERT_TRUE(done);
  EXPECT_EQ(done->data["message"], "All done.");

  auto requests = model_->Requests();
  ASSERT_EQ(requests.size(), 3u);
  auto seen = Observations(requests[2]);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], "OBSERVATION [mcp_fs_read_text_file]:\nhello from the filesystem server\n");
  EXPECT_NE(seen[1].find("Access denied"), std::string::npos) << seen[1];
  EXPECT_EQ(seen[1].find("not for the server"), std::string::npos) << seen[1];
  EXPECT_EQ(Listed("fs").state, mcp::kStateConnected);
  // Allowed once: not trusted for later.
  auto state = app_->appState()->Load(bg());
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->trusted_commands.empty());
}

}  // namespace
}  // namespace quendaldesktop
