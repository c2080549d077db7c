// Reads a server-sent-event stream of chat-completion chunks as its bytes
// arrive: "data:" lines carry JSON chunks, "data: [DONE]" or the end of the
// body ends it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/shared/ai/chat/types.h"

namespace chat {

// A stream line longer than this fails the read.
inline constexpr size_t kMaxStreamLineBytes = 1 << 20;
// A streamed reply text longer than this fails the read.
inline constexpr size_t kMaxStreamTextBytes = 32 << 20;

class StreamConsumer {
 public:
  explicit StreamConsumer(DeltaFunc on_delta) : on_delta_(std::move(on_delta)) {}

  // Feeds the next bytes of the body. Returns true once "[DONE]" was read
  // (the rest of the body is not needed), or an error when a limit is hit.
  core::Result<bool> Feed(std::string_view bytes);
  // The end of the body: reads a last line without a line break.
  core::Status Finish();
  bool done() const { return done_; }

  // The reply so far: the text trimmed, the last non-zero usage.
  ChatResponse Response() const;

 private:
  core::Status HandleLine(std::string_view line);

  DeltaFunc on_delta_;
  std::string pending_;  // an unfinished line
  std::string text_;
  TokenUsage usage_;
  bool done_ = false;
};

}  // namespace chat
