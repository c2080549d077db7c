// The workspace tool registry of one chat turn or run round, and the thread
// its write tools record into.
#include "internal/quendaldesktop/chatturns/agent_tools.h"

#include "internal/quendaldesktop/agentrun/trace.h"
#include "internal/quendaldesktop/chatturns/agent_tools_internal.h"
#include "internal/quendaldesktop/chatturns/command_gate.h"
#include "internal/quendaldesktop/commandrunner/commandrunner.h"
#include "internal/quendaldesktop/commandrunner/policy.h"
#include "internal/quendaldesktop/docs/store.h"
#include "internal/quendaldesktop/localenv/localenv.h"
#include "internal/quendaldesktop/workspacescope/scope.h"
#include "internal/shared/core/strings.h"

namespace quendaldesktop::chatturns {

// Builds the tool registry from a snapshot of the open workspace's services, and supplies two
// things those tools lean on: the thread their writes go to, and the approval step before a
// program runs. Session() prepares a write session without creating a thread; ensure() creates one
// when it finds a blank id, and keeps the new id for later calls. Build() puts the services, the
// gate and the session into one shared kit that the tools are made from. gateCommand() turns the
// gate's verdict into three outcomes that its callers must tell apart.
core::Result<std::string> chatWriteSession::ensure() {
  if (std::string trimmed = core::TrimSpaceCopy(id); !trimmed.empty()) return trimmed;
  std::shared_ptr<docs::FileStore> store = threads ? threads() : nullptr;
  if (!store) return core::Fail("no workspace selected; ask the user to open a folder first");
  std::string g = core::TrimSpaceCopy(goal);
  if (g.empty()) g = "Chat session";
  // A failed creation returns here before id is set, so the next call tries again.
  docs::Session created = TRY(store->CreateSession(ctx ? ctx : core::Context::Background(), g));
  id = created.id;
  return id;
}

AgentTools::AgentTools(const workspacescope::WorkspaceScope& scope, const CommandGate& gate)
    : scope_(scope), gate_(gate) {}

std::shared_ptr<chatWriteSession> AgentTools::Session(const core::ContextPtr& ctx, std::string id,
                                                      std::string goal) const {
  auto session = std::make_shared<chatWriteSession>();
  session->threads = [scope = &scope_] { return scope->Read(&workspacescope::Scoped::doc_store); };
  session->ctx = ctx;
  session->id = std::move(id);
  session->goal = std::move(goal);
  return session;
}

::agentloop::Registry AgentTools::Build(const std::shared_ptr<chatWriteSession>& session) const {
  ::agentloop::Registry registry;
  workspacescope::Scoped s = scope_.Get();
  if (!s.files) return registry;

  auto kit = std::make_shared<AgentToolKit>();
  kit->gate = &gate_;
  kit->files = s.files;
  kit->git = s.git;
  kit->commands = s.commands;
  kit->local_env = s.local_env;
  kit->changes = s.changes;
  kit->session = session;
  kit->skills = std::make_shared<skills::Runner>(skills::NewRunner());
  kit->bulk = std::make_shared<skills::Runner>(skills::NewRunner());
  // Unlike the services copied above, this asks the scope again on each call, so after a workspace
  // switch it can give a different git store, runner and path than the kit's own members hold.
  kit->current = [scope = &scope_] {
    workspacescope::Scoped now = scope->Get();
    return SkillServices{now.git, now.commands, now.workspace};
  };
  ToolKit k = kit;

  registry.Add(readFileTool(k));
  registry.Add(listFilesTool(k));
  registry.Add(searchWorkspaceTool(k));
  // The git tools dereference kit.git without a null check, so they may be registered only under
  // this condition.
  if (k->git) {
    registry.Add(gitPullTool(k));
    registry.Add(gitStatusTool(k));
    registry.Add(gitStageTool(k));
    registry.Add(gitCompleteMergeTool(k));
    registry.Add(gitAbortMergeTool(k));
  }
  if (k->commands) registry.Add(runCommandTool(k));
  // A null session makes canWrite() false, which leaves out the propose, delete and bulk replace
  // tools. The last is tested separately below to keep the registration order.
  if (k->canWrite()) {
    registry.Add(proposeChangeTool(k));
    registry.Add(deleteFileTool(k));
  }
  for (auto& tool : readOnlySkillTools(k)) registry.Add(std::move(tool));
  registry.Add(listSkillsTool(k));
  registry.Add(runSkillTool(k));
  if (k->canWrite()) registry.Add(bulkSearchReplaceTool(k));
  return registry;
}

core::Result<std::optional<std::string>> gateCommand(const core::ContextPtr& ctx,
                                                     const AgentToolKit& kit,
                                                     std::string_view command,
                                                     const std::vector<std::string>& args) {
  commandrunner::Request req;
  req.command = core::TrimSpaceCopy(command);
  req.args = args;
  // The question shows the command with the workspace's secret values
  // masked, as its result will.
  if (kit.local_env) {
    if (auto secrets = kit.local_env->SecretValues(ctx)) req.redact = std::move(*secrets);
  }
  auto allowed = kit.gate->EnsureAllowed(ctx, req);
  if (allowed) return std::optional<std::string>();
  // A rejection is a successful result that holds text, so a caller such as gitPull can return it
  // as its observation. The fingerprint is taken from the trimmed command and its arguments.
  if (allowed.error().Is(ErrCommandRejected)) {
    return std::optional<std::string>(std::string(agentrun::kRejectedCommandPrefix) +
                                      commandrunner::Fingerprint(req.command, args));
  }
  // Not answered (the turn ended first): nothing ran. The error keeps its
  // identity, so a stop is still told from a failure.
  return std::unexpected(
      core::Error(std::string(agentrun::kRefusedCommandPrefix) + allowed.error().message(),
                  allowed.error().kind()));
}

}  // namespace quendaldesktop::chatturns
