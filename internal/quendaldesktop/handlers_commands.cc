// Command discovery, running and approval routes.
#include "internal/quendaldesktop/agents/agent.h"
#include "internal/quendaldesktop/app.h"
#include "internal/quendaldesktop/chatturns/command_gate.h"
#include "internal/quendaldesktop/commandapproval/commandapproval.h"
#include "internal/quendaldesktop/commandrunner/commandrunner.h"
#include "internal/quendaldesktop/commandrunner/discover.h"
#include "internal/quendaldesktop/commandrunner/testdiscover.h"
#include "internal/quendaldesktop/docs/store.h"
#include "internal/quendaldesktop/reply/reply.h"
#include "internal/quendaldesktop/runsetup/agents.h"
#include "internal/quendaldesktop/workspacescope/scope.h"
#include "internal/shared/core/strings.h"

namespace quendaldesktop {
namespace {

struct discoverRequest {
  std::string agent_id;
  bool use_ai = false;
};

core::Status FromJson(const jsonutil::Json& j, discoverRequest& r) {
  jsonutil::ObjectReader rd(j);
  rd("agentId", r.agent_id)("useAI", r.use_ai);
  return rd.status();
}

struct approveRequest {
  std::string id;
  std::string decision;
};

core::Status FromJson(const jsonutil::Json& j, approveRequest& r) {
  jsonutil::ObjectReader rd(j);
  rd("id", r.id)("decision", r.decision);
  return rd.status();
}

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

void App::handleQuickCommands(W& w, R&) {
  std::string ws = currentWorkspace();
  if (ws.empty()) return writeNoWorkspace(w);
  writeJSON(w, 200, jsonutil::Object().Put("commands", commandrunner::DetectQuickCommands(ws)));
}

void App::handleDiscoverCommands(W& w, R& r) {
  std::string ws = currentWorkspace();
  if (ws.empty()) return writeNoWorkspace(w);
  discoverRequest body;
  (void)readJSON(r, body);  // a broken body only means no AI pass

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
  writeJSON(w, 200, std::move(reply).Build());
}

void App::handleDiscoverTests(W& w, R&) {
  std::string ws = currentWorkspace();
  if (ws.empty()) return writeNoWorkspace(w);
  writeJSON(w, 200, commandrunner::ToJson(commandrunner::DetectTestCommands(ws)));
}

void App::handleDiscoverTestsAI(W& w, R& r) {
  std::string ws = currentWorkspace();
  if (ws.empty()) return writeNoWorkspace(w);
  discoverRequest body;
  (void)readJSON(r, body);

  commandrunner::TestDiscovery found = commandrunner::DetectTestCommands(ws);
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
  writeJSON(w, 200, std::move(reply).Build());
}

void App::handleRunCommand(W& w, R& r) {
  std::shared_ptr<commandrunner::Runner> runner = scope_->CommandsOr(w);
  if (!runner) return;
  commandrunner::Request req;
  if (auto st = readJSON(r, req); !st) return writeErr(w, 400, st.error());
  // No allowlist and no approval: running what the user asked for is the
  // point. Environment and masking come from the workspace, never the body.
  scope_->ApplyLocalEnv(r.ctx(), req);

  auto [res, st] = runner->Run(r.ctx(), req);
  if (!st) return writeErr(w, 400, st.error());

  if (plainSessionID(req.session_id)) {
    if (std::shared_ptr<docs::FileStore> store = scope_->Get().doc_store) {
      recordRun(r.ctx(), *store, req, res);
    }
  }
  writeJSON(w, 200, commandrunner::ToJson(res));
}

void App::handleApproveCommand(W& w, R& r) {
  approveRequest body;
  if (auto st = readJSON(r, body); !st) return writeErr(w, 400, st.error());
  std::string id = core::TrimSpaceCopy(body.id);
  if (id.empty()) return writeErr(w, 400, "id is required");
  std::string decision = core::TrimSpaceCopy(body.decision);
  if (decision != commandapproval::kAllow && decision != commandapproval::kAllowOnce &&
      decision != commandapproval::kReject) {
    return writeErr(w, 400, "decision must be allow, allow_once, or reject");
  }
  if (!gate_->approvals()->Resolve(id, decision)) {
    return writeErr(w, 404, "approval request not found or already resolved");
  }
  writeJSON(w, 200, jsonutil::Object().Put("status", "ok"));
}

}  // namespace quendaldesktop
