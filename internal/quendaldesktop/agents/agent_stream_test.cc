/*
 * Runs agents built from profiles against a fake chat server, so that requests pass through the
 * real client. One test takes a plain, a streamed and a broken reply and then reads the server's
 * request log; the other provokes failures under two profile names and checks the error text. A
 * reply has to be pushed before the call that is to receive it.
 */
#include <gtest/gtest.h>

#include "internal/quendaldesktop/agents/agent.h"
#include "internal/quendaldesktop/agents/profile.h"
#include "internal/shared/ai/fakemodel/fakemodel.h"

namespace agents {
namespace {

using namespace std::chrono_literals;

TEST(AgentOverServer, ChatAndStreamThroughAProfile) {
  auto server = fakemodel::Server::Start();
  ASSERT_TRUE(server);
  Config profile;
  profile.name = "Local";
  profile.kind = "local";
  // The blank model and the padded key show, in the log checks at the end, that the default model
  // and the trimmed key reach the server.
  profile.model = "  ";
  profile.api_key = " sk-local ";
  // The profile has no base URL and is local, so the address given here is used. Its "/v1/" must
  // not be doubled in the request path.
  auto agent = BuildWithTimeout((*server)->BaseURL() + "/v1/", 120s, profile);
  ASSERT_TRUE(agent) << agent.error().message();
  // Building returns the plain Agent interface; streaming is reached through this cast.
  auto* streaming = dynamic_cast<StreamingAgent*>(agent->get());
  ASSERT_NE(streaming, nullptr);
  auto bg = core::Context::Background();

  ChatRequest req;
  req.messages = {{"user", "ping", {}}};
  (*server)->Push(fakemodel::Text("pong", fakemodel::Usage{3, 1, 4}));
  auto plain = (*agent)->Chat(bg, req);
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(plain->message, "pong");
  EXPECT_EQ(plain->usage, (chat::TokenUsage{3, 1, 4}));

  (*server)->Push(fakemodel::Text("streamed reply", fakemodel::Usage{5, 2, 7}));
  std::string seen;
  auto streamed = streaming->ChatStream(bg, req, [&](std::string_view d) { seen += d; });
  ASSERT_TRUE(streamed) << streamed.error().message();
  EXPECT_EQ(streamed->message, "streamed reply");
  EXPECT_EQ(seen, "streamed reply");
  EXPECT_EQ(streamed->usage, (chat::TokenUsage{5, 2, 7}));

  // A stream that breaks off returns the error alone.
  fakemodel::Reply broken = fakemodel::Text("one two three four five six");
  broken.fault = fakemodel::Fault::kDropMidStream;
  (*server)->Push(broken);
  auto failed = streaming->ChatStream(bg, req, nullptr);
  ASSERT_FALSE(failed);

  auto log = (*server)->Requests();
  // One request per call, the broken stream included: it is not sent a second time.
  ASSERT_EQ(log.size(), 3u);
  for (const auto& r : log) {
    EXPECT_EQ(r.path, "/v1/chat/completions");
    EXPECT_EQ(r.json["model"], "local-model");
    EXPECT_EQ(r.Header("Authorization"), "Bearer sk-local");
    // The request set neither option, so the keys must be missing altogether, not sent as null or
    // zero.
    EXPECT_FALSE(r.json.contains("temperature"));
    EXPECT_FALSE(r.json.contains("max_tokens"));
  }
}

// Every agent talks through the one chat client, whose errors name the
// client itself; a failure names the agent that failed, and keeps what the
// server said.
TEST(AgentOverServer, AFailureNamesTheAgent) {
  auto server = fakemodel::Server::Start();
  ASSERT_TRUE(server);
  auto bg = core::Context::Background();
  ChatRequest req;
  req.messages = {{"user", "ping", {}}};
  // Two names show that the text follows the profile, and the space in the first one that the name
  // is quoted whole.
  for (std::string name : {"Cloud GPT", "Local"}) {
    Config profile;
    profile.name = name;
    profile.kind = "api";
    profile.base_url = (*server)->BaseURL();
    profile.model = "m";
    auto agent = BuildWithTimeout("", 120s, profile);
    ASSERT_TRUE(agent) << agent.error().message();
    auto* streaming = dynamic_cast<StreamingAgent*>(agent->get());
    ASSERT_NE(streaming, nullptr);
    const std::string body = R"({"error":{"message":"Incorrect API key provided"}})";
    (*server)->Push(fakemodel::Status(401, body));
    auto plain = (*agent)->Chat(bg, req);
    (*server)->Push(fakemodel::Status(401, body));
    auto streamed = streaming->ChatStream(bg, req, nullptr);
    // Plain and streamed calls build their errors in separate places, so both results go through
    // the same checks.
    for (const auto* failed : {&plain, &streamed}) {
      ASSERT_FALSE(*failed);
      const std::string& text = failed->error().message();
      // The space after the closing quote belongs to the client's own text, of which only the
      // leading name is replaced.
      EXPECT_TRUE(text.starts_with("agent \"" + name + "\" ")) << text;
      EXPECT_EQ(text.find("llama.cpp"), std::string::npos) << text;
      EXPECT_NE(text.find("401"), std::string::npos) << text;
      EXPECT_NE(text.find("Incorrect API key provided"), std::string::npos) << text;
    }
  }
}

}  // namespace
}  // namespace agents
