// The tool-calling agent loop: sends the conversation to the model, runs the
// tool calls it finds in the replies, feeds each result back as an
// observation and stops with a final answer. Around that cycle it carries the
// step limit, the corrective nudges, the repeat and failure guards, context
// pressure checks, compaction, overflow recovery and the streaming filter.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/shared/agentloop/registry.h"
#include "internal/shared/agentloop/types.h"
#include "internal/shared/core/context.h"
#include "internal/shared/core/error.h"

namespace agentloop {

// What the loop needs of a model.
class Caller {
 public:
  virtual ~Caller() = default;
  virtual core::Result<std::string> Chat(const core::ContextPtr& ctx,
                                         const std::vector<Message>& messages) = 0;
};

using DeltaFunc = std::function<void(std::string_view)>;

// A Caller that can hand each fragment of the reply over as it arrives.
class StreamingCaller : public Caller {
 public:
  virtual core::Result<std::string> ChatStream(const core::ContextPtr& ctx,
                                               const std::vector<Message>& messages,
                                               const DeltaFunc& on_delta) = 0;
};

inline constexpr int kDefaultMaxSteps = 6;
inline constexpr int kDefaultMaxObservationChars = 6000;
inline constexpr double kDefaultWarnRatio = 0.68;
inline constexpr int kRepeatNudgeAt = 2;
inline constexpr int kConsecutiveFailNudgeAt = 3;
inline constexpr int kConsecutiveFailStopAt = 6;
inline constexpr int kStepExtension = 8;

// The limits and callbacks of one run; zero values take the defaults.
struct Options {
  int max_steps = 0;                // model replies allowed; 6
  int max_observation_chars = 0;    // 6000
  int max_history_steps = 0;        // 0: no compaction, an overfull conversation splits at once
  bool continue_on_limit = false;   // one extension of 8 and the subtask summary at the end
  int context_tokens = 0;           // 0: no context-pressure checks
  int context_reserve = 0;          // 512
  double split_ratio = 0;           // 0.82 when not in (0, 1]
  double warn_ratio = 0;            // 0.68 when not in (0, 1]
  double token_estimate_fudge = 0;  // 1
  std::function<void(int estimate, int context_tokens)> on_context_pressure;
  std::function<void(const StepTrace&)> on_step;
  std::function<void(const std::string& tool, const Args& args)> on_before_step;
  DeltaFunc on_delta;
};

struct Result {
  std::string message;  // the final answer, a fallback text or the split text
  std::vector<StepTrace> steps;
  bool needs_split = false;
  int est_tokens = 0;
  TokenUsage usage;  // left zero by Run; the model caller adapter fills it
};

// A run's result and, when a model call failed, its error; the result then
// still carries the steps run so far. A run stopped (ctx ended) during a
// step that failed ends with that step's error.
struct Outcome {
  Result result;
  core::Status status;
};

// Runs the loop over a copy of `messages`. A missing or empty registry
// makes one plain model call.
Outcome Run(const core::ContextPtr& ctx, Caller& caller, const std::vector<Message>& messages,
            const Registry* registry, const Options& options);

// The failure reason of an observation, or "".
std::string observationFailure(std::string_view observation);
// What a refusal's reason says, after the path it names, if any ("Cannot
// read .netrc: blocked: credential file"): the path exists and may not be
// read, which is no sign of a path guessed wrong.
inline constexpr std::string_view kRefusedMarker = "blocked: ";
// The failure reason is such a refusal.
bool refusedPath(std::string_view reason);
// The code of the first "exit code:" line, when it parses.
std::optional<int> parseExitCodeLine(std::string_view observation);
// Equal exactly for equal tool names (as written) and argument maps.
std::string callKey(const std::string& tool, const Args& args);

// Nudges and fallback answers.
inline constexpr std::string_view kMalformedToolNudge =
    "Your previous message looked like a tool call but was not valid JSON, so it was not shown "
    "to the user and no tool ran. Reply NOW with ONLY one valid JSON object like "
    "{\"tool\":\"list_files\",\"args\":{\"path\":\".\"}}. Do not use markdown fences or prose.";
inline constexpr std::string_view kDeferralNudge =
    "You described what you intend to do but did not call a tool, so nothing happened and the "
    "user only saw that sentence. If you need a tool, reply NOW with ONLY the JSON tool call and "
    "no other text. If you do not need a tool, give your final answer directly.";
inline constexpr std::string_view kRecoveryNudge =
    "You just described the next steps after a failed tool call, but the user needs you to ACT. "
    "Recover from the failed path now: reply with ONLY the next JSON tool call (for example "
    "list_files or search_workspace) and no prose.";
inline constexpr std::string_view kExploreFirstNudge =
    "You answered about the workspace without calling any tools. If this needs repo facts, "
    "reply NOW with ONLY one JSON tool call (read_file, list_files, search_workspace, "
    "find_files, or explore_path) — do not guess from memory. If you truly do not need the "
    "codebase, give your final answer in plain text.";
inline constexpr std::string_view kFailureStopNudge =
    "Too many tool calls failed in a row (mostly wrong paths). STOP calling tools now. Answer "
    "in plain text: state which paths you could not find and report what you DID confirm from "
    "the successful results above. Do not guess more paths.";
inline constexpr std::string_view kPathGuessingNudge =
    "Several tool calls just failed in a row — you are guessing paths that do not exist. STOP "
    "guessing. Do exactly one of these next: (1) call find_files with the bare file name (no "
    "directory) to locate it, (2) call list_files on a parent directory you have already "
    "confirmed exists, or (3) call explore_path on the closest known directory. Use a path "
    "from a previous successful result verbatim — do not invent new ones.";
inline constexpr std::string_view kNearLimitNudge =
    "You are near the tool limit for this subtask. Use only a few more targeted tools if "
    "absolutely necessary, then finish with CHUNK_DONE:. If the subtask is still too broad, say "
    "that briefly and end with CHUNK_DONE: so the app can split it smaller.";
inline constexpr std::string_view kSubtaskSummaryNudge =
    "Briefly summarize what you accomplished this subtask and end with CHUNK_DONE: <one "
    "sentence>.";
inline constexpr std::string_view kLimitReachedNudge =
    "You have reached the tool-call limit. Answer now in plain text using what you have "
    "learned. Do not call any more tools.";
// Tool name as written, failure count.
inline constexpr std::string_view kRepeatWarningFormat =
    "You already called {} with these exact arguments {} times and it failed every time. Do "
    "not call it again. Try a different tool or path, or give your final answer. If a path "
    "does not exist, say so and move on.";
inline constexpr std::string_view kRepeatStopFormat =
    "You keep repeating {} with the same arguments after it has already failed {} times. Stop "
    "calling tools now and answer in plain text using what you already know.";

inline constexpr std::string_view kNoToolsAnswer =
    "I tried to call a workspace tool, but tools are not available in this chat.";
inline constexpr std::string_view kMalformedToolAnswer =
    "The local model tried to call a workspace tool, but produced malformed tool JSON. Please "
    "retry the request or switch to a local model with stronger tool-call support.";
inline constexpr std::string_view kMalformedToolStepsHeader = "\n\nWhat ran before that:\n";
inline constexpr std::string_view kLimitAnswerPrefix =
    "I reached the tool-call limit before finishing. Here is what I found so far:\n\n";
inline constexpr std::string_view kFailureStopAnswerPrefix =
    "I stopped because too many path lookups failed in a row. Here is what I confirmed so "
    "far:\n\n";
inline constexpr std::string_view kRepeatStopAnswerPrefix =
    "I stopped because the same tool call kept failing without making progress. Here is what "
    "I found so far:\n\n";
inline constexpr std::string_view kSplitMessage =
    "CONTEXT_SPLIT: approaching context limit — split this subtask into smaller steps";

}  // namespace agentloop
