/*
 * Tests the chat client's URLs, usage counts, request and reply bodies, message repair and stream
 * reading, all without a network. Most tests walk a table of cases and add the input or the case
 * name to a failure. Request bodies are compared as exact JSON text, so member order and escaping
 * count too. For the stream tests, Chunk builds data lines and RunStream drives a StreamConsumer
 * over them until it is done, fails or runs out of pieces.
 */
#include "internal/shared/ai/chat/wire.h"

#include <gtest/gtest.h>

#include "internal/shared/ai/chat/multimodal.h"
#include "internal/shared/ai/chat/repair.h"
#include "internal/shared/ai/chat/stream.h"
#include "internal/shared/ai/chat/urls.h"

namespace chat {
namespace {

using jsonutil::Json;

// "/V1" is recognised as the version suffix yet keeps its capital, while "/v10" is not a match and
// gets "/v1" added.
TEST(URLs, ChatCompletionsURL) {
  struct Case {
    const char* base;
    const char* want;
  } cases[] = {
      {"http://h:8080", "http://h:8080/v1/chat/completions"},
      {"  http://h:8080///  ", "http://h:8080/v1/chat/completions"},
      {"http://h/v1", "http://h/v1/chat/completions"},
      {"http://h/V1//", "http://h/V1/chat/completions"},
      {"https://Api.Example/OpenAI/v1/", "https://Api.Example/OpenAI/v1/chat/completions"},
      {"http://h/v10", "http://h/v10/v1/chat/completions"},
  };
  for (const auto& c : cases) EXPECT_EQ(ChatCompletionsURL(c.base), c.want) << c.base;
  EXPECT_EQ(NormalizeBaseURL(" http://x/a// "), "http://x/a");
}

// One count of the wrong type, such as "ten" or 1.5, zeroes the good one beside it as well. The
// last case has member names in mixed letter case and no total, so 3 + 4 gives 7.
TEST(Usage, ParseUsage) {
  struct Case {
    const char* body;
    TokenUsage want;
  } cases[] = {
      {R"({"usage":{"prompt_tokens":10,"completion_tokens":5,"total_tokens":20}})", {10, 5, 20}},
      {R"({"usage":{"prompt_tokens":10,"completion_tokens":5}})", {10, 5, 15}},
      {R"({"usage":{"prompt_tokens":0,"completion_tokens":0,"total_tokens":0}})", {0, 0, 0}},
      {R"({"usage":{"prompt_tokens":"ten","completion_tokens":5}})", {0, 0, 0}},
      {R"({"usage":{"prompt_tokens":1.5}})", {0, 0, 0}},
      {R"({"usage":null})", {0, 0, 0}},
      {R"([1,2])", {0, 0, 0}},
      {"not json", {0, 0, 0}},
      {R"({"USAGE":{"Prompt_Tokens":3,"completion_tokens":4}})", {3, 4, 7}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseUsage(c.body), c.want) << c.body;
}

// Text without images stays a plain string, spaces included, and a usable image turns the content
// into a list of parts. Blank text gets no part of its own beside an image. When all images are
// blank, " look " is still sent as a list of one part, but blank text falls back to the plain
// string.
TEST(Wire, MessageWireContent) {
  struct Case {
    const char* text;
    std::vector<std::string> images;
    const char* want;
  } cases[] = {
      {"  hi  ", {}, R"("  hi  ")"},
      {"look",
       {"data:image/png;base64,AA"},
       R"([{"type":"text","text":"look"},{"type":"image_url","image_url":{"url":"data:image/png;base64,AA"}}])"},
      {"  ", {"u1"}, R"([{"type":"image_url","image_url":{"url":"u1"}}])"},
      {" look ", {" ", ""}, R"([{"type":"text","text":" look "}])"},
      {" ", {" "}, R"(" ")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(jsonutil::Marshal(MessageWireContent(c.text, c.images)), c.want) << c.text;
  }
}

// The same request is built twice, first with messages alone and then with the optional settings
// added.
TEST(Wire, BuildWireRequest) {
  ChatRequest req;
  req.messages = {{"", "hello", {}}, {" Assistant ", "a<b", {}}};
  std::string plain = jsonutil::Marshal(buildWireRequest(req, "m", false));
  EXPECT_EQ(plain, R"({"model":"m","messages":[{"role":"user","content":"hello"},)"
                   R"({"role":"Assistant","content":"a\u003cb"}],"stream":false})");

  req.temperature = 0.2;
  req.max_tokens = 64;
  req.top_p = 0.9;
  req.repeat_penalty = 0;  // not greater than 0: left out
  req.stop = {"</s>"};
  // The first tool has no description and the second has an empty schema, so each is expected to
  // lack the matching key.
  req.tools = {{"read_file", "", R"({"type":"object"})"}, {"noop", "does nothing", "{}"}};
  std::string full = jsonutil::Marshal(buildWireRequest(req, "m", true));
  EXPECT_EQ(full,
            R"({"model":"m","messages":[{"role":"user","content":"hello"},)"
            R"({"role":"Assistant","content":"a\u003cb"}],"stream":true,)"
            R"("stream_options":{"include_usage":true},"temperature":0.2,"max_tokens":64,)"
            R"("top_p":0.9,"stop":["\u003c/s\u003e"],"tools":[)"
            R"({"type":"function","function":{"name":"read_file","parameters":{"type":"object"}}},)"
            R"({"type":"function","function":{"name":"noop","description":"does nothing"}}]})");

  // The order of choice is the request, then the configuration, then the built-in name; blank
  // counts as not given at each step.
  EXPECT_EQ(resolveModel("  ", " cfg "), "cfg");
  EXPECT_EQ(resolveModel(" req ", "cfg"), "req");
  EXPECT_EQ(resolveModel("", " "), "local-model");
}

// Four entries give two calls: the blank name and the bare string "junk" are dropped, " read " is
// trimmed, and "ls" without arguments is kept.
TEST(Wire, ParseChatResponse) {
  auto ok = parseChatResponse(
      R"({"choices":[{"message":{"content":"  hi there \n","tool_calls":[)"
      R"({"function":{"name":" read ","arguments":" {\"p\":1} "}},{"function":{"name":" "}},)"
      R"("junk",{"function":{"name":"ls"}}]}}],"usage":{"prompt_tokens":7,"completion_tokens":2}})");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->message, "hi there");
  ASSERT_EQ(ok->tool_calls.size(), 2u);
  EXPECT_EQ(ok->tool_calls[0].name, "read");
  EXPECT_EQ(ok->tool_calls[0].arguments, R"({"p":1})");
  EXPECT_EQ(ok->tool_calls[1].name, "ls");
  EXPECT_EQ(ok->tool_calls[1].arguments, "");
  // The reply sends no total, so it is 7 + 2 = 9.
  EXPECT_EQ(ok->usage, (TokenUsage{7, 2, 9}));
  EXPECT_FALSE(ok->raw_json.empty());

  // Null content is not an error; the reply parses with an empty message.
  auto null_content = parseChatResponse(R"({"choices":[{"message":{"content":null}}]})");
  ASSERT_TRUE(null_content);
  EXPECT_EQ(null_content->message, "");

  struct Bad {
    const char* body;
    const char* prefix;
  } bad[] = {
      {R"({"choices":[]})", "llama.cpp chat: no choices in response"},
      {R"({})", "llama.cpp chat: no choices in response"},
      {"<html>", "llama.cpp chat: malformed response: "},
      {"[1]", "llama.cpp chat: malformed response: "},
  };
  // Only the start is compared, as the rest of a malformed-response message describes the
  // particular failure.
  for (const auto& c : bad) {
    auto r = parseChatResponse(c.body);
    ASSERT_FALSE(r) << c.body;
    EXPECT_TRUE(r.error().message().starts_with(c.prefix)) << r.error().message();
  }
}

// Status and text must both fit: the same words under 500 or 422 do not count. "Jinja" together
// with "Exception" is a match, but "jinja template" is not, and neither is a 400 about the context
// size.
TEST(Repair, TemplateCompatibilityError) {
  struct Case {
    long status;
    const char* body;
    bool want;
  } cases[] = {
      {400, "Unable to generate parser for this template", true},
      {400, "automatic parser generation failed", true},
      {400, R"({"error":"System Role Not Supported"})", true},
      {400, "the system role is not supported here", true},
      {400, "Conversation roles must alternate user/assistant", true},
      {400, "Jinja: an Exception was raised", true},
      {400, "jinja template", false},
      {400, "exceeds the available context size", false},
      {500, "system role not supported", false},
      {422, "roles must alternate", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(templateCompatibilityError(c.status, c.body), c.want) << c.status << " " << c.body;
  }
  // Capitals do not matter, and other text may stand between "system role" and "not supported".
  EXPECT_TRUE(systemRoleUnsupported(400, "SYSTEM ROLE ... NOT SUPPORTED"));
  EXPECT_FALSE(systemRoleUnsupported(400, "roles must alternate"));
}

// Each case goes through stripToolsAndRepair, so folding and alternation are tested together. For
// system A, assistant X, user B, the text A waits for the next user message and gives "A\n\nB",
// while X is dropped because it would come first. A system message with no user message after it
// becomes a user message of its own. Blank text adds no separator, and images of merged messages
// are joined in order: i1, then i2.
TEST(Repair, FoldsSystemMessagesAndAlternatesRoles) {
  using Msgs = std::vector<ChatMessage>;
  struct Case {
    const char* name;
    Msgs in;
    Msgs want;
  } cases[] = {
      {"system then user", {{"system", "A", {}}, {"user", "B", {}}}, {{"user", "A\n\nB", {}}}},
      {"leading assistant dropped",
       {{"system", "A", {}}, {"assistant", "X", {}}, {"user", "B", {}}},
       {{"user", "A\n\nB", {}}}},
      {"two users merge", {{"user", "A", {}}, {"user", "B", {}}}, {{"user", "A\n\nB", {}}}},
      {"lone system", {{"system", "A", {}}}, {{"user", "A", {}}}},
      {"other role joins user",
       {{"user", "A", {}}, {"tool", "T", {}}, {"assistant", "X", {}}},
       {{"user", "A\n\nT", {}}, {"assistant", "X", {}}}},
      {"developer and blank user",
       {{" Developer ", "D", {}}, {"SYSTEM", "S", {}}, {"user", "  ", {"img"}}},
       {{"user", "D\n\nS", {"img"}}}},
      {"capitals lowered",
       {{"User", "q", {}}, {"Assistant", "a", {}}, {"USER", "q2", {"i1"}}, {"user", "", {"i2"}}},
       {{"user", "q", {}}, {"assistant", "a", {}}, {"user", "q2", {"i1", "i2"}}}},
      {"pending system waits for next user",
       {{"user", "q", {}}, {"assistant", "a", {}}, {"system", "late", {}}},
       {{"user", "q", {}}, {"assistant", "a", {}}, {"user", "late", {}}}},
      {"blank last takes new", {{"user", " ", {}}, {"user", "B", {}}}, {{"user", "B", {}}}},
  };
  for (const auto& c : cases) {
    ChatRequest req;
    req.model = "m";
    req.temperature = 0.5;
    req.messages = c.in;
    // One tool is set so that the empty list expected below proves its removal.
    req.tools = {{"t", "", ""}};
    ChatRequest out = stripToolsAndRepair(req);
    EXPECT_EQ(out.messages, c.want) << c.name;
    EXPECT_TRUE(out.tools.empty()) << c.name;
    // Settings other than tools and messages must come through the repair unchanged.
    EXPECT_EQ(out.model, "m");
    EXPECT_EQ(out.temperature, 0.5);
  }
}

// The outcome of one run. After a failed Feed, response stays empty, but deltas still holds the
// fragments delivered before the failure.
struct StreamRun {
  std::vector<std::string> deltas;
  ChatResponse response;
  bool done = false;
  std::optional<core::Error> error;
};

// Follows the call order a StreamConsumer needs: Feed for each piece, stopping at the first error
// or at "[DONE]", and Finish only when "[DONE]" never came.
StreamRun RunStream(const std::vector<std::string>& pieces) {
  StreamRun run;
  StreamConsumer c([&](std::string_view d) { run.deltas.emplace_back(d); });
  for (const auto& p : pieces) {
    auto r = c.Feed(p);
    if (!r) {
      run.error = r.error();
      return run;
    }
    if (*r) {
      run.done = true;
      break;
    }
  }
  if (!run.done) {
    auto st = c.Finish();
    if (!st) run.error = st.error();
  }
  run.response = c.Response();
  return run;
}

// Marshal adds the quotes and escapes the content, so line breaks in it cannot split the data
// line.
std::string Chunk(const std::string& content) {
  return R"(data: {"choices":[{"delta":{"content":)" + jsonutil::Marshal(Json(content)) +
         "}}]}\n\n";
}

// The first half varies how the body is cut, the second how it ends.
TEST(Stream, FragmentsUsageAndEndForms) {
  const std::string usage_chunk =
      R"(data: {"choices":[],"usage":{"prompt_tokens":3,"completion_tokens":2,"total_tokens":5}})"
      "\n\n";
  // The comment and event lines at the start must be skipped, and the chunk after "[DONE]" must
  // leave no trace.
  const std::string body = ": comment\nevent: message\n" + Chunk(" Hel") + Chunk("lo ") +
                           usage_chunk + "data: [DONE]\n\n" + Chunk("after done");

  // The same body cut into pieces of every size reads the same.
  for (size_t size : {size_t{1}, size_t{2}, size_t{7}, size_t{64}, body.size()}) {
    std::vector<std::string> pieces;
    // Size 1 sends each non-empty line through the consumer's pending_ buffer, while the full size
    // lets lines be read straight from the piece.
    for (size_t i = 0; i < body.size(); i += size) pieces.push_back(body.substr(i, size));
    StreamRun run = RunStream(pieces);
    ASSERT_FALSE(run.error) << size;
    EXPECT_TRUE(run.done) << size;
    // The fragments keep their outer spaces; only the joined text is trimmed, so " Hel" and "lo "
    // give "Hello".
    EXPECT_EQ(run.deltas, (std::vector<std::string>{" Hel", "lo "})) << size;
    EXPECT_EQ(run.response.message, "Hello") << size;
    EXPECT_EQ(run.response.usage, (TokenUsage{3, 2, 5})) << size;
  }

  struct EndCase {
    const char* name;
    std::string body;
    bool done;
    const char* text;
  } ends[] = {
      {"no space", Chunk("a") + "data:[DONE]\n" + Chunk("b"), true, "a"},
      {"padded", Chunk("a") + "  data:   [DONE]  \r\n" + Chunk("b"), true, "a"},
      {"missing done", Chunk("a") + Chunk("b"), false, "ab"},
      {"last line without break", Chunk("a") + R"(data: {"choices":[{"delta":{"content":"z"}}]})",
       false, "az"},
      {"crlf lines", "data: {\"choices\":[{\"delta\":{\"content\":\"x\"}}]}\r\n\r\n", false, "x"},
      {"undecodable chunks skipped", "data: {oops\ndata: {\"choices\":[]}\n" + Chunk("k"), false,
       "k"},
  };
  for (const auto& c : ends) {
    // Each body arrives in one piece. A missing "[DONE]" is no error, and the "z" chunk without a
    // line break is read only when Finish runs.
    StreamRun run = RunStream({c.body});
    ASSERT_FALSE(run.error) << c.name;
    EXPECT_EQ(run.done, c.done) << c.name;
    EXPECT_EQ(run.response.message, c.text) << c.name;
  }
}

// Neither the zero counts of the second chunk nor the absence of usage in the third may replace
// the first chunk's 4 + 1 = 5.
TEST(Stream, UsageKeptAcrossChunksWithoutUsage) {
  std::string with_usage =
      R"(data: {"choices":[{"delta":{"content":"a"}}],"usage":{"prompt_tokens":4,"completion_tokens":1}})"
      "\n";
  std::string zero_usage =
      R"(data: {"choices":[{"delta":{"content":"b"}}],"usage":{"prompt_tokens":0,"completion_tokens":0}})"
      "\n";
  StreamRun run = RunStream({with_usage + zero_usage + Chunk("c")});
  ASSERT_FALSE(run.error);
  EXPECT_EQ(run.response.message, "abc");
  EXPECT_EQ(run.response.usage, (TokenUsage{4, 1, 5}));
}

TEST(Stream, LineLimit) {
  std::string big = "data: " + std::string(kMaxStreamLineBytes, 'x');
  // The second piece leaves 1000 bytes pending. The third has no line break and brings the line to
  // 1048582 bytes, 6 over the limit, so the check on unfinished lines fails it.
  StreamRun run = RunStream({Chunk("ok"), big.substr(0, 1000), big.substr(1000)});
  ASSERT_TRUE(run.error);
  EXPECT_NE(run.error->message().find("stream line exceeds"), std::string::npos);

  // A long line just under the limit is fine.
  std::string content(kMaxStreamLineBytes - 100, 'y');
  // The JSON around the content takes 44 bytes, fewer than the 100 left free.
  StreamRun fits = RunStream({Chunk(content)});
  ASSERT_FALSE(fits.error);
  EXPECT_EQ(fits.response.message.size(), content.size());
}

}  // namespace
}  // namespace chat
