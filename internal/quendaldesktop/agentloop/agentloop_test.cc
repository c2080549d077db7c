/*
 * Tests the adapter between agents and the shared loop, first with a scripted agent that cannot
 * stream, then over a fake model server that streams. The scripted runs check usage sums and
 * message conversion; the server run takes the loop through two tool calls, a context overflow and
 * the retry. Replies are queued in the order in which the loop must ask for them, so a call too
 * many or too few shows up as a failure.
 */
#include "internal/quendaldesktop/agentloop/agentloop.h"

#include <gtest/gtest.h>

#include "internal/quendaldesktop/agents/profile.h"
#include "internal/shared/ai/fakemodel/fakemodel.h"

namespace quendaldesktop::agentloop {
namespace {

using namespace std::chrono_literals;

// An agent that cannot stream, answering from a script.
class ScriptAgent : public agents::Agent {
 public:
  explicit ScriptAgent(std::vector<core::Result<agents::ChatResponse>> script)
      : script_(std::move(script)) {}
  core::Result<agents::ChatResponse> Chat(const core::ContextPtr&,
                                          const agents::ChatRequest& req) override {
    // Recorded before the script is consulted, so a call past its end is still visible in
    // requests.
    requests.push_back(req);
    // An error instead of a repeated reply keeps a loop that asks too often from running on
    // unnoticed.
    if (next_ >= script_.size()) return core::Fail("script exhausted");
    return script_[next_++];
  }
  std::string Name() const override { return "script"; }

  std::vector<agents::ChatRequest> requests;

 private:
  std::vector<core::Result<agents::ChatResponse>> script_;
  size_t next_ = 0;
};

core::Result<agents::ChatResponse> reply(std::string text, chat::TokenUsage usage = {}) {
  return agents::ChatResponse{std::move(text), usage};
}

Registry oneTool() {
  return NewRegistry({Tool{"read_file", "Read a file", R"({"path":"README.md"})",
                           [](const core::ContextPtr&, const Args& a) -> core::Result<std::string> {
                             // The path is echoed, so an observation shows which arguments reached
                             // the tool.
                             return "# Demo\nhello from " + a.at("path").get<std::string>();
                           }}});
}

// The loop takes a reply with this text as a tool call, runs the tool and asks the model again.
const std::string kCall = R"({"tool":"read_file","args":{"path":"README.md"}})";

TEST(Adapter, SumsUsageOverTheRun) {
  struct Case {
    std::string name;
    std::vector<core::Result<agents::ChatResponse>> script;
    TokenUsage want;
    std::string want_json;
    bool want_error = false;
  } cases[] = {
      {"no usage reported", {reply("hi")}, {}, "{}"},
      {"missing total is prompt plus completion",
       {reply("hi", {100, 20, 0})},
       {100, 20, 120},
       R"({"promptTokens":100,"completionTokens":20,"totalTokens":120})"},
      {"three calls summed",
       {reply(kCall, {10, 2, 12}), reply(kCall, {20, 3, 25}), reply("done", {30, 4, 0})},
       {60, 9, 71},
       R"({"promptTokens":60,"completionTokens":9,"totalTokens":71})"},
      {"usage kept when the second call fails",
       {reply(kCall, {7, 1, 8}), core::Fail("connection reset")},
       {7, 1, 8},
       R"({"promptTokens":7,"completionTokens":1,"totalTokens":8})",
       true},
  };
  // In the case of three calls the last reply has total 0 and counts as 30 + 4 = 34, so the sum is
  // 12 + 25 + 34 = 71.
  Registry tools = oneTool();
  for (const auto& c : cases) {
    // Each case needs its own agent, as the position in the script only moves forward.
    ScriptAgent agent(c.script);
    std::vector<std::string> deltas;
    Options opts;
    opts.on_delta = [&](std::string_view d) { deltas.emplace_back(d); };
    auto [res, status] =
        agentloop::Run(core::Context::Background(), agent, {{"user", "hi", {}}}, &tools, opts);
    // A failed run does not end the case: the checks below also prove that the usage of the first
    // call outlives the error of the second.
    EXPECT_EQ(!status, c.want_error) << c.name;
    EXPECT_EQ(res.usage, c.want) << c.name;
    // With no usage reported the JSON is an empty object, not three zeros.
    EXPECT_EQ(jsonutil::Marshal(ToJson(res.usage)), c.want_json) << c.name;
    // The agent cannot stream: the loop gets whole replies and no fragment.
    EXPECT_TRUE(deltas.empty()) << c.name;
    // The adapter fills in the messages only, so the optional settings must arrive unset.
    for (const auto& req : agent.requests) {
      EXPECT_FALSE(req.temperature.has_value());
      EXPECT_FALSE(req.max_tokens.has_value());
    }
  }
}

TEST(Adapter, MessagesKeepRoleContentAndImages) {
  std::vector<agents::Message> in = {{"system", "sys", {}},
                                     {"user", "look", {"data:image/png;base64,AAAA"}}};
  auto shared = toSharedMessages(in);
  ASSERT_EQ(shared.size(), 2u);
  EXPECT_EQ(shared[1].images, in[1].images);
  EXPECT_EQ(fromSharedMessages(shared), in);
  // The factor of 2 must double the plain estimate over the same messages.
  EXPECT_EQ(AdjustedMessagesTokens(in, 2), 2 * ::agentloop::EstimateMessagesTokens(shared));

  ScriptAgent agent({reply("seen")});
  // Without a registry the messages must reach the agent unchanged, and a plain reply ends the run
  // after one request.
  auto [res, status] = agentloop::Run(core::Context::Background(), agent, in, nullptr, {});
  ASSERT_TRUE(status);
  ASSERT_EQ(agent.requests.size(), 1u);
  EXPECT_EQ(agent.requests[0].messages, in);
}

// A whole run against the fake chat-completions server: a streamed tool call
// that is held back, the observation sent back, a streamed answer, a context
// overflow cured by compaction, and the usage of every call summed.
TEST(Adapter, EndToEndOverTheFakeServer) {
  auto server = fakemodel::Server::Start();
  ASSERT_TRUE(server) << server.error().message();
  agents::Config profile;
  profile.name = "Remote";
  profile.kind = "api";
  profile.base_url = (*server)->BaseURL();
  profile.model = "test-model";
  // The first argument is the local runtime's address, left empty because this profile brings its
  // own base_url.
  auto agent = agents::BuildWithTimeout("", 120s, profile);
  ASSERT_TRUE(agent) << agent.error().message();

  // No tool is registered as "cat". The loop still answers with read_file's output, as the second
  // observation below shows, while the step keeps the name the model used.
  const std::string other = R"({"tool":"cat","args":{"path":"docs/guide.md"}})";
  (*server)->Push(fakemodel::Text(kCall, fakemodel::Usage{50, 10, 60}));
  (*server)->Push(fakemodel::Text(other, fakemodel::Usage{80, 12, 0}));
  (*server)->Push(fakemodel::ContextOverflow());
  (*server)->Push(fakemodel::Text("The README greets you.", fakemodel::Usage{40, 6, 46}));

  Registry tools = oneTool();
  std::string streamed;
  std::vector<std::string> steps_seen;
  Options opts;
  opts.on_delta = [&](std::string_view d) { streamed += d; };
  opts.on_step = [&](const StepTrace& s) { steps_seen.push_back(s.tool); };
  // The tools are described to the model in the system message, which is why the requests below
  // carry no "tools" field.
  std::vector<agents::Message> messages = {
      {"system", "You are a helper.\n\n" + tools.Instructions(), {}},
      {"user", "What does the README say?", {}}};
  auto [res, status] = agentloop::Run(core::Context::Background(), **agent, messages, &tools, opts);

  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(res.message, "The README greets you.");
  // Every request streams, yet no piece of the two tool calls may have reached on_delta.
  EXPECT_EQ(streamed, "The README greets you.");
  EXPECT_EQ(steps_seen, (std::vector<std::string>{"read_file", "cat"}));
  ASSERT_EQ(res.steps.size(), 2u);
  EXPECT_EQ(res.steps[1].observation, "# Demo\nhello from docs/guide.md");
  // Prompt 50 + 80 + 40 = 170 and completion 10 + 12 + 6 = 28. The second reply has no total and
  // counts as 92, so the total is 60 + 92 + 46 = 198; the overflow adds nothing.
  EXPECT_EQ(res.usage, (TokenUsage{170, 28, 198}));

  auto log = (*server)->Requests();
  // Two tool calls, the request that overflowed and its retry.
  ASSERT_EQ(log.size(), 4u);
  for (const auto& r : log) {
    EXPECT_TRUE(r.stream);
    EXPECT_FALSE(r.json.contains("temperature"));
    EXPECT_FALSE(r.json.contains("tools"));
  }
  const auto& second = log[1].json["messages"];
  // The system and user messages, then the tool call as the assistant's turn and its observation.
  ASSERT_EQ(second.size(), 4u);
  EXPECT_EQ(second[2]["role"], "assistant");
  EXPECT_EQ(second[2]["content"], kCall);
  EXPECT_EQ(second[3]["content"], "OBSERVATION [read_file]:\n# Demo\nhello from README.md");
  // After the overflow the first exchange is folded into a summary.
  ASSERT_EQ(log[2].json["messages"].size(), 6u);
  const auto& retried = log[3].json["messages"];
  // The overflowing request had six messages; the two of the first exchange became one summary, so
  // 6 - 2 + 1 = 5.
  ASSERT_EQ(retried.size(), 5u);
  // The summary takes the place of the first exchange, right after the system and user messages,
  // and names the tool and path but not the content read.
  EXPECT_EQ(retried[2]["role"], "system");
  EXPECT_EQ(retried[2]["content"],
            "Earlier tool results this round (compact — re-read files if you need full "
            "content):\n- read_file (README.md)");
}

}  // namespace
}  // namespace quendaldesktop::agentloop
