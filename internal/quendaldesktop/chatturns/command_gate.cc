#include "internal/quendaldesktop/chatturns/command_gate.h"

#include <fmt/core.h>

#include "internal/quendaldesktop/appstate/store.h"
#include "internal/quendaldesktop/commandrunner/commandrunner.h"
#include "internal/quendaldesktop/commandrunner/policy.h"
#include "internal/quendaldesktop/config/file_store.h"
#include "internal/shared/agentloop/tool_time.h"
#include "internal/shared/core/strings.h"
#include "internal/shared/core/timefmt.h"
#include "internal/shared/core/uuid.h"

namespace quendaldesktop::chatturns {
namespace {

core::Error notAnswered(const commandapproval::Pending& pending, std::chrono::nanoseconds waited,
                        const core::Error& why) {
  auto seconds = std::chrono::round<std::chrono::seconds>(waited);
  return core::Error(fmt::format("the question to run {} was not answered in {}; nothing ran",
                                 pending.command, core::FormatDuration(seconds)),
                     why.kind());
}

}  // namespace

CommandGate::CommandGate(std::shared_ptr<config::FileStore> cfg,
                         std::shared_ptr<appstate::Store> app_state)
    : cfg_(std::move(cfg)), app_state_(std::move(app_state)), approvals_(commandapproval::New()) {}

commandrunner::Policy CommandGate::CurrentPolicy(const core::ContextPtr& ctx) const {
  commandrunner::Policy p;
  // Settings that cannot be read count as allowAll false; an app state that
  // cannot be read trusts nothing.
  if (auto cfg = cfg_->Load(ctx)) p.allow_all = cfg->commands.allow_all;
  if (auto st = app_state_->Load(ctx)) {
    for (const auto& e : st->trusted_commands) {
      std::string_view t = core::TrimSpace(e);
      if (!t.empty()) p.trusted.emplace(t);
    }
  }
  return p;
}

core::Status CommandGate::Trust(const core::ContextPtr& ctx, std::string_view fingerprint) const {
  if (core::TrimSpace(fingerprint).empty()) return {};
  auto st = app_state_->TrustCommand(ctx, fingerprint);
  if (!st) return std::unexpected(st.error());
  return {};
}

core::Status CommandGate::EnsureAllowed(const core::ContextPtr& ctx,
                                        const commandrunner::Request& req) const {
  const std::vector<std::string> args = req.args.value_or(std::vector<std::string>{});
  if (!CurrentPolicy(ctx).NeedsApproval(req.command, args)) return {};
  if (!approvals_) return core::Fail("command approval unavailable");

  const std::string fingerprint = commandrunner::Fingerprint(req.command, args);
  // The question shows the command as the runner's result will: secrets
  // masked (the page and the thread keep what it shows).
  commandapproval::Pending pending{
      core::NewUUID(),
      commandrunner::Redact(commandrunner::DisplayCommand(req.command, args), req.redact),
      commandrunner::IsDestructive(req.command, args), commandApprovalSessionFrom(ctx)};
  CommandApprovalNotifier notify = commandApprovalNotifierFrom(ctx);
  if (!notify) {
    return core::Fail(core::Error(std::string(ErrCommandRejected.text) + ": " + fingerprint +
                                      " requires approval (enable Allow all commands in "
                                      "Settings › Advanced)",
                                  &ErrCommandRejected));
  }
  const auto asked = std::chrono::steady_clock::now();
  std::pair<commandapproval::Decision, core::Status> answer;
  {
    // The user's time to think is not the tool's: its time-out waits.
    ::agentloop::ToolTimeHold hold(ctx);
    answer = approvals_->Request(ctx, pending, notify, commandApprovalWaitFrom(ctx));
  }
  const auto& [decision, status] = answer;
  // The turn ended first (Stop, a closed page): said as a sentence, with the
  // context's identity kept for callers that tell a stop from a failure.
  if (!status)
    return core::Fail(
        notAnswered(pending, std::chrono::steady_clock::now() - asked, status.error()));
  if (decision == commandapproval::kAllow) return Trust(ctx, fingerprint);
  if (decision == commandapproval::kAllowOnce) return {};
  return core::Fail(core::Error(ErrCommandRejected));
}

}  // namespace quendaldesktop::chatturns
