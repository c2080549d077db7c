/*
 * Turns body pieces of any size into lines, and lines into reply text. Feed splits at line breaks
 * and keeps an unfinished tail in pending_; HandleLine decodes a line and adds its fragment to
 * text_. Once the body has ended, Finish must be called to read a tail that had no line break.
 */
#include "internal/shared/ai/chat/stream.h"

#include <fmt/core.h>

#include "internal/shared/ai/chat/wire.h"
#include "internal/shared/core/strings.h"

namespace chat {

core::Result<bool> StreamConsumer::Feed(std::string_view bytes) {
  while (!done_ && !bytes.empty()) {
    size_t nl = bytes.find('\n');
    if (nl == std::string_view::npos) {
      if (pending_.size() + bytes.size() > kMaxStreamLineBytes) {
        return core::Failf("stream line exceeds {} bytes", kMaxStreamLineBytes);
      }
      pending_.append(bytes);
      break;
    }
    // Checked before appending, so pending_ stays within the limit.
    if (pending_.size() + nl > kMaxStreamLineBytes) {
      return core::Failf("stream line exceeds {} bytes", kMaxStreamLineBytes);
    }
    core::Status st;
    if (pending_.empty()) {
      st = HandleLine(bytes.substr(0, nl));
    } else {
      pending_.append(bytes.substr(0, nl));
      st = HandleLine(pending_);
      pending_.clear();
    }
    if (!st) return std::unexpected(st.error());
    bytes.remove_prefix(nl + 1);
  }
  return done_;
}

core::Status StreamConsumer::Finish() {
  if (done_ || pending_.empty()) return {};
  std::string last;
  last.swap(pending_);
  return HandleLine(last);
}

core::Status StreamConsumer::HandleLine(std::string_view raw) {
  std::string_view line = core::TrimSpace(raw);
  if (!line.starts_with("data:")) return {};
  std::string_view payload = core::TrimSpace(line.substr(5));
  if (payload == "[DONE]") {
    done_ = true;
    return {};
  }
  auto chunk = ParseReplyJson(payload);
  // A chunk that does not decode is skipped and the stream goes on.
  if (!chunk) return {};
  TokenUsage u = UsageFromJson(*chunk);
  // A later chunk with no usage or zero counts must not erase the counts already read.
  if (!u.IsZero()) usage_ = u;
  std::string fragment = parseStreamDelta(*chunk);
  if (fragment.empty()) return {};
  // Checked first, so a fragment that breaks the limit is neither stored nor passed to on_delta_.
  if (text_.size() + fragment.size() > kMaxStreamTextBytes) {
    return core::Failf("streamed reply exceeds {} bytes", kMaxStreamTextBytes);
  }
  text_ += fragment;
  if (on_delta_) on_delta_(fragment);
  return {};
}

ChatResponse StreamConsumer::Response() const {
  ChatResponse r;
  r.message = core::TrimSpaceCopy(text_);
  r.usage = usage_;
  return r;
}

}  // namespace chat
