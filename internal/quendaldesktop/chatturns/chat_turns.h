// The chat turn both chat routes share: preparing it (agent, tools, prompt,
// loop options), running the agent loop with its continuation nudges and the
// overflow retry, and storing the turn in its thread; also the commit
// message a model proposes.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/quendaldesktop/chatturns/chat_turn.h"
#include "internal/shared/core/context.h"

namespace docs {
class Store;
}
namespace config {
class FileStore;
}
namespace tokenusage {
class Store;
}
namespace modelforge {
class Store;
}
namespace prompt {
struct ContextSummary;
}

namespace quendaldesktop {
namespace runsetup {
class AgentResolver;
class RunSetup;
}  // namespace runsetup
namespace workspacescope {
class WorkspaceScope;
}

namespace chatturns {

class AgentTools;

// Builds the tool set of every chat turn in place of the workspace tools.
using ChatToolsFactory =
    std::function<::agentloop::Registry(const std::shared_ptr<chatWriteSession>&)>;

class ChatTurns {
 public:
  struct Deps {
    // The personalities of the model forge.
    std::shared_ptr<modelforge::Store> forge;
    // The settings (whether usage is tracked) and the daily token usage
    // (none: nothing is recorded).
    std::shared_ptr<config::FileStore> cfg;
    std::shared_ptr<tokenusage::Store> token_usage;
    // Test seam: the tools of every turn (none: the workspace tools).
    ChatToolsFactory tools_for_testing;
  };
  // The services given by reference outlive the ChatTurns.
  ChatTurns(const runsetup::AgentResolver& agents, const runsetup::RunSetup& runs,
            const workspacescope::WorkspaceScope& scope, const AgentTools& tools, Deps deps);

  // The agent, tools, prompt and loop options of one turn, or the reply to
  // send when it cannot start.
  std::optional<ChatRefusal> Prepare(const core::ContextPtr& ctx, const chatRequest& req,
                                     preparedChat& out) const;
  // Up to four loop runs with continuation nudges; the result carries the
  // steps of every run, also on an error.
  ::agentloop::Outcome Run(const core::ContextPtr& ctx, preparedChat& pc,
                           std::string_view mode) const;
  // Stores the user message and the answer in the turn's thread; gives the
  // thread id to report. With a failure the answer is what arrived before it
  // and is stored (with the error) even when blank. A store that cannot save
  // them fails with kChatNotSavedText and the cause.
  core::Result<std::string> Persist(const core::ContextPtr& ctx, preparedChat& pc,
                                    const std::string& session_id, const std::string& answer,
                                    int64_t duration_ms,
                                    const std::vector<::agentloop::StepTrace>& steps,
                                    const ChatFailure* failure = nullptr) const;
  // What the model is told about the workspace, git and the thread.
  prompt::ContextSummary PromptContext(const core::ContextPtr& ctx, const chatRequest& req,
                                       std::string_view mode) const;
  ChatLimits ContextLimits(const core::ContextPtr& ctx, std::string_view agent_id) const;
  // Counts the token usage of one chat turn: the usage of all its agent-loop
  // runs, summed. Only while the settings track usage (or cannot be read);
  // a store failure is dropped.
  void RecordUsage(const core::ContextPtr& ctx, const std::vector<::agentloop::Result>& runs) const;
  // The agent's commit message for the changes; "" on any failure.
  std::string SuggestCommit(const core::ContextPtr& ctx, std::string_view agent_id,
                            const std::vector<std::string>& paths, std::string_view stat) const;

 private:
  // One loop run over the prepared messages, retried once with a smaller
  // prompt after a context overflow.
  ::agentloop::Outcome runWithContextRecovery(const core::ContextPtr& ctx, preparedChat& pc) const;
  void clearStaleSessionFailure(const core::ContextPtr& ctx, docs::Store& store,
                                const std::string& id) const;

  const runsetup::AgentResolver& agents_;
  const runsetup::RunSetup& runs_;
  const workspacescope::WorkspaceScope& scope_;
  const AgentTools& tools_;
  const Deps deps_;
};

}  // namespace chatturns
}  // namespace quendaldesktop
