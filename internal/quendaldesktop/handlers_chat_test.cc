// The chat routes and editor completion end to end: an App over a temporary
// workspace, an agent profile pointing at the fake model server, and a small
// tool set of the test's own in place of the workspace tools.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <thread>

#include "internal/quendaldesktop/agentloop/agentloop.h"
#include "internal/quendaldesktop/agentrun/chat_agent.h"
#include "internal/quendaldesktop/agents/profile.h"
#include "internal/quendaldesktop/app.h"
#include "internal/quendaldesktop/app_options.h"
#include "internal/quendaldesktop/changes/store.h"
#include "internal/quendaldesktop/chatturns/chat_turn.h"
#include "internal/quendaldesktop/chatturns/chat_turns.h"
#include "internal/quendaldesktop/chatturns/command_gate.h"
#include "internal/quendaldesktop/cli/cli.h"
#include "internal/quendaldesktop/commandapproval/commandapproval.h"
#include "internal/quendaldesktop/commandrunner/commandrunner.h"
#include "internal/quendaldesktop/config/file_store.h"
#include "internal/quendaldesktop/docs/store.h"
#include "internal/quendaldesktop/gitfacts/gitfacts.h"
#include "internal/quendaldesktop/gitstore/git_fixture_test.h"
#include "internal/quendaldesktop/gitstore/gitstore.h"
#include "internal/quendaldesktop/handlers_testing.h"
#include "internal/quendaldesktop/prompt/prompt.h"
#include "internal/quendaldesktop/workspacescope/scope.h"
#include "internal/shared/ai/fakemodel/fakemodel.h"
#include "internal/shared/core/environ.h"
#include "internal/shared/core/files.h"
#include "internal/shared/core/strings.h"
#include "internal/shared/core/timefmt.h"
#include "internal/shared/httptest/httptest.h"
#include "internal/shared/jsonutil/json.h"
#include "internal/shared/process/process.h"
#include "internal/shared/testutil/testutil.h"

namespace quendaldesktop {
namespace {

using Json = jsonutil::Json;
using chatturns::chatCmdContext;
using chatturns::chatContextSel;
using chatturns::ChatLimits;
using chatturns::chatRequest;
using chatturns::chatReviewCtx;
using chatturns::chatWriteSession;
using chatturns::kChatTooLargeText;

std::string ToolCall(std::string_view tool, Json args) {
  return jsonutil::Marshal(
      jsonutil::Object().Put("tool", std::string(tool)).Put("args", args).Build());
}

Json PathArgs(std::string_view path) {
  return jsonutil::Object().Put("path", std::string(path)).Build();
}

// The content of the last message of a logged model request.
std::string LastContent(const fakemodel::LoggedRequest& r) {
  const auto& msgs = r.json["messages"];
  if (!msgs.is_array() || msgs.empty()) return "";
  return msgs.back().value("content", "");
}

std::string ChatBody(std::string_view text, std::string_view session_id = "",
                     std::string_view mode = "ask", std::string_view extra = "") {
  std::string body = R"({"mode":)" + jsonutil::Marshal(Json(std::string(mode))) +
                     R"(,"sessionId":)" + jsonutil::Marshal(Json(std::string(session_id))) +
                     R"(,"messages":[{"role":"user","content":)" +
                     jsonutil::Marshal(Json(std::string(text))) + "}]";
  if (!extra.empty()) body += "," + std::string(extra);
  return body + "}";
}

struct Frame {
  std::string event;
  Json data;
};

// The frames of a whole event-stream body.
std::vector<Frame> ParseFrames(std::string_view body) {
  std::vector<Frame> out;
  for (const std::string& block : core::Split(body, "\n\n")) {
    if (block.empty()) continue;
    size_t nl = block.find("\ndata: ");
    if (!block.starts_with("event: ") || nl == std::string::npos) {
      ADD_FAILURE() << "bad frame: " << block;
      continue;
    }
    Frame f{block.substr(7, nl - 7), nullptr};
    if (auto j = jsonutil::Parse(block.substr(nl + 7))) f.data = *j;
    out.push_back(std::move(f));
  }
  return out;
}

// The context message of a logged model request, or "".
std::string ContextMessage(const fakemodel::LoggedRequest& r) {
  for (const auto& m : r.json["messages"]) {
    std::string content = m.value("content", "");
    if (m.value("role", "") == "system" && content.starts_with("# Zorvak Tidewell context")) {
      return content;
    }
  }
  return "";
}

std::vector<std::string> EventNames(const std::vector<Frame>& frames) {
  std::vector<std::string> out;
  for (const auto& f : frames) out.push_back(f.event);
  return out;
}

class ChatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ws_ = tmp_.Mkdir("ws");
    tmp_.Write("ws/a.txt", "hello from a\n");
    auto server = fakemodel::Server::Start();
    ASSERT_TRUE(server) << server.error().message();
    model_ = std::move(*server);
    Open(/*test_tools=*/true);
  }
  void TearDown() override {
    caller_.reset();
    if (app_) app_->Shutdown();
  }

  // An App on the workspace with the test's tools, or the workspace tools.
  void Open(bool test_tools) {
    caller_.reset();
    if (app_) app_->Shutdown();
    AppOptions opts;
    if (test_tools) opts.chat_tools = TestTools();
    opts.session_timings.approval_heartbeat = approval_heartbeat_;
    opts.session_timings.events_heartbeat = events_heartbeat_;
    app_ = App::NewApp(tmp_.Sub("appdir"), "", false, nullptr, opts);
    app_->workspace().Build(ws_, false);
    caller_ = std::make_unique<RouteCaller>(app_);
  }

  chatturns::ChatToolsFactory TestTools() {
    std::string ws = ws_;
    return [this, ws](const std::shared_ptr<chatWriteSession>&) {
      ::agentloop::Registry r;
      r.Add("read_file", "Read a file", R"({"path":"a.txt"})",
            [ws](const core::ContextPtr&,
                 const ::agentloop::Args& args) -> core::Result<std::string> {
              auto text = core::ReadFile(ws + "/" + args.at("path").get<std::string>());
              if (!text) return "Cannot read: no such file";
              return *text;
            });
      r.Add("propose_change", "Propose a change", R"({"path":"a.txt"})",
            [](const core::ContextPtr&, const ::agentloop::Args&) -> core::Result<std::string> {
              return "Proposed change recorded (pending).";
            });
      r.Add("run_command", "Run a command", R"({"command":"make"})",
            [this](const core::ContextPtr& ctx,
                   const ::agentloop::Args& args) -> core::Result<std::string> {
              commandrunner::Request req;
              req.command = args.at("command").get<std::string>();
              req.args = std::vector<std::string>{"test"};
              TRY(app_->commandGate().EnsureAllowed(ctx, req));
              return "exit code: 0\nall good";
            });
      return r;
    };
  }

  void AddAgent() {
    agents::Config profile;
    profile.name = "Fake";
    profile.kind = "api";
    profile.model = "fake-1";
    profile.base_url = model_->BaseURL() + "/v1";
    profile.is_default = true;
    auto saved = app_->agentStore()->Save(ctx(), profile);
    ASSERT_TRUE(saved) << saved.error().message();
  }

  docs::FileStore& store() {
    if (!store_) store_ = std::make_unique<docs::FileStore>(ws_ + "/.quendal/sessions");
    return *store_;
  }
  docs::Session Read(const std::string& id) { return store().GetSession(ctx(), id).value(); }
  core::ContextPtr ctx() { return core::Context::Background(); }
  RouteCaller& call() { return *caller_; }

  testutil::TempDir tmp_;
  std::string ws_;
  std::chrono::milliseconds approval_heartbeat_ = std::chrono::seconds(10);
  std::chrono::milliseconds events_heartbeat_ = std::chrono::seconds(12);
  std::shared_ptr<App> app_;
  std::unique_ptr<fakemodel::Server> model_;
  std::unique_ptr<RouteCaller> caller_;
  std::unique_ptr<docs::FileStore> store_;
};

TEST_F(ChatTest, RequestErrorsOnBothRoutes) {
  for (std::string route : {"/api/chat", "/api/chat/stream"}) {
    SCOPED_TRACE(route);
    auto bad = call().Call("POST", route, "{not json");
    EXPECT_EQ(bad.code(), 400);
    EXPECT_EQ(bad.body().find("event:"), std::string::npos);
    auto empty = call().JSON("POST", route, R"({"messages":[]})", 400);
    EXPECT_EQ(empty["error"], "messages are required");
    auto none = call().JSON("POST", route, ChatBody("hi"), 400);
    EXPECT_EQ(none["code"], "no_agent");
    EXPECT_EQ(none["error"], "No agent connected. Add an API or local agent in Settings.");
  }
  EXPECT_EQ(model_->RequestCount(), 0u);
}

TEST_F(ChatTest, LocalProfileThatCannotStartNeverReachesAModel) {
  agents::Config profile;
  profile.name = "Tiny";
  profile.kind = "local";
  profile.model = "tiny.gguf";
  profile.is_default = true;
  ASSERT_TRUE(app_->agentStore()->Save(ctx(), profile));
  // No installed model: resolution fails before any runtime or model call.
  auto rec = call().Call("POST", "/api/chat", ChatBody("hi"));
  EXPECT_TRUE(rec.code() == 400 || rec.code() == 503) << rec.body();
  EXPECT_EQ(model_->RequestCount(), 0u);
}

TEST_F(ChatTest, PlainChatStoresTheTurnInItsThread) {
  AddAgent();
  model_->Push(fakemodel::Text("  Hi! How can I help?  ", fakemodel::Usage{12, 5, 0}));
  std::string id = store().CreateSession(ctx(), "Say hi please").value().id;
  tmp_.Write("ws/AGENTS.md", "Use tabs. api_key=supersecret123\n");

  auto j = call().JSON("POST", "/api/chat", ChatBody("Say hi please", id));
  EXPECT_EQ(j["message"], "Hi! How can I help?");
  EXPECT_EQ(j["toolSteps"], Json::array());
  EXPECT_EQ(j["toolsAvailable"], true);
  EXPECT_EQ(j["sessionId"], id);
  EXPECT_EQ(j["agent"], "Fake");
  EXPECT_EQ(j["model"], "fake-1");

  // The prompt: the system message with the tool rules, the context message
  // (redacted guide, the thread), then the conversation.
  auto reqs = model_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  const Json& msgs = reqs[0].json["messages"];
  ASSERT_GE(msgs.size(), 3u);
  EXPECT_NE(msgs[0]["content"].get<std::string>().find("read_file"), std::string::npos);
  std::string context = ContextMessage(reqs[0]);
  EXPECT_TRUE(context.starts_with("# Zorvak Tidewell context")) << context;
  EXPECT_NE(context.find("- id: " + id), std::string::npos);
  EXPECT_NE(context.find("api_key= [REDACTED]"), std::string::npos) << context;
  EXPECT_EQ(context.find("supersecret123"), std::string::npos);
  EXPECT_EQ(msgs.back()["content"], "Say hi please");

  // The thread began with the goal as its user message: not stored twice.
  docs::Session s = Read(id);
  ASSERT_EQ(s.messages.size(), 2u);
  EXPECT_EQ(s.messages[0].content, "Say hi please");
  EXPECT_EQ(s.messages[1].role, "assistant");
  EXPECT_EQ(s.messages[1].content, "Hi! How can I help?");

  // The same question again is a new user message after the answer.
  model_->Push(fakemodel::Text("Hi again."));
  call().JSON("POST", "/api/chat", ChatBody("Say hi please", id));
  s = Read(id);
  ASSERT_EQ(s.messages.size(), 4u);
  EXPECT_EQ(s.messages[2].role, "user");
  EXPECT_EQ(s.messages[3].content, "Hi again.");
}

TEST_F(ChatTest, AnswerClearsAStaleFailureButAnEmptyOneDoesNot) {
  AddAgent();
  std::string id = store().CreateSession(ctx(), "first").value().id;
  auto set_status = [&](const std::string& status) {
    docs::Session s = Read(id);
    s.status = status;
    ASSERT_TRUE(store().SaveSession(ctx(), s));
  };
  set_status("failed");
  model_->Push(fakemodel::Text("   "));
  call().JSON("POST", "/api/chat", ChatBody("hello there", id));
  EXPECT_EQ(Read(id).status, "failed");
  EXPECT_EQ(Read(id).messages.back().content, "hello there");  // only the user message

  set_status("blocked");
  model_->Push(fakemodel::Text("done"));
  call().JSON("POST", "/api/chat", ChatBody("and now", id));
  EXPECT_EQ(Read(id).status, "complete");
}

TEST_F(ChatTest, StreamedTurnWithAToolStep) {
  AddAgent();
  std::string id = store().CreateSession(ctx(), "What does a.txt say?").value().id;
  model_->SetResponder([](const fakemodel::LoggedRequest& r) -> std::optional<fakemodel::Reply> {
    if (LastContent(r).starts_with("OBSERVATION [read_file]")) {
      return fakemodel::Text("It says hello from a.", fakemodel::Usage{20, 6, 26});
    }
    return fakemodel::Text(ToolCall("read_file", PathArgs("a.txt")), fakemodel::Usage{10, 4, 14});
  });
  auto rec = call().Call("POST", "/api/chat/stream", ChatBody("What does a.txt say?", id));
  ASSERT_EQ(rec.code(), 200) << rec.body();
  EXPECT_EQ(rec.sent_headers().Get("Content-Type"), "text/event-stream");
  EXPECT_EQ(rec.sent_headers().Get("Cache-Control"), "no-cache");
  EXPECT_EQ(rec.sent_headers().Get("X-Accel-Buffering"), "no");

  auto frames = ParseFrames(rec.body());
  auto names = EventNames(frames);
  ASSERT_GE(names.size(), 6u) << rec.body();
  // The tool-call reply is not streamed as prose.
  EXPECT_EQ((std::vector<std::string>(names.begin(), names.begin() + 4)),
            (std::vector<std::string>{"status", "status", "tool", "status"}));
  EXPECT_EQ(frames[0].data["label"], "Thinking…");
  EXPECT_EQ(frames[0].data["phase"], "thinking");
  EXPECT_EQ(frames[1].data["detail"], "a.txt");
  EXPECT_EQ(frames[3].data["label"], "Planning next moves");
  EXPECT_EQ(frames[2].data["tool"], "read_file");
  EXPECT_EQ(frames[2].data["ok"], true);
  EXPECT_EQ(frames[2].data["path"], "a.txt");
  EXPECT_EQ(frames[2].data["preview"], "hello from a");
  std::string streamed;
  for (size_t i = 4; i + 1 < frames.size(); ++i) {
    EXPECT_EQ(frames[i].event, "delta");
    streamed += frames[i].data["text"].get<std::string>();
  }
  EXPECT_EQ(streamed, "It says hello from a.");
  EXPECT_GE(rec.flushes(), static_cast<int>(frames.size()));

  const Frame& done = frames.back();
  ASSERT_EQ(done.event, "done");
  EXPECT_EQ(done.data["message"], "It says hello from a.");
  ASSERT_EQ(done.data["toolSteps"].size(), 1u);
  EXPECT_EQ(done.data["toolSteps"][0]["tool"], "read_file");
  EXPECT_EQ(done.data["sessionId"], id);
  EXPECT_EQ(done.data["agent"], "Fake");

  // The thread holds the answer with its step, and the step's activity.
  docs::Session s = Read(id);
  ASSERT_EQ(s.messages.size(), 2u);
  EXPECT_EQ(s.messages[1].tool_count, 1);
  ASSERT_EQ(s.messages[1].tool_steps.size(), 1u);
  EXPECT_EQ(s.messages[1].tool_steps[0].path, "a.txt");
  auto events = store().ListActivityEvents(ctx(), id).value();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].title, frames[1].data["label"]);
}

TEST_F(ChatTest, ImplementationTurnGetsContinuationRuns) {
  AddAgent();
  auto cfg = app_->cfgStore()->Load(ctx()).value();
  cfg.ui.track_token_usage = true;
  ASSERT_TRUE(app_->cfgStore()->Save(ctx(), cfg));

  // A model that only ever talks: the turn runs four times, each later run
  // opening with one more continuation nudge, and every call counts as usage.
  model_->SetDefault(fakemodel::Text("Here is my plan for it.", fakemodel::Usage{10, 2, 12}));
  auto j = call().JSON("POST", "/api/chat", ChatBody("Implement a greeting", "", "agent"));
  EXPECT_EQ(j["message"], "Here is my plan for it.");
  auto reqs = model_->Requests();
  std::vector<std::string> nudges;
  for (const auto& r : reqs) {
    std::string last = LastContent(r);
    if (last != "Implement a greeting" && last.find("(no tools ran yet)") != std::string::npos) {
      nudges.push_back(last);
    }
  }
  EXPECT_EQ(nudges, (std::vector<std::string>{agentrun::AgentContinueNudge(2, {}),
                                              agentrun::AgentContinueNudge(3, {}),
                                              agentrun::AgentContinueNudge(4, {})}));
  EXPECT_EQ(call().JSON("GET", "/api/token-usage")["totalTokens"],
            static_cast<int64_t>(12 * reqs.size()));

  // A change proposed in the first run ends the turn with it; a failed one
  // would not count.
  model_->Reset();
  model_->SetResponder([](const fakemodel::LoggedRequest& r) -> std::optional<fakemodel::Reply> {
    if (LastContent(r).starts_with("OBSERVATION")) return fakemodel::Text("Change proposed.");
    return fakemodel::Text(ToolCall("propose_change", PathArgs("a.txt")));
  });
  j = call().JSON("POST", "/api/chat", ChatBody("Implement a greeting", "", "agent"));
  EXPECT_EQ(j["message"], "Change proposed.");
  EXPECT_EQ(model_->RequestCount(), 2u);
  EXPECT_EQ(j["toolSteps"].size(), 1u);
}

TEST_F(ChatTest, ContextOverflowAndSplit) {
  AddAgent();
  std::string id = store().CreateSession(ctx(), "long talk").value().id;

  // Plain route: the retry sends the system messages without the context
  // and only the last user message; nothing is stored.
  model_->SetDefault(fakemodel::ContextOverflow());
  std::string extra =
      R"("messages":[{"role":"user","content":"one"},{"role":"assistant","content":"two"},)"
      R"({"role":"user","content":"three"}])";
  std::string body = R"({"mode":"ask","sessionId":")" + id + "\"," + extra + "}";
  auto j = call().JSON("POST", "/api/chat", body);
  EXPECT_EQ(j, jsonutil::Parse(R"({"message":")" + std::string(kChatTooLargeText) +
                               R"(","toolsAvailable":true,"sessionId":")" + id + R"("})")
                   .value());
  auto reqs = model_->Requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_FALSE(ContextMessage(reqs[0]).empty());
  // The last run went over the reduced prompt.
  const Json& retry = reqs.back().json["messages"];
  ASSERT_GE(retry.size(), 2u);
  for (size_t i = 0; i + 1 < retry.size(); ++i) EXPECT_EQ(retry[i]["role"], "system");
  EXPECT_EQ(retry.back()["content"], "three");
  EXPECT_TRUE(ContextMessage(reqs.back()).empty());
  EXPECT_EQ(Read(id).messages.size(), 1u);

  // Streamed route: "done" with the too-large text, stored.
  model_->Reset();
  auto frames = ParseFrames(call().Call("POST", "/api/chat/stream", body).body());
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back().event, "done");
  EXPECT_EQ(frames.back().data["message"], kChatTooLargeText);
  EXPECT_FALSE(frames.back().data.contains("toolSteps"));
  EXPECT_EQ(frames.back().data["agent"], "Fake");
  EXPECT_EQ(Read(id).messages.back().content, kChatTooLargeText);

  // A split signal: the too-large text with the steps on the plain route.
  model_->Reset();
  model_->SetDefault(fakemodel::Text("ok"));
  model_->Push(fakemodel::Text("CONTEXT_SPLIT: too big"));
  j = call().JSON("POST", "/api/chat", ChatBody("hello", id));
  EXPECT_EQ(j["message"], kChatTooLargeText);
  EXPECT_EQ(j["toolSteps"], Json::array());
  EXPECT_FALSE(j.contains("agent"));
  EXPECT_EQ(Read(id).messages.back().content, kChatTooLargeText);  // unchanged
}

TEST_F(ChatTest, WriteToolCreatesTheThreadTheReplyNames) {
  AddAgent();
  Open(/*test_tools=*/false);  // the workspace tools
  model_->SetResponder([](const fakemodel::LoggedRequest& r) -> std::optional<fakemodel::Reply> {
    if (LastContent(r).starts_with("OBSERVATION")) return fakemodel::Text("Proposed it.");
    return fakemodel::Text(ToolCall(
        "propose_change", jsonutil::Object().Put("path", "a.txt").Put("content", "hi\n").Build()));
  });
  auto j = call().JSON("POST", "/api/chat", ChatBody("Update a.txt to say hi", "", "agent"));
  EXPECT_EQ(j["message"], "Proposed it.");
  ASSERT_EQ(j["toolSteps"].size(), 1u);
  EXPECT_EQ(j["toolSteps"][0]["ok"], true) << j;
  std::string id = j["sessionId"];
  ASSERT_FALSE(id.empty());
  // The thread began with the goal; the same user text is not stored again.
  docs::Session s = Read(id);
  ASSERT_EQ(s.messages.size(), 2u);
  EXPECT_EQ(s.messages[0].content, "Update a.txt to say hi");
  EXPECT_EQ(s.messages[1].content, "Proposed it.");
  EXPECT_EQ(core::ReadFile(ws_ + "/a.txt").value(), "hello from a\n");  // only pending
}

// Credential files the agent may not read exist: three refused reads in a
// row are no path guessing, and the model is not told to stop guessing.
TEST_F(ChatTest, RefusedCredentialReadsAreNoPathGuessing) {
  AddAgent();
  Open(/*test_tools=*/false);  // the workspace tools
  for (const char* name : {".netrc", ".npmrc", ".pypirc"})
    tmp_.Write(std::string("ws/") + name, "x");
  model_->SetResponder([](const fakemodel::LoggedRequest& r) -> std::optional<fakemodel::Reply> {
    size_t seen = 0;
    for (const auto& m : r.json["messages"]) {
      seen += m["content"].get<std::string>().starts_with("OBSERVATION [read_file]");
    }
    const char* next[] = {".netrc", ".npmrc", ".pypirc"};
    if (seen < 3) return fakemodel::Text(ToolCall("read_file", PathArgs(next[seen])));
    return fakemodel::Text("Those are credential files I may not read.");
  });
  auto j = call().JSON("POST", "/api/chat", ChatBody("Show my registry logins", "", "agent"));
  EXPECT_EQ(j["message"], "Those are credential files I may not read.");
  ASSERT_EQ(j["toolSteps"].size(), 3u) << j;
  for (const auto& step : j["toolSteps"]) EXPECT_EQ(step["ok"], false) << step;
  auto reqs = model_->Requests();
  ASSERT_EQ(reqs.size(), 4u);
  for (const auto& m : reqs.back().json["messages"]) {
    EXPECT_EQ(m["content"].get<std::string>().find("STOP guessing"), std::string::npos)
        << m["content"];
  }
}

TEST_F(ChatTest, ModelFailureIs502OrErrorEvent) {
  AddAgent();
  model_->SetDefault(fakemodel::Status(500, R"({"error":"boom"})"));
  auto rec = call().Call("POST", "/api/chat", ChatBody("hello"));
  EXPECT_EQ(rec.code(), 502) << rec.body();
  auto frames = ParseFrames(call().Call("POST", "/api/chat/stream", ChatBody("hello")).body());
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back().event, "error");
  EXPECT_FALSE(frames.back().data["error"].get<std::string>().empty());
  for (const auto& f : frames) EXPECT_NE(f.event, "done");
}

// A thread that cannot store the exchange (a full disk here) never lets the
// turn end as done: the stream ends with an error that says the exchange
// was not saved, the plain route fails.
TEST_F(ChatTest, ATurnItsThreadCannotStoreEndsWithAnError) {
  AddAgent();
  std::string id = store().CreateSession(ctx(), "Say hi").value().id;
  struct stat st;
  ASSERT_EQ(::stat((ws_ + "/.quendal/sessions/" + id + "/session.json").c_str(), &st), 0);
  const std::string not_saved = std::string(chatturns::kChatNotSavedText) + ": ";
  for (const bool streamed : {true, false}) {
    SCOPED_TRACE(streamed ? "streamed" : "plain");
    model_->Push(fakemodel::Text("Hi! This answer makes the thread's file grow past the limit."));
    int code = 0;
    std::string body;
    {
      testutil::FileSizeLimit full(st.st_size + 8);
      auto rec =
          call().Call("POST", streamed ? "/api/chat/stream" : "/api/chat", ChatBody("Say hi", id));
      code = rec.code();
      body = rec.body();
    }
    if (streamed) {
      auto frames = ParseFrames(body);
      ASSERT_FALSE(frames.empty());
      for (const auto& f : frames) EXPECT_NE(f.event, "done");
      ASSERT_EQ(frames.back().event, "error");
      EXPECT_TRUE(frames.back().data["error"].get<std::string>().starts_with(not_saved))
          << frames.back().data.dump();
      EXPECT_EQ(frames.back().data["sessionId"], id);
    } else {
      EXPECT_EQ(code, 500) << body;
      EXPECT_TRUE(core::Contains(body, not_saved)) << body;
    }
    EXPECT_EQ(Read(id).messages.size(), 1u);
  }
}

TEST_F(ChatTest, FailedStreamedTurnStaysInItsThread) {
  // Refused before anything ran: no agent profile yet.
  std::string refused = store().CreateSession(ctx(), "Say hi").value().id;
  auto rec = call().Call("POST", "/api/chat/stream", ChatBody("Say hi", refused));
  EXPECT_EQ(rec.code(), 400) << rec.body();
  docs::Session s = Read(refused);
  ASSERT_EQ(s.messages.size(), 2u);
  EXPECT_EQ(s.messages[0].content, "Say hi");
  EXPECT_EQ(s.messages[1].role, "assistant");
  EXPECT_EQ(s.messages[1].kind, "error");
  EXPECT_EQ(s.messages[1].error, "No agent connected. Add an API or local agent in Settings.");
  EXPECT_EQ(s.messages[1].content, s.messages[1].error);

  AddAgent();
  struct Case {
    std::string name;
    fakemodel::Responder model;
    std::string partial;  // the answer's text, "" when nothing arrived
    size_t steps;
  };
  fakemodel::Reply dropped = fakemodel::Text("");
  dropped.chunks = {"Partial ", "answer ", "so ", "far"};
  for (int i = 0; i < 20; ++i) dropped.chunks.push_back(" and more");
  dropped.fault = fakemodel::Fault::kDropMidStream;
  std::vector<Case> cases = {
      {"a tool step, then the model fails",
       [](const fakemodel::LoggedRequest& r) -> std::optional<fakemodel::Reply> {
         if (LastContent(r).starts_with("OBSERVATION")) {
           return fakemodel::Status(401, R"({"error":"invalid api key"})");
         }
         return fakemodel::Text(ToolCall("read_file", PathArgs("a.txt")));
       },
       "", 1},
      {"part of the answer, then the stream drops",
       [dropped](const fakemodel::LoggedRequest&) -> std::optional<fakemodel::Reply> {
         return dropped;
       },
       "Partial answer so far", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id = store().CreateSession(ctx(), "What does a.txt say?").value().id;
    model_->SetResponder(c.model);
    auto frames = ParseFrames(
        call().Call("POST", "/api/chat/stream", ChatBody("What does a.txt say?", id)).body());
    ASSERT_FALSE(frames.empty());
    ASSERT_EQ(frames.back().event, "error");
    std::string error = frames.back().data["error"];
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(frames.back().data["sessionId"], id);

    s = Read(id);
    ASSERT_EQ(s.messages.size(), 2u);
    const docs::Message& m = s.messages[1];
    EXPECT_EQ(m.role, "assistant");
    EXPECT_EQ(m.kind, "error");
    EXPECT_EQ(m.error, error);
    if (c.partial.empty()) {
      EXPECT_EQ(m.content, error);
    } else {
      EXPECT_TRUE(m.content.starts_with(c.partial)) << m.content;
    }
    ASSERT_EQ(m.tool_steps.size(), c.steps);
    if (c.steps) EXPECT_EQ(m.tool_steps[0].preview, "hello from a");

    // Retry: the same prompt again is a new turn after the failed one.
    model_->SetResponder(nullptr);
    model_->Push(fakemodel::Text("It says hello."));
    call().Call("POST", "/api/chat/stream", ChatBody("What does a.txt say?", id));
    s = Read(id);
    ASSERT_EQ(s.messages.size(), 4u);
    EXPECT_EQ(s.messages[2].content, "What does a.txt say?");
    EXPECT_EQ(s.messages[3].content, "It says hello.");
    EXPECT_EQ(s.messages[3].kind, "");
  }
}

TEST_F(ChatTest, CoachThreadOffersNoTools) {
  AddAgent();
  std::string id = call().JSON("GET", "/api/workspace/preset-thread/coach")["session"]["id"];
  model_->Push(fakemodel::Text("Try this prompt."));
  auto j = call().JSON("POST", "/api/chat", ChatBody("help me", id, "agent"));
  EXPECT_EQ(j["toolsAvailable"], false);
  ASSERT_FALSE(model_->Requests().empty());
  std::string system = model_->Requests()[0].json["messages"][0]["content"];
  EXPECT_NE(system.find("Mode: Coach"), std::string::npos);
  EXPECT_NE(system.find("# No workspace tools available"), std::string::npos);
}

TEST_F(ChatTest, PlainTurnRefusesACommandThatNeedsApproval) {
  AddAgent();
  model_->SetResponder([](const fakemodel::LoggedRequest& r) -> std::optional<fakemodel::Reply> {
    if (LastContent(r).starts_with("OBSERVATION")) return fakemodel::Text("Could not run it.");
    return fakemodel::Text(
        ToolCall("run_command", jsonutil::Object().Put("command", "make").Build()));
  });
  auto j = call().JSON("POST", "/api/chat", ChatBody("run it"));
  ASSERT_EQ(j["toolSteps"].size(), 1u);
  EXPECT_EQ(j["toolSteps"][0]["ok"], false);
  EXPECT_NE(j["toolSteps"][0]["preview"].get<std::string>().find("requires approval"),
            std::string::npos);
}

// A command the program refused before anything started ran nothing: the
// thread's activity says it was refused, and so do the titles the next
// turn's prompt gives the model.
TEST_F(ChatTest, ARefusedCommandIsRecordedAsRefused) {
  Open(/*test_tools=*/false);
  AddAgent();
  std::string id = store().CreateSession(ctx(), "run it").value().id;
  struct Case {
    std::string args;  // of run_command
    std::string title;
  } cases[] = {
      {R"({"command":"make all"})", "Refused make all"},
      {R"({"command":"make","cwd":"../elsewhere"})", "Refused make"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    model_->SetResponder([&](const fakemodel::LoggedRequest& r) -> std::optional<fakemodel::Reply> {
      if (LastContent(r).starts_with("OBSERVATION")) return fakemodel::Text("Not run.");
      return fakemodel::Text(ToolCall("run_command", *jsonutil::Parse(c.args)));
    });
    auto j = call().JSON("POST", "/api/chat", ChatBody("run it", id));
    ASSERT_EQ(j["toolSteps"].size(), 1u);
    EXPECT_EQ(j["toolSteps"][0]["ok"], false);
    EXPECT_TRUE(j["toolSteps"][0]["preview"].get<std::string>().starts_with(
        "command refused, nothing ran: "))
        << j["toolSteps"][0]["preview"];
    auto events = store().ListActivityEvents(ctx(), id);
    ASSERT_TRUE(events);
    auto step = std::find_if(events->rbegin(), events->rend(),
                             [](const docs::ActivityEvent& e) { return e.kind == "file"; });
    ASSERT_NE(step, events->rend());
    EXPECT_EQ(step->title, c.title);
    EXPECT_EQ(step->status, "refused");
  }
  model_->SetResponder([](const fakemodel::LoggedRequest&) -> std::optional<fakemodel::Reply> {
    return fakemodel::Text("It was refused.");
  });
  call().JSON("POST", "/api/chat", ChatBody("what happened?", id));
  // Its lines, each ended.
  std::string context = ContextMessage(model_->Requests().back()) + "\n";
  EXPECT_NE(context.find("\n- Refused make all\n"), std::string::npos) << context;
  EXPECT_NE(context.find("\n- Refused make\n"), std::string::npos) << context;
  EXPECT_EQ(context.find("Ran make"), std::string::npos) << context;
}

// Over a real connection: the stream waits for the user's answer.
class ChatServerTest : public ChatTest {
 protected:
  void Serve() {
    router_ = *app_->Router();
    server_ = std::make_unique<httptest::Server>(
        [r = *router_](httpserver::ResponseWriter& w, httpserver::Request& req) {
          r.ServeHTTP(w, req);
        });
  }
  void TearDown() override {
    conn_.reset();
    server_.reset();
    ChatTest::TearDown();
  }
  // Sends a streamed chat and reads the reply head.
  void OpenStream(const std::string& body) {
    auto c = httptest::Conn::Dial(server_->port());
    ASSERT_TRUE(c);
    conn_ = std::make_unique<httptest::Conn>(std::move(*c));
    ASSERT_TRUE(conn_->Send("POST /api/chat/stream HTTP/1.1\r\nHost: " + server_->host() +
                            "\r\nContent-Type: application/json\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body));
    ASSERT_TRUE(conn_->ReadUntil("\r\n\r\n"));
  }
  // Reads frames up to and including the named event.
  std::optional<Frame> WaitFor(std::string_view event) { return WaitOn(*conn_, event); }
  // The same on another connection; `seen` gets the names of every frame read.
  static std::optional<Frame> WaitOn(httptest::Conn& conn, std::string_view event,
                                     std::vector<std::string>* seen = nullptr) {
    for (;;) {
      auto text = conn.ReadUntil("\n\n");
      if (!text) return std::nullopt;
      size_t e = text->find("event: ");
      if (e == std::string::npos) continue;
      auto frames = ParseFrames(text->substr(e));
      if (frames.empty()) continue;
      if (seen) seen->push_back(frames[0].event);
      if (frames[0].event == event) return frames[0];
    }
  }
  // Opens a GET that streams (the live events of a thread) and reads its head.
  httptest::Conn OpenGet(const std::string& path) {
    auto c = httptest::Conn::Dial(server_->port());
    EXPECT_TRUE(c);
    EXPECT_TRUE(c->Send("GET " + path + " HTTP/1.1\r\nHost: " + server_->host() + "\r\n\r\n"));
    EXPECT_TRUE(c->ReadUntil("\r\n\r\n"));
    return std::move(*c);
  }
  // Answers a question as a page does.
  int Answer(const std::string& id, const std::string& decision) {
    return call()
        .Call("POST", "/api/commands/approve",
              R"({"id":")" + id + R"(","decision":")" + decision + R"("})")
        .code();
  }
  void UseCommandModel() {
    model_->SetResponder([](const fakemodel::LoggedRequest& r) -> std::optional<fakemodel::Reply> {
      std::string last = LastContent(r);
      if (last.starts_with("OBSERVATION")) return fakemodel::Text("Ran: " + last.substr(0, 60));
      return fakemodel::Text(
          ToolCall("run_command", jsonutil::Object().Put("command", "make").Build()));
    });
  }

  std::optional<httpserver::Router> router_;
  std::unique_ptr<httptest::Server> server_;
  std::unique_ptr<httptest::Conn> conn_;
};

TEST_F(ChatServerTest, CommandApprovalRoundTrip) {
  AddAgent();
  UseCommandModel();
  Serve();
  OpenStream(ChatBody("run the tests"));
  auto ask = WaitFor("command_approval");
  ASSERT_TRUE(ask);
  EXPECT_EQ(ask->data["command"], "make test");
  EXPECT_EQ(ask->data["destructive"], false);
  std::string id = ask->data["id"];

  std::string approve = R"({"id":")" + id + R"(","decision":"allow_once"})";
  auto resp = httptest::Do(server_->port(), "POST", "/api/commands/approve",
                           "Content-Type: application/json\r\n", approve);
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 200) << resp->body;

  auto done = WaitFor("done");
  ASSERT_TRUE(done);
  ASSERT_EQ(done->data["toolSteps"].size(), 1u);
  EXPECT_EQ(done->data["toolSteps"][0]["ok"], true);
  EXPECT_EQ(done->data["toolSteps"][0]["preview"], "exit code: 0\nall good");
}

TEST_F(ChatServerTest, ClientHangUpEndsTheWait) {
  AddAgent();
  UseCommandModel();
  Serve();
  OpenStream(ChatBody("run the tests"));
  ASSERT_TRUE(WaitFor("command_approval"));
  EXPECT_EQ(app_->commandGate().approvals()->PendingCount(), 1u);
  conn_->Close();
  // The request's context ends, and with it the pending approval.
  EXPECT_TRUE(
      testutil::Eventually([&] { return app_->commandGate().approvals()->PendingCount() == 0; }));
}

// A page that closes while its turn waits for an approval: the turn ends as
// stopped and so does the job the page had claimed for it, so the thread's
// next message runs instead of waiting for the job to time out. While it
// waits, the approval is listed with its thread for any page that opens.
// With the page still there, the job stays the page's to complete.
TEST_F(ChatServerTest, AbandonedTurnEndsItsClaimedJob) {
  AddAgent();
  UseCommandModel();
  Serve();
  for (bool hang_up : {true, false}) {
    SCOPED_TRACE(hang_up ? "client hangs up" : "client stays");
    std::string id = store().CreateSession(ctx(), "Run the tests").value().id;
    std::string jobs = "/api/sessions/" + id + "/jobs";
    for (std::string text : {"Please run the tests now.", "ok so next"}) {
      call().JSON("POST", jobs, R"({"kind":"chat","text":")" + text + R"("})");
    }
    std::string job = call().JSON("POST", jobs + "/claim?kinds=chat", "{}")["job"]["id"];
    OpenStream(ChatBody("Please run the tests now.", id, "agent", R"("jobId":")" + job + R"(")"));
    auto ask = WaitFor("command_approval");
    ASSERT_TRUE(ask);
    EXPECT_EQ(ask->data["sessionId"], id);
    auto pending = call().JSON("GET", "/api/commands/pending");
    ASSERT_EQ(pending["pending"].size(), 1u) << pending.dump();
    EXPECT_EQ(pending["pending"][0], ask->data);

    if (hang_up) {
      conn_->Close();
      ASSERT_TRUE(testutil::Eventually([&] { return Read(id).jobs[0].status == "cancelled"; }))
          << Read(id).jobs[0].status;
      EXPECT_EQ(call().JSON("GET", "/api/commands/pending")["pending"].size(), 0u);
      docs::Session s = Read(id);
      EXPECT_EQ(s.messages.back().kind, "cancelled");
      // The page that comes back runs the next message at once.
      auto next = call().JSON("POST", jobs + "/claim?kinds=chat", "{}");
      EXPECT_EQ(next["job"]["text"], "ok so next");
      continue;
    }
    std::string approve =
        R"({"id":")" + ask->data["id"].get<std::string>() + R"(","decision":"reject"})";
    ASSERT_EQ(call().Call("POST", "/api/commands/approve", approve).code(), 200);
    ASSERT_TRUE(WaitFor("done"));
    EXPECT_EQ(Read(id).jobs[0].status, "running");
    call().JSON("POST", jobs + "/" + job + "/complete", R"({"status":"done"})");
    EXPECT_EQ(Read(id).jobs[0].status, "done");
  }
}

// A turn that waits for the user's answer keeps its stream alive (the page
// counts silence against the turn), and says when the wait is over and how,
// so the page that asked drops its question also when another page
// answered it.
TEST_F(ChatServerTest, AWaitingQuestionKeepsTheStreamAliveAndSaysHowItEnded) {
  approval_heartbeat_ = std::chrono::milliseconds(5);
  Open(/*test_tools=*/true);
  AddAgent();
  UseCommandModel();
  Serve();
  for (std::string decision : {"allow_once", "reject"}) {
    SCOPED_TRACE(decision);
    OpenStream(ChatBody("run the tests", "", "agent"));
    auto ask = WaitFor("command_approval");
    ASSERT_TRUE(ask);
    for (int i = 0; i < 3; ++i) {
      auto beat = WaitFor("heartbeat");
      ASSERT_TRUE(beat);
      EXPECT_TRUE(core::ParseRFC3339(beat->data["at"].get<std::string>())) << beat->data.dump();
    }
    ASSERT_EQ(Answer(ask->data["id"], decision), 200);
    std::vector<std::string> seen;
    auto end = WaitOn(*conn_, "command_approval_end", &seen);
    ASSERT_TRUE(end);
    EXPECT_EQ(end->data, jsonutil::Object()
                             .Put("id", ask->data["id"].get<std::string>())
                             .Put("decision", decision)
                             .Build());
    // Said before the command's step, and no heartbeat once it is answered.
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "tool"), 0);
    seen.clear();
    ASSERT_TRUE(WaitOn(*conn_, "done", &seen));
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "heartbeat"), 0);
  }
}

// Two pages: one runs the turn, the other follows the thread's live events.
// The question shows in the thread's snapshot while it waits, and leaves it
// once answered, so the other page drops it without a reload.
TEST_F(ChatServerTest, TheThreadsLiveEventsListItsWaitingQuestion) {
  events_heartbeat_ = std::chrono::hours(1);
  Open(/*test_tools=*/true);
  AddAgent();
  UseCommandModel();
  Serve();
  std::string id = store().CreateSession(ctx(), "Run the tests").value().id;
  httptest::Conn events = OpenGet("/api/sessions/" + id + "/events");
  auto first = WaitOn(events, "snapshot");
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->data.contains("approvals")) << first->data.dump();

  OpenStream(ChatBody("run the tests", id, "agent"));
  auto ask = WaitFor("command_approval");
  ASSERT_TRUE(ask);
  // The next published snapshot that lists questions as `want` says (the
  // stream's own heartbeat snapshots do not come in this test); none when
  // the stream falls silent first.
  auto next = [&](bool want) -> std::optional<Frame> {
    for (;;) {
      auto f = WaitOn(events, "status");
      if (!f || f->data.contains("approvals") == want) return f;
    }
  };
  auto shown = next(true);
  ASSERT_TRUE(shown) << "no snapshot lists the waiting question";
  EXPECT_EQ(shown->data["approvals"], Json::array({ask->data}));

  ASSERT_EQ(Answer(ask->data["id"], "reject"), 200);
  EXPECT_TRUE(next(false)) << "no snapshot drops the answered question";
  ASSERT_TRUE(WaitFor("done"));
}

// A claim is good for one turn: a stream for a job nobody claimed, or for
// one whose turn another request runs, is refused, and the refused request
// going away ends nothing of the turn that runs.
TEST_F(ChatServerTest, AClaimedJobRunsOneTurn) {
  AddAgent();
  UseCommandModel();
  Serve();
  std::string id = store().CreateSession(ctx(), "Run the tests").value().id;
  std::string jobs = "/api/sessions/" + id + "/jobs";
  call().JSON("POST", jobs, R"({"kind":"chat","text":"Please run the tests now."})");
  std::string queued = call().JSON("GET", jobs)["jobs"][0]["id"];
  // The reply of a turn for the job, over a connection of its own that
  // closes once the reply has begun (a turn that runs then stops).
  auto turnFor = [&](const std::string& route, const std::string& job) {
    std::string body =
        ChatBody("Please run the tests now.", id, "agent", R"("jobId":")" + job + R"(")");
    auto c = httptest::Conn::Dial(server_->port());
    EXPECT_TRUE(c);
    EXPECT_TRUE(c->Send("POST " + route + " HTTP/1.1\r\nHost: " + server_->host() +
                        "\r\nContent-Type: application/json\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body));
    auto head = c->ReadUntil("\r\n\r\n");
    std::string reply = head ? *head : "";
    if (reply.find(" 409 ") != std::string::npos) {
      if (auto rest = c->ReadUntil("}")) reply += *rest;
    }
    return reply;
  };
  auto refused = [&](const std::string& job) {
    return turnFor("/api/chat/stream", job).find(" 409 ") != std::string::npos;
  };
  for (const char* route : {"/api/chat/stream", "/api/chat"}) {
    SCOPED_TRACE(route);
    std::string reply = turnFor(route, queued);
    EXPECT_NE(reply.find(" 409 "), std::string::npos) << reply;
    EXPECT_NE(reply.find("\"code\":\"job_not_claimed\""), std::string::npos) << reply;
  }
  EXPECT_EQ(Read(id).jobs[0].status, "queued");

  std::string job = call().JSON("POST", jobs + "/claim?kinds=chat", "{}")["job"]["id"];
  OpenStream(ChatBody("Please run the tests now.", id, "agent", R"("jobId":")" + job + R"(")"));
  auto ask = WaitFor("command_approval");
  ASSERT_TRUE(ask);
  EXPECT_TRUE(refused(job));
  EXPECT_EQ(Read(id).jobs[0].status, "running");
  ASSERT_EQ(Answer(ask->data["id"], "allow_once"), 200);
  ASSERT_TRUE(WaitFor("done"));
  EXPECT_EQ(Read(id).jobs[0].status, "running");
  call().JSON("POST", jobs + "/" + job + "/complete", R"({"status":"done"})");
  EXPECT_EQ(Read(id).jobs[0].status, "done");
  EXPECT_TRUE(refused(job));
}

TEST_F(ChatServerTest, StoppedTurnKeepsItsPartialAnswer) {
  AddAgent();
  fakemodel::Reply slow = fakemodel::Text("");
  slow.chunks = {"Partial ", "answer"};
  for (int i = 0; i < 50; ++i) slow.chunks.push_back(" more");
  slow.chunk_delay = std::chrono::milliseconds(100);
  model_->SetDefault(slow);
  std::string id = store().CreateSession(ctx(), "Tell me a long story").value().id;
  Serve();
  OpenStream(ChatBody("Tell me a long story", id));
  ASSERT_TRUE(WaitFor("delta"));
  ASSERT_TRUE(WaitFor("delta"));
  conn_->Close();
  std::optional<docs::Message> kept;
  testutil::Eventually([&] {
    docs::Session s = Read(id);
    if (s.messages.size() == 2) kept = s.messages[1];
    return kept.has_value();
  });
  ASSERT_TRUE(kept) << "the stopped turn was not stored";
  EXPECT_EQ(kept->kind, "cancelled");
  EXPECT_TRUE(kept->content.starts_with("Partial answer")) << kept->content;
  EXPECT_FALSE(kept->error.empty());
}

TEST_F(ChatServerTest, CommandLineChat) {
  AddAgent();
  model_->Push(fakemodel::Text("The answer is 42."));
  Serve();
  testutil::ScopedEnv url("ZORVAK_TIDEWELL_URL", server_->url());
  std::vector<std::string> pargs = {"qd"};
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  int code = cli::Run(tmp_.Sub("appdir"), "qd", {"chat", "--file", "a.txt", "why?"}, pargs);
  std::string out = testing::internal::GetCapturedStdout();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(code, 0) << err;
  EXPECT_EQ(out, "The answer is 42.\n");
  // (The server's request log shares stderr.)
  EXPECT_NE(err.find("# via Fake (fake-1)\n"), std::string::npos) << err;
  // The attached file reached the prompt.
  ASSERT_FALSE(model_->Requests().empty());
  std::string context = ContextMessage(model_->Requests()[0]);
  EXPECT_NE(context.find("### a.txt\n```\nhello from a\n"), std::string::npos) << context;
}

// ---- Prompt context ----------------------------------------------------------

// The git status block of a folder mid-merge whose MERGE_MSG is a link to
// a file of the user's elsewhere carries nothing of that file to the model.
TEST_F(ChatTest, PromptContextNeverReadsAMergeMessageThroughALink) {
  const std::string secret = tmp_.Write("home/.git-credentials", "https://me:tok3n-XYZ@host\n");
  ASSERT_EQ(std::system(("cd '" + ws_ +
                         "' && git init -q -b main && git add -A && git -c user.email=t@t "
                         "-c user.name=t commit -qm base && git checkout -q -b side && "
                         "echo side > a.txt && git -c user.email=t@t -c user.name=t commit -qam "
                         "side && git checkout -q main && echo main > a.txt && git -c "
                         "user.email=t@t -c user.name=t commit -qam main && (git -c "
                         "user.email=t@t -c user.name=t merge side >/dev/null 2>&1; true) && "
                         "rm .git/MERGE_MSG && ln -s '" +
                         secret + "' .git/MERGE_MSG")
                            .c_str()),
            0);
  app_->workspace().Build(ws_, false);
  chatRequest req;
  prompt::ContextSummary summary = app_->chatTurns().PromptContext(ctx(), req, "ask");
  ASSERT_TRUE(summary.git);
  EXPECT_TRUE(summary.git->merge_in_progress);
  EXPECT_EQ(summary.git->merge_message, "");
}

TEST_F(ChatTest, PromptContextFollowsTheSelection) {
  tmp_.Write("ws/AGENTS.md", "Use tabs.\n");
  tmp_.Write("ws/b.txt", "bee\n");
  tmp_.Write("ws/bin.dat", std::string("\x00\x01\x02\x03", 4));
  ASSERT_EQ(std::system(("cd '" + ws_ +
                         "' && git init -q -b main && git add -A && git -c user.email=t@t "
                         "-c user.name=t commit -qm base && echo x >> a.txt")
                            .c_str()),
            0);
  app_->workspace().Build(ws_, false);
  std::string id = store().CreateSession(ctx(), "the goal").value().id;
  {
    docs::Session s = Read(id);
    s.test_results.push_back(
        {.command = "make test", .exit_code = 2, .stdout_text = "out\n", .stderr_text = "err\n"});
    ASSERT_TRUE(store().SaveSession(ctx(), s));
  }
  for (std::string title : {"Read a.txt", "Edited b.txt"}) {
    docs::ActivityEvent ev;
    ev.kind = "file";
    ev.title = title;
    ASSERT_TRUE(store().AppendActivityEvent(ctx(), id, ev));
  }

  // No selection: every section but attached files.
  chatRequest req;
  req.session_id = " " + id + " ";
  prompt::ContextSummary all = app_->chatTurns().PromptContext(ctx(), req, "ask");
  ASSERT_TRUE(all.workspace);
  EXPECT_TRUE(all.workspace->selected);
  EXPECT_EQ(all.workspace->name, "ws");
  EXPECT_EQ(all.workspace->root, ws_);
  EXPECT_EQ(all.agents_guide, "Use tabs.\n");
  ASSERT_TRUE(all.git);
  EXPECT_TRUE(all.git->available);
  EXPECT_EQ(all.git->branch, "main");
  EXPECT_GE(all.git->changed, 1);
  EXPECT_NE(all.git->short_status.find("a.txt"), std::string::npos);
  EXPECT_FALSE(all.compact_git);
  ASSERT_TRUE(all.session);
  EXPECT_EQ(all.session->goal, "the goal");
  // The store keeps the thread memory up to date on every save.
  EXPECT_FALSE(all.thread_memory.empty());
  EXPECT_EQ(all.thread_memory, core::TrimSpaceCopy(Read(id).thread_memory));
  ASSERT_TRUE(all.command);
  EXPECT_EQ(all.command->output, "out\nerr\n");
  EXPECT_EQ(all.command->exit_code, 2);
  EXPECT_EQ(all.activity, (std::vector<std::string>{"Read a.txt", "Edited b.txt"}));
  EXPECT_TRUE(all.files.empty());

  // Every flag off, no files, no review: nothing to render.
  req.context = chatContextSel{};
  EXPECT_TRUE(app_->chatTurns().PromptContext(ctx(), req, "ask").Empty());

  // Seven files: the first six places are used, failures included; a sent
  // command replaces the thread's test result.
  req.context = chatContextSel{
      .workspace = true,
      .files = {"a.txt", "missing.txt", "bin.dat", "b.txt", "../outside", "a.txt", "b.txt"},
      .command = chatCmdContext{"npm test", 1, "failed"}};
  prompt::ContextSummary picked = app_->chatTurns().PromptContext(ctx(), req, "sourcetree");
  std::vector<std::string> paths;
  for (const auto& f : picked.files) paths.push_back(f.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"a.txt", "b.txt", "a.txt"}));
  EXPECT_EQ(picked.files[1].preview, "bee\n");
  EXPECT_EQ(picked.workspace->selected_files, 3);
  ASSERT_TRUE(picked.command);
  EXPECT_EQ(picked.command->command, "npm test");
  EXPECT_FALSE(picked.git);
  EXPECT_FALSE(picked.session);
  // Source-tree mode gathers neither the gist nor AGENTS.md.
  EXPECT_TRUE(picked.repo_gist.empty());
  EXPECT_TRUE(picked.agents_guide.empty());

  req.context = chatContextSel{.git = true};
  EXPECT_TRUE(app_->chatTurns().PromptContext(ctx(), req, " SourceTree ").compact_git);

  // A review only with a path.
  req.review = chatReviewCtx{.path = "  ", .diff = "d"};
  EXPECT_FALSE(app_->chatTurns().PromptContext(ctx(), req, "ask").change_review);
  req.review->path = "a.txt";
  auto reviewed = app_->chatTurns().PromptContext(ctx(), req, "ask");
  ASSERT_TRUE(reviewed.change_review);
  EXPECT_EQ(reviewed.change_review->diff, "d");

  // Without a workspace the section says so.
  app_->workspace().Clear();
  prompt::ContextSummary none = app_->chatTurns().PromptContext(ctx(), chatRequest{}, "ask");
  ASSERT_TRUE(none.workspace);
  EXPECT_FALSE(none.workspace->selected);
  EXPECT_TRUE(none.repo_gist.empty());
  EXPECT_NE(prompt::renderContext(none).find(
                "- No workspace selected. Ask the user to open a folder before inspecting files."),
            std::string::npos);
}

// The workspace made a git repository with one uncommitted change, and a
// git first on PATH that logs each run before it hands over to the real one.
class LoggedGit {
 public:
  LoggedGit(const testutil::TempDir& tmp, const std::string& ws)
      : log_(tmp.Sub("git.log")), real_(*process::LookPath("git")) {
    EXPECT_EQ(std::system(("cd '" + ws +
                           "' && git init -q -b main && git add -A && git -c user.email=t@t "
                           "-c user.name=t commit -qm base && echo x >> a.txt")
                              .c_str()),
              0);
    std::string bin = tmp.Mkdir("bin");
    testutil::WriteScript(bin + "/git",
                          "echo \"$*\" >> '" + log_ + "'\nexec '" + real_ + "' \"$@\"\n");
    path_ = std::make_unique<testutil::ScopedEnv>("PATH", bin + ":" + core::Getenv("PATH"));
  }
  const std::string& real() const { return real_; }
  // Whether a run since the last call of Runs had `args` among its
  // arguments (runs in the background keep coming while it looks).
  bool Ran(const std::string& args) const {
    return core::Contains(testutil::ReadFileOrEmpty(log_), args);
  }
  // The runs since the last call, one line of arguments each.
  std::vector<std::string> Runs() {
    std::string text = core::TrimSpaceCopy(testutil::ReadFileOrEmpty(log_));
    ::unlink(log_.c_str());
    if (text.empty()) return {};
    return core::Split(text, "\n");
  }

 private:
  std::string log_;
  std::string real_;
  std::unique_ptr<testutil::ScopedEnv> path_;
};

TEST_F(ChatTest, PromptContextAsksGitOnlyAboutWhatChanged) {
  LoggedGit git(tmp_, ws_);
  const std::string& real_git = git.real();
  // Readings of the working tree stay good for the whole test, however slow
  // the machine.
  gitfacts::SetDefaultWorkTreeBound(std::chrono::hours(1));
  struct RestoreBound {
    ~RestoreBound() { gitfacts::SetDefaultWorkTreeBound(gitfacts::kWorkTreeBound); }
  } restore_bound;
  auto runs = [&] { return git.Runs().size(); };
  app_->workspace().Build(ws_, false);
  // Opening the workspace writes its repo gist into the folder and reads the
  // status in the background: both happen before the turns compared here.
  app_->workspace().RefreshGit(ctx());
  ASSERT_TRUE(testutil::Eventually([&] { return git.Ran("status --porcelain -z"); }));

  chatRequest req;
  prompt::ContextSummary first = app_->chatTurns().PromptContext(ctx(), req, "ask");
  ASSERT_TRUE(first.git);
  EXPECT_NE(first.git->short_status.find(" M a.txt"), std::string::npos);
  EXPECT_NE(first.repo_gist.find("- git branch: main"), std::string::npos) << first.repo_gist;
  EXPECT_GT(runs(), 0);
  // The next turn finds HEAD, the refs and the index as they were.
  prompt::ContextSummary second = app_->chatTurns().PromptContext(ctx(), req, "ask");
  EXPECT_EQ(runs(), 0);
  ASSERT_TRUE(second.git);
  EXPECT_EQ(second.git->short_status, first.git->short_status);
  EXPECT_EQ(second.git->branch, "main");
  EXPECT_EQ(second.git->changed, first.git->changed);
  EXPECT_EQ(second.repo_gist, first.repo_gist);
  // Staging changes the index: the git section is read again.
  ASSERT_EQ(std::system(("cd '" + ws_ + "' && '" + real_git + "' add a.txt").c_str()), 0);
  prompt::ContextSummary staged = app_->chatTurns().PromptContext(ctx(), req, "ask");
  EXPECT_GT(runs(), 0);
  ASSERT_TRUE(staged.git);
  EXPECT_NE(staged.git->short_status.find("M  a.txt"), std::string::npos)
      << staged.git->short_status;
}

// Opening the workspace reads what a turn's git needs first (the
// configuration listing every guarded run reads, and the status, in the
// background and without taking the index lock); the turn itself then runs
// no git at all.
TEST_F(ChatTest, FirstTurnAfterOpeningRunsNoGit) {
  LoggedGit git(tmp_, ws_);
  // The fixture's configuration was written a moment ago; count it as
  // settled so its reading is kept like any other. Readings of the working
  // tree stay good for the whole test, however slow the machine.
  gitstore::SetConfigSettleTime(std::chrono::nanoseconds(0));
  gitfacts::SetDefaultWorkTreeBound(std::chrono::hours(1));
  struct Restore {
    ~Restore() {
      gitstore::SetConfigSettleTime(gitstore::kConfigSettleTime);
      gitfacts::SetDefaultWorkTreeBound(gitfacts::kWorkTreeBound);
    }
  } restore;
  app_->workspace().Build(ws_, false);
  app_->workspace().RefreshGit(ctx());
  testutil::Eventually([&] { return git.Ran("status --porcelain -z"); });
  std::vector<std::string> opening = git.Runs();
  auto status_run = std::find_if(opening.begin(), opening.end(), [](const std::string& run) {
    return core::Contains(run, "status --porcelain -z");
  });
  ASSERT_NE(status_run, opening.end()) << core::Join(opening, "\n");
  EXPECT_TRUE(core::Contains(*status_run, "--no-optional-locks")) << *status_run;

  chatRequest req;
  prompt::ContextSummary summary = app_->chatTurns().PromptContext(ctx(), req, "ask");
  ASSERT_TRUE(summary.git);
  EXPECT_EQ(summary.git->short_status, " M a.txt\n");
  EXPECT_EQ(summary.git->changed, 1);
  std::vector<std::string> runs = git.Runs();
  EXPECT_TRUE(runs.empty()) << core::Join(runs, "\n");
}

// In a repository whose work tree the kernel watches for the workspace, a
// turn long after the last (here past the work-tree bound at once) runs no
// git while nothing changed; a file made anywhere in the tree has the next
// turn read the status again.
TEST_F(ChatTest, TurnsPastTheBoundRunNoGitWhileTheWorkTreeIsUnchanged) {
  LoggedGit git(tmp_, ws_);
  gitstore::SetConfigSettleTime(std::chrono::nanoseconds(0));
  gitfacts::SetDefaultWorkTreeBound(std::chrono::nanoseconds(1));
  struct Restore {
    ~Restore() {
      gitstore::SetConfigSettleTime(gitstore::kConfigSettleTime);
      gitfacts::SetDefaultWorkTreeBound(gitfacts::kWorkTreeBound);
    }
  } restore;
  app_->workspace().Build(ws_, false);
  app_->workspace().RefreshGit(ctx());
  auto facts = app_->workspace().Read(&workspacescope::Scoped::git_facts);
  ASSERT_TRUE(facts);
  ASSERT_TRUE(testutil::Eventually([&] { return facts->WatchHolds(); }));
  // A reading under the watch (one in the background may be older).
  (void)facts->Get(ctx(), gitfacts::kShortStatus | gitfacts::kEntries, /*fresh_status=*/true);
  auto status = [&] {
    prompt::ContextSummary c = app_->chatTurns().PromptContext(ctx(), chatRequest{}, "ask");
    return c.git ? c.git->short_status : std::string("(no git)");
  };
  auto status_runs = [&] {
    std::vector<std::string> runs = git.Runs();
    return std::count_if(runs.begin(), runs.end(),
                         [](const std::string& r) { return core::Contains(r, " status "); });
  };
  (void)git.Runs();
  for (int turn = 0; turn < 3; ++turn) {
    EXPECT_EQ(status(), " M a.txt\n");
    EXPECT_EQ(status_runs(), 0) << "turn " << turn;
  }
  ASSERT_TRUE(core::WriteFileAtomic(ws_ + "/new.txt", "new\n"));
  EXPECT_EQ(status(), " M a.txt\n?? new.txt\n");
  EXPECT_GT(status_runs(), 0);
}

// The workspace a repository with one change, opened, with its status read
// once; readings of the working tree stay good for the whole test, however
// slow the machine, so only a write that marks them stale makes the next
// turn read the status again.
class KeptStatusTest : public ChatTest {
 protected:
  void SetUp() override {
    ChatTest::SetUp();
    // The routes on a thread answer for a thread there is: made before the
    // status is first read.
    thread_ = store().CreateSession(ctx(), "g").value().id;
    git_ = std::make_unique<LoggedGit>(tmp_, ws_);
    gitfacts::SetDefaultWorkTreeBound(std::chrono::hours(1));
    app_->workspace().Build(ws_, false);
    app_->workspace().RefreshGit(ctx());
    ASSERT_TRUE(testutil::Eventually([&] { return git_->Ran("status --porcelain -z"); }));
    ASSERT_EQ(PromptStatus(), " M a.txt\n");
  }
  void TearDown() override {
    ChatTest::TearDown();
    gitfacts::SetDefaultWorkTreeBound(gitfacts::kWorkTreeBound);
  }
  // The short status the next turn's prompt sees.
  std::string PromptStatus() {
    prompt::ContextSummary c = app_->chatTurns().PromptContext(ctx(), chatRequest{}, "ask");
    return c.git ? c.git->short_status : std::string("(no git)");
  }

  gitstore::IsolatedGit isolated_;
  std::unique_ptr<LoggedGit> git_;
  std::string thread_;
};

// What the server writes itself (a keep, an undo, a file renamed or
// removed, a discard) is not all in the files git's facts watch: once such
// a route has run, the next turn reads the status afresh, however long
// readings stay good. A route that only reads leaves the kept one in place,
// and so does a chat turn that ran no command (its agent only proposes
// changes): the next turn, sent at once, finds it.
TEST_F(KeptStatusTest, OwnWritesMakeTheKeptStatusStale) {
  LoggedGit& git = *git_;
  auto pending = changes::NewStore(ws_ + "/.quendal/sessions", ws_, tmp_.Sub("appdir"));
  auto status_now = [&] { return PromptStatus(); };
  AddAgent();
  const std::string& s1 = thread_;
  auto turn = [&](const std::string& route) {
    model_->Push(fakemodel::Text("Noted."));
    EXPECT_EQ(caller_->Call("POST", route, ChatBody("hello")).code(), 200);
  };

  struct Case {
    std::string name;
    std::function<void()> act;
    std::string want;  // the short status the next turn sees
    bool read_again = true;
  } cases[] = {
      {"a route that only reads", [&] { caller_->JSON("GET", "/api/sessions/" + s1 + "/changes"); },
       " M a.txt\n", false},
      {"a chat turn", [&] { turn("/api/chat"); }, " M a.txt\n", false},
      {"a streamed chat turn", [&] { turn("/api/chat/stream"); }, " M a.txt\n", false},
      {"keep all",
       [&] {
         ASSERT_TRUE(pending->RecordEdits(ctx(), s1, {{"kept.txt", "kept\n", ""}}));
         caller_->JSON("POST", "/api/sessions/" + s1 + "/changes/keep-all");
       },
       " M a.txt\n?? kept.txt\n"},
      {"rename",
       [&] {
         caller_->JSON("POST", "/api/workspace/rename", R"({"from":"kept.txt","to":"moved.txt"})");
       },
       " M a.txt\n?? moved.txt\n"},
      {"delete", [&] { caller_->JSON("POST", "/api/workspace/delete", R"({"path":"moved.txt"})"); },
       " M a.txt\n"},
      {"keep, then undo all",
       [&] {
         ASSERT_TRUE(pending->RecordEdits(ctx(), s1, {{"a.txt", "hello from a\n", ""}}));
         caller_->JSON("POST", "/api/sessions/" + s1 + "/changes/keep-all");
         (void)status_now();
         (void)git.Runs();
         caller_->JSON("POST", "/api/sessions/" + s1 + "/changes/undo-all");
       },
       " M a.txt\n"},
      {"discard all",
       [&] {
         ASSERT_TRUE(pending->RecordEdits(ctx(), s1, {{"b.txt", "b\n", ""}}));
         caller_->JSON("POST", "/api/sessions/" + s1 + "/changes/discard-all");
       },
       " M a.txt\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)git.Runs();
    c.act();
    EXPECT_EQ(status_now(), c.want);
    std::vector<std::string> runs = git.Runs();
    bool read = std::any_of(runs.begin(), runs.end(), [](const std::string& run) {
      return core::Contains(run, "status --porcelain -z");
    });
    EXPECT_EQ(read, c.read_again) << core::Join(runs, "\n");
  }
}

// Agents' loops write without a request (an autonomous run on its own task,
// a chat turn's command): where the server writes the work tree itself (the
// workspace's pending-change store, its command runner), the kept status is
// stale at once; git's own writes (stage, commit) change the files the facts
// watch. Each status read after such a write is fresh.
TEST_F(KeptStatusTest, WritesBelowTheRoutesMakeTheKeptStatusStale) {
  workspacescope::Scoped s = app_->workspace().Get();
  auto run = [&](std::string command, std::vector<std::string> args) {
    commandrunner::Request req;
    req.command = std::move(command);
    req.args = std::move(args);
    auto [ran, st] = s.commands->Run(ctx(), req);
    ASSERT_TRUE(st) << st.error().message();
    ASSERT_EQ(ran.exit_code, 0) << ran.stderr_text;
  };

  struct Case {
    std::string name;
    std::function<void()> act;
    std::string want;  // the short status the next read sees
  } cases[] = {
      {"a keep by the workspace's store",
       [&] {
         ASSERT_TRUE(s.changes->RecordEdits(ctx(), "s1", {{"kept.txt", "kept\n", ""}}));
         ASSERT_TRUE(s.changes->KeepAll(ctx(), "s1"));
       },
       " M a.txt\n?? kept.txt\n"},
      {"its undo", [&] { ASSERT_TRUE(s.changes->UndoAll(ctx(), "s1")); }, " M a.txt\n"},
      {"a keep of one path",
       [&] {
         ASSERT_TRUE(s.changes->RecordEdits(ctx(), "s2", {{"one.txt", "one\n", ""}}));
         ASSERT_TRUE(s.changes->KeepPath(ctx(), "s2", "one.txt"));
       },
       " M a.txt\n?? one.txt\n"},
      {"a command the runner ran", [&] { run("rm", {"one.txt"}); }, " M a.txt\n"},
      {"a command that made a file", [&] { run("touch", {"made.txt"}); },
       " M a.txt\n?? made.txt\n"},
      {"a stage", [&] { ASSERT_TRUE(s.git->StagePath(ctx(), "made.txt")); },
       " M a.txt\nA  made.txt\n"},
      {"a commit",
       [&] {
         auto done = s.git->WorkspaceCommit(ctx(), "add made", {});
         ASSERT_TRUE(done) << done.error().message();
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.act();
    EXPECT_EQ(PromptStatus(), c.want);
  }
}

TEST_F(ChatTest, ContextLimitsFallBackForAnUnknownAgent) {
  ChatLimits limits = app_->chatTurns().ContextLimits(ctx(), "no-such-agent");
  EXPECT_EQ(limits.context_tokens, 8192);
  EXPECT_FALSE(limits.local_model);
  EXPECT_TRUE(limits.profile.name.empty());
}

// ---- Editor completion -------------------------------------------------------

TEST_F(ChatTest, EditorCompletion) {
  auto none = call().JSON("POST", "/api/editor/complete", R"({"prefix":"x"})", 400);
  EXPECT_EQ(none["code"], "no_agent");
  EXPECT_EQ(none["error"], "Connect an agent to use AI completions.");
  EXPECT_EQ(call().Call("POST", "/api/editor/complete", "[").code(), 400);

  AddAgent();
  model_->Push(fakemodel::Text("```go\nfmt.Println(x)\n\n  y++\n```\n"));
  std::string prefix = "\n" + std::string(12000, 'p') + "Q\n\t  ";  // 12001 bytes once trimmed
  std::string suffix = std::string(3999, 's') + "TZ";               // 4001 bytes
  Json body = jsonutil::Object()
                  .Put("path", " main.go ")
                  .Put("language", "go")
                  .Put("prefix", prefix)
                  .Put("suffix", suffix)
                  .Build();
  auto j = call().JSON("POST", "/api/editor/complete", jsonutil::Marshal(body));
  EXPECT_EQ(j["completion"], "fmt.Println(x)\n\n  y++");

  auto reqs = model_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  const Json& sent = reqs[0].json;
  EXPECT_FALSE(sent.contains("temperature"));
  EXPECT_FALSE(sent.contains("max_tokens"));
  EXPECT_EQ(sent["messages"][0]["content"],
            "You are an inline code completion engine inside Zorvak Tidewell. Output raw insert "
            "text only.");
  std::string want = "File: main.go (go)\n\n--- text before cursor ---\n" +
                     std::string(11999, 'p') + "Q\n--- text after cursor ---\n" +
                     std::string(3999, 's') +
                     "T\n\nReturn ONLY the code to insert at the cursor. No markdown fences, no "
                     "explanation.";
  EXPECT_EQ(sent["messages"][1]["content"], want);

  model_->Push(fakemodel::Status(500, "down"));
  EXPECT_EQ(call().Call("POST", "/api/editor/complete", R"({"prefix":"x"})").code(), 502);
}

}  // namespace
}  // namespace quendaldesktop
