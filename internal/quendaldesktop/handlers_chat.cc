// POST /api/chat (one JSON reply when the turn is over) and POST
// /api/chat/stream (server-sent events while it runs).
#include <chrono>

#include "internal/quendaldesktop/agentrun/run.h"
#include "internal/quendaldesktop/agentrun/status.h"
#include "internal/quendaldesktop/agentrun/trace.h"
#include "internal/quendaldesktop/app.h"
#include "internal/quendaldesktop/chatturns/chat_turn.h"
#include "internal/quendaldesktop/chatturns/chat_turns.h"
#include "internal/quendaldesktop/chatturns/command_gate.h"
#include "internal/quendaldesktop/jobdrain/drain.h"
#include "internal/quendaldesktop/mcpservers/mcp_servers.h"
#include "internal/quendaldesktop/reply/reply.h"
#include "internal/shared/core/log.h"
#include "internal/shared/core/strings.h"
#include "internal/shared/core/timefmt.h"

namespace quendaldesktop {
namespace {

using chatturns::ChatFailure;
using chatturns::chatRequest;
using chatturns::chatWriteSession;
using chatturns::kChatTooLargeText;
using chatturns::preparedChat;
using Clock = std::chrono::steady_clock;

int64_t msSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

jsonutil::Json stepsPayload(const std::vector<agentloop::StepTrace>& steps) {
  jsonutil::Json out = jsonutil::Json::array();
  for (const auto& s : steps) out.push_back(chatturns::toolStepPayload(s));
  return out;
}

// The final object of a turn; `steps` null leaves "toolSteps" out.
jsonutil::Object finalObject(const preparedChat& pc, std::string_view message,
                             const std::vector<agentloop::StepTrace>* steps,
                             std::string_view session_id) {
  jsonutil::Object o;
  o.Put("message", std::string(message));
  if (steps) o.Put("toolSteps", stepsPayload(*steps));
  o.Put("toolsAvailable", pc.registry.Has()).Put("sessionId", std::string(session_id));
  return o;
}

bool overflowed(const agentloop::Outcome& out) {
  return !out.status && agentrun::IsContextOverflowErr(out.status.error());
}

// The job a client claimed for the turn, ended by the server when the client
// goes away before it could complete the job itself (a closed page, a
// dropped connection): a stopped turn then ends its job instead of holding
// the thread's queue until the job times out. While the client is there, it
// completes the job as before.
//
// A claim is good for one turn, begun soon after it: a request for a job
// that is not (or no longer) its client's to run is refused, so that a job
// the recovery took back from a page that went away, and that another page
// runs now, never runs twice.
class JobOfTurn {
 public:
  JobOfTurn(jobdrain::JobDrain& drain, const httpserver::Request& r, const chatRequest& req)
      : drain_(drain), r_(r), session_id_(req.session_id), job_id_(req.job_id) {}
  JobOfTurn(const JobOfTurn&) = delete;
  JobOfTurn& operator=(const JobOfTurn&) = delete;
  // Begins the job's turn; false when the turn must not run. A thread that
  // cannot be locked holds no job: the turn runs (and fails) as without one.
  bool Begin() {
    if (core::TrimSpace(job_id_).empty()) return true;
    auto begun = drain_.BeginClientTurn(session_id_, job_id_);
    if (!begun) return true;
    owned_ = *begun;
    return owned_;
  }
  std::string refusal() const {
    return "job " + core::GoQuote(core::TrimSpace(job_id_)) +
           " is not claimed for this turn (it ended, another request runs it, or it went back "
           "to the queue after its page went away)";
  }
  ~JobOfTurn() {
    if (!owned_ || !r_.ctx()->Done()) return;
    try {
      drain_.EndAbandonedClientJob(session_id_, job_id_, status_, error_);
    } catch (const std::exception& e) {
      core::Logf("chat: ending job {}: {}", job_id_, e.what());
    }
  }
  void Ended(std::string status, std::string error = {}) {
    status_ = std::move(status);
    error_ = std::move(error);
  }

 private:
  jobdrain::JobDrain& drain_;
  const httpserver::Request& r_;
  const std::string session_id_;
  const std::string job_id_;
  bool owned_ = false;  // this request began the job's turn
  // A turn that never got further was stopped by its client leaving.
  std::string status_ = "cancelled";
  std::string error_;
};

// The reply to a turn that cannot start.
core::Result<Reply> refusalReply(const chatturns::ChatRefusal& refusal) {
  if (refusal.code.empty()) return FailWith(refusal.status, refusal.message);
  return Reply::Code(refusal.status, refusal.code, refusal.message);
}

}  // namespace

core::Result<Reply> App::handleChat(R& r, const chatRequest& req) {
  JobOfTurn job(*drain_, r, req);
  if (!job.Begin()) return Reply::Code(409, "job_not_claimed", job.refusal());
  preparedChat pc;
  if (auto refused = chat_->Prepare(r.ctx(), req, pc)) return refusalReply(*refused);
  const core::ContextPtr& ctx = r.ctx();
  mcp_->AddTools(ctx, pc);

  const auto start = Clock::now();
  agentloop::Outcome out = chat_->Run(ctx, pc, req.mode);
  const std::string current_id = core::TrimSpaceCopy(pc.write_session->id);
  if (overflowed(out)) {
    job.Ended("done");
    return finalObject(pc, kChatTooLargeText, nullptr, current_id);
  }
  if (!out.status) {
    // A provider's error may quote what it was sent.
    core::Error shown(agentrun::ShownText(out.status.error().message()), out.status.error().kind());
    if (!r.ctx()->Done()) job.Ended("error", shown.message());
    return FailWith(502, shown);
  }
  job.Ended("done");
  if (chatturns::chatNeedsSplit(out.result)) {
    return finalObject(pc, kChatTooLargeText, &out.result.steps, current_id);
  }
  auto id =
      chat_->Persist(ctx, pc, req.session_id, out.result.message, msSince(start), out.result.steps);
  chat_->RecordUsage(ctx, pc.runs);
  if (!id) {
    job.Ended("error", id.error().message());
    return FailWith(500, id.error());
  }
  return finalObject(pc, out.result.message, &out.result.steps, *id)
      .Put("agent", pc.agent_name)
      .Put("model", pc.model);
}

void App::handleChatStream(W& w, R& r, const chatRequest& req) {
  JobOfTurn job(*drain_, r, req);
  if (!job.Begin()) return writeErrCode(w, 409, "job_not_claimed", job.refusal());
  // Every reply writer of the server can flush, so there is no
  // "streaming unsupported" case to answer.
  preparedChat pc;
  if (auto refused = chat_->Prepare(r.ctx(), req, pc)) {
    job.Ended("error", refused->message);
    writeOutcome(w, refusalReply(*refused));
    // The user's message stays in the thread with the reason, like any turn.
    if (!pc.refusal.empty()) {
      pc.conv = req.messages;
      pc.write_session = std::make_shared<chatWriteSession>();
      pc.write_session->id = core::TrimSpaceCopy(req.session_id);
      ChatFailure failure{"error", pc.refusal};
      auto saved =
          chat_->Persist(core::Context::Background(), pc, req.session_id, "", 0, {}, &failure);
      if (!saved) core::Logf("chat: {}", saved.error().message());
    }
    return;
  }

  startEventStream(w);
  EventStreamWriter events(w);
  std::string partial;  // the prose streamed so far, kept when the turn fails
  pc.loop_opts.on_delta = [&events, &partial](std::string_view text) {
    if (text.empty()) return;
    partial += text;
    events.Write("delta", jsonutil::Object().Put("text", std::string(text)));
  };
  pc.loop_opts.on_before_step = [&events](const std::string& tool, const agentloop::Args& args) {
    agentloop::StepTrace step;
    step.tool = tool;
    step.args = args;
    events.Write("status", agentrun::ToJson(agentrun::StatusEventFor(step)));
  };
  pc.loop_opts.on_step = [&events](const agentloop::StepTrace& step) {
    events.Write("tool", chatturns::toolStepPayload(step));
    events.Write("status", agentrun::ToJson(agentrun::PlanningStatusEvent()));
  };
  events.Write("status", agentrun::ToJson(agentrun::ThinkingStatusEvent()));

  // The command gate announces a pending approval here and then waits for
  // POST /api/commands/approve (or the end of the request). Each request
  // names the turn's thread, so a page opened later can show it there.
  // While it waits the stream says it is alive, as the page counts silence
  // against the turn, and when the wait ends the stream says how (answered
  // on another page, or here), so the page drops its question at once.
  commandapproval::WaitHooks wait;
  wait.every = approval_heartbeat_;
  wait.still_waiting = [&events] {
    events.Write("heartbeat",
                 jsonutil::Object().Put("at", core::FormatRFC3339Nano(core::Now(), /*utc=*/true)));
  };
  wait.ended = [&events](const commandapproval::Pending& p, const commandapproval::Decision& d) {
    events.Write("command_approval_end", jsonutil::Object().Put("id", p.id).Put("decision", d));
  };
  core::ContextPtr ctx = chatturns::withCommandApprovalNotifier(
      r.ctx(),
      [&events](const commandapproval::Pending& p) {
        events.Write("command_approval", commandapproval::ToJson(p));
      },
      core::TrimSpaceCopy(pc.write_session ? pc.write_session->id : req.session_id),
      std::move(wait));
  // The account's MCP servers start only now that the stream has begun, so
  // their approvals reach the user and none of them delays the first event.
  mcp_->AddTools(ctx, pc);

  const auto start = Clock::now();
  agentloop::Outcome out = chat_->Run(ctx, pc, req.mode);
  // A turn whose exchange the thread could not store ends with an error
  // that says so, never with "done".
  auto notSaved = [&](const core::Error& err) {
    job.Ended("error", err.message());
    events.Write("error", jsonutil::Object()
                              .Put("error", err.message())
                              .Put("sessionId", core::TrimSpaceCopy(pc.write_session->id)));
  };
  if (overflowed(out)) {
    job.Ended("done");
    auto id =
        chat_->Persist(ctx, pc, req.session_id, std::string(kChatTooLargeText), msSince(start), {});
    if (!id) return notSaved(id.error());
    events.Write("done", finalObject(pc, kChatTooLargeText, nullptr, *id)
                             .Put("agent", pc.agent_name)
                             .Put("model", pc.model));
    return;
  }
  if (!out.status) {
    // Stored even when the client went away (Stop, a dropped connection):
    // the thread keeps the message, the partial answer, the steps and why.
    ChatFailure failure{r.ctx()->Done() ? "cancelled" : "error",
                        agentrun::ShownText(out.status.error().message())};
    job.Ended(failure.kind, failure.kind == "error" ? failure.error : "");
    auto id = chat_->Persist(core::Context::Background(), pc, req.session_id, partial,
                             msSince(start), out.result.steps, &failure);
    std::string shown = failure.error;
    if (!id) shown += " (" + id.error().message() + ")";
    events.Write(
        "error",
        jsonutil::Object().Put("error", shown).Put("sessionId", id ? *id : pc.write_session->id));
    return;
  }
  job.Ended("done");
  std::string answer =
      chatturns::chatNeedsSplit(out.result) ? std::string(kChatTooLargeText) : out.result.message;
  auto id = chat_->Persist(ctx, pc, req.session_id, answer, msSince(start), out.result.steps);
  chat_->RecordUsage(ctx, pc.runs);
  if (!id) return notSaved(id.error());
  events.Write("done", finalObject(pc, answer, &out.result.steps, *id)
                           .Put("agent", pc.agent_name)
                           .Put("model", pc.model));
}

}  // namespace quendaldesktop
