#include "internal/shared/ai/chat/types.h"

#include "internal/shared/jsonutil/json.h"

namespace chat {

jsonutil::Json ToJson(const ChatMessage& m) {
  return jsonutil::Object()
      .Put("role", m.role)
      .Put("content", m.content)
      .PutOmitEmpty("images", m.images);
}

core::Status FromJson(const jsonutil::Json& j, ChatMessage& m) {
  jsonutil::ObjectReader r(j);
  r("role", m.role)("content", m.content)("images", m.images);
  return r.status();
}

namespace {
jsonutil::Json ToJson(const ToolCall& c) {
  // The record declares no key names, so its fields keep their own; the
  // arguments are raw JSON (null when empty or unreadable).
  auto args = jsonutil::Parse(c.arguments);
  return jsonutil::Object()
      .Put("Name", c.name)
      .Put("Arguments", args ? *args : jsonutil::Json(nullptr));
}
}  // namespace

jsonutil::Json ToJson(const ChatResponse& r) {
  jsonutil::Json calls = jsonutil::Json::array();
  for (const auto& c : r.tool_calls) calls.push_back(ToJson(c));
  jsonutil::Object o;
  o.Put("message", r.message);
  if (!r.tool_calls.empty()) o.Put("toolCalls", calls);
  o.Put("usage", r.usage);
  return std::move(o).Build();
}

}  // namespace chat
