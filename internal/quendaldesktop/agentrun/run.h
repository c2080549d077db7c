// The run engine: works through one thread's goal without the user, in
// rounds of tool-using agent work over a plan of small subtasks, verifies the
// result with the project's tests (with repair passes) and ends the thread
// "complete", "failed" or "blocked". A blocked run keeps loop-progress.json
// and resumes from it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/quendaldesktop/agentloop/agentloop.h"
#include "internal/quendaldesktop/agentrun/budget.h"
#include "internal/quendaldesktop/agents/agent.h"
#include "internal/quendaldesktop/changes/types.h"
#include "internal/quendaldesktop/docs/session.h"
#include "internal/quendaldesktop/runner/runner.h"
#include "internal/shared/core/context.h"
#include "internal/shared/core/error.h"

namespace docs {
class Store;
}

namespace agentrun {

using quendaldesktop::agentloop::Registry;
using quendaldesktop::agentloop::StepTrace;

// Rounds of one run, repair passes included.
inline constexpr int kMaxRounds = 12;
// Path-miss retries of one subtask that do not use a round.
inline constexpr int kMaxPathRetriesPerChunk = 8;
// Subtasks of a plan.
inline constexpr int kMaxChunks = 8;
// Repair passes after a failing test run.
inline constexpr int kMaxTestFixAttempts = 2;
// Explore-only rounds of one subtask before the closure policy refuses more.
inline constexpr int kMaxExploreOnlyRoundsPerSubtask = 5;
// Explore-only rounds after which an accepted round gets a nudge.
inline constexpr int kExploreOnlyNudgeAt = 3;
// The context size when nothing better is known.
inline constexpr int kFallbackContextTokens = 8192;

using AgentResolver = std::function<core::Result<std::shared_ptr<agents::Agent>>(
    const core::ContextPtr&, const std::string& agent_id)>;
using ToolRegistry = std::function<Registry()>;
// Runs one test command at a site (a folder, maybe seen through an overlay);
// an error when it could not run.
using TestRunner = std::function<core::Result<runner::Result>(
    const core::ContextPtr&, const runner::Site& site, const std::string& command)>;
using StatusFn = std::function<void(const std::string& label)>;
using ContextTokensFn = std::function<int()>;
using RepoGistFn = std::function<std::string(const core::ContextPtr&)>;
// The thread's pending changes by path (what the pending-change store's
// PendingByPath gives).
using PendingChangesFn =
    std::function<core::Result<std::map<std::string, changes::PendingFileChange>>(
        const core::ContextPtr&, const std::string& id)>;

// What a run needs of the application.
struct Config {
  std::shared_ptr<docs::Store> store;  // required
  AgentResolver resolve;               // required
  ToolRegistry tools;                  // required; called anew for every round
  std::string workspace;               // test runs, test discovery, listings
  std::function<std::string()> test_command;
  TestRunner run_tests;  // unset: tests are skipped
  // What the tests see on top of the workspace; unset: none.
  PendingChangesFn pending_changes;
  // Where the tests' overlay layers or scratch copies go (outside the
  // workspace); blank: a per-user temp folder.
  std::string test_root;
  // What a program a scratch copy starts to prepare the tests gets (see
  // workcopy::Options::program_env); unset: nothing.
  std::function<core::Result<std::vector<std::string>>(const std::string& folder)> program_env;
  StatusFn set_status;             // the live label; "" clears it
  ContextTokensFn context_tokens;  // only when budget.context_tokens < 1
  std::function<bool()> is_local;  // only with context_tokens
  Budget budget;
  RepoGistFn repo_gist;
  bool shell_prepared = false;  // the caller already set the thread "running"
};

// Works through the thread's goal until the run completes, fails or blocks.
// Errors: "agentrun: incomplete config"; the store's error when the thread
// cannot be loaded; the context's error at the start of a round; the error
// of a failed run. A blocked run gives no error.
core::Status Run(const core::ContextPtr& ctx, const std::string& id, const std::string& agent_id,
                 Config cfg);

// ---- Tests with the pending changes ---------------------------------------

// One test command to run where it sees the thread's pending changes.
struct PendingTestSpec {
  std::string workspace;
  std::string thread_id;
  std::string test_root;     // see Config::test_root
  PendingChangesFn pending;  // unset: none
  TestRunner run;
  std::string command;
  // See Config::program_env.
  std::function<core::Result<std::vector<std::string>>(const std::string& folder)> program_env;
};

struct PendingTestRun {
  runner::Result result;
  std::string note;  // what the test record says of where it ran
};

// A test run that could not happen: the site could not be prepared, a
// pending change could not be applied, or the command could not start.
inline const core::ErrorKind kErrVerification{"verification could not run"};

// Runs the command at the workspace's own path in an overlay of the
// workspace with the thread's pending changes written into its upper layer,
// or, where the kernel refuses that (or QUENDAL_DESKTOP_TEST_ISOLATION is
// "copy"), in a scratch copy; the layers or the copy are removed afterwards,
// and the workspace itself is never written. Without a workspace the command
// runs as given. Errors carry kErrVerification.
core::Result<PendingTestRun> RunPendingTests(const core::ContextPtr& ctx,
                                             const PendingTestSpec& spec);

// ---- Preflight -------------------------------------------------------------

// How much of the context the first round's prompt takes, and what that
// means for starting the loop.
struct PreflightResult {
  int estimated_tokens = 0;
  int pressure_limit = 0;
  int warn_threshold = 0;
  int used_percent = 0;
  std::string warning;
  bool auto_chunked = false;
  int chunk_count = 0;
  bool blocked = false;
  int context_tokens = 0;
  std::string agent_id;
  std::string agent_name;  // filled by the preflight route
  Budget budget;           // never serialised
};
// "estimatedTokens", "pressureLimit", "warnThreshold", "usedPercent",
// "warning"?, "autoChunked"?, "chunkCount"?, "blocked"?, "contextTokens",
// "agentId"?, "agentName"? (? omitted when empty).
nlohmann::ordered_json ToJson(const PreflightResult& r);

// Never fails: every problem is folded into the result. A planned split of
// the goal is saved as chunks.md so the run starts from it.
core::Result<PreflightResult> PreflightLoop(const core::ContextPtr& ctx, const Config& cfg,
                                            const docs::Session* record, const Budget& budget,
                                            std::string_view agent_id);

// ---- Outcomes ---------------------------------------------------------------

// Blocks the thread (resumable): failure code (the classification of the
// message when blank), step "complete" blocked, a blocked chat message and
// the terminal event; empties loop-progress.json unless asked to keep it;
// saves the record through the store directly (the caller holds the thread
// lock or owns the record) and clears the live label. Never fails.
core::Status BlockSession(const core::ContextPtr& ctx, const Config& cfg, docs::Session& record,
                          std::string_view message, bool keep_progress,
                          std::string_view failure_code, const std::vector<StepTrace>& steps);

// Whether the thread's run has a saved place to resume from that this
// program saved there (loop-progress.json with a proof that holds); one
// that came with the folder counts for nothing.
bool HasSavedProgress(const core::ContextPtr& ctx, docs::Store* store, const std::string& id);

// The model server refused the prompt as too large for its context.
bool IsContextOverflowErr(const std::optional<core::Error>& err);

// ---- Subtask closure policy ------------------------------------------------

struct SubtaskClosureInput {
  std::string subtask;
  std::string message;
  std::vector<StepTrace> steps;
  int explore_only_rounds = 0;
  int remaining_chunks = 0;  // from the current subtask to the end, inclusive
};

struct SubtaskClosureVerdict {
  bool accept = false;
  std::string retry_hint;
  int explore_rounds = 0;
  bool operator==(const SubtaskClosureVerdict&) const = default;
};

// Whether a round may close its subtask. Pure.
SubtaskClosureVerdict EvaluateSubtaskClosure(const SubtaskClosureInput& in);

// ---- Saving a record held in memory ----------------------------------------

// Saves a thread record that a run or a manual step holds in memory for long:
// under the thread lock the stored record is read again, the fields the run
// owns (status, agent, steps, artifacts, test results, failure code, last
// tool step, harness decisions) are put on it and the messages the run
// appended since the last save are added after the stored ones, so chat
// messages, queued jobs and archive flags written meanwhile survive.
class RecordSaver {
 public:
  // `record` is the copy as loaded; its messages count as stored. With
  // `ensure_user_message` the stored record also gets the goal as its first
  // user message when it has none (as the run's copy got it).
  RecordSaver(std::shared_ptr<docs::Store> store, const docs::Session& record,
              bool ensure_user_message);
  // On success `record` carries the stored messages, jobs and flags.
  core::Status operator()(const core::ContextPtr& ctx, docs::Session& record);

 private:
  std::shared_ptr<docs::Store> store_;
  size_t stored_messages_ = 0;
  bool ensure_user_message_ = false;
};

}  // namespace agentrun
