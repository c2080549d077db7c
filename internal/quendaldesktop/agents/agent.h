// The one interface through which every feature calls a language model, and
// the agent made from a profile: a thin adapter over the chat client.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/shared/ai/chat/types.h"
#include "internal/shared/core/context.h"
#include "internal/shared/core/error.h"

namespace agents {

struct Config;

// Returned by agent resolution when no profile exists.
inline const core::ErrorKind ErrNoAgents{"no agent connected"};
inline const core::ErrorKind& kErrNoAgents = ErrNoAgents;

inline constexpr std::string_view kDefaultModel = "local-model";

// A message of the chat API, the prompt builder and every agent call: role,
// content and image URLs (typically data URLs). Keys "role", "content",
// "images" (left out when empty).
using Message = chat::ChatMessage;

struct ChatRequest {
  std::vector<Message> messages;
  std::optional<double> temperature;
  std::optional<int> max_tokens;
};

struct ChatResponse {
  std::string message;
  chat::TokenUsage usage;
};

using DeltaFunc = chat::DeltaFunc;

class Agent {
 public:
  virtual ~Agent() = default;
  virtual core::Result<ChatResponse> Chat(const core::ContextPtr& ctx, const ChatRequest& req) = 0;
  // The profile's name.
  virtual std::string Name() const = 0;
};

// An Agent that hands each reply fragment to on_delta as it arrives. When
// the stream fails only the error comes back; the partial text is dropped.
class StreamingAgent : public Agent {
 public:
  virtual core::Result<ChatResponse> ChatStream(const core::ContextPtr& ctx, const ChatRequest& req,
                                                const DeltaFunc& on_delta) = 0;
};

using AgentPtr = std::shared_ptr<Agent>;

// The agent of every profile.
class chatAgent : public StreamingAgent {
 public:
  chatAgent(std::string name, std::shared_ptr<chat::Provider> provider, std::string model)
      : name_(std::move(name)), provider_(std::move(provider)), model_(std::move(model)) {}

  std::string Name() const override { return name_; }
  const std::string& model() const { return model_; }
  const std::shared_ptr<chat::Provider>& provider() const { return provider_; }

  core::Result<ChatResponse> Chat(const core::ContextPtr& ctx, const ChatRequest& req) override;
  core::Result<ChatResponse> ChatStream(const core::ContextPtr& ctx, const ChatRequest& req,
                                        const DeltaFunc& on_delta) override;

 private:
  std::string name_;
  std::shared_ptr<chat::Provider> provider_;
  std::string model_;
};

// An agent for a profile whose plain requests may take `timeout` each. A
// profile that targets the local runtime is called at `runtime_base_url`
// when that is not blank.
core::Result<AgentPtr> BuildWithTimeout(std::string_view runtime_base_url,
                                        std::chrono::nanoseconds timeout, const Config& profile);

// The host of a URL without its port, lower-cased; "" for a URL without an
// authority ("localhost:8080" has a scheme and no host); nullopt when the
// text is no URL.
std::optional<std::string> URLHostname(std::string_view url);

// Kind "local" with a blank or loopback base URL.
bool TargetsLocalRuntime(const Config& profile);
// Whether a model name looks like a small local model (7B/8B class or less).
bool SmallLocalModel(std::string_view model);

}  // namespace agents
