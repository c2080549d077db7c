// The parts of the run engine: the subtask plan, saved progress, prompts and
// reply markers, the loop chat and round documents, test verification,
// outcomes, context splitting and path-miss recovery. Exposed for the engine
// itself and its tests; other packages use run.h.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/quendaldesktop/agentrun/run.h"

namespace files {
class Browser;
}

namespace agentrun {

// Saves the run's record (RecordSaver in a run, SaveSession otherwise).
using SaveFn = std::function<core::Status(const core::ContextPtr&, docs::Session&)>;

// Now in local time, RFC 3339 with whole seconds.
std::string nowLocal();

// ---- Subtask plan -----------------------------------------------------------

inline constexpr std::string_view kChunksDoc = "chunks.md";
extern const std::string_view kPlanningPrompt;

// The items of a numbered or bulleted list, at most `limit`.
std::vector<std::string> parseNumberedList(std::string_view text, size_t limit = kMaxChunks);
std::string formatChunksDoc(const std::vector<std::string>& chunks);
bool isSmallSingleFileGoal(std::string_view goal);
// Asks the model for the plan; "empty goal" for a blank goal.
core::Result<std::vector<std::string>> planChunks(const core::ContextPtr& ctx, agents::Agent& agent,
                                                  std::string_view goal);
// The list stored in chunks.md (all of it: splits may have made it longer
// than a planned list); empty when there is none.
std::vector<std::string> parseChunksDoc(const core::ContextPtr& ctx, docs::Store* store,
                                        const std::string& id);
// The plan of a run: stored, small single-file, or planned. Never empty.
std::vector<std::string> loadOrPlanChunks(const core::ContextPtr& ctx, const Config& cfg,
                                          agents::Agent* agent, const docs::Session& record);

// ---- Saved progress ---------------------------------------------------------

inline constexpr std::string_view kProgressDoc = "loop-progress.json";

struct savedProgress {
  int chunk_idx = 0;
  std::string prior_summary;
  int round = 0;
  std::string retry_hint;
  // The rounds are over (the goal was done, or every subtask): a resume goes
  // straight to the tests and their repair passes, with this summary.
  bool verify = false;
  std::string summary;
  bool operator==(const savedProgress&) const = default;
};
// The compact document text with its final line break.
std::string encodeSavedProgress(const savedProgress& p);
// The same with this program's proof for the thread `id` of the folder
// `proofs` stands for, as the run saves it.
std::string encodeOwnProgress(const savedProgress& p, const provenance::Proofs& proofs,
                              const std::string& id);

// Saves the run's place as the run does: the ledger of the application's
// folder first (only the place saved last is one to resume from), then the
// document with its proof.
void saveOwnProgress(const core::ContextPtr& ctx, docs::Store* store, const std::string& id,
                     const savedProgress& p);
void saveSavedProgressWithRetry(const core::ContextPtr& ctx, docs::Store* store,
                                const std::string& id, int chunk_idx, int round,
                                std::string_view prior_summary, std::string_view retry_hint);
// The same for a run past its rounds, in its tests and repair passes.
void saveVerifyProgress(const core::ContextPtr& ctx, docs::Store* store, const std::string& id,
                        int chunk_idx, int round, std::string_view prior_summary,
                        std::string_view summary);
// The saved place of the thread's run, when this program saved it there
// (its proof holds); a document that came with the folder reads as none.
std::optional<savedProgress> loadSavedProgress(const core::ContextPtr& ctx, docs::Store* store,
                                               const std::string& id);
void clearSavedProgress(const core::ContextPtr& ctx, docs::Store* store, const std::string& id);

struct ResumePosition {
  int chunk_idx = 0;
  std::string prior_summary;
  int round = 0;
  std::string retry_hint;
  bool operator==(const ResumePosition&) const = default;
};
ResumePosition resumePoint(const docs::Session& record, const std::vector<std::string>& chunks,
                           const std::optional<savedProgress>& saved);
// The index of the next subtask and the prior summary the record shows.
std::pair<int, std::string> inferProgressFromSession(const docs::Session& record);

// ---- Prompts and markers ----------------------------------------------------

extern const std::string_view kRunSystemPrompt;  // without its tool part
extern const std::string_view kRepoGistHeader;
extern const std::string_view kContinuationMessage;
extern const std::string_view kChunkClosing;
extern const std::string_view kCutMark;

std::vector<agents::Message> buildMessages(std::string_view user_turn, const Registry* registry,
                                           int round, std::string_view repo_gist,
                                           int context_tokens);
std::string buildChunkUserTurn(std::string_view goal, std::string_view subtask, int n, int total,
                               std::string_view prior_summary, std::string_view retry_hint,
                               int context_tokens);
// The trimmed text, or its first `limit` bytes and "…" when longer.
std::string truncateSummary(std::string_view text, size_t limit);
std::string extractMarkerSummary(std::string_view reply, std::string_view prefix);
bool isDone(std::string_view reply);
bool isChunkDone(std::string_view reply);
bool hitToolLimit(std::string_view reply);
bool looksLikeToolJSON(std::string_view reply);
bool isContextSplitMessage(std::string_view reply);

// ---- Loop chat, round documents and activity -------------------------------

void emit(const core::ContextPtr& ctx, docs::Store* store, const std::string& id,
          std::string_view kind, std::string_view title, std::string_view status,
          std::string_view detail, const std::vector<std::string>& files = {});
void emitTool(const core::ContextPtr& ctx, docs::Store* store, const std::string& id,
              const StepTrace& step);
void emitSubtaskDone(const core::ContextPtr& ctx, docs::Store* store, const std::string& id, int n,
                     int total, std::string_view summary, std::string_view reply);
// `tests` (when not empty) is a section on the test run a repair round
// answers.
void saveRoundDoc(const core::ContextPtr& ctx, docs::Store* store, const std::string& id, int round,
                  int n, int total, int tool_count, std::string_view subtask,
                  std::string_view reply, std::string_view tests = {});

// How the chat shows one round: "Subtask" or "Repair pass" n of total, and,
// when the closure policy refused the reply's DONE: or CHUNK_DONE:, its hint
// (the marker then counts for nothing).
struct ChatRound {
  std::string_view unit = "Subtask";
  int n = 0;
  int total = 0;
  std::string_view rejected;
};
// Appends the round's chat message and saves the record (failure dropped).
void appendLoopChat(const core::ContextPtr& ctx, const SaveFn& save, docs::Session& record,
                    const ChatRound& round, int tool_count, std::string_view reply,
                    const std::vector<StepTrace>& steps, int64_t duration_ms);

std::string loopMessageKind(std::string_view reply, std::string_view rejected = {});
std::string chatSummary(int n, int total, int tool_count, std::string_view reply,
                        const std::vector<StepTrace>& steps);
std::string chatSummary(const ChatRound& round, int tool_count, std::string_view reply,
                        const std::vector<StepTrace>& steps);
std::string formatToolSteps(const std::vector<StepTrace>& steps);
std::string friendlyToolName(std::string_view name);
std::string toolJSONHint(std::string_view reply);
std::string stripToolJSON(std::string_view reply);

// ---- Test verification and repair passes -----------------------------------

// Appends the result and rewrites tests.md; `note` says where it ran.
void recordTest(const core::ContextPtr& ctx, const Config& cfg, docs::Session& record,
                const runner::Result& result, std::string_view note = {});
std::string buildTestFixUserTurn(std::string_view goal, std::string_view command,
                                 const runner::Result& last, int attempt, int attempts,
                                 int context_tokens, std::string_view note = {});
void markReviewCompleteIfNeeded(docs::Session& record);
std::string mapTestStatus(bool passed);

// ---- Outcomes ---------------------------------------------------------------

// A round that ended without a marker the loop could act on.
struct incompleteSubtaskFailure {
  int chunk_idx = 0;  // 1-based
  int total = 0;
  std::string message;  // the reply, cut to 240 bytes
  std::vector<StepTrace> steps;
  std::string Error() const;
  std::string Friendly() const;
};

// How a run failed: an error, possibly an incomplete subtask.
struct RunFailure {
  core::Error error;
  std::optional<incompleteSubtaskFailure> incomplete;
  std::string code;  // the failure code when known; blank: classified from the error
};
RunFailure failureOf(core::Error err);
const incompleteSubtaskFailure* AsIncompleteSubtask(const RunFailure& f);

RunFailure incompleteSubtaskError(int n, int total, std::string_view reply,
                                  const std::vector<StepTrace>& steps);
std::string friendlyFailure(const RunFailure& f);

void blockSession(const core::ContextPtr& ctx, const Config& cfg, docs::Session& record,
                  const SaveFn& save, std::string_view message, bool keep_progress,
                  std::string_view failure_code, const std::vector<StepTrace>& steps);
// Blocks an incomplete subtask (no error); fails the thread otherwise and
// gives the error.
core::Status failSession(const core::ContextPtr& ctx, const Config& cfg, docs::Session& record,
                         const SaveFn& save, const std::optional<RunFailure>& failure);

void noteHarnessClosure(const core::ContextPtr& ctx, docs::Store* store, docs::Session& record,
                        const SubtaskClosureVerdict& verdict);
bool shouldAutoCompleteSubtask(std::string_view subtask, std::string_view reply,
                               const std::vector<StepTrace>& steps,
                               const SubtaskClosureVerdict& verdict);
std::string autoSubtaskSummary(std::string_view reply, const std::vector<StepTrace>& steps);
bool subtaskNeedsVerify(std::string_view subtask);
bool subtaskNeedsImplementation(std::string_view subtask);
std::string recoverableSubtaskNote(int n, std::string_view reply,
                                   const std::vector<StepTrace>& steps);
void appendFailureMessage(docs::Session& record, std::string_view text);
void appendBlockedMessage(docs::Session& record, std::string_view text);
// A run that ends leaves no step "running": those still running take the
// run's final status.
void settleRunningSteps(docs::Session& record, std::string_view status);

// ---- Context pressure and splitting ----------------------------------------

bool promptOverContextLimit(const std::vector<agents::Message>& messages, const Budget& budget);
// The plan to use and whether it was split (the plan unchanged when not).
std::pair<std::vector<std::string>, bool> trySplitSubtask(
    const core::ContextPtr& ctx, const Config& cfg, agents::Agent* agent,
    const docs::Session& record, const std::vector<std::string>& chunks, int index,
    std::string_view subtask, const std::vector<StepTrace>& steps, int est_tokens);
std::pair<std::vector<std::string>, bool> splitSubtaskWithAgent(
    const core::ContextPtr& ctx, const Config& cfg, agents::Agent* agent,
    const docs::Session& record, const std::vector<std::string>& chunks, int index,
    std::string_view subtask, const std::vector<StepTrace>& steps, int est_tokens);
std::pair<std::vector<std::string>, bool> tryHeuristicSplitSubtask(
    const core::ContextPtr& ctx, const Config& cfg, const docs::Session& record,
    const std::vector<std::string>& chunks, int index, std::string_view subtask, int est_tokens);
core::Result<std::vector<std::string>> splitChunk(const core::ContextPtr& ctx, agents::Agent& agent,
                                                  std::string_view subtask,
                                                  std::string_view progress);
std::string stepsProgressSummary(const std::vector<StepTrace>& steps);
std::vector<std::string> heuristicSplitChunk(std::string_view text);
std::vector<std::string> applySplitChunks(const core::ContextPtr& ctx, const Config& cfg,
                                          const docs::Session& record,
                                          const std::vector<std::string>& chunks, int index,
                                          int est_tokens, const std::vector<std::string>& parts,
                                          std::string_view method);

// ---- Preflight ----------------------------------------------------------------

core::Result<std::vector<std::string>> prefetchChunks(const core::ContextPtr& ctx,
                                                      const Config& cfg, agents::Agent& agent,
                                                      const docs::Session& record,
                                                      const Budget& budget);

// ---- Path misses ------------------------------------------------------------

bool isPathMissError(std::string_view text);
bool recoverableSubtaskMiss(std::string_view message, const std::vector<StepTrace>& steps);
std::string autoScoutForSteps(const std::string& workspace, const std::vector<StepTrace>& steps);
std::string scoutDirectoryListing(const files::Browser& browser, std::string_view folder);

}  // namespace agentrun
