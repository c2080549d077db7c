/*
 * Runs the shared agent loop over one of this program's agents, converting messages on the way
 * into the loop and back for each model call. Run wraps the agent in a usageCaller that lives for
 * that run only. The loop calls its Chat or ChatStream, each successful reply adds to the sums,
 * and Run copies them into the result at the end.
 */
#include "internal/quendaldesktop/agentloop/agentloop.h"

namespace quendaldesktop::agentloop {

std::vector<::agentloop::Message> toSharedMessages(const std::vector<agents::Message>& messages) {
  std::vector<::agentloop::Message> out;
  out.reserve(messages.size());
  for (const auto& m : messages) out.push_back({m.role, m.content, m.images});
  return out;
}

std::vector<agents::Message> fromSharedMessages(const std::vector<::agentloop::Message>& messages) {
  std::vector<agents::Message> out;
  out.reserve(messages.size());
  for (const auto& m : messages) out.push_back({m.role, m.content, m.images});
  return out;
}

void usageCaller::addUsage(const chat::TokenUsage& reported) {
  usage_.prompt_tokens += reported.prompt_tokens;
  usage_.completion_tokens += reported.completion_tokens;
  // A reply without a total counts as the sum of its parts: 100 prompt and 20 completion tokens
  // with total 0 add 120.
  usage_.total_tokens += reported.total_tokens > 0
                             ? reported.total_tokens
                             : reported.prompt_tokens + reported.completion_tokens;
}

core::Result<std::string> usageCaller::Chat(const core::ContextPtr& ctx,
                                            const std::vector<::agentloop::Message>& messages) {
  agents::ChatRequest req;
  req.messages = fromSharedMessages(messages);
  auto resp = agent_.Chat(ctx, req);
  // A failed call returns before addUsage, and what earlier calls added stays.
  if (!resp) return std::unexpected(resp.error());
  addUsage(resp->usage);
  return std::move(resp->message);
}

core::Result<std::string> usageCaller::ChatStream(const core::ContextPtr& ctx,
                                                  const std::vector<::agentloop::Message>& messages,
                                                  const ::agentloop::DeltaFunc& on_delta) {
  // Whether the agent can stream is found out at run time; if it cannot, on_delta is never called
  // and the reply comes back whole.
  auto* streaming = dynamic_cast<agents::StreamingAgent*>(&agent_);
  if (!streaming) return Chat(ctx, messages);
  agents::ChatRequest req;
  req.messages = fromSharedMessages(messages);
  auto resp = streaming->ChatStream(ctx, req, on_delta);
  if (!resp) return std::unexpected(resp.error());
  addUsage(resp->usage);
  return std::move(resp->message);
}

Outcome Run(const core::ContextPtr& ctx, agents::Agent& agent,
            const std::vector<agents::Message>& messages, const Registry* registry,
            const Options& options) {
  usageCaller caller(agent);
  Outcome out = ::agentloop::Run(ctx, caller, toSharedMessages(messages), registry, options);
  // Sums of zero leave the result's usage as the loop returned it.
  if (!caller.usage().IsZero()) out.result.usage = caller.usage();
  return out;
}

int AdjustedMessagesTokens(const std::vector<agents::Message>& messages, double fudge) {
  return ::agentloop::AdjustedMessagesTokens(toSharedMessages(messages), fudge);
}

}  // namespace quendaldesktop::agentloop
