// The agent loop over an agents::Agent: converts the message records both
// ways, sums the token usage the model server reports over one run, and
// re-exports what chat and autonomous runs need, so they include only this.
#pragma once

#include <string>
#include <vector>

#include "internal/quendaldesktop/agents/agent.h"
#include "internal/shared/agentloop/loop.h"
#include "internal/shared/agentloop/registry.h"
#include "internal/shared/agentloop/tokens.h"
#include "internal/shared/agentloop/types.h"

namespace quendaldesktop::agentloop {

using ::agentloop::Args;
using ::agentloop::ContextPressureLimit;
using ::agentloop::EstimateTokens;
using ::agentloop::IsContextOverflow;
using ::agentloop::NewRegistry;
using ::agentloop::Options;
using ::agentloop::Outcome;
using ::agentloop::Registry;
using ::agentloop::Result;
using ::agentloop::RunFunc;
using ::agentloop::StepTrace;
using ::agentloop::TokenUsage;
using ::agentloop::Tool;

std::vector<::agentloop::Message> toSharedMessages(const std::vector<agents::Message>& messages);
std::vector<agents::Message> fromSharedMessages(const std::vector<::agentloop::Message>& messages);

// Adapts one agent to the loop's caller for one run and sums the usage of
// every successful call.
class usageCaller : public ::agentloop::StreamingCaller {
 public:
  explicit usageCaller(agents::Agent& agent) : agent_(agent) {}

  core::Result<std::string> Chat(const core::ContextPtr& ctx,
                                 const std::vector<::agentloop::Message>& messages) override;
  // Streams when the agent can; otherwise the same as Chat.
  core::Result<std::string> ChatStream(const core::ContextPtr& ctx,
                                       const std::vector<::agentloop::Message>& messages,
                                       const ::agentloop::DeltaFunc& on_delta) override;

  const TokenUsage& usage() const { return usage_; }

 private:
  void addUsage(const chat::TokenUsage& reported);

  agents::Agent& agent_;
  TokenUsage usage_;
};

// Runs the shared loop over the agent; the result's usage holds the sums,
// also when the run ends with an error.
Outcome Run(const core::ContextPtr& ctx, agents::Agent& agent,
            const std::vector<agents::Message>& messages, const Registry* registry,
            const Options& options);

int AdjustedMessagesTokens(const std::vector<agents::Message>& messages, double fudge);

}  // namespace quendaldesktop::agentloop
