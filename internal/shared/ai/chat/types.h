// Records and interfaces of the chat-completions client.
#pragma once

#include <chrono>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/shared/ai/chat/usage.h"
#include "internal/shared/core/context.h"
#include "internal/shared/core/error.h"

namespace chat {

// The client's settings, fixed when the client is made.
struct Config {
  std::string base_url;
  std::string model;    // used when a request names none
  std::string api_key;  // sent as a bearer key when not blank
  // Limit of one plain request; 0 or less falls back to LLAMA_TIMEOUT, then
  // to kDefaultTimeout.
  std::chrono::nanoseconds timeout{0};
};

// One message; "images" holds image URLs (typically data URLs).
struct ChatMessage {
  std::string role;
  std::string content;
  std::vector<std::string> images;
  bool operator==(const ChatMessage&) const = default;
};

// Keys "role", "content", "images" (left out when empty).
nlohmann::ordered_json ToJson(const ChatMessage& m);
core::Status FromJson(const nlohmann::ordered_json& j, ChatMessage& m);

struct ToolDefinition {
  std::string name;
  std::string description;
  std::string input_schema;  // a JSON object as text; empty means none
};

struct ChatRequest {
  std::string model;
  std::vector<ChatMessage> messages;
  std::vector<ToolDefinition> tools;
  std::optional<double> temperature;
  std::optional<double> top_p;
  std::optional<int> max_tokens;
  std::optional<double> repeat_penalty;
  std::vector<std::string> stop;
};

struct ToolCall {
  std::string name;
  std::string arguments;  // raw JSON text
};

struct ChatResponse {
  std::string message;
  std::vector<ToolCall> tool_calls;
  TokenUsage usage;
  std::string raw_json;  // the raw body of a plain reply; never serialised
};

// Keys "message", "toolCalls" (left out when empty) and "usage".
nlohmann::ordered_json ToJson(const ChatResponse& r);

// Receives each reply fragment as it arrives, on the caller's thread.
using DeltaFunc = std::function<void(std::string_view)>;

class Provider {
 public:
  virtual ~Provider() = default;
  virtual core::Result<ChatResponse> Chat(const core::ContextPtr& ctx, const ChatRequest& req) = 0;
  virtual std::string Name() const = 0;
};

class StreamingProvider : public Provider {
 public:
  // Returns the whole reply; on a read failure after the stream started the
  // error comes back instead (the caller sees no partial text).
  virtual core::Result<ChatResponse> ChatStream(const core::ContextPtr& ctx, const ChatRequest& req,
                                                const DeltaFunc& on_delta) = 0;
};

}  // namespace chat
