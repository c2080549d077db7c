// The test phase of a run: the tests run where they see the workspace with
// the thread's pending changes applied, stored test results, tests.md,
// and up to two repair passes (one agent round each, then a new test run)
// after a failing run.
#include <chrono>

#include "internal/quendaldesktop/agentrun/phases.h"
#include "internal/quendaldesktop/agentrun/status.h"
#include "internal/quendaldesktop/docs/store.h"
#include "internal/quendaldesktop/harness/harness.h"
#include "internal/quendaldesktop/testsite/testsite.h"
#include "internal/shared/core/strings.h"

namespace agentrun {
namespace {

// Both limits count runes, not bytes, so a cut cannot split a multibyte character.
constexpr size_t kSmallOutputChars = 1200;
constexpr size_t kLargeOutputChars = 2400;

std::string word(bool passed) { return passed ? "PASSED" : "FAILED"; }

}  // namespace

// Uses the same two words that RecordToolActivity stores for tool steps, so test events and tool
// events share their statuses.
std::string mapTestStatus(bool passed) { return passed ? "success" : "failed"; }

void recordTest(const core::ContextPtr& ctx, const Config& cfg, docs::Session& record,
                const runner::Result& result, std::string_view note) {
  record.test_results.push_back(docs::TestResult{.command = result.command,
                                                 .exit_code = result.exit_code,
                                                 .stdout_text = result.stdout_text,
                                                 .stderr_text = result.stderr_text,
                                                 .passed = result.passed,
                                                 .at = result.at});
  if (!cfg.store) return;
  // The note brings its own line break, which keeps a blank line before the stdout heading with or
  // without it.
  std::string where = note.empty() ? "" : std::string(note) + "\n";
  std::string doc = fmt::format(
      "# Tests\n\nCommand: `{}`\nResult: exit {}\n{}\n## stdout\n\n```\n{}\n```\n\n## stderr\n\n"
      "```\n{}\n```\n",
      result.command, result.exit_code, where, result.stdout_text, result.stderr_text);
  (void)cfg.store->SaveDoc(ctx, record.id, "tests.md", doc);
}

// Builds the prompt of one repair pass: goal, task, note, failing output, then the working rules.
// The closing markers are what repairPass looks for in the reply through isChunkDone and isDone,
// so a change to their wording here must be matched there.
std::string buildTestFixUserTurn(std::string_view goal, std::string_view command,
                                 const runner::Result& last, int attempt, int attempts,
                                 int context_tokens, std::string_view note) {
  // The outer trim removes the separating blank lines when one stream is empty, and leaves an
  // empty string when both are.
  std::string output = core::TrimSpaceCopy(core::TrimSpaceCopy(last.stdout_text) + "\n\n" +
                                           core::TrimSpaceCopy(last.stderr_text));
  // A context size of zero or less gets the large limit; only sizes from 1 up to
  // kFallbackContextTokens get the small one.
  size_t keep = context_tokens >= 1 && context_tokens <= kFallbackContextTokens ? kSmallOutputChars
                                                                                : kLargeOutputChars;
  // The start of the output is kept and the mark comes on top of the limit: 3000 runes with a
  // small context become the first 1200 plus kCutMark.
  if (core::RuneCount(output) > keep) output = core::CutRunes(output, keep) + std::string(kCutMark);
  std::string out = "Overall goal:\n" + core::TrimSpaceCopy(goal) + "\n\n";
  out += fmt::format(
      "Repair task ({} of {}):\nFix the failing test command `{}`, then stop when the code is "
      "ready for another automatic test run.\n\n",
      attempt, attempts, core::TrimSpace(command));
  // The model must know its pending edits were part of the failing run.
  if (!note.empty()) out += std::string(note) + "\n\n";
  out += "Latest failing test output:\n";
  if (!output.empty()) {
    out += "```\n" + output + "\n```\n\n";
  } else {
    out += "(no captured output)\n\n";
  }
  out +=
      "Work only on fixing the current failing test command. Use tools to inspect the failing "
      "files, make targeted edits, and verify your reasoning.\n\n"
      "Do not ask the user what to do next. Do not just summarize the failure.\n\n"
      "When you are done with this repair pass, end your message with:\n"
      "CHUNK_DONE: <one sentence summary>\n\n"
      "Use DONE: only if the whole original goal is now complete.";
  return out;
}

// A review step that is already complete is left alone, so its own summary is not replaced by the
// general one.
void markReviewCompleteIfNeeded(docs::Session& record) {
  for (const auto& s : record.steps) {
    if (s.name == "review" && s.status == "complete") return;
  }
  docs::MarkStep(record, "review", "complete", "Autonomous review pass");
}

// Tries an overlay of the workspace first and falls back to a copy when overlays are unavailable.
// Tests that run and fail are a normal value with passed false; an error means there is no result
// to judge, and it leaves here as kErrVerification.
core::Result<PendingTestRun> RunPendingTests(const core::ContextPtr& ctx,
                                             const PendingTestSpec& spec) {
  // Keeps the message but replaces the kind of the error, so any check for kErrOverlayUnavailable
  // has to come before this call.
  auto failed = [](const core::Error& err) {
    return core::Fail(core::Error(err.message(), &kErrVerification));
  };
  if (!spec.run) return failed(core::Error("no test runner configured"));
  // Without a workspace there is nothing to lay changes over: the command runs with an empty
  // folder and the pending changes are not read.
  if (spec.workspace.empty()) {
    auto r = spec.run(ctx, runner::Site{.folder = spec.workspace}, spec.command);
    if (!r) return failed(r.error());
    // Copied first because the whole result is moved into the returned value on the next line.
    std::string note = r->note;
    return PendingTestRun{.result = std::move(*r), .note = std::move(note)};
  }
  testsite::Options opts;
  opts.workspace = spec.workspace;
  opts.root = spec.test_root;
  opts.copy.program_env = spec.program_env;
  if (spec.pending) {
    auto pending = spec.pending(ctx, spec.thread_id);
    // Stops here, since tests run without the pending edits would judge different code from what
    // the agent wrote.
    if (!pending) return failed(pending.error().Wrap("read pending changes"));
    for (const auto& [path, file] : *pending) {
      opts.pending.push_back(
          {.path = file.path, .change_type = file.change_type, .after = file.after});
    }
  }
  // Runs the command in a prepared site and removes the site whether or not the run worked. The
  // description is taken before the removal. The error goes back unchanged so that the caller can
  // still see that an overlay was unavailable.
  auto run = [&](testsite::Site& site) -> core::Result<PendingTestRun> {
    auto ran = spec.run(ctx, site.where(), spec.command);
    std::string note = site.Describe();
    (void)site.Remove();
    if (!ran) return std::unexpected(ran.error());
    // How the command ran, after where.
    if (!ran->note.empty()) note += (note.empty() ? "" : " ") + ran->note;
    return PendingTestRun{.result = std::move(*ran), .note = std::move(note)};
  };
  // Tells PrepareCopy why the overlay was not used; it stays empty when a copy was forced.
  std::string why_copy;
  if (!testsite::CopyForced()) {
    auto site = testsite::PrepareOverlay(ctx, opts);
    if (site) {
      auto ran = run(**site);
      // An overlay can prove unavailable when it is prepared or only when the command starts, and
      // both lead to the copy. Any other error ends the call, and a run with failing tests is
      // returned as it is, without a second try in a copy.
      if (ran || !ran.error().Is(process::kErrOverlayUnavailable)) {
        if (!ran) return failed(ran.error());
        return ran;
      }
      why_copy = ran.error().message();
    } else if (site.error().Is(process::kErrOverlayUnavailable)) {
      why_copy = site.error().message();
    } else {
      return failed(site.error().Wrap("prepare test overlay"));
    }
  }
  auto copy = testsite::PrepareCopy(ctx, opts, why_copy);
  if (!copy) return failed(copy.error().Wrap("prepare test copy"));
  auto ran = run(**copy);
  if (!ran) return failed(ran.error());
  return ran;
}

// Each call goes back to the pending_changes callback when there is a workspace, so a run after a
// repair pass sees the edits that pass made.
core::Result<PendingTestRun> runTestsForRun(RunState& st) {
  return RunPendingTests(st.ctx, PendingTestSpec{.workspace = st.cfg.workspace,
                                                 .thread_id = st.id,
                                                 .test_root = st.cfg.test_root,
                                                 .pending = st.cfg.pending_changes,
                                                 .run = st.cfg.run_tests,
                                                 .command = st.command,
                                                 .program_env = st.cfg.program_env});
}

namespace {

// A test run that could not happen is no verdict on the agent's work.
RunFailure verificationFailure(core::Error err) {
  return RunFailure{.error = std::move(err),
                    .incomplete = std::nullopt,
                    .code = std::string(harness::kVerifyError)};
}

// Records a test run on the thread, its step and its event; the result
// becomes the run's latest.
void noteTestRun(RunState& st, PendingTestRun ran, std::string_view step_summary) {
  // Everything that reads the result comes before the moves at the end of the function.
  recordTest(st.ctx, st.cfg, st.rec, ran.result, ran.note);
  const bool passed = ran.result.passed;
  // The step is "complete" even when tests fail, as it says that they ran; the verdict is in the
  // summary and in the event's status.
  docs::MarkStep(st.rec, "tests", "complete", step_summary);
  emit(st.ctx, st.store(), st.id, "test", "Tests " + word(passed), mapTestStatus(passed),
       ran.result.command);
  // repairPhase reads this to decide on another pass, and the next repairPass puts it in its
  // prompt.
  st.tested = std::move(ran.result);
  st.test_note = std::move(ran.note);
}

// One repair pass: an agent round with the failing output, then the tests
// again. The run goes on after it, or ends (an error, or a pass without a
// marker, which blocks).
Ending repairPass(RunState& st, int attempt) {
  constexpr int attempts = kMaxTestFixAttempts;
  const std::string& command = st.command;
  st.label(fmt::format("Fixing failing tests ({}/{})…", attempt, attempts));
  docs::MarkStep(st.rec, "build", "running",
                 fmt::format("Fixing failing tests (attempt {}/{})", attempt, attempts));
  emit(st.ctx, st.store(), st.id, "plan",
       fmt::format("Retrying failing tests ({}/{})", attempt, attempts), "running",
       fmt::format("The last `{}` run failed, so Zorvak Tidewell is making another repair pass "
                   "before giving up.",
                   command));

  // The time covers the agent round, not the test run that follows it.
  auto started = std::chrono::steady_clock::now();
  Registry registry = st.cfg.tools();
  // The counter belongs to the whole run and is raised before the agent starts, so a pass that
  // fails still uses up one of kMaxRounds.
  const int round = ++st.rounds;
  st.saveProgress(st.idx, round, "");
  // Needs a recorded test result; repairPhase checks that there is one before it calls.
  const runner::Result failed = *st.tested;
  auto messages = buildMessages(buildTestFixUserTurn(st.rec.goal, command, failed, attempt,
                                                     attempts, st.context_size, st.test_note),
                                &registry, round, st.gist, st.context_size);
  auto on_step = [&](const StepTrace& step) {
    st.label(StatusEventFor(step).label);
    emitTool(st.ctx, st.store(), st.id, step);
  };
  auto on_pressure = [&](int estimate, int size) {
    // Guards the division below. The cap keeps an estimate above the size from showing 100 or
    // more: 9000 of 8000 gives 112, shown as 99.
    if (size <= 0) return;
    int percent = std::min(estimate * 100 / size, 99);
    st.label(fmt::format("Context ~{}% — compacting…", percent));
  };
  auto outcome =
      quendaldesktop::agentloop::Run(st.ctx, *st.agent, messages, &registry,
                                     st.budget.loopOptions(st.context_size, on_step, on_pressure));
  if (!outcome.status) {
    // A cancelled context ends the run with its own error, before the failure could be recorded as
    // the agent's.
    if (auto done = st.ctx->Err()) return core::Status(core::Fail(*done));
    return failRun(st, round, failureOf(outcome.status.error()));
  }
  const auto& result = outcome.result;
  int64_t elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - started)
                        .count();
  const int tools = static_cast<int>(result.steps.size());
  // The round document and the chat entry are written before the marker check, so a pass that ends
  // up blocked still leaves its message and steps behind.
  saveRoundDoc(st.ctx, st.store(), st.id, round, attempt, attempts, tools,
               fmt::format("Repair failing tests for `{}`", command), result.message,
               fmt::format("`{}` FAILED (exit {}). {}", command, failed.exit_code, st.test_note));
  appendLoopChat(st.ctx, st.save, st.rec,
                 ChatRound{.unit = "Repair pass", .n = attempt, .total = attempts}, tools,
                 result.message, result.steps, elapsed);
  docs::MarkStep(st.rec, "build", "complete",
                 fmt::format("Repair pass {}/{} — {} tool calls", attempt, attempts, tools));
  // DONE and CHUNK_DONE count the same here, because the test run decides whether the repair
  // worked. Reaching the tool limit also goes on to the tests, as the edits made so far may be
  // enough.
  if (!isDone(result.message) && !isChunkDone(result.message) && !hitToolLimit(result.message)) {
    return failRun(st, round,
                   incompleteSubtaskError(attempt, attempts, result.message, result.steps));
  }

  st.label(fmt::format("Re-running tests ({}/{})…", attempt, attempts));
  docs::MarkStep(st.rec, "tests", "running",
                 fmt::format("Re-running {} (attempt {}/{})", command, attempt, attempts));
  auto ran = runTestsForRun(st);
  if (!ran) {
    if (auto done = st.ctx->Err()) return core::Status(core::Fail(*done));
    return failRun(st, round, verificationFailure(ran.error()));
  }
  // Read before the result is moved into noteTestRun.
  const bool passed = ran->result.passed;
  noteTestRun(st, std::move(*ran),
              fmt::format("Tests {} after retry {}/{}", word(passed), attempt, attempts));
  if (passed) {
    emit(st.ctx, st.store(), st.id, "complete", "Recovered from failing tests", "success",
         fmt::format("Zorvak Tidewell fixed the failing `{}` run on retry {}/{}.", command, attempt,
                     attempts));
  }
  // Also returned when the tests still fail; repairPhase then looks at st.tested and decides
  // whether to try again.
  return std::nullopt;
}

}  // namespace

// Runs the tests once and records the verdict. Failing tests do not end the run here; an ending
// comes from a cancelled context or from tests that could not be run.
Ending verifyPhase(RunState& st) {
  st.command = st.cfg.test_command ? core::TrimSpaceCopy(st.cfg.test_command()) : "";
  // A configured command that is blank after trimming counts as none, so discovery in the
  // workspace gets its turn.
  if (st.command.empty() && !st.cfg.workspace.empty()) {
    st.command = runner::Discover(st.cfg.workspace);
  }
  markReviewCompleteIfNeeded(st.rec);
  // Leaves without setting st.tested, which is how repairPhase knows that there is nothing to
  // repair.
  if (st.command.empty() || !st.cfg.run_tests) {
    docs::MarkStep(st.rec, "tests", "complete", "No tests configured (skipped)");
    return std::nullopt;
  }
  st.label("Running tests…");
  docs::MarkStep(st.rec, "tests", "running", "Running " + st.command);
  auto ran = runTestsForRun(st);
  if (!ran) {
    if (auto done = st.ctx->Err()) return core::Status(core::Fail(*done));
    return failRun(st, st.rounds, verificationFailure(ran.error()));
  }
  const bool passed = ran->result.passed;
  // Keeps the first verdict; the repair passes update st.tested but leave this as it is.
  st.tests_failed_first = !passed;
  noteTestRun(st, std::move(*ran), "Tests " + word(passed));
  return std::nullopt;
}

// Going on does not mean that the tests pass: the loop also ends quietly when attempts or rounds
// run out, and st.tested then still holds the failing result.
Ending repairPhase(RunState& st) {
  for (int attempt = 1; attempt <= kMaxTestFixAttempts; ++attempt) {
    // Checked at the start of each attempt, so a repair that passes on attempt 1 stops the loop
    // before attempt 2 begins.
    if (!st.tested || st.tested->passed) return std::nullopt;
    if (auto err = st.ctx->Err()) return core::Status(core::Fail(*err));
    if (st.rounds >= kMaxRounds) return std::nullopt;
    if (auto end = repairPass(st, attempt)) return end;
  }
  return std::nullopt;
}

}  // namespace agentrun
