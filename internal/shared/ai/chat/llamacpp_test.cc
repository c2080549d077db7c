/*
 * Runs the client over HTTP against a scripted fake model server. A test queues replies with Push
 * or picks them with a responder, calls the client plain or streamed, and then checks the result
 * together with the requests the server logged. The queue and the log live in the server, so loops
 * call Reset before a new case where a leftover reply or an old count would spoil it.
 */
#include "internal/shared/ai/chat/llamacpp.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "internal/shared/ai/chat/stream.h"
#include "internal/shared/ai/chat/transport.h"
#include "internal/shared/ai/fakemodel/fakemodel.h"
#include "internal/shared/testutil/testutil.h"

namespace chat {
namespace {

using namespace std::chrono_literals;
using fakemodel::Reply;

// Each test gets its own fixture object and so its own server, which keeps queued replies and
// logged requests from leaking between tests.
class LlamaCppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = fakemodel::Server::Start();
    // A fatal failure here makes gtest skip the test body, which would otherwise use a null
    // server_.
    ASSERT_TRUE(s) << s.error().message();
    server_ = std::move(*s);
  }

  // The plain-request limit is one only a hang reaches (a 32 MiB reply
  // takes a while on a busy machine); the tests of limits give their own.
  LlamaCpp Client(std::string key = "", std::chrono::nanoseconds timeout = 10min) {
    Config c;
    // The closing slash and the spaces around the model name are test input: the round-trip test
    // expects the path /v1/chat/completions without a doubled slash, and the model as
    // "configured".
    c.base_url = server_->BaseURL() + "/";
    c.model = " configured ";
    c.api_key = std::move(key);
    c.timeout = timeout;
    return LlamaCpp(c);
  }

  // The default is one short user message, for tests in which the conversation itself does not
  // matter.
  static ChatRequest Req(std::vector<ChatMessage> messages = {{"user", "hi", {}}}) {
    ChatRequest r;
    r.messages = std::move(messages);
    return r;
  }

  // Holds the outcome of a streamed call beside its fragments, so that a test can check the final
  // message and where it was split.
  struct Streamed {
    core::Result<ChatResponse> result;
    std::vector<std::string> deltas;
  };
  Streamed Stream(LlamaCpp& client, const ChatRequest& req,
                  const core::ContextPtr& ctx = core::Context::Background()) {
    std::vector<std::string> deltas;
    // Each fragment is copied into a string, as the view need not stay valid after the callback
    // returns.
    auto r = client.ChatStream(ctx, req, [&](std::string_view d) { deltas.emplace_back(d); });
    return {std::move(r), std::move(deltas)};
  }

  std::unique_ptr<fakemodel::Server> server_;
  core::ContextPtr bg_ = core::Context::Background();
};

TEST_F(LlamaCppTest, PlainAndStreamedRoundTrips) {
  auto client = Client("  sk-test-key ");
  EXPECT_EQ(client.Name(), "llama.cpp");

  // The total is given as 0 and yet 15 is expected below, the sum of 10 and 5. The streamed reply
  // further down states its own total of 10.
  server_->Push(fakemodel::Text("  Hello there  ", fakemodel::Usage{10, 5, 0}));
  // The image makes the second message's content a list, with the text "hi" at index 0 and the
  // image at index 1; the loop over the log relies on both positions.
  ChatRequest req = Req({{"system", "be brief", {}}, {"user", "hi", {"data:image/png;base64,AA"}}});
  req.temperature = 0.3;
  req.max_tokens = 50;
  auto plain = client.Chat(bg_, req);
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(plain->message, "Hello there");
  EXPECT_EQ(plain->usage, (TokenUsage{10, 5, 15}));
  EXPECT_NE(plain->raw_json.find("chat.completion"), std::string::npos);

  server_->Push(fakemodel::Text("Streaming works fine", fakemodel::Usage{7, 3, 10}));
  auto streamed = Stream(client, req);
  ASSERT_TRUE(streamed.result) << streamed.result.error().message();
  EXPECT_EQ(streamed.result->message, "Streaming works fine");
  EXPECT_EQ(streamed.deltas, (std::vector<std::string>{"Streaming ", "works ", "fine"}));
  EXPECT_EQ(streamed.result->usage, (TokenUsage{7, 3, 10}));
  // The raw reply text is kept for plain replies only; a stream leaves it empty.
  EXPECT_TRUE(streamed.result->raw_json.empty());

  auto log = server_->Requests();
  ASSERT_EQ(log.size(), 2u);
  // Everything checked in this loop must be the same for the plain and the streamed request; the
  // differences between them follow after it.
  for (const auto& r : log) {
    EXPECT_EQ(r.path, "/v1/chat/completions");
    EXPECT_EQ(r.Header("Authorization"), "Bearer sk-test-key");
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    EXPECT_EQ(r.json["model"], "configured");
    EXPECT_EQ(r.json["temperature"], 0.3);
    EXPECT_EQ(r.json["max_tokens"], 50);
    EXPECT_EQ(r.json["messages"][1]["content"][1]["image_url"]["url"], "data:image/png;base64,AA");
    EXPECT_FALSE(r.json.contains("tools"));
  }
  // Only the streamed request may ask for server-sent events and for usage within the stream.
  EXPECT_FALSE(log[0].stream);
  EXPECT_EQ(log[0].Header("Accept").find("text/event-stream"), std::string::npos);
  EXPECT_FALSE(log[0].json.contains("stream_options"));
  EXPECT_TRUE(log[1].stream);
  EXPECT_EQ(log[1].Header("Accept"), "text/event-stream");
  EXPECT_EQ(log[1].json["stream_options"]["include_usage"], true);

  // A key of only spaces sends no Authorization; a request's model wins.
  auto keyless = Client("   ");
  ChatRequest named = Req();
  named.model = " other-model ";
  ASSERT_TRUE(keyless.Chat(bg_, named));
  auto last = server_->Requests().back();
  EXPECT_EQ(last.Header("Authorization"), "");
  EXPECT_EQ(last.json["model"], "other-model");
}

TEST_F(LlamaCppTest, StreamFragmentBoundariesOverTheWire) {
  // Mixes the forms a reader must cope with: an event line, a comment line, "data:" with and
  // without the space, CRLF line ends, and usage beside the last fragment. The event after [DONE]
  // must not reach the result.
  const std::string body =
      "event: message\n"
      "data: {\"choices\":[{\"delta\":{\"content\":\"Grüße \"}}]}\n\n"
      ": keep-alive\n\n"
      "data:{\"choices\":[{\"delta\":{\"content\":\"aus \"}}]}\r\n\r\n"
      "data: {\"choices\":[{\"delta\":{\"content\":\"Köln\"}}],"
      "\"usage\":{\"prompt_tokens\":2,\"completion_tokens\":3}}\n\n"
      "data:[DONE]\n\n"
      "data: {\"choices\":[{\"delta\":{\"content\":\"ignored\"}}]}\n\n";
  auto client = Client();
  // The same bytes arrive cut at different places. At size 1 the two UTF-8 bytes of "ü" come
  // apart, and so does each CRLF pair, yet the fragments must match the events and not the pieces.
  for (size_t size : {size_t{1}, size_t{3}, size_t{17}, size_t{0}}) {
    server_->Push(fakemodel::RawStream(body, size));
    auto s = Stream(client, Req());
    ASSERT_TRUE(s.result) << size << ": " << s.result.error().message();
    EXPECT_EQ(s.result->message, "Grüße aus Köln") << size;
    EXPECT_EQ(s.deltas, (std::vector<std::string>{"Grüße ", "aus ", "Köln"})) << size;
    EXPECT_EQ(s.result->usage, (TokenUsage{2, 3, 5})) << size;
  }

  // Without [DONE] the stream ends with the body; a last line without a
  // line break still counts.
  Reply no_done = fakemodel::Text("partial but fine");
  no_done.fault = fakemodel::Fault::kMissingDone;
  server_->Push(no_done);
  auto s = Stream(client, Req());
  ASSERT_TRUE(s.result) << s.result.error().message();
  EXPECT_EQ(s.result->message, "partial but fine");
  server_->Push(fakemodel::RawStream("data: {\"choices\":[{\"delta\":{\"content\":\"tail\"}}]}"));
  s = Stream(client, Req());
  ASSERT_TRUE(s.result);
  EXPECT_EQ(s.result->message, "tail");
}

TEST_F(LlamaCppTest, TemplateErrorIsRepairedOnce) {
  auto client = Client();
  // The system message and the assistant's opening turn are both things the repair has to change,
  // and the tools set below must vanish as well.
  ChatRequest req = Req({{"system", "A", {}}, {"assistant", "X", {}}, {"user", "B", {}}});
  req.tools = {{"read_file", "reads", R"({"type":"object","properties":{}})"}};
  req.temperature = 0.1;

  // Plain: the retry folds the system message and drops tools.
  server_->Push(fakemodel::TemplateError());
  server_->Push(fakemodel::Text("fixed"));
  auto ok = client.Chat(bg_, req);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->message, "fixed");
  auto log = server_->Requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_TRUE(log[0].json.contains("tools"));
  EXPECT_EQ(log[0].json["messages"].size(), 3u);
  EXPECT_FALSE(log[1].json.contains("tools"));
  // Folding holds "A" back until the user message, which gives assistant "X" and user "A\n\nB".
  // The alternation step then drops "X", because the result may not open with the assistant.
  EXPECT_EQ(jsonutil::Marshal(log[1].json["messages"]), R"([{"role":"user","content":"A\n\nB"}])");
  EXPECT_EQ(log[1].json["temperature"], 0.1);
  EXPECT_EQ(log[1].json["model"], log[0].json["model"]);

  // A second template failure is final: two requests, the second body.
  struct Case {
    bool stream;
    const char* prefix;
  } cases[] = {{false, "llama.cpp chat 400 Bad Request: "},
               {true, "llama.cpp stream 400 Bad Request: "}};
  for (const auto& c : cases) {
    server_->Reset();
    // Upper case here and lower case in the next reply show that the match ignores case.
    server_->Push(fakemodel::Status(400, "first: SYSTEM ROLE NOT SUPPORTED"));
    server_->Push(fakemodel::Status(400, "  second: system role not supported  "));
    // Would turn a third attempt into a success, so the failure expected below also proves that
    // the retry happens once.
    server_->Push(fakemodel::Text("never reached"));
    auto r = c.stream ? Stream(client, req).result : client.Chat(bg_, req);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), std::string(c.prefix) + "second: system role not supported");
    EXPECT_EQ(server_->RequestCount(), 2u);
    // The retry must stay in the mode of the first request.
    EXPECT_TRUE(server_->Requests()[1].stream == c.stream);
  }

  // Streams repair the same way.
  server_->Reset();
  // Matches by a different phrase than the case above, "roles must alternate".
  server_->Push(fakemodel::Status(400, "Conversation roles must alternate"));
  server_->Push(fakemodel::Text("streamed fix"));
  auto s = Stream(client, req);
  ASSERT_TRUE(s.result) << s.result.error().message();
  EXPECT_EQ(s.result->message, "streamed fix");
  EXPECT_EQ(server_->RequestCount(), 2u);
}

TEST_F(LlamaCppTest, FailuresAndTheirTexts) {
  auto client = Client();
  struct Case {
    const char* name;
    Reply reply;
    bool stream;
    std::string want;  // the whole message, or a prefix ending in "…"
  } cases[] = {
      {"500 with template words not retried", fakemodel::Status(500, "jinja exception"), false,
       "llama.cpp chat 500 Internal Server Error: jinja exception"},
      {"overflow passes through", fakemodel::ContextOverflow(), false,
       "llama.cpp chat 400 Bad Request: "
       R"({"error":{"code":400,"message":"the request exceeds the available context size, try )"
       R"(increasing it","type":"exceed_context_size_error","n_prompt_tokens":9000,"n_ctx":8192}})"},
      {"overflow in a stream", fakemodel::ContextOverflow(), true,
       "llama.cpp stream 400 Bad Request: "
       R"({"error":{"code":400,"message":"the request exceeds the available context size, try )"
       R"(increasing it","type":"exceed_context_size_error","n_prompt_tokens":9000,"n_ctx":8192}})"},
      {"503 stream", fakemodel::Status(503, " busy \n"), true,
       "llama.cpp stream 503 Service Unavailable: busy"},
      {"no choices", fakemodel::Status(200, ""), false, ""},
  };
  // Completes the fifth case: a 200 whose choices list is empty must come back as an error and not
  // as an empty message.
  cases[4].reply.raw = true;
  cases[4].reply.body = R"({"choices":[]})";
  cases[4].want = "llama.cpp chat: no choices in response";
  for (auto& c : cases) {
    server_->Reset();
    server_->Push(c.reply);
    auto r = c.stream ? Stream(client, Req()).result : client.Chat(bg_, Req());
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.want) << c.name;
    // One request means no retry. The 500 names a template error but only status 400 qualifies,
    // and the overflow is a 400 whose text holds none of the template phrases.
    EXPECT_EQ(server_->RequestCount(), 1u) << c.name;
  }

  // Long error bodies are cut.
  server_->Push(fakemodel::Status(502, std::string(20000, 'e')));
  auto cut = client.Chat(bg_, Req());
  ASSERT_FALSE(cut);
  // Of the 20000 body bytes 8192 remain. The ellipsis adds three, since size() counts UTF-8 bytes
  // and not characters.
  EXPECT_EQ(cut.error().message().size(), std::string("llama.cpp chat 502 Bad Gateway: ").size() +
                                              kMaxErrorBodyBytes + std::string("…").size());

  // Checks before anything is sent.
  LlamaCpp blank(Config{" ", "m", "", 1s});
  EXPECT_EQ(blank.Chat(bg_, Req()).error().message(), "llama.cpp chat: base URL is not configured");
  EXPECT_EQ(Stream(blank, Req()).result.error().message(),
            "llama.cpp chat: base URL is not configured");
  // The explicit empty list replaces the default message of Req.
  EXPECT_EQ(client.Chat(bg_, Req({})).error().message(), "llama.cpp chat: messages are required");
  EXPECT_EQ(Stream(client, Req({})).result.error().message(),
            "llama.cpp chat: messages are required");

  // Connection refused: the server is gone.
  std::string base = server_->BaseURL();
  server_->Stop();
  LlamaCpp gone(Config{base, "m", "", 5s});
  auto refused = gone.Chat(bg_, Req());
  ASSERT_FALSE(refused);
  // Only the front of the text is compared, as the reason after it comes from the failed
  // connection.
  EXPECT_TRUE(refused.error().message().starts_with("llama.cpp chat request failed: Post \"" +
                                                    base + "/v1/chat/completions\": "))
      << refused.error().message();
  EXPECT_TRUE(Stream(gone, Req())
                  .result.error()
                  .message()
                  .starts_with("llama.cpp stream request failed: "));
}

// A provider that refuses a key often quotes it back: the error, which the
// chat stream shows and the thread keeps, shows no key; nor does a failed
// connection show the password of the base URL.
TEST_F(LlamaCppTest, ARefusalThatQuotesTheKeyShowsNoKey) {
  const std::string key = "prov-key-Zx81qLm02vTy";
  // A responder answers each request by rule, so both rounds of the loop below get the same
  // refusal without queueing it twice.
  server_->SetResponder([&](const fakemodel::LoggedRequest& r) -> std::optional<Reply> {
    // Skips the seven characters of "Bearer " so that the body quotes the bare key.
    return fakemodel::Status(401, R"({"error":{"message":"Incorrect API key provided: )" +
                                      r.Header("Authorization").substr(7) + R"("}})");
  });
  auto client = Client(key);
  for (bool stream : {false, true}) {
    auto r = stream ? Stream(client, Req()).result : client.Chat(bg_, Req());
    ASSERT_FALSE(r);
    // Comparing the whole text shows that the mask replaces the key alone and the rest of the body
    // stays readable.
    EXPECT_EQ(r.error().message(),
              std::string(stream ? "llama.cpp stream" : "llama.cpp chat") +
                  R"( 401 Unauthorized: {"error":{"message":"Incorrect API key provided: ••••"}})");
  }
  std::string base = server_->BaseURL();
  server_->Stop();
  // Inserted two characters past the start of "//", the user and password land directly before the
  // host.
  base.insert(base.find("//") + 2, "me:pw-Secret1@");
  LlamaCpp gone(Config{base, "m", key, 5s});
  auto refused = gone.Chat(bg_, Req());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message().find("pw-Secret1"), std::string::npos)
      << refused.error().message();
  // The host stays visible while the part before the "@" is masked. The comparison stops ahead of
  // the port, which differs between runs.
  EXPECT_TRUE(refused.error().message().starts_with(
      R"(llama.cpp chat request failed: Post "http://••••@127.0.0.1:)"))
      << refused.error().message();
}

TEST_F(LlamaCppTest, DroppedConnectionsAndLimits) {
  auto client = Client();
  // The reply breaks off partway, after a success status, so it takes the body_error path and not
  // the path of a failed connection.
  Reply drop = fakemodel::Text("one two three four five six seven eight");
  drop.fault = fakemodel::Fault::kDropMidStream;

  server_->Push(drop);
  std::vector<std::string> deltas;
  auto s = client.ChatStream(bg_, Req(), [&](std::string_view d) { deltas.emplace_back(d); });
  ASSERT_FALSE(s);
  // A stream that breaks off returns the read error without a prefix, whereas the plain call below
  // adds its own.
  EXPECT_FALSE(s.error().message().starts_with("llama.cpp")) << s.error().message();

  server_->Push(drop);
  auto p = client.Chat(bg_, Req());
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().message().starts_with("llama.cpp chat request failed: "))
      << p.error().message();

  // A plain body over the cap fails; so does a stream line over its cap.
  Reply huge = fakemodel::Status(200, "");
  huge.raw = true;
  // The content alone is as long as the cap, so the JSON around it pushes the body over.
  huge.body = R"({"choices":[{"message":{"content":")" + std::string(kMaxBodyBytes, 'x') + "\"}}]}";
  server_->Push(huge);
  auto big = client.Chat(bg_, Req());
  ASSERT_FALSE(big);
  EXPECT_NE(big.error().message().find("exceeds"), std::string::npos) << big.error().message();

  // The line passes the cap by 16 bytes: the ten extra ones and the six of "data: ".
  server_->Push(fakemodel::RawStream("data: " + std::string(kMaxStreamLineBytes + 10, 'y') + "\n"));
  auto long_line = Stream(client, Req()).result;
  ASSERT_FALSE(long_line);
  EXPECT_NE(long_line.error().message().find("stream line exceeds"), std::string::npos);
}

TEST_F(LlamaCppTest, RedirectsAreNotFollowed) {
  // The target of the redirect. Its request count at the end tells whether the client went there.
  auto other = fakemodel::Server::Start();
  ASSERT_TRUE(other);
  auto client = Client("sk-must-stay-home");
  for (bool stream : {false, true}) {
    // A 307 asks for the same method and body again, so a client that followed it would post the
    // whole chat to the other server.
    server_->Push(fakemodel::Redirect((*other)->BaseURL() + "/v1/chat/completions", 307));
    auto r = stream ? Stream(client, Req()).result : client.Chat(bg_, Req());
    ASSERT_FALSE(r);
    // The redirect is treated like other statuses outside 200 to 299: it becomes an error that
    // starts with the status line.
    EXPECT_TRUE(r.error().message().starts_with(stream ? "llama.cpp stream 307 Temporary Redirect"
                                                       : "llama.cpp chat 307 Temporary Redirect"))
        << r.error().message();
  }
  EXPECT_EQ((*other)->RequestCount(), 0u);
}

TEST_F(LlamaCppTest, TimeLimits) {
  using testutil::ScopedEnv;
  Reply slow = fakemodel::Text("late");
  slow.delay = 30s;

  // Each row pairs a configured timeout with a value of LLAMA_TIMEOUT, where nullopt means the
  // variable is not set. At 0 or below the configured value counts as missing, which the rows with
  // 0s and -1s rely on.
  struct Case {
    const char* name;
    std::chrono::nanoseconds config_timeout;
    std::optional<std::string> env;
    std::chrono::nanoseconds want_limit;
  } limits[] = {
      {"configured wins", 3s, "1s", 3s},
      {"env when unset", 0s, "90s", 90s},
      {"env unreadable", 0s, "soon", kDefaultTimeout},
      {"env blank", -1s, "  ", kDefaultTimeout},
      {"env unset", 0s, std::nullopt, kDefaultTimeout},
      {"env zero: no limit", 0s, "0s", 0s},
  };
  for (const auto& c : limits) {
    ScopedEnv env("LLAMA_TIMEOUT", c.env);
    // Only the chosen limit is read here; no request is sent, so the long values cost no time.
    EXPECT_EQ(Client("", c.config_timeout).PlainTimeout(), c.want_limit) << c.name;
  }

  // Replies by kind, not in turn: a plain request that timed out may reach
  // the server only after the stream's has (or never), and must not leave
  // its slow reply to the stream.
  Reply trickle = fakemodel::Text("a b c");
  // A single pause already exceeds the 100 ms limit of the stream's client below, so its success
  // shows that the limit was not applied.
  trickle.chunk_delay = 200ms;
  server_->SetResponder([slow, trickle](const fakemodel::LoggedRequest& r) -> std::optional<Reply> {
    return r.stream ? trickle : slow;
  });

  // A plain request past its limit fails as a time-out.
  {
    // With 0s configured the 300 ms from the environment apply, far below the 30 s delay of the
    // reply.
    ScopedEnv env("LLAMA_TIMEOUT", "300ms");
    auto r = Client("", 0s).Chat(bg_, Req());
    ASSERT_FALSE(r);
    // The kind must survive the added prefix, since callers tell a time-out by it and not by the
    // text.
    EXPECT_TRUE(r.error().Is(core::kDeadlineExceeded)) << r.error().message();
    EXPECT_TRUE(r.error().message().starts_with("llama.cpp chat request failed: "));
  }

  // A stream has no overall limit: a slow stream outlasting the plain limit
  // still completes.
  auto short_limit = Client("", 100ms);
  auto s = Stream(short_limit, Req());
  ASSERT_TRUE(s.result) << s.result.error().message();
  EXPECT_EQ(s.result->message, "a b c");
}

TEST_F(LlamaCppTest, CancellationEndsTheExchange) {
  auto client = Client("", 120s);
  // Replies far later than any run of the test waits: an answer that
  // comes at all means the cancel was missed.
  Reply slow = fakemodel::Text("late");
  slow.delay = 10min;
  // The first fragment at once, the next one much later.
  const std::string first_event = "data: {\"choices\":[{\"delta\":{\"content\":\"one \"}}]}\n\n";
  // Pieces as long as one event deliver the first fragment whole, and the pause of ten minutes
  // then holds back the second.
  Reply trickle =
      fakemodel::RawStream(first_event + first_event + "data: [DONE]\n\n", first_event.size());
  trickle.chunk_delay = 10min;

  struct Case {
    const char* name;
    Reply reply;
    bool stream;
  } cases[] = {{"plain waiting", slow, false},
               {"stream waiting", slow, true},
               {"stream mid-body", trickle, true}};
  for (const auto& c : cases) {
    server_->Reset();
    server_->Push(c.reply);
    auto [ctx, cancel] = core::WithCancel(bg_);
    std::atomic<bool> got_delta = false;
    // Runs beside the blocking call below. Waiting until the server has seen the request makes the
    // cancel fall within the exchange and not before it.
    std::jthread canceller([&, cancel = cancel] {
      server_->WaitForRequests(1, 120s);
      // Cancel once the first fragment arrived.
      if (c.reply.chunk_delay.count() > 0) testutil::Eventually([&] { return got_delta.load(); });
      cancel();
    });
    auto start = std::chrono::steady_clock::now();
    auto r = c.stream ? client.ChatStream(ctx, Req(), [&](std::string_view) { got_delta = true; })
                      : client.Chat(ctx, Req());
    canceller.join();
    ASSERT_FALSE(r) << c.name;
    // The kind also rules out the client's own 120 s limit, which would end a plain call as a
    // passed deadline.
    EXPECT_TRUE(r.error().Is(core::kCanceled)) << c.name << ": " << r.error().message();
    // Five minutes leave room for a slow machine and still lie well below the ten-minute delay, so
    // a missed cancel cannot pass.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5min) << c.name;
  }

  // An already cancelled context sends nothing.
  server_->Reset();
  auto [done, cancel] = core::WithCancel(bg_);
  cancel();
  auto r = client.Chat(done, Req());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "llama.cpp chat request failed: Post \"" + server_->BaseURL() +
                                     "/v1/chat/completions\": context canceled");
  // The message alone would not prove it; the count shows that the context is checked before
  // anything reaches the server.
  EXPECT_EQ(server_->RequestCount(), 0u);
}

}  // namespace
}  // namespace chat
