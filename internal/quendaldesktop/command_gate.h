// The approval gate of agent-run commands: the rejection error, and the
// notifier that the streaming chat puts into its context so the gate can
// announce a pending request to the user.
#pragma once

#include <functional>

#include "internal/quendaldesktop/commandapproval/commandapproval.h"
#include "internal/shared/core/context.h"
#include "internal/shared/core/error.h"

namespace quendaldesktop {

// The user rejected the command (also the identity of the "requires
// approval" refusal outside the streaming chat).
inline const core::ErrorKind ErrCommandRejected{"command rejected by user"};

// Writes the "command_approval" event for a pending request and returns at
// once.
using CommandApprovalNotifier = std::function<void(const commandapproval::Pending&)>;

// The context key under which the streaming chat stores its notifier.
inline constexpr char commandApprovalNotifierKey = 0;

inline core::ContextPtr withCommandApprovalNotifier(const core::ContextPtr& ctx,
                                                    CommandApprovalNotifier fn) {
  return core::WithValue(ctx, &commandApprovalNotifierKey, std::move(fn));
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

}  // namespace quendaldesktop
