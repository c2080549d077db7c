// The client for OpenAI-compatible chat-completions servers: the supervised
// local llama-server by default, or any remote server speaking the same API.
#pragma once

#include <chrono>
#include <string>

#include "internal/shared/ai/chat/types.h"

namespace chat {

// Limit of a plain request when neither the client nor LLAMA_TIMEOUT sets one.
inline constexpr std::chrono::seconds kDefaultTimeout{120};
// Error texts quote at most this many bytes of a failed reply's body.
inline constexpr size_t kMaxErrorBodyBytes = 8192;

class LlamaCpp : public StreamingProvider {
 public:
  explicit LlamaCpp(Config config) : config_(std::move(config)) {}

  std::string Name() const override { return "llama.cpp"; }
  const Config& config() const { return config_; }

  // One request and the whole reply; at most one repaired retry after a
  // chat-template error. Cancelling the context ends the exchange.
  core::Result<ChatResponse> Chat(const core::ContextPtr& ctx, const ChatRequest& req) override;
  // The reply as server-sent events; each fragment reaches on_delta as soon
  // as its line is read. No time limit but the context's.
  core::Result<ChatResponse> ChatStream(const core::ContextPtr& ctx, const ChatRequest& req,
                                        const DeltaFunc& on_delta) override;

  // The limit of one plain request: the configured timeout, else
  // LLAMA_TIMEOUT (0 or less there: none), else kDefaultTimeout.
  std::chrono::nanoseconds PlainTimeout() const;

 private:
  Config config_;
};

}  // namespace chat
