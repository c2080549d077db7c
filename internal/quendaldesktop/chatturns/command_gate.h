// The approval gate of agent-run commands: the policy, the trusted
// fingerprints, the wait for the user's answer, the rejection error, and the
// notifier that the streaming chat puts into its context so the gate can
// announce a pending request to the user.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/quendaldesktop/commandapproval/commandapproval.h"
#include "internal/shared/core/context.h"
#include "internal/shared/core/error.h"

namespace appstate {
class Store;
}
namespace commandrunner {
struct Policy;
struct Request;
}  // namespace commandrunner
namespace config {
class FileStore;
}

namespace quendaldesktop::chatturns {

// The user rejected the command (also the identity of the "requires
// approval" refusal outside the streaming chat).
inline const core::ErrorKind ErrCommandRejected{"command rejected by user"};

// Writes the "command_approval" event for a pending request and returns at
// once.
using CommandApprovalNotifier = std::function<void(const commandapproval::Pending&)>;

// The context key under which the streaming chat stores its notifier, the
// one for the thread its turn belongs to (named in every request), and the
// one for what its stream does while a question waits (a heartbeat) and
// when the wait ends.
inline constexpr char commandApprovalNotifierKey = 0;
inline constexpr char commandApprovalSessionKey = 0;
inline constexpr char commandApprovalWaitKey = 0;

inline core::ContextPtr withCommandApprovalNotifier(const core::ContextPtr& ctx,
                                                    CommandApprovalNotifier fn,
                                                    std::string session_id = {},
                                                    commandapproval::WaitHooks wait = {}) {
  return core::WithValue(
      core::WithValue(core::WithValue(ctx, &commandApprovalNotifierKey, std::move(fn)),
                      &commandApprovalSessionKey, std::move(session_id)),
      &commandApprovalWaitKey, std::move(wait));
}

// The wait hooks in ctx; none when the context names none.
inline commandapproval::WaitHooks commandApprovalWaitFrom(const core::ContextPtr& ctx) {
  const std::any* v = ctx ? ctx->Value(&commandApprovalWaitKey) : nullptr;
  const auto* hooks = v ? std::any_cast<commandapproval::WaitHooks>(v) : nullptr;
  return hooks ? *hooks : commandapproval::WaitHooks{};
}

// The thread of the turn that asks; "" when the context names none.
inline std::string commandApprovalSessionFrom(const core::ContextPtr& ctx) {
  const std::any* v = ctx ? ctx->Value(&commandApprovalSessionKey) : nullptr;
  const auto* id = v ? std::any_cast<std::string>(v) : nullptr;
  return id ? *id : std::string();
}

// The notifier in ctx; empty when there is none (or something else is
// stored under the key).
inline CommandApprovalNotifier commandApprovalNotifierFrom(const core::ContextPtr& ctx) {
  if (!ctx) return {};
  const std::any* v = ctx->Value(&commandApprovalNotifierKey);
  if (!v) return {};
  if (const auto* fn = std::any_cast<CommandApprovalNotifier>(v)) return *fn;
  return {};
}

class CommandGate {
 public:
  CommandGate(std::shared_ptr<config::FileStore> cfg, std::shared_ptr<appstate::Store> app_state);

  // The policy of this moment: "allowAll" of the settings and the trusted
  // fingerprints of the app state, read afresh.
  commandrunner::Policy CurrentPolicy(const core::ContextPtr& ctx) const;
  // Puts a fingerprint in front of the trusted list in one app-state update.
  core::Status Trust(const core::ContextPtr& ctx, std::string_view fingerprint) const;
  // Lets an agent's command through, or asks the user through the chat's
  // notifier and waits (the tool's time-out held meanwhile);
  // ErrCommandRejected (possibly wrapped) on refusal. A turn that ends first
  // gets a sentence saying the question was not answered and nothing ran,
  // with the context's error identity.
  core::Status EnsureAllowed(const core::ContextPtr& ctx, const commandrunner::Request& req) const;
  // The pending approvals the approve route resolves.
  const std::shared_ptr<commandapproval::Manager>& approvals() const { return approvals_; }

 private:
  const std::shared_ptr<config::FileStore> cfg_;
  const std::shared_ptr<appstate::Store> app_state_;
  const std::shared_ptr<commandapproval::Manager> approvals_;
};

}  // namespace quendaldesktop::chatturns
