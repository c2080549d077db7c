#include "internal/quendaldesktop/chatturns/chat_turn.h"

#include <mutex>

#include "internal/quendaldesktop/agentrun/chat_agent.h"
#include "internal/quendaldesktop/agentrun/chat_options.h"
#include "internal/quendaldesktop/agentrun/run.h"
#include "internal/quendaldesktop/agentrun/status.h"
#include "internal/quendaldesktop/agentrun/trace.h"
#include "internal/quendaldesktop/chatturns/chat_turns.h"
#include "internal/quendaldesktop/docs/presets.h"
#include "internal/quendaldesktop/docs/store.h"
#include "internal/quendaldesktop/modelforge/store.h"
#include "internal/quendaldesktop/prompt/prompt.h"
#include "internal/quendaldesktop/runsetup/agents.h"
#include "internal/quendaldesktop/workspacescope/scope.h"
#include "internal/shared/agentloop/loop.h"
#include "internal/shared/core/strings.h"
#include "internal/shared/core/timefmt.h"

namespace quendaldesktop::chatturns {
namespace {

constexpr size_t kGoalBytes = 120;
constexpr size_t kStepPreviewBytes = 2400;
constexpr std::string_view kContextHeading = "# Zorvak Tidewell context";
constexpr std::string_view kCodeFence = "```";

std::string_view trimmed(std::string_view s) { return core::TrimSpace(s); }

bool anySuccessfulStep(const std::vector<agentloop::StepTrace>& steps,
                       std::initializer_list<std::string_view> tools) {
  for (const auto& s : steps) {
    if (!s.error.empty()) continue;
    for (std::string_view t : tools) {
      if (s.tool == t) return true;
    }
  }
  return false;
}

// Puts the loop's step callback back when the turn is over.
class OnStepRestore {
 public:
  explicit OnStepRestore(agentloop::Options& opts) : opts_(opts), saved_(opts.on_step) {}
  ~OnStepRestore() { opts_.on_step = std::move(saved_); }
  OnStepRestore(const OnStepRestore&) = delete;
  OnStepRestore& operator=(const OnStepRestore&) = delete;
  const std::function<void(const agentloop::StepTrace&)>& saved() const { return saved_; }

 private:
  agentloop::Options& opts_;
  std::function<void(const agentloop::StepTrace&)> saved_;
};

}  // namespace

// ---- Request body -----------------------------------------------------------

core::Status FromJson(const jsonutil::Json& j, chatCmdContext& v) {
  jsonutil::ObjectReader rd(j);
  rd("command", v.command)("exitCode", v.exit_code)("output", v.output);
  return rd.status();
}

core::Status FromJson(const jsonutil::Json& j, chatContextSel& v) {
  jsonutil::ObjectReader rd(j);
  rd("workspace", v.workspace)("git", v.git)("session", v.session)("activity", v.activity)(
      "files", v.files)("command", v.command);
  return rd.status();
}

core::Status FromJson(const jsonutil::Json& j, chatReviewCtx& v) {
  jsonutil::ObjectReader rd(j);
  rd("path", v.path)("source", v.source)("category", v.category)("diff", v.diff)(
      "before", v.before)("after", v.after);
  return rd.status();
}

core::Status FromJson(const jsonutil::Json& j, chatRequest& v) {
  jsonutil::ObjectReader rd(j);
  rd("agentId", v.agent_id)("personalityId", v.personality_id)("mode", v.mode)(
      "sessionId", v.session_id)("messages", v.messages)("context", v.context)("review", v.review)(
      "jobId", v.job_id);
  return rd.status();
}

// ---- Small helpers ----------------------------------------------------------

std::string localRuntimeDownMessage(const core::Error& err) {
  // The error names the model as "local model %q is not running".
  constexpr std::string_view prefix = "local model ";
  constexpr std::string_view suffix = " is not running";
  std::string quoted = core::GoQuote("");
  std::string_view msg = err.message();
  if (msg.size() > prefix.size() + suffix.size() && msg.starts_with(prefix) &&
      msg.ends_with(suffix)) {
    std::string_view q = msg.substr(prefix.size(), msg.size() - prefix.size() - suffix.size());
    if (q.size() >= 2 && q.starts_with('"') && q.ends_with('"')) quoted = q;
  }
  return quoted +
         " is a local model but its runtime isn't running. Start it under Models, or pick an API "
         "agent in the model picker.";
}

std::vector<agents::Message> minifyForRetry(const std::vector<agents::Message>& messages) {
  std::vector<agents::Message> out;
  for (const auto& m : messages) {
    if (trimmed(m.role) != "system") continue;
    if (trimmed(m.content).starts_with(kContextHeading)) continue;
    out.push_back(m);
  }
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (trimmed(it->role) == "user") {
      out.push_back(*it);
      break;
    }
  }
  return out;
}

bool trailingUserMatches(const docs::Session* record, std::string_view content,
                         const std::vector<std::string>& images) {
  if (!record) return false;
  for (auto it = record->messages.rbegin(); it != record->messages.rend(); ++it) {
    std::string_view role = trimmed(it->role);
    if (role.empty()) continue;
    return role == "user" && trimmed(it->content) == trimmed(content) && it->images == images;
  }
  return false;
}

std::optional<agents::Message> lastUserMsg(const std::vector<agents::Message>& messages) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->role != "user") continue;
    if (!trimmed(it->content).empty() || !it->images.empty()) return *it;
  }
  return std::nullopt;
}

std::string lastUserMessage(const std::vector<agents::Message>& messages) {
  auto m = lastUserMsg(messages);
  if (!m) return "";
  std::string_view text = trimmed(m->content);
  if (text.empty()) return "[Image]";
  return std::string(text.substr(0, kGoalBytes));
}

bool chatNeedsSplit(const agentloop::Result& result) {
  return result.needs_split || result.message.find("CONTEXT_SPLIT") != std::string::npos;
}

std::string stepTracePath(const agentloop::Args& args) {
  auto it = args.find("path");
  if (it == args.end() || !it->second.is_string()) return "";
  return core::TrimSpaceCopy(it->second.get<std::string>());
}

namespace {

// The text cut to the preview size, "…" marking a cut.
std::string cutPreview(std::string_view text) {
  std::string out(text.substr(0, kStepPreviewBytes));
  if (text.size() > kStepPreviewBytes) out += "…";
  return out;
}

}  // namespace

std::string stepCommandLine(const agentloop::StepTrace& step) {
  if (step.tool != "run_command") return "";
  auto it = step.args.find("command");
  if (it == step.args.end() || !it->second.is_string()) return "";
  return agentrun::ShownText(agentrun::joinCommand(it->second.get<std::string>(),
                                                   agentrun::argStringSlice(step.args, "args")));
}

std::string stepFailureOutput(const agentloop::StepTrace& step) {
  if (step.error.empty()) return "";
  std::string_view out = trimmed(step.observation);
  // A tool that failed outright only echoes its error as "ERROR: ...".
  std::string_view bare = out;
  if (bare.starts_with("ERROR:")) bare = trimmed(bare.substr(6));
  if (bare.empty() || bare == trimmed(step.error)) return "";
  return cutPreview(agentrun::ShownText(out));
}

jsonutil::Json toolStepPayload(const agentloop::StepTrace& step) {
  jsonutil::Object out;
  out.Put("tool", step.tool).Put("ok", step.error.empty());
  if (std::string path = stepTracePath(step.args); !path.empty()) out.Put("path", path);
  std::string_view text = trimmed(step.error.empty() ? step.observation : step.error);
  if (!text.empty()) out.Put("preview", cutPreview(agentrun::ShownText(text)));
  out.PutOmitEmpty("command", stepCommandLine(step));
  out.PutOmitEmpty("output", stepFailureOutput(step));
  return std::move(out).Build();
}

std::vector<docs::ToolStep> chatToolStepsToDocs(const std::vector<agentloop::StepTrace>& steps) {
  std::vector<docs::ToolStep> out = agentrun::ToolStepsToDocs(steps);
  for (size_t i = 0; i < out.size(); ++i) {
    const agentloop::StepTrace& s = steps[i];
    out[i].preview =
        cutPreview(agentrun::ShownText(trimmed(s.error.empty() ? s.observation : s.error)));
    out[i].command = stepCommandLine(s);
    out[i].output = stepFailureOutput(s);
  }
  return out;
}

std::string sanitizeCompletion(std::string_view answer) {
  std::string text = core::TrimSpaceCopy(answer);
  if (text.starts_with(kCodeFence)) {
    std::vector<std::string> lines = core::Split(text, "\n");
    if (lines.size() > 1) {
      lines.erase(lines.begin());
      if (!lines.empty() && core::TrimSpace(lines.back()) == kCodeFence) lines.pop_back();
      text = core::Join(lines, "\n");
    }
  }
  return core::TrimSpaceCopy(text);
}

// ---- Preparing the turn -----------------------------------------------------

ChatTurns::ChatTurns(const runsetup::AgentResolver& agents, const runsetup::RunSetup& runs,
                     const workspacescope::WorkspaceScope& scope, const AgentTools& tools,
                     Deps deps)
    : agents_(agents), runs_(runs), scope_(scope), tools_(tools), deps_(std::move(deps)) {}

std::optional<ChatRefusal> ChatTurns::Prepare(const core::ContextPtr& ctx, const chatRequest& req,
                                              preparedChat& out) const {
  if (req.messages.empty()) return ChatRefusal{400, "", "messages are required"};
  auto agent = agents_.Resolve(ctx, req.agent_id);
  if (!agent) {
    const core::Error& err = agent.error();
    if (err.Is(agents::ErrNoAgents)) {
      out.refusal = "No agent connected. Add an API or local agent in Settings.";
      return ChatRefusal{400, "no_agent", out.refusal};
    }
    if (err.Is(runsetup::kErrLocalRuntimeDown)) {
      out.refusal = localRuntimeDownMessage(err);
      return ChatRefusal{503, "local_runtime_down", out.refusal};
    }
    out.refusal = err.message();
    return ChatRefusal{400, "", out.refusal.empty() ? "error" : out.refusal};
  }
  out.agent = std::move(*agent);
  if (auto profile = agents_.Profile(ctx, req.agent_id)) {
    out.agent_name = profile->name;
    out.model = profile->model;
  } else {
    out.agent_name = out.agent->Name();
    out.model.clear();
  }

  std::string personality;
  if (std::string id = core::TrimSpaceCopy(req.personality_id); !id.empty() && deps_.forge) {
    if (auto p = deps_.forge->GetPersonality(id)) personality = p->EffectiveSystemPrompt();
  }

  out.write_session =
      tools_.Session(ctx, core::TrimSpaceCopy(req.session_id), lastUserMessage(req.messages));

  if (deps_.tools_for_testing) {
    out.registry = deps_.tools_for_testing(out.write_session);
  } else {
    out.registry = tools_.Build(out.write_session);
  }
  out.offer_mcp = true;

  std::string mode = req.mode;
  if (req.review && !trimmed(req.review->path).empty()) mode = "Review";
  if (scope_.PresetKind(out.write_session->id) == "coach") {
    out.registry = agentloop::Registry();
    out.offer_mcp = false;
    mode = "coach";
  }

  out.conv = trimChatMessages(req.messages, mode);
  ChatLimits limits = ContextLimits(ctx, req.agent_id);
  prompt::Request preq;
  preq.mode = mode;
  preq.personality = std::move(personality);
  preq.context = PromptContext(ctx, req, mode);
  preq.messages = out.conv;
  preq.tools = out.registry.Instructions();
  out.messages = prompt::Build(preq);
  out.rebuild_prompt = [preq = std::move(preq)](const std::string& tools) mutable {
    preq.tools = tools;
    return prompt::Build(preq);
  };
  out.loop_opts = agentrun::ChatOptions(limits.context_tokens, limits.local_model, limits.profile);
  return std::nullopt;
}

// ---- Running the loop -------------------------------------------------------

agentloop::Outcome ChatTurns::runWithContextRecovery(const core::ContextPtr& ctx,
                                                     preparedChat& pc) const {
  agentloop::Outcome first =
      agentloop::Run(ctx, *pc.agent, pc.messages, &pc.registry, pc.loop_opts);
  pc.runs.push_back(first.result);
  if (first.status || !agentrun::IsContextOverflowErr(first.status.error())) return first;
  agentloop::Outcome retry =
      agentloop::Run(ctx, *pc.agent, minifyForRetry(pc.messages), &pc.registry, pc.loop_opts);
  pc.runs.push_back(retry.result);
  return retry;
}

agentloop::Outcome ChatTurns::Run(const core::ContextPtr& ctx, preparedChat& pc,
                                  std::string_view mode) const {
  const std::string goal = lastUserMessage(pc.conv);
  const bool implementation =
      agentrun::AgentModeWantsEdits(mode) && agentrun::IsImplementationalGoal(goal);
  const bool explore = pc.registry.Has() && agentrun::ModeWantsExploreBeforeAnswer(mode) &&
                       agentrun::NeedsExploreBeforeAnswer(goal);
  const int max_runs = implementation ? agentrun::AgentChatContinueRounds
                       : explore      ? agentrun::AskExploreContinueRounds
                                      : 1;

  OnStepRestore restore(pc.loop_opts);
  if (std::string id = core::TrimSpaceCopy(pc.write_session->id); !id.empty()) {
    pc.loop_opts.on_step = [this, ctx, id, prev = restore.saved()](const agentloop::StepTrace& s) {
      if (prev) prev(s);
      std::shared_ptr<docs::FileStore> store = scope_.Read(&workspacescope::Scoped::doc_store);
      if (store) agentrun::RecordToolActivity(ctx, store.get(), id, s);
    };
  }

  std::vector<agents::Message> list = pc.messages;
  std::vector<agentloop::StepTrace> all_steps;
  agentloop::Outcome turn;
  for (int run = 0; run < max_runs; ++run) {
    pc.messages = list;
    agentloop::Outcome out = runWithContextRecovery(ctx, pc);
    all_steps.insert(all_steps.end(), out.result.steps.begin(), out.result.steps.end());
    out.result.steps = all_steps;
    if (!out.status) return out;
    turn = std::move(out);

    const bool last = run + 1 >= max_runs;
    if (implementation && !last &&
        !anySuccessfulStep(all_steps,
                           {"propose_change", "delete_file", "run_skill", "bulk_search_replace"})) {
      list.push_back({"user", agentrun::AgentContinueNudge(run + 2, all_steps), {}});
      continue;
    }
    if (explore && !last &&
        !anySuccessfulStep(all_steps, {"read_file", "list_files", "find_files", "git_status",
                                       "explore_path", "count_matches", "search_workspace"})) {
      list.push_back({"user", agentrun::AskExploreBeforeAnswerNudge(run + 2, all_steps, goal), {}});
      continue;
    }
    break;
  }
  return turn;
}

// ---- Storing the turn -------------------------------------------------------

void ChatTurns::clearStaleSessionFailure(const core::ContextPtr& ctx, docs::Store& store,
                                         const std::string& id) const {
  std::lock_guard lock(docs::SessionJobLock(id));
  auto record = store.GetSession(ctx, id);
  if (!record || (record->status != "failed" && record->status != "blocked")) return;
  record->status = "complete";
  (void)store.SaveSession(ctx, *record);
}

core::Result<std::string> ChatTurns::Persist(const core::ContextPtr& ctx, preparedChat& pc,
                                             const std::string& session_id,
                                             const std::string& answer, int64_t duration_ms,
                                             const std::vector<agentloop::StepTrace>& steps,
                                             const ChatFailure* failure) const {
  chatWriteSession& ws = *pc.write_session;
  std::string id = core::TrimSpaceCopy(ws.id);
  if (id.empty()) id = core::TrimSpaceCopy(session_id);
  if (id.empty()) return ws.id;
  std::shared_ptr<docs::FileStore> store = scope_.Read(&workspacescope::Scoped::doc_store);
  if (!store) return ws.id;

  std::vector<docs::Message> add;
  auto user = lastUserMsg(pc.conv);
  // A turn that failed before anything ran keeps only what the user sent.
  if (failure && !user) return ws.id;
  if (user) {
    auto record = store->GetSession(ctx, id);
    if (!(record && trailingUserMatches(&*record, user->content, user->images))) {
      docs::Message m;
      m.role = "user";
      m.content = user->content;
      m.images = user->images;
      // Sub-second stamps: the store drops a message equal to an earlier one
      // in role, text and stamp, and a repeated question may come within
      // the same second.
      m.at = core::FormatRFC3339Nano(core::Now());
      if (docs::IsPresetSeed(m)) m.kind = "seed";
      add.push_back(std::move(m));
    }
  }
  std::string text = core::TrimSpaceCopy(answer);
  if (!text.empty() || failure) {
    docs::Message m;
    m.role = "assistant";
    m.content = text;
    m.at = core::FormatRFC3339Nano(core::Now());
    m.tool_steps = chatToolStepsToDocs(steps);
    m.tool_count = static_cast<int>(steps.size());
    m.duration_ms = duration_ms;
    if (failure) {
      m.kind = failure->kind;
      m.error = failure->error;
      // The store keeps no message without text: the error stands in for a
      // missing partial answer.
      if (m.content.empty()) m.content = core::TrimSpaceCopy(failure->error);
      if (m.content.empty()) m.content = failure->kind;
    }
    add.push_back(std::move(m));
  }
  if (auto saved = store->AppendMessages(ctx, id, add, ""); !saved) {
    return core::Fail(saved.error().Wrap(kChatNotSavedText));
  }
  ws.id = id;
  if (!text.empty() && !failure) clearStaleSessionFailure(ctx, *store, id);
  return ws.id;
}

}  // namespace quendaldesktop::chatturns
