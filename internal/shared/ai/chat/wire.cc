/*
 * Builds the JSON body of a chat-completions request and reads what comes back, as a whole reply
 * or as one decoded stream chunk. Settings that are not given are left out of the request. Reading
 * is lenient inside a choice, where members of the wrong type are passed over. A missing choice is
 * an error in a plain reply but an empty fragment in a chunk. The lookup helpers return pointers
 * into the document, which must outlive them.
 */
#include "internal/shared/ai/chat/wire.h"

#include "internal/shared/ai/chat/multimodal.h"
#include "internal/shared/core/strings.h"

namespace chat {
namespace {

constexpr std::string_view kDefaultModel = "local-model";

jsonutil::Json WireTool(const ToolDefinition& t) {
  jsonutil::Object fn;
  fn.Put("name", t.name);
  fn.PutOmitEmpty("description", t.description);
  if (!core::TrimSpace(t.input_schema).empty()) {
    auto schema = jsonutil::Parse(t.input_schema);
    // A schema that is unreadable, not an object or just "{}" leaves "parameters" out; the tool
    // itself is still sent.
    if (schema && schema->is_object() && !schema->empty()) fn.Put("parameters", *schema);
  }
  return jsonutil::Object().Put("type", "function").Put("function", std::move(fn).Build());
}

// Member `key` of `j` when `j` is an object (exact name, as Go's map lookup).
const jsonutil::Json* Member(const jsonutil::Json& j, const char* key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  return it == j.end() ? nullptr : &*it;
}

// Choices after the first are ignored.
const jsonutil::Json* FirstChoice(const jsonutil::Json& doc) {
  const jsonutil::Json* choices = Member(doc, "choices");
  if (!choices || !choices->is_array() || choices->empty()) return nullptr;
  return &(*choices)[0];
}

}  // namespace

core::Result<jsonutil::Json> ParseReplyJson(std::string_view body) {
  // The repaired copy is made only when the bytes are not valid UTF-8.
  if (core::ValidUTF8(body)) return jsonutil::Parse(body);
  return jsonutil::Parse(core::ToValidUTF8(body));
}

std::string resolveModel(std::string_view requested, std::string_view configured) {
  std::string_view m = core::TrimSpace(requested);
  if (m.empty()) m = core::TrimSpace(configured);
  if (m.empty()) m = kDefaultModel;
  return std::string(m);
}

jsonutil::Json buildWireRequest(const ChatRequest& req, const std::string& model, bool stream) {
  jsonutil::Json messages = jsonutil::Json::array();
  for (const auto& m : req.messages) {
    std::string role(core::TrimSpace(m.role));
    // The role is trimmed but keeps its letter case: " Assistant " goes out as "Assistant".
    if (role.empty()) role = "user";
    messages.push_back(jsonutil::Object()
                           .Put("role", role)
                           .Put("content", MessageWireContent(m.content, m.images))
                           .Build());
  }
  jsonutil::Object body;
  body.Put("model", model).Put("messages", messages).Put("stream", stream);
  // Asks for token counts within the stream, where StreamConsumer picks them up.
  if (stream) body.Put("stream_options", jsonutil::Object().Put("include_usage", true).Build());
  if (req.temperature) body.Put("temperature", *req.temperature);
  if (req.max_tokens) body.Put("max_tokens", *req.max_tokens);
  if (req.top_p) body.Put("top_p", *req.top_p);
  // A penalty of 0 counts as not set, while a temperature or top_p of 0 is sent.
  if (req.repeat_penalty && *req.repeat_penalty > 0)
    body.Put("repeat_penalty", *req.repeat_penalty);
  if (!req.stop.empty()) body.Put("stop", req.stop);
  if (!req.tools.empty()) {
    jsonutil::Json tools = jsonutil::Json::array();
    for (const auto& t : req.tools) tools.push_back(WireTool(t));
    body.Put("tools", tools);
  }
  return std::move(body).Build();
}

core::Result<ChatResponse> parseChatResponse(std::string_view body) {
  auto doc = ParseReplyJson(body);
  if (!doc) return core::Fail("llama.cpp chat: malformed response: " + doc.error().message());
  // A null document passes here and then fails below for having no choices.
  if (!doc->is_object() && !doc->is_null()) {
    return core::Fail("llama.cpp chat: malformed response: " +
                      jsonutil::TypeError(*doc, "struct").message());
  }
  const jsonutil::Json* choice = FirstChoice(*doc);
  if (!choice) return core::Fail("llama.cpp chat: no choices in response");

  ChatResponse resp;
  const jsonutil::Json* message = Member(*choice, "message");
  if (message) {
    const jsonutil::Json* content = Member(*message, "content");
    if (content && content->is_string()) {
      resp.message = core::TrimSpaceCopy(content->get_ref<const std::string&>());
    }
    const jsonutil::Json* calls = Member(*message, "tool_calls");
    if (calls && calls->is_array()) {
      for (const auto& call : *calls) {
        const jsonutil::Json* fn = Member(call, "function");
        // A call without a function or a non-blank string name is dropped alone; the calls around
        // it are kept.
        if (!fn) continue;
        const jsonutil::Json* name = Member(*fn, "name");
        if (!name || !name->is_string()) continue;
        std::string n = core::TrimSpaceCopy(name->get_ref<const std::string&>());
        if (n.empty()) continue;
        std::string args;
        const jsonutil::Json* a = Member(*fn, "arguments");
        // Arguments that are not a string leave args empty, but the call still counts.
        if (a && a->is_string()) args = core::TrimSpaceCopy(a->get_ref<const std::string&>());
        resp.tool_calls.push_back({std::move(n), std::move(args)});
      }
    }
  }
  // Unreadable usage gives zero counts and does not fail the reply.
  resp.usage = UsageFromJson(*doc);
  resp.raw_json = std::string(body);
  return resp;
}

std::string parseStreamDelta(const jsonutil::Json& chunk) {
  // Chunks are read like a decoded record: member names in any letter case.
  const jsonutil::Json* choices = jsonutil::Find(chunk, "choices");
  if (!choices || !choices->is_array() || choices->empty()) return "";
  const jsonutil::Json* delta = jsonutil::Find((*choices)[0], "delta");
  if (!delta) return "";
  const jsonutil::Json* content = jsonutil::Find(*delta, "content");
  if (!content || !content->is_string()) return "";
  // Left untrimmed, because the spaces at the edges of a fragment separate words: " Hel" and "lo "
  // must join correctly with their neighbours.
  return content->get_ref<const std::string&>();
}

}  // namespace chat
