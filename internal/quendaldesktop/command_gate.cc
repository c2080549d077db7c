// The approval gate between an agent's command tool and the command runner,
// and the workspace environment every command gets.
#include "internal/quendaldesktop/command_gate.h"

#include "internal/quendaldesktop/app.h"
#include "internal/quendaldesktop/appstate/store.h"
#include "internal/quendaldesktop/commandrunner/commandrunner.h"
#include "internal/quendaldesktop/commandrunner/policy.h"
#include "internal/quendaldesktop/config/file_store.h"
#include "internal/quendaldesktop/localenv/localenv.h"
#include "internal/shared/core/strings.h"
#include "internal/shared/core/uuid.h"

namespace quendaldesktop {

// Builds the policy anew for each check and keeps no copy, so a settings change or a newly trusted
// command counts from the next command on.
commandrunner::Policy App::commandPolicy(const core::ContextPtr& ctx) const {
  commandrunner::Policy p;
  // Settings that cannot be read count as allowAll false; an app state that
  // cannot be read trusts nothing.
  if (auto cfg = cfgStore()->Load(ctx)) p.allow_all = cfg->commands.allow_all;
  if (auto st = appState()->Load(ctx)) {
    for (const auto& e : st->trusted_commands) {
      std::string_view t = core::TrimSpace(e);
      // Entries are trimmed and blank ones skipped, so an empty line in the stored list never
      // becomes a trusted fingerprint.
      if (!t.empty()) p.trusted.emplace(t);
    }
  }
  return p;
}

core::Status App::trustCommand(const core::ContextPtr& ctx, std::string_view fingerprint) const {
  // A blank fingerprint is ignored and still reports success; nothing is stored for it.
  if (core::TrimSpace(fingerprint).empty()) return {};
  auto st = appState()->TrustCommand(ctx, fingerprint);
  if (!st) return std::unexpected(st.error());
  return {};
}

core::Status App::ensureCommandAllowed(const core::ContextPtr& ctx,
                                       const commandrunner::Request& req) const {
  // Missing args become an empty list, so the policy check, the fingerprint and the text shown to
  // the user all work from the same arguments.
  const std::vector<std::string> args = req.args.value_or(std::vector<std::string>{});
  if (!commandPolicy(ctx).NeedsApproval(req.command, args)) return {};
  if (!cmd_approval_) return core::Fail("command approval unavailable");

  const std::string fingerprint = commandrunner::Fingerprint(req.command, args);
  commandapproval::Pending pending{core::NewUUID(),
                                   commandrunner::DisplayCommand(req.command, args),
                                   commandrunner::IsDestructive(req.command, args)};
  CommandApprovalNotifier notify = commandApprovalNotifierFrom(ctx);
  // With no notifier nobody would hear of the question, and Request would block until ctx ended.
  // The refusal is immediate instead, and carries ErrCommandRejected so callers can recognise it
  // by kind.
  if (!notify) {
    return core::Fail(core::Error(std::string(ErrCommandRejected.text) + ": " + fingerprint +
                                      " requires approval (enable Allow all commands in "
                                      "Settings › Advanced)",
                                  &ErrCommandRejected));
  }
  auto [decision, status] = cmd_approval_->Request(ctx, pending, notify);
  if (!status) return status;
  // Only "allow" is remembered, and if storing it fails, the command does not run. "allow_once"
  // passes without a trace, and whatever else comes back counts as a rejection.
  if (decision == commandapproval::kAllow) return trustCommand(ctx, fingerprint);
  if (decision == commandapproval::kAllowOnce) return {};
  return core::Fail(core::Error(ErrCommandRejected));
}

void App::applyLocalEnv(const core::ContextPtr& ctx, commandrunner::Request& req) const {
  std::shared_ptr<localenv::Store> env = scoped().local_env;
  // Without a store the request keeps the env and redact values it came with.
  if (!env) return;
  if (auto pairs = env->EffectivePairs(ctx)) req.env = std::move(*pairs);
  if (auto secrets = env->SecretValues(ctx)) req.redact = std::move(*secrets);
}

}  // namespace quendaldesktop
