/*
 * Checks how profiles become agents, without a server: which base URL, model, key and timeout the
 * client is built with, and what chatAgent does over a provider that cannot stream. Most tests are
 * tables of inputs and expected results, fed through the Profile helper where a profile is needed.
 * The small rules for model names and masked keys are covered here too.
 */
#include "internal/quendaldesktop/agents/agent.h"

#include <gtest/gtest.h>

#include "internal/quendaldesktop/agents/profile.h"
#include "internal/shared/ai/chat/llamacpp.h"

namespace agents {
namespace {

using namespace std::chrono_literals;

// The quotes in the name make the error text show that names are escaped.
Config Profile(std::string kind, std::string base_url, std::string model = "") {
  Config c;
  c.name = "Local \"q\"";
  c.kind = std::move(kind);
  c.base_url = std::move(base_url);
  c.model = std::move(model);
  return c;
}

TEST(Agent, TargetsLocalRuntime) {
  struct Case {
    const char* kind;
    const char* base;
    bool want;
  } cases[] = {
      {"local", "", true},
      {"local", "   ", true},
      {"local", "http://localhost:8080", true},
      {"local", "http://LOCALHOST", true},
      {"local", "http://127.0.0.1:9000/v1", true},
      {"local", "http://[::1]:8080", true},
      {"local", "http://0.0.0.0:1", true},
      {"local", "http://user@127.0.0.1:80/", true},
      {"local", "http://192.168.1.5:8080", false},
      {"local", "http://localhost.example:8080", false},
      {"local", "localhost:8080", false},
      {"local", "127.0.0.1:8080", false},
      {"local", "http://localhost:port", false},
      {"api", "", false},
      {"api", "http://localhost:8080", false},
      {"Local", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TargetsLocalRuntime(Profile(c.kind, c.base)), c.want) << c.kind << " " << c.base;
  }
}

TEST(Agent, BuildWithTimeoutChoosesBaseURLAndModel) {
  struct Case {
    const char* name;
    Config profile;
    const char* runtime;
    const char* want_base;  // nullptr: building fails
    const char* want_model;
  } cases[] = {
      {"local blank uses runtime", Profile("local", "", " m "), " http://127.0.0.1:8081 ",
       "http://127.0.0.1:8081", "m"},
      {"local loopback uses runtime", Profile("local", "http://localhost:1/"),
       "http://127.0.0.1:8081", "http://127.0.0.1:8081", "local-model"},
      {"local loopback without runtime", Profile("local", " http://localhost:1/// "), "",
       "http://localhost:1", "local-model"},
      {"local remote host keeps its own", Profile("local", "http://gpu-box:8080"),
       "http://127.0.0.1:8081", "http://gpu-box:8080", "local-model"},
      {"schemeless is called as given", Profile("local", "localhost:8080"), "http://127.0.0.1:8081",
       "localhost:8080", "local-model"},
      {"api ignores runtime", Profile("api", "https://api.example/v1/", "gpt"),
       "http://127.0.0.1:8081", "https://api.example/v1", "gpt"},
      {"local with neither", Profile("local", ""), "  ", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    auto agent = BuildWithTimeout(c.runtime, 600s, c.profile);
    // A null want_base also means that there is no model to compare, so the case ends here.
    if (!c.want_base) {
      ASSERT_FALSE(agent) << c.name;
      EXPECT_EQ(agent.error().message(), "agent \"Local \\\"q\\\"\" has no base URL configured");
      continue;
    }
    ASSERT_TRUE(agent) << c.name << ": " << agent.error().message();
    EXPECT_EQ((*agent)->Name(), c.profile.name);
    // The Agent interface shows just the name, so the test casts to the concrete types to read the
    // settings the client was given.
    auto* ca = dynamic_cast<chatAgent*>(agent->get());
    ASSERT_NE(ca, nullptr);
    EXPECT_EQ(ca->model(), c.want_model) << c.name;
    auto* client = dynamic_cast<chat::LlamaCpp*>(ca->provider().get());
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(client->config().base_url, c.want_base) << c.name;
    EXPECT_EQ(client->config().timeout, 600s);
  }
  // Needs no runtime address, since an api profile brings its own URL. The key must arrive without
  // its outer blanks.
  Config keyed = Profile("api", "http://h");
  keyed.api_key = "  sk-123  ";
  auto agent = BuildWithTimeout("", 120s, keyed);
  ASSERT_TRUE(agent);
  auto* client =
      dynamic_cast<chat::LlamaCpp*>(dynamic_cast<chatAgent*>(agent->get())->provider().get());
  EXPECT_EQ(client->config().api_key, "sk-123");
}

// The key cases sit around the length at which parts of a key start to show: "sk-12345678" has 11
// characters and is hidden whole, while "sk-123456789" has 12 and shows its first 3 and last 4.
// Outer blanks are not counted.
TEST(Agent, SmallLocalModelAndMaskedKey) {
  struct ModelCase {
    const char* model;
    bool small;
  } models[] = {
      {"Qwen2.5-1.5B-Instruct-Q4_K_M.gguf", true},
      {"llama-3-8b", true},
      {"mistral-7b-instruct", true},
      {"CodeLlama-13B", true},
      {"phi-3-mini", true},
      {"gemma-2b-it", true},
      {"qwen2.5-0.5b", true},
      {"qwen2.5-14b", false},
      {"llama-3-70b", false},
      {"   ", false},
      {"", false},
  };
  for (const auto& c : models) EXPECT_EQ(SmallLocalModel(c.model), c.small) << c.model;

  struct KeyCase {
    const char* key;
    const char* masked;
    bool has;
  } keys[] = {
      {"", "", false},
      {"   ", "", false},
      {"abcd", "••••", true},
      {" a ", "••••", true},
      {"abcde", "••••", true},
      {"sk-12345678", "••••", true},
      {"  sk-123456789  ", "sk-••••6789", true},
  };
  for (const auto& c : keys) {
    EXPECT_EQ(MaskedKey(c.key), c.masked) << c.key;
    Config p;
    p.api_key = c.key;
    // A key of blanks alone counts as no key, in line with its empty mask.
    EXPECT_EQ(HasKey(p), c.has) << c.key;
  }
}

// A provider that cannot stream, recording what it was asked.
class PlainProvider : public chat::Provider {
 public:
  // Keeps the newest request in last, for the test to inspect, and answers with reply, which the
  // test may change between calls. The usage is fixed.
  core::Result<chat::ChatResponse> Chat(const core::ContextPtr&,
                                        const chat::ChatRequest& req) override {
    last = req;
    chat::ChatResponse r;
    r.message = reply;
    r.usage = {3, 4, 7};
    return r;
  }
  std::string Name() const override { return "plain"; }
  chat::ChatRequest last;
  std::string reply = "whole reply";
};

// Covers the path ChatStream takes when its provider is not a StreamingProvider.
TEST(Agent, ChatAgentOverPlainProvider) {
  auto provider = std::make_shared<PlainProvider>();
  chatAgent agent("a", provider, "m");
  auto ctx = core::Context::Background();

  // Both calls must fail on the empty list themselves; the provider would have answered with
  // success.
  ChatRequest empty;
  EXPECT_EQ(agent.Chat(ctx, empty).error().message(), "at least one message is required");
  EXPECT_EQ(agent.ChatStream(ctx, empty, nullptr).error().message(),
            "at least one message is required");

  ChatRequest req;
  // The unusual capital in "System" and the image show that messages are passed on untouched.
  req.messages = {{"System", "be brief", {}}, {"user", "hi", {"data:x"}}};
  req.temperature = 0.1;
  req.max_tokens = 9;
  std::vector<std::string> deltas;
  auto resp = agent.ChatStream(ctx, req, [&](std::string_view d) { deltas.emplace_back(d); });
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->message, "whole reply");
  EXPECT_EQ(resp->usage, (chat::TokenUsage{3, 4, 7}));
  // The whole reply must arrive as exactly one fragment.
  EXPECT_EQ(deltas, std::vector<std::string>{"whole reply"});
  EXPECT_EQ(provider->last.model, "m");
  ASSERT_EQ(provider->last.messages.size(), 2u);
  EXPECT_EQ(provider->last.messages[0], (chat::ChatMessage{"System", "be brief", {}}));
  EXPECT_EQ(provider->last.messages[1].images, std::vector<std::string>{"data:x"});
  EXPECT_EQ(provider->last.temperature, 0.1);
  EXPECT_EQ(provider->last.max_tokens, 9);

  // With an empty reply the call still succeeds, but the callback must not run.
  provider->reply = "";
  deltas.clear();
  ASSERT_TRUE(agent.ChatStream(ctx, req, [&](std::string_view d) { deltas.emplace_back(d); }));
  EXPECT_TRUE(deltas.empty());
}

}  // namespace
}  // namespace agents
