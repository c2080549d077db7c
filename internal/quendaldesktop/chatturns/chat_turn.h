// One chat turn: the request body of the chat routes, the prepared turn the
// agent loop runs over, and the small helpers around them (conversation
// trimming, the retry prompt, the stored turn, tool-step payloads).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/quendaldesktop/agentloop/agentloop.h"
#include "internal/quendaldesktop/agents/agent.h"
#include "internal/quendaldesktop/agents/profile.h"
#include "internal/quendaldesktop/chatturns/agent_tools.h"
#include "internal/quendaldesktop/docs/session.h"
#include "internal/shared/jsonutil/json.h"

namespace quendaldesktop::chatturns {

// A command result the client attaches to the turn.
struct chatCmdContext {
  std::string command;
  int exit_code = 0;
  std::string output;
};

// Which context sections the client wants; absent means all of them.
struct chatContextSel {
  bool workspace = false;
  bool git = false;
  bool session = false;
  bool activity = false;
  std::vector<std::string> files;
  std::optional<chatCmdContext> command;
};

// The single file change under review.
struct chatReviewCtx {
  std::string path;
  std::string source;
  std::string category;
  std::string diff;
  std::string before;
  std::string after;
};

// The body of POST /api/chat and POST /api/chat/stream.
struct chatRequest {
  std::string agent_id;
  std::string personality_id;
  std::string mode;
  std::string session_id;
  std::vector<agents::Message> messages;
  std::optional<chatContextSel> context;
  std::optional<chatReviewCtx> review;
  // The thread's job the turn runs for, when a client claimed one for it:
  // if the client goes away mid-turn the server ends that job, so it never
  // holds the thread's queue.
  std::string job_id;
};

core::Status FromJson(const jsonutil::Json& j, chatCmdContext& v);
core::Status FromJson(const jsonutil::Json& j, chatContextSel& v);
core::Status FromJson(const jsonutil::Json& j, chatReviewCtx& v);
core::Status FromJson(const jsonutil::Json& j, chatRequest& v);

// The context size and kind of model the turn is budgeted for.
struct ChatLimits {
  int context_tokens = 8192;
  bool local_model = false;
  agents::Config profile;
};

// One prepared turn, owned by the request's task.
struct preparedChat {
  std::shared_ptr<agents::Agent> agent;
  std::string agent_name;
  std::string model;
  agentloop::Registry registry;
  std::vector<agents::Message> messages;  // system messages and the trimmed conversation
  std::vector<agents::Message> conv;      // the trimmed conversation
  std::shared_ptr<chatWriteSession> write_session;
  agentloop::Options loop_opts;
  // The account's MCP tools join once the turn has begun, and the prompt is
  // built again over the tool list then.
  bool offer_mcp = false;
  std::function<std::vector<agents::Message>(const std::string& tools)> rebuild_prompt;
  // Every loop run of the turn (continuations and overflow retries too), for
  // the token usage.
  std::vector<agentloop::Result> runs;
  // The error text Prepare answered with when it refused the turn.
  std::string refusal;
};

// The reply to a turn that cannot start: the status, the error code (none
// for a plain error object) and the text.
struct ChatRefusal {
  int status = 400;
  std::string code;
  std::string message;
};

// The answer of a turn whose conversation no longer fits the model.
inline constexpr std::string_view kChatTooLargeText =
    "This conversation is too large for your local model's context window. Try Ask mode, turn "
    "off context attachments, start a new thread, or use a model with a larger context in Model "
    "Forge.";

// What a turn whose thread could not store it ends with, before the cause.
inline constexpr std::string_view kChatNotSavedText = "this exchange was not saved to the thread";

// The conversation to send: the last 6 messages, or in source-tree mode only
// the last user message.
std::vector<agents::Message> trimChatMessages(const std::vector<agents::Message>& messages,
                                              std::string_view mode);
// The retry prompt after a context overflow: the system messages without the
// context message, then the last user message.
std::vector<agents::Message> minifyForRetry(const std::vector<agents::Message>& messages);
// The thread already ends with this user message (same text, same images).
bool trailingUserMatches(const docs::Session* record, std::string_view content,
                         const std::vector<std::string>& images);
// The last user message with text or images.
std::optional<agents::Message> lastUserMsg(const std::vector<agents::Message>& messages);
// Its trimmed text cut to 120 bytes, "[Image]" for an image alone, or "".
std::string lastUserMessage(const std::vector<agents::Message>& messages);
// The loop ran out of context: a split result or the split marker.
bool chatNeedsSplit(const agentloop::Result& result);

// The 503 text for a local profile whose runtime is down, naming the model
// the error names.
std::string localRuntimeDownMessage(const core::Error& err);

// How a turn that ended without its answer is kept in its thread: kind
// "error" (the loop failed) or "cancelled" (the client went away), and the
// error text as the backend gave it.
struct ChatFailure {
  std::string kind;
  std::string error;
};

// {"tool", "ok", "path"?, "preview"?, "command"?, "output"?} of one executed
// step.
jsonutil::Json toolStepPayload(const agentloop::StepTrace& step);
// The steps of a chat turn as its thread keeps them: with the previews the
// stream showed, so a reload shows the same output.
std::vector<docs::ToolStep> chatToolStepsToDocs(const std::vector<agentloop::StepTrace>& steps);
// The command line of a run_command step, else "".
std::string stepCommandLine(const agentloop::StepTrace& step);
// What a failed step printed (its observation) when that says more than its
// error, cut like a preview; else "".
std::string stepFailureOutput(const agentloop::StepTrace& step);
// The trimmed "path" argument when it is a string.
std::string stepTracePath(const agentloop::Args& args);

// The model's completion without surrounding space and code fence.
std::string sanitizeCompletion(std::string_view answer);

}  // namespace quendaldesktop::chatturns
