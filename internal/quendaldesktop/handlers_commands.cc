// Command discovery, running and approval routes.
#include "internal/quendaldesktop/agents/agent.h"
#include "internal/quendaldesktop/app.h"
#include "internal/quendaldesktop/chatturns/command_gate.h"
#include "internal/quendaldesktop/commandapproval/commandapproval.h"
#include "internal/quendaldesktop/commandrunner/commandrunner.h"
#include "internal/quendaldesktop/commandrunner/discover.h"
#include "internal/quendaldesktop/commandrunner/testdiscover.h"
#include "internal/quendaldesktop/docs/store.h"
#include "internal/quendaldesktop/handler_bodies.h"
#include "internal/quendaldesktop/reply/reply.h"
#include "internal/quendaldesktop/runsetup/agents.h"
#include "internal/quendaldesktop/workspacescope/scope.h"
#include "internal/shared/core/strings.h"

namespace quendaldesktop {
namespace {

// One plain path element: the only form of thread id a run is recorded in.
bool plainSessionID(const std::string& id) {
  return !core::TrimSpace(id).empty() && id.find('/') == std::string::npos && id != "." &&
         id != "..";
}

// The thread's activity event and test result of one run. The command line
// and the reason are masked like the output.
void recordRun(const core::ContextPtr& ctx, docs::Store& store, const commandrunner::Request& req,
               const commandrunner::Result& res) {
  std::string line = res.command + " ";
  if (res.args) line += core::Join(*res.args, " ");
  line = commandrunner::Redact(line, req.redact);
  std::string detail = commandrunner::Redact(core::TrimSpace(req.reason), req.redact);
  if (detail.empty()) detail = line;
  docs::EmitSessionActivity(ctx, store, req.session_id, "test", "Command: " + line,
                            res.exit_code != 0 ? "error" : "success", detail, {});
  (void)docs::UpdateSession(ctx, store, req.session_id, [&](docs::Session& s) -> core::Status {
    s.test_results.push_back(docs::TestResult{line, res.exit_code, res.stdout_text, res.stderr_text,
                                              res.exit_code == 0, res.finished_at});
    return {};
  });
}

}  // namespace

void App::handleAllowedCommands(W& w, R&) {
  writeJSON(w, 200, jsonutil::Object().Put("commands", commandrunner::AllowedCommands()));
}

core::Result<App::Json> App::handleQuickCommands(R& r) {
  std::string ws = currentWorkspace();
  if (ws.empty()) return core::Fail(kErrNoWorkspace);
  return jsonutil::Object().Put("commands", commandrunner::DetectQuickCommands(ws));
}

core::Result<App::Json> App::handleDiscoverCommands(R& r, const Decoded<DiscoverRequest>& decoded) {
  std::string ws = currentWorkspace();
  if (ws.empty()) return core::Fail(kErrNoWorkspace);
  const DiscoverRequest& body = decoded.value;  // a broken body only means no AI pass

  auto found = commandrunner::ScanRunnableCommands(ws);
  std::vector<commandrunner::QuickCommand> extra;
  std::string ai_error;
  if (body.use_ai) {
    auto agent = agents_->Resolve(r.ctx(), body.agent_id);
    if (!agent) {
      ai_error = agent.error().message();
    } else if (auto got = commandrunner::DiscoverWithAI(r.ctx(), agent->get(), ws); !got) {
      ai_error = got.error().message();
    } else {
      extra = std::move(*got);
    }
  }
  jsonutil::Object reply;  // members in byte order of their keys
  reply.Put("aiCount", static_cast<int64_t>(extra.size()));
  reply.PutOmitEmpty("aiError", ai_error);
  reply.Put("commands", commandrunner::MergeCommands(found, extra));
  reply.Put("staticCount", static_cast<int64_t>(found.size()));
  return std::move(reply).Build();
}

core::Result<App::Json> App::handleDiscoverTests(R& r) {
  std::string ws = currentWorkspace();
  if (ws.empty()) return core::Fail(kErrNoWorkspace);
  return commandrunner::ToJson(commandrunner::DetectTestCommands(r.ctx(), ws));
}

core::Result<App::Json> App::handleDiscoverTestsAI(R& r, const Decoded<DiscoverRequest>& decoded) {
  std::string ws = currentWorkspace();
  if (ws.empty()) return core::Fail(kErrNoWorkspace);
  const DiscoverRequest& body = decoded.value;

  commandrunner::TestDiscovery found = commandrunner::DetectTestCommands(r.ctx(), ws);
  std::vector<commandrunner::QuickCommand> extra;
  std::string ai_error;
  auto agent = agents_->Resolve(r.ctx(), body.agent_id);
  if (!agent) {
    ai_error = agent.error().message();
  } else if (auto got = commandrunner::DiscoverTestsWithAI(r.ctx(), agent->get(), ws); !got) {
    ai_error = got.error().message();
  } else {
    extra = std::move(*got);
  }
  auto merged = commandrunner::MergeTestCommands(found.commands, extra);
  jsonutil::Object reply;  // members in byte order of their keys
  reply.Put("aiCount", static_cast<int64_t>(extra.size()));
  reply.PutOmitEmpty("aiError", ai_error);
  reply.Put("commands", merged);
  reply.Put("hasTests", found.test_file_count > 0 || !merged.empty());
  reply.Put("staticCount", static_cast<int64_t>(found.commands.size()));
  reply.Put("testFileCount", found.test_file_count);
  return std::move(reply).Build();
}

core::Result<App::Json> App::handleRunCommand(R& r, commandrunner::Runner& runner,
                                              commandrunner::Request req) {
  // No allowlist and no approval: running what the user asked for is the
  // point. Environment and masking come from the workspace, never the body.
  scope_->ApplyLocalEnv(r.ctx(), req);

  auto [res, st] = runner.Run(r.ctx(), req);
  if (!st) return FailWith(400, st.error());

  if (plainSessionID(req.session_id)) {
    if (std::shared_ptr<docs::FileStore> store = scope_->Get().doc_store) {
      recordRun(r.ctx(), *store, req, res);
    }
  }
  return commandrunner::ToJson(res);
}

core::Result<App::Json> App::handleApproveCommand(R& r, const ApproveRequest& body) {
  std::string id = core::TrimSpaceCopy(body.id);
  if (id.empty()) return FailWith(400, "id is required");
  std::string decision = core::TrimSpaceCopy(body.decision);
  if (decision != commandapproval::kAllow && decision != commandapproval::kAllowOnce &&
      decision != commandapproval::kReject) {
    return FailWith(400, "decision must be allow, allow_once, or reject");
  }
  if (!gate_->approvals()->Resolve(id, decision)) {
    return FailWith(404, "approval request not found or already resolved");
  }
  return jsonutil::Object().Put("status", "ok");
}

// The approvals that wait now, in every thread: a page that opens while a
// turn waits (another window's, or its own after the chat was hidden)
// shows them, and a thread's waiting command is never out of sight.
void App::handlePendingApprovals(W& w, R&) {
  jsonutil::Json list = jsonutil::Json::array();
  for (const auto& p : gate_->approvals()->Waiting()) list.push_back(commandapproval::ToJson(p));
  writeJSON(w, 200, jsonutil::Object().Put("pending", list));
}

}  // namespace quendaldesktop
