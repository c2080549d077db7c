// The test phase of a run: stored test results, tests.md, and up to two
// repair passes (one agent round each, then a new test run) after a failing
// run.
#include <chrono>

#include "internal/quendaldesktop/agentrun/engine.h"
#include "internal/quendaldesktop/agentrun/status.h"
#include "internal/quendaldesktop/docs/store.h"
#include "internal/shared/core/strings.h"

namespace agentrun {
namespace {

constexpr size_t kSmallOutputChars = 1200;
constexpr size_t kLargeOutputChars = 2400;

std::string word(bool passed) { return passed ? "PASSED" : "FAILED"; }

}  // namespace

std::string mapTestStatus(bool passed) { return passed ? "success" : "failed"; }

void recordTest(const core::ContextPtr& ctx, const Config& cfg, docs::Session& record,
                const runner::Result& result) {
  record.test_results.push_back(docs::TestResult{.command = result.command,
                                                 .exit_code = result.exit_code,
                                                 .stdout_text = result.stdout_text,
                                                 .stderr_text = result.stderr_text,
                                                 .passed = result.passed,
                                                 .at = result.at});
  if (!cfg.store) return;
  std::string doc = fmt::format(
      "# Tests\n\nCommand: `{}`\nResult: exit {}\n\n## stdout\n\n```\n{}\n```\n\n## stderr\n\n"
      "```\n{}\n```\n",
      result.command, result.exit_code, result.stdout_text, result.stderr_text);
  (void)cfg.store->SaveDoc(ctx, record.id, "tests.md", doc);
}

std::string buildTestFixUserTurn(std::string_view goal, std::string_view command,
                                 const runner::Result& last, int attempt, int attempts,
                                 int context_tokens) {
  std::string output = core::TrimSpaceCopy(core::TrimSpaceCopy(last.stdout_text) + "\n\n" +
                                           core::TrimSpaceCopy(last.stderr_text));
  size_t keep = context_tokens >= 1 && context_tokens <= kFallbackContextTokens ? kSmallOutputChars
                                                                                : kLargeOutputChars;
  if (core::RuneCount(output) > keep) output = core::CutRunes(output, keep) + std::string(kCutMark);
  std::string out = "Overall goal:\n" + core::TrimSpaceCopy(goal) + "\n\n";
  out += fmt::format(
      "Repair task ({} of {}):\nFix the failing test command `{}`, then stop when the code is "
      "ready for another automatic test run.\n\n",
      attempt, attempts, core::TrimSpace(command));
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

void markReviewCompleteIfNeeded(docs::Session& record) {
  for (const auto& s : record.steps) {
    if (s.name == "review" && s.status == "complete") return;
  }
  docs::MarkStep(record, "review", "complete", "Autonomous review pass");
}

repairResult retryFailingTests(const core::ContextPtr& ctx, const Config& cfg,
                               docs::Session& record, const SaveFn& save, agents::Agent& agent,
                               std::string_view repo_gist, int context_tokens, const Budget& budget,
                               int rounds, const std::string& command, runner::Result last) {
  repairResult out{.rounds = rounds, .last = std::move(last), .failure = std::nullopt};
  if (!cfg.run_tests || core::TrimSpace(command).empty()) return out;
  StatusFn label = cfg.set_status ? cfg.set_status : [](const std::string&) {};
  docs::Store* store = cfg.store.get();
  for (int attempt = 1; attempt <= kMaxTestFixAttempts; ++attempt) {
    if (auto err = ctx->Err()) {
      out.failure = failureOf(*err);
      return out;
    }
    if (out.rounds >= kMaxRounds) break;
    label(fmt::format("Fixing failing tests ({}/{})…", attempt, kMaxTestFixAttempts));
    docs::MarkStep(
        record, "build", "running",
        fmt::format("Fixing failing tests (attempt {}/{})", attempt, kMaxTestFixAttempts));
    emit(ctx, store, record.id, "plan",
         fmt::format("Retrying failing tests ({}/{})", attempt, kMaxTestFixAttempts), "running",
         fmt::format("The last `{}` run failed, so Zorvak Tidewell is making another repair pass "
                     "before giving up.",
                     command));

    auto started = std::chrono::steady_clock::now();
    Registry registry = cfg.tools();
    ++out.rounds;
    auto messages = buildMessages(buildTestFixUserTurn(record.goal, command, out.last, attempt,
                                                       kMaxTestFixAttempts, context_tokens),
                                  &registry, out.rounds, repo_gist, context_tokens);
    auto on_step = [&](const StepTrace& step) {
      label(StatusEventFor(step).label);
      emitTool(ctx, store, record.id, step);
    };
    auto on_pressure = [&](int estimate, int size) {
      if (size <= 0) return;
      int percent = std::min(estimate * 100 / size, 99);
      label(fmt::format("Context ~{}% — compacting…", percent));
    };
    auto outcome = quendaldesktop::agentloop::Run(
        ctx, agent, messages, &registry, budget.loopOptions(context_tokens, on_step, on_pressure));
    if (!outcome.status) {
      out.failure = failureOf(outcome.status.error());
      return out;
    }
    const auto& result = outcome.result;
    int64_t elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - started)
                          .count();
    int tools = static_cast<int>(result.steps.size());
    saveRoundDoc(ctx, store, record.id, out.rounds, attempt, kMaxTestFixAttempts, tools,
                 fmt::format("Repair failing tests for `{}`", command), result.message);
    appendLoopChat(ctx, save, record, attempt, kMaxTestFixAttempts, tools, result.message,
                   result.steps, elapsed);
    if (!isDone(result.message) && !isChunkDone(result.message) && !hitToolLimit(result.message)) {
      out.failure =
          incompleteSubtaskError(attempt, kMaxTestFixAttempts, result.message, result.steps);
      return out;
    }

    label(fmt::format("Re-running tests ({}/{})…", attempt, kMaxTestFixAttempts));
    docs::MarkStep(
        record, "tests", "running",
        fmt::format("Re-running {} (attempt {}/{})", command, attempt, kMaxTestFixAttempts));
    auto ran = cfg.run_tests(ctx, cfg.workspace, command);
    if (!ran) {
      out.failure = failureOf(ran.error());
      return out;
    }
    recordTest(ctx, cfg, record, *ran);
    out.last = *ran;
    docs::MarkStep(
        record, "tests", "complete",
        fmt::format("Tests {} after retry {}/{}", word(ran->passed), attempt, kMaxTestFixAttempts));
    emit(ctx, store, record.id, "test", "Tests " + word(ran->passed), mapTestStatus(ran->passed),
         ran->command);
    if (ran->passed) {
      emit(ctx, store, record.id, "complete", "Recovered from failing tests", "success",
           fmt::format("Zorvak Tidewell fixed the failing `{}` run on retry {}/{}.", command,
                       attempt, kMaxTestFixAttempts));
      return out;
    }
  }
  return out;
}

}  // namespace agentrun
