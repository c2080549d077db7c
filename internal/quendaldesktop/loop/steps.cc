// The manual steps of a thread: plan, build, review (one chat call each,
// saved as a thread document), tests (the project's test command) and
// complete (closes the thread when plan, review and tests were done). Nothing
// here writes workspace files: build only records pending changes.
#include <chrono>

#include "internal/quendaldesktop/agentrun/run.h"
#include "internal/quendaldesktop/docs/store.h"
#include "internal/quendaldesktop/harness/harness.h"
#include "internal/quendaldesktop/loop/workspace_service.h"
#include "internal/quendaldesktop/prompt/texts.h"
#include "internal/shared/core/strings.h"
#include "internal/shared/core/timefmt.h"

namespace loop {
namespace {

// ask puts this text at the end of the first system message, after the base prompt and the mode's
// instructions, so plan, build and review all carry it.
constexpr std::string_view kPanels =
    "Available Zorvak Tidewell panels you can ask the user to use:\n"
    "- Files: browse and preview selected workspace files\n"
    "- Git Tree: inspect changed files and diffs\n"
    "- Commands: run workspace commands (user may be prompted for new or destructive commands)\n"
    "- Docs: view generated loop docs\n"
    "- Activity: view loop steps\n"
    "- Local Env: manage local command environment";

constexpr std::string_view kPlanSystem =
    "You are a careful software engineering planner. Produce a concise, numbered plan. Do not "
    "write code.";

// stepBuild hands the reply unchanged to RecordFromProposals, which takes the files out of the
// text. The marker line and the full-contents rule are therefore a contract with that parser:
// change the wording here and the parser together.
constexpr std::string_view kBuildSystem =
    "You propose file changes only — never claim to have edited files.\n"
    "For EACH file you propose, output a marker line on its own, exactly:\n"
    "\n"
    "=== FILE: relative/path.ext (created|modified) ===\n"
    "\n"
    "immediately followed by a fenced code block containing the FULL proposed file contents.\n"
    "Use paths relative to the project root. You may add brief prose between files.\n"
    "The user reviews these proposals and applies them manually; nothing is applied "
    "automatically.";

constexpr std::string_view kReviewSystem =
    "You are a critical reviewer. State clearly whether the goal appears met and list any gaps.";

// Cut to whole seconds before formatting, so the times in the record and in activity.md carry no
// fraction: 5.9 seconds past the minute is written as 05.
std::string nowText() {
  return core::FormatRFC3339(std::chrono::time_point_cast<std::chrono::seconds>(core::Now()));
}

// A document that cannot be read comes back as "", the same as an empty one. The prompts then
// simply lack that part, and appendActivity starts a new log with its heading.
std::string readDoc(const core::ContextPtr& ctx, docs::Store& store, const std::string& id,
                    std::string_view name) {
  auto text = store.ReadDoc(ctx, id, name);
  return text ? *text : "";
}

}  // namespace

// What one run of a step passes between its helpers. rec is a working copy: the helpers change it
// in memory, and the changes are handed to the store when save() runs. A step that returns before
// its first save leaves the stored record as it was.
struct WorkspaceService::StepCtx {
  core::ContextPtr ctx;
  std::string id;
  std::string agent;
  docs::Session rec;
  agentrun::RecordSaver saver;
  core::Status save() { return saver(ctx, rec); }
};

// Loads the thread's record, picks the step's method by name and runs it on a working copy. Store
// errors come back as errors, while a step that fails or is blocked comes back as a StepResult
// whose status says so, so a caller that needs the outcome has to look at both.
core::Result<StepResult> WorkspaceService::RunStep(const core::ContextPtr& ctx,
                                                   const std::string& id,
                                                   const std::string& agent_id,
                                                   const std::string& step) {
  if (!store_) return core::Fail("no thread store");
  docs::Session rec = TRY(store_->GetSession(ctx, id));
  // The caller's agent wins over the one stored with the thread; an empty id falls back to the
  // stored one.
  std::string agent = !agent_id.empty() ? agent_id : rec.agent_id;
  using StepFn = core::Result<StepResult> (WorkspaceService::*)(StepCtx&);
  // Stays null for a name that matches none of the lines below, which is how an unknown step is
  // noticed before anything is changed. For example, "deploy" fails with the quoted name in the
  // message.
  StepFn fn = nullptr;
  if (step == "plan") fn = &WorkspaceService::stepPlan;
  if (step == "build") fn = &WorkspaceService::stepBuild;
  if (step == "review") fn = &WorkspaceService::stepReview;
  if (step == "tests") fn = &WorkspaceService::stepTests;
  if (step == "complete") fn = &WorkspaceService::stepComplete;
  if (!fn) return core::Fail("unknown step: " + core::GoQuote(step));
  // Done before StepCtx is built, because both its rec and its saver are made from this record. A
  // blank id is not stored, so the thread keeps the agent it had.
  if (!core::TrimSpace(agent).empty()) rec.agent_id = agent;
  StepCtx s{ctx, id, agent, rec, agentrun::RecordSaver(store_, rec, false)};
  // Set in memory, to go out with the step's first save. fail and stepComplete replace it with
  // their own outcome.
  s.rec.status = "running";
  return (this->*fn)(s);
}

// One chat call without the thread's history: the model sees the general system text, the step's
// own system text and the user text, in that order. Whatever a step wants known, such as the goal
// or an earlier document, must therefore be in the user text it passes. Errors are returned
// untouched, and the steps turn them into a failed result through fail.
core::Result<std::string> WorkspaceService::ask(const core::ContextPtr& ctx,
                                                const std::string& agent_id, std::string_view mode,
                                                std::string_view step_system,
                                                std::string_view user) {
  if (!resolve_) return core::Fail("no agent resolver");
  auto agent = TRY(resolve_(ctx, agent_id));
  // A resolver that succeeds may still hand back no agent, so this is checked before the pointer
  // is used.
  if (!agent) return core::Fail("no agent");
  agents::ChatRequest req;
  std::string system = std::string(prompt::kBasePrompt) +
                       std::string(prompt::ModeInstructions(mode)) + "\n\n" + std::string(kPanels);
  req.messages.push_back({.role = "system", .content = std::move(system)});
  if (!core::TrimSpace(step_system).empty()) {
    req.messages.push_back({.role = "system", .content = std::string(step_system)});
  }
  req.messages.push_back({.role = "user", .content = std::string(user)});
  auto resp = TRY(agent->Chat(ctx, req));
  // Trimmed so that the steps can put their own heading before the reply and a single newline
  // after it.
  return core::TrimSpaceCopy(resp.message);
}

// Adds one timestamped line by reading the whole document, extending it and saving it again. The
// result of the save is dropped on purpose: the log is a by-product, and a step must not fail
// because its log line could not be written.
void WorkspaceService::appendActivity(StepCtx& s, std::string_view line) {
  std::string text = readDoc(s.ctx, *store_, s.id, "activity.md");
  if (text.empty()) text = "# Activity\n\n";
  text += "- " + nowText() + " — " + std::string(line) + "\n";
  (void)store_->SaveDoc(s.ctx, s.id, "activity.md", text);
}

// The structured counterpart of appendActivity, and best effort in the same way. files names what
// the event is about: a document such as plan.md, or the proposed paths after a build.
void WorkspaceService::emit(StepCtx& s, std::string_view kind, std::string_view title,
                            std::string_view status, std::string_view detail,
                            const std::vector<std::string>& files) {
  docs::ActivityEvent ev;
  ev.kind = std::string(kind);
  ev.title = std::string(title);
  ev.status = std::string(status);
  ev.detail = std::string(detail);
  ev.files = files;
  (void)store_->AppendActivityEvent(s.ctx, s.id, std::move(ev));
}

// Saves the whole record and not just the message, so callers set the status and mark the step
// first, or this save would store the old state. Its error is dropped here; the steps that use it
// save once more at their end and return that error.
void WorkspaceService::appendLoopMessage(StepCtx& s, std::string_view text) {
  docs::Message m;
  m.role = "assistant";
  m.content = std::string(text);
  m.at = nowText();
  s.rec.messages.push_back(std::move(m));
  (void)s.save();
}

// Turns an error into a recorded outcome: the record, the activity log, the events and the
// thread's messages all get it, and the caller receives a normal result with status "failed". Used
// when the model or the test run gives no answer. Errors from saving a step's document do not pass
// through here; TRY returns them directly.
StepResult WorkspaceService::fail(StepCtx& s, std::string_view step, const core::Error& err) {
  // A reference into err, so err must live until the return. It does even for the temporary that
  // stepTests passes, which lasts to the end of the calling expression.
  const std::string& text = err.message();
  s.rec.status = "failed";
  docs::MarkStep(s.rec, step, "failed", text);
  appendActivity(s, "Step " + std::string(step) + " failed: " + text);
  emit(s, "error", "Step " + std::string(step) + " failed", "failed", text, {});
  appendLoopMessage(s, fmt::format("**Loop stopped at {}** — {}", step, text));
  (void)s.save();
  return StepResult{.step = std::string(step), .status = "failed", .summary = text, .output = ""};
}

core::Result<StepResult> WorkspaceService::stepPlan(StepCtx& s) {
  std::string user =
      "Goal:\n" + s.rec.goal + "\n\nProduce a short numbered plan to achieve this goal.";
  auto reply = ask(s.ctx, s.agent, "plan", kPlanSystem, user);
  if (!reply) return fail(s, "plan", reply.error());
  // Saved before the step is marked complete, so a failed write returns with no stored claim of a
  // plan. stepBuild and stepReview read this document back for their prompts.
  TRY(store_->SaveDoc(s.ctx, s.id, "plan.md", "# Plan\n\n" + *reply + "\n"));
  // Pushed directly instead of through appendLoopMessage, so that the message and the step's mark
  // go out together in the one save below, whose error is returned.
  docs::Message m;
  m.role = "assistant";
  m.content = "**Plan**\n\n" + *reply;
  m.at = nowText();
  s.rec.messages.push_back(std::move(m));
  docs::MarkStep(s.rec, "plan", "complete", "Plan saved");
  appendActivity(s, "Plan step completed");
  emit(s, "plan", "Planned", "success", "Plan saved to plan.md", {"plan.md"});
  TRY(s.save());
  return StepResult{
      .step = "plan", .status = "complete", .summary = "Plan saved", .output = *reply};
}

core::Result<StepResult> WorkspaceService::stepBuild(StepCtx& s) {
  // A plan is not required: without plan.md the model gets the goal and the request alone.
  std::string plan = readDoc(s.ctx, *store_, s.id, "plan.md");
  std::string user = "Goal:\n" + s.rec.goal + "\n\n" + plan +
                     "\n\nPropose the concrete file changes needed, using the required marker "
                     "format.";
  auto reply = ask(s.ctx, s.agent, "build", kBuildSystem, user);
  if (!reply) return fail(s, "build", reply.error());
  // The full reply is kept before the proposals are taken from it, so the prose between the files,
  // and text that yields no proposal, can still be read there and by stepReview.
  TRY(store_->SaveDoc(s.ctx, s.id, "build.md",
                      "# Build (proposed changes — not applied)\n\n" + *reply + "\n"));
  std::vector<std::string> changed;
  if (changes_) {
    if (auto set = changes_->RecordFromProposals(s.ctx, s.id, *reply)) {
      // The set may also hold files the thread had pending before. One new file beside two older
      // ones gives three paths, three artifacts and the summary "Proposed 3 file change(s)".
      for (const auto& f : set->files) {
        changed.push_back(f.path);
        s.rec.artifacts.push_back(
            docs::Artifact{.name = f.path,
                           .description = "Proposed " + f.change_type + " (pending — not applied)",
                           .at = nowText()});
      }
    }
  }
  s.rec.artifacts.push_back(docs::Artifact{
      .name = "build.md",
      .description = "Proposed file changes (recorded for human review, not applied)",
      .at = nowText()});
  std::string summary = fmt::format("Proposed {} file change(s)", changed.size());
  docs::MarkStep(s.rec, "build", "complete", summary);
  appendActivity(s, "Build step completed (" + summary + ", not applied)");
  emit(s, "build", "Proposed changes", "success", summary, changed);
  appendLoopMessage(s, fmt::format("**Build complete** — {}. Proposed files are **not applied** "
                                   "yet — review them in Source Control and click **Keep** to "
                                   "write them.",
                                   summary));
  TRY(s.save());
  return StepResult{.step = "build", .status = "complete", .summary = summary, .output = *reply};
}

// The reviewer judges from the goal, plan.md and build.md, and is not shown workspace files or
// test results. Its verdict is not interpreted: the step is complete once the reply is saved, even
// if the reply lists gaps, and stepComplete asks just for that mark.
core::Result<StepResult> WorkspaceService::stepReview(StepCtx& s) {
  std::string plan = readDoc(s.ctx, *store_, s.id, "plan.md");
  std::string build = readDoc(s.ctx, *store_, s.id, "build.md");
  std::string user = "Goal:\n" + s.rec.goal + "\n\n" + plan + "\n\n" + build +
                     "\n\nReview whether the goal has been met and note remaining gaps.";
  auto reply = ask(s.ctx, s.agent, "review", kReviewSystem, user);
  if (!reply) return fail(s, "review", reply.error());
  TRY(store_->SaveDoc(s.ctx, s.id, "review.md", "# Review\n\n" + *reply + "\n"));
  docs::MarkStep(s.rec, "review", "complete", "Review saved");
  appendActivity(s, "Review step completed");
  emit(s, "review", "Reviewed", "success", "Review saved to review.md", {"review.md"});
  appendLoopMessage(s, "**Review complete** — saved to review.md.\n\n" + *reply);
  TRY(s.save());
  return StepResult{
      .step = "review", .status = "complete", .summary = "Review saved", .output = *reply};
}

core::Result<StepResult> WorkspaceService::stepTests(StepCtx& s) {
  // The configured command comes first and is asked for on each run, so a changed setting counts
  // at once. A blank one, "  " for example, is trimmed to "" and leaves the choice to discovery in
  // the workspace.
  std::string command = test_command_ ? core::TrimSpaceCopy(test_command_()) : "";
  if (command.empty()) command = runner::Discover(workspace_);
  if (command.empty()) {
    (void)store_->SaveDoc(
        s.ctx, s.id, "tests.md",
        "# Tests\n\nNo test command was configured or discovered. Tests were skipped.\n");
    // Marked complete although nothing ran, so that stepComplete does not list tests as a missing
    // step. No test result is added to the record.
    docs::MarkStep(s.rec, "tests", "complete", "No tests configured (skipped)");
    appendActivity(s, "Tests skipped (none configured)");
    emit(s, "test", "Tests skipped", "success", "No test command was configured or discovered", {});
    appendLoopMessage(s,
                      "**Tests skipped** — no test command configured or discovered for this "
                      "project.");
    TRY(s.save());
    return StepResult{.step = "tests",
                      .status = "complete",
                      .summary = "No tests configured (skipped)",
                      .output = ""};
  }
  // Checked after the command is known, so a project without tests is skipped normally even when
  // no runner is set.
  if (!test_runner_) return fail(s, "tests", core::Error("no test runner configured"));
  // The tests see the thread's pending changes at the workspace's path.
  agentrun::PendingChangesFn pending;
  // Without a change store the function stays empty. The lambda holds its own copy of changes_ and
  // does not capture this.
  if (changes_) {
    pending = [changes = changes_](const core::ContextPtr& c, const std::string& id) {
      return changes->PendingByPath(c, id);
    };
  }
  auto ran = agentrun::RunPendingTests(s.ctx, agentrun::PendingTestSpec{.workspace = workspace_,
                                                                        .thread_id = s.id,
                                                                        .test_root = test_root_,
                                                                        .pending = pending,
                                                                        .run = test_runner_,
                                                                        .command = command});
  // This is for a run that gave no result. Tests that ran and failed arrive as a result with
  // passed false and continue below.
  if (!ran) return fail(s, "tests", ran.error());
  const runner::Result& r = ran->result;
  // Appended at the end because stepComplete takes the last entry as the latest run.
  s.rec.test_results.push_back(docs::TestResult{.command = r.command,
                                                .exit_code = r.exit_code,
                                                .stdout_text = r.stdout_text,
                                                .stderr_text = r.stderr_text,
                                                .passed = r.passed,
                                                .at = r.at});
  std::string word = r.passed ? "PASSED" : "FAILED";
  // The run's note gets a line of its own under the time; an empty note adds nothing.
  std::string where = ran->note.empty() ? "" : ran->note + "\n";
  std::string doc = "# Tests\n\nCommand: `" + r.command + "`\n" +
                    fmt::format("Result: {} (exit {})\n", word, r.exit_code) + "At: " + r.at +
                    "\n" + where + "\n## stdout\n\n```\n" + r.stdout_text +
                    "\n```\n\n## stderr\n\n```\n" + r.stderr_text + "\n```\n";
  TRY(store_->SaveDoc(s.ctx, s.id, "tests.md", doc));
  // "complete" here means that the tests were run, not that they passed: after exit code 1 the
  // step is complete with the summary "Tests FAILED". The verdict lives in the test results, and
  // the event's status shows it too.
  docs::MarkStep(s.rec, "tests", "complete", "Tests " + word);
  appendActivity(s, "Tests step completed: " + word);
  emit(s, "test", "Tests " + word, r.passed ? "success" : "failed", "Command: " + r.command,
       {"tests.md"});
  appendLoopMessage(s, fmt::format("**Tests complete** — {} (exit {}). See tests.md for output.",
                                   word, r.exit_code));
  TRY(s.save());
  return StepResult{.step = "tests",
                    .status = "complete",
                    .summary = "Tests " + word,
                    .output = r.stdout_text + r.stderr_text};
}

// First checks that the required steps were done, then judges by the latest test run. The thread
// ends as "blocked", "complete" or "failed", and all three are returned as results, not errors.
core::Result<StepResult> WorkspaceService::stepComplete(StepCtx& s) {
  std::vector<std::string> missing;
  // build is not asked for, so a thread can be closed without one. With only the plan done, the
  // summary ends in "missing steps: review, tests".
  for (std::string_view name : {"plan", "review", "tests"}) {
    bool done = false;
    for (const auto& step : s.rec.steps) {
      if (step.name == name && step.status == "complete") done = true;
    }
    // emplace_back builds the string from the view; push_back would not compile, as that
    // conversion is explicit.
    if (!done) missing.emplace_back(name);
  }
  if (!missing.empty()) {
    std::string summary = "Cannot complete — missing steps: " + core::Join(missing, ", ");
    s.rec.status = "blocked";
    docs::MarkStep(s.rec, "complete", "blocked", summary);
    appendActivity(s, summary);
    emit(s, "complete", "Cannot complete yet", "blocked", summary, {});
    appendLoopMessage(s, "**Loop blocked** — " + summary);
    TRY(s.save());
    return StepResult{.step = "complete", .status = "blocked", .summary = summary, .output = ""};
  }
  // Only the latest test run counts: a pass before a failing run proves
  // nothing about the code as it is now.
  bool passed = !s.rec.test_results.empty() && s.rec.test_results.back().passed;
  std::string summary =
      fmt::format("Goal addressed. {}.", passed ? "tests passed"
                                                : "tests did not pass — failure documented in "
                                                  "tests.md");
  // Written for both outcomes and before the status changes, so a failed write returns without the
  // thread having been stored as closed.
  TRY(store_->SaveDoc(s.ctx, s.id, "summary.md",
                      "# Summary\n\n" + summary + "\n\nGoal:\n\n" + s.rec.goal + "\n"));
  // With no test run on record, passed is false as well; the empty check also keeps back() from
  // being called on an empty list.
  if (passed) {
    s.rec.status = "complete";
    // Comes before appendLoopMessage, whose save is the first to carry the closed record.
    harness::ClearFailure(&s.rec);
    docs::MarkStep(s.rec, "complete", "complete", summary);
    appendActivity(s, "Loop completed");
    emit(s, "complete", "Loop complete", "success", summary, {"summary.md"});
    appendLoopMessage(s, "**Loop complete** — " + summary);
  } else {
    // Not final: nothing in RunStep refuses a failed thread, so running the tests again with a
    // pass and then this step closes it as complete.
    s.rec.status = "failed";
    docs::MarkStep(s.rec, "complete", "failed", summary);
    appendActivity(s, "Loop finished with test failures");
    emit(s, "complete", "Loop finished with test failures", "failed", summary, {"summary.md"});
    appendLoopMessage(s,
                      "**Loop finished** — tests failed. See tests.md for output.\n\n" + summary);
  }
  // appendLoopMessage has saved this state already but dropped any error; this save is the one
  // that reports it to the caller.
  TRY(s.save());
  return StepResult{.step = "complete",
                    .status = passed ? "complete" : "failed",
                    .summary = summary,
                    .output = ""};
}

}  // namespace loop
