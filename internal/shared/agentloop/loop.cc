/*
 * Drives a model through rounds of tool calls until it answers in prose, fails, or runs out of
 * steps or context. Each pass checks the context size, calls the model and parses the reply: a
 * tool call is run and fed back as an observation, while prose either earns a nudge or ends the
 * run. One Runner object holds the growing conversation, the step list and the counters that
 * decide between nudging and stopping. The conversation may be compacted or shrunk on the way, but
 * the step list stays complete and goes into the results of the tool loop.
 */
#include "internal/shared/agentloop/loop.h"

#include <fmt/core.h>

#include <charconv>
#include <map>
#include <optional>
#include <set>

#include "internal/shared/agentloop/compact.h"
#include "internal/shared/agentloop/parse.h"
#include "internal/shared/agentloop/tokens.h"
#include "internal/shared/core/strings.h"

namespace agentloop {
namespace {

// Must match the prefix compact.cc searches for and the start of the text runStep formats, or tool
// results would pass for user questions here.
constexpr std::string_view kObservationPrefix = "OBSERVATION [";

// Accepts ratios above 0 and up to 1; zero, negative, larger and NaN values take the fallback, as
// a comparison with NaN is false.
double ratioOr(double ratio, double fallback) { return ratio > 0 && ratio <= 1 ? ratio : fallback; }

Message userMessage(std::string_view content) { return Message{"user", std::string(content), {}}; }

// The content of the last user message that is not an observation.
std::string lastUserContent(const std::vector<Message>& conv) {
  // Nudges are user messages without the prefix, so once one has been added, its text is what this
  // returns.
  for (auto it = conv.rbegin(); it != conv.rend(); ++it) {
    if (it->role == "user" && !it->content.starts_with(kObservationPrefix)) return it->content;
  }
  return "";
}

// One run: the state that lives for one call of Run.
class Runner {
 public:
  // The context, caller, registry and options are held by reference or pointer and must outlive
  // the object. The messages are copied, since the run appends to them and rewrites them.
  Runner(const core::ContextPtr& ctx, Caller& caller, const std::vector<Message>& messages,
         const Registry* registry, const Options& opts)
      : ctx_(ctx), caller_(caller), registry_(registry), opts_(opts), conv_(messages) {
    max_steps_ = opts.max_steps > 0 ? opts.max_steps : kDefaultMaxSteps;
    max_obs_ =
        opts.max_observation_chars > 0 ? opts.max_observation_chars : kDefaultMaxObservationChars;
    fudge_ = opts.token_estimate_fudge;
    pressure_limit_ = ContextPressureLimit(opts.context_tokens, opts.context_reserve,
                                           ratioOr(opts.split_ratio, kDefaultSplitRatio));
    warn_limit_ = ContextPressureLimit(opts.context_tokens, opts.context_reserve,
                                       ratioOr(opts.warn_ratio, kDefaultWarnRatio));
  }

  Outcome Run() {
    // A null registry and one without tools are treated alike.
    if (!registry_ || !registry_->Has()) return runWithoutTools();
    return runTools();
  }

 private:
  Outcome runWithoutTools() {
    auto reply = modelCall();
    if (!reply) return {Result{}, std::unexpected(reply.error())};
    Result res;
    // With no tool to run, a reply that is or resembles a tool call is useless to the user, so a
    // fixed answer takes its place.
    if (ParseAction(*reply) || looksLikeToolCallAttempt(*reply)) {
      res.message = std::string(kNoToolsAnswer);
    } else {
      res.message = core::TrimSpaceCopy(*reply);
    }
    return {std::move(res), {}};
  }

  Outcome runTools() {
    int i = 0;
    int step_limit = max_steps_;
    int extend_budget = 0;
    // i counts passes, not tool runs: a pass that ends in a nudge uses up a step too, which keeps
    // a model that never settles from looping forever.
    while (i < step_limit) {
      if (auto split = pressureCheck()) return *split;

      auto reply = modelCall();
      if (!reply) return failed(reply.error());

      auto action = ParseAction(*reply);
      if (!action) {
        if (auto done = proseRules(*reply)) return *done;
        ++i;
        continue;
      }

      // Tool rules.
      conv_.push_back(Message{"assistant", *reply, {}});
      std::string key = callKey(action->tool, action->args);
      // Counts earlier failures of this same tool with the same arguments over the whole run; a
      // success in between does not reset it.
      int prior = fail_counts_[key];
      if (prior >= kRepeatNudgeAt) {
        // The first call at the threshold is answered with a warning instead of being run. If the
        // same call comes again, the run ends with one last model call.
        if (!warned_.contains(key)) {
          warned_.insert(key);
          conv_.push_back(
              userMessage(fmt::format(fmt::runtime(kRepeatWarningFormat), action->tool, prior)));
          ++i;
          continue;
        }
        conv_.push_back(
            userMessage(fmt::format(fmt::runtime(kRepeatStopFormat), action->tool, prior)));
        return finalCall(kRepeatStopAnswerPrefix);
      }

      runStep(*action, key);
      // Stopped during the step: the run ends with the step's own words
      // (what became of it) rather than with the next call's "canceled".
      if (stopped_in_step_) return failed(*stopped_in_step_);

      // The stop threshold is tested before the nudge, so a streak that has reached it ends the
      // run instead of earning another hint.
      if (consecutive_fails_ >= kConsecutiveFailStopAt) {
        conv_.push_back(userMessage(kFailureStopNudge));
        return finalCall(kFailureStopAnswerPrefix);
      }
      if (consecutive_fails_ >= kConsecutiveFailNudgeAt && !consecutive_nudged_) {
        conv_.push_back(userMessage(kPathGuessingNudge));
        // Holds for the current streak; the next successful step clears it, and a later streak can
        // be nudged again.
        consecutive_nudged_ = true;
        ++i;
        continue;
      }
      // Near the limit the step limit is raised once. With max_steps_ at 5 this happens at i = 4,
      // and the limit becomes 5 + kStepExtension. The second time extend_budget has reached
      // kStepExtension, so the loop breaks off and endOfLimit asks for the closing answer.
      if (opts_.continue_on_limit && i + 1 >= step_limit) {
        if (extend_budget >= kStepExtension) break;
        conv_ = compactConversation(conv_, steps_, 1);
        conv_.push_back(userMessage(kNearLimitNudge));
        step_limit = max_steps_ + extend_budget + kStepExtension;
        extend_budget += kStepExtension;
      }
      ++i;
    }
    return endOfLimit();
  }

  // The prose rules: a nudge (nullopt, next pass) or the final outcome.
  std::optional<Outcome> proseRules(const std::string& reply) {
    auto nudge = [&](std::string_view text) {
      conv_.push_back(Message{"assistant", reply, {}});
      conv_.push_back(userMessage(text));
    };
    // The order of the rules matters, as the first match wins. The flags set here are not cleared
    // during a run, so each of these nudges is given at most once; a second malformed tool call
    // ends the run with an answer listing the steps taken.
    if (looksLikeToolCallAttempt(reply)) {
      if (repaired_malformed_tool_) {
        std::string msg(kMalformedToolAnswer);
        if (!steps_.empty()) msg += std::string(kMalformedToolStepsHeader) + summarizeSteps(steps_);
        return done(std::move(msg));
      }
      nudge(kMalformedToolNudge);
      repaired_malformed_tool_ = true;
      return std::nullopt;
    }
    if (!nudged_ && looksLikeDeferral(reply)) {
      nudge(kDeferralNudge);
      nudged_ = true;
      return std::nullopt;
    }
    // Applies when the latest step failed and the reply lays out a plan instead of acting on the
    // failure.
    if (!recovery_nudged_ && !steps_.empty() && !steps_.back().error.empty() &&
        looksLikeProceduralPlan(reply)) {
      nudge(kRecoveryNudge);
      recovery_nudged_ = true;
      return std::nullopt;
    }
    // Applies while no tool has run yet, so that a question about the workspace is not answered
    // without looking.
    if (steps_.empty() && !explore_nudged_ && LooksLikeWorkspaceQuestion(lastUserContent(conv_))) {
      nudge(kExploreFirstNudge);
      explore_nudged_ = true;
      return std::nullopt;
    }
    return done(core::TrimSpaceCopy(reply));
  }

  // Runs one tool and records it as exactly one step and one observation. compactConversation
  // counts on that pairing when it matches observations to steps from the end.
  void runStep(const Action& action, const std::string& key) {
    if (opts_.on_before_step) opts_.on_before_step(action.tool, action.args);
    auto out = registry_->execute(ctx_, action.tool, action.args);

    StepTrace step{action.tool, action.args, "", ""};
    std::string observation;
    if (!out) {
      observation = "ERROR: " + out.error().message();
      step.error = out.error().message();
      // A failed tool with an ended context means the run was stopped. The tool's own error kind
      // wins, and the context's kind fills in if there is none. The step is still recorded and
      // reported below before runTools ends the run.
      if (auto stop = ctx_->Err()) {
        stopped_in_step_ =
            core::Error(step.error, out.error().kind() ? out.error().kind() : stop->kind());
      }
    } else {
      observation = std::move(*out);
      // A tool can return normally and still report a failure in its text. The full text is
      // searched here, before the clamp, so an exit code line beyond max_obs_ is still found.
      step.error = observationFailure(observation);
    }
    if (!step.error.empty()) {
      ++fail_counts_[key];
      // A path refused as a secret exists: the streak of paths that do not
      // neither grows nor ends with it.
      if (!refusedPath(step.error)) ++consecutive_fails_;
    } else {
      consecutive_fails_ = 0;
      consecutive_nudged_ = false;
    }
    step.observation = clamp(observation, max_obs_);
    steps_.push_back(step);
    if (opts_.on_step) opts_.on_step(step);
    conv_.push_back(
        userMessage(fmt::format("OBSERVATION [{}]:\n{}", action.tool, step.observation)));
    // Runs after both the step and its observation are stored, so that the counts compaction
    // compares include the newest exchange.
    if (opts_.max_history_steps > 0 &&
        steps_.size() > static_cast<size_t>(opts_.max_history_steps)) {
      conv_ = compactConversation(conv_, steps_, opts_.max_history_steps);
    }
  }

  Outcome endOfLimit() {
    // Added before the estimate so that the nudge itself is counted. At the pressure limit the run
    // splits at once here, without trying to compact first.
    conv_.push_back(
        userMessage(opts_.continue_on_limit ? kSubtaskSummaryNudge : kLimitReachedNudge));
    if (opts_.context_tokens > 0) {
      int est = AdjustedMessagesTokens(conv_, fudge_);
      if (est >= pressure_limit_) return splitResult(est);
      if (est >= warn_limit_) notifyPressure(est);
    }
    auto reply = modelCall();
    if (!reply) return failed(reply.error());
    if (opts_.continue_on_limit) return *done(core::TrimSpaceCopy(*reply));
    // The steps are used up, so a further tool call is not run; the user gets the list of steps
    // instead.
    if (ParseAction(*reply)) return *done(std::string(kLimitAnswerPrefix) + summarizeSteps(steps_));
    return *done(core::TrimSpaceCopy(*reply));
  }

  // The last model call after a stop nudge; a tool call in its reply is
  // replaced by the fallback text with the step summary.
  Outcome finalCall(std::string_view fallback_prefix) {
    auto reply = modelCall();
    if (!reply) return failed(reply.error());
    if (ParseAction(*reply)) {
      return *done(core::TrimSpaceCopy(std::string(fallback_prefix) + summarizeSteps(steps_)));
    }
    return *done(core::TrimSpaceCopy(*reply));
  }

  // Before each model call of the tool loop: nullopt to go on, or the split
  // outcome.
  std::optional<Outcome> pressureCheck() {
    // A context size of 0 or less turns the check off.
    if (opts_.context_tokens <= 0) return std::nullopt;
    int est = AdjustedMessagesTokens(conv_, fudge_);
    if (est < pressure_limit_) {
      if (est >= warn_limit_) notifyPressure(est);
      return std::nullopt;
    }
    // Compaction is tried only when a history limit is set and there are steps to drop; otherwise
    // the run splits straight away. With a limit of 6297, an estimate of 6296 goes on and 6297
    // gets here.
    if (opts_.max_history_steps <= 0 || steps_.empty()) return splitResult(est);
    conv_ = compactConversation(conv_, steps_, 1);
    // Estimated again because compaction may have removed nothing, for example when there is just
    // one exchange.
    est = AdjustedMessagesTokens(conv_, fudge_);
    if (est >= pressure_limit_) return splitResult(est);
    if (est >= warn_limit_) notifyPressure(est);
    return std::nullopt;
  }

  void notifyPressure(int est) {
    if (opts_.on_context_pressure) opts_.on_context_pressure(est, opts_.context_tokens);
  }

  Outcome splitResult(int est) {
    Result res;
    res.message = std::string(kSplitMessage);
    res.steps = steps_;
    res.needs_split = true;
    res.est_tokens = est;
    return {std::move(res), {}};
  }

  // The optional is always filled. That lets proseRules return it directly and lets the other
  // callers dereference it without a check.
  std::optional<Outcome> done(std::string message) {
    Result res;
    res.message = std::move(message);
    res.steps = steps_;
    return Outcome{std::move(res), {}};
  }

  Outcome failed(const core::Error& err) {
    Result res;
    // The steps taken so far are returned along with the error, so the caller can still show them.
    res.steps = steps_;
    return {std::move(res), std::unexpected(err)};
  }

  // One model call with overflow recovery: compact and retry, then shrink
  // and retry once more. The shrunk conversation stays in force.
  core::Result<std::string> modelCall() {
    auto reply = chatTurn();
    if (reply || !IsContextOverflow(reply.error())) return reply;
    auto compacted = compactConversation(conv_, steps_, 1);
    // A list that has not become shorter means there was no exchange worth dropping, and sending
    // it again would overflow again. The harder shrink follows directly in that case.
    if (compacted.size() < conv_.size()) {
      conv_ = std::move(compacted);
      reply = chatTurn();
      if (reply || !IsContextOverflow(reply.error())) return reply;
    }
    conv_ = shrinkForRetry(conv_, steps_, max_obs_);
    return chatTurn();
  }

  // One call; prose is streamed to on_delta while a reply that starts like a
  // tool call ("{" or a code fence) is held back.
  core::Result<std::string> chatTurn() {
    // Streaming needs both a listener and a caller that supports it; otherwise the plain call is
    // used and on_delta stays silent.
    auto* streaming = opts_.on_delta ? dynamic_cast<StreamingCaller*>(&caller_) : nullptr;
    if (!streaming) return caller_.Chat(ctx_, conv_);
    std::string buffer;
    bool decided = false;
    bool forward = false;
    const DeltaFunc& on_delta = opts_.on_delta;
    return streaming->ChatStream(ctx_, conv_, [&](std::string_view fragment) {
      if (decided) {
        if (forward) on_delta(fragment);
        return;
      }
      buffer.append(fragment);
      std::string_view trimmed = core::TrimSpace(buffer);
      // Blank fragments are collected until the first visible text decides. " " and then "Hi"
      // reach on_delta together as " Hi", and later fragments pass straight through; after " {"
      // nothing is forwarded.
      if (trimmed.empty()) return;
      decided = true;
      forward = !trimmed.starts_with("{") && !trimmed.starts_with("```");
      if (forward) on_delta(buffer);
    });
  }

  const core::ContextPtr& ctx_;
  Caller& caller_;
  const Registry* registry_;
  // A reference to the options given to Run, which must stay alive until the run ends.
  const Options& opts_;

  int max_steps_;
  int max_obs_;
  double fudge_;
  int pressure_limit_;
  int warn_limit_;

  std::vector<Message> conv_;
  // Never shortened, unlike conv_, so it can hold more steps than the conversation has
  // observations.
  std::vector<StepTrace> steps_;
  int consecutive_fails_ = 0;
  bool consecutive_nudged_ = false;
  bool nudged_ = false;
  bool explore_nudged_ = false;
  bool repaired_malformed_tool_ = false;
  bool recovery_nudged_ = false;
  // Keyed by callKey, as is warned_, so two calls count as a repeat when tool and arguments give
  // the same text.
  std::map<std::string, int> fail_counts_;
  std::set<std::string> warned_;
  std::optional<core::Error> stopped_in_step_;
};

}  // namespace

Outcome Run(const core::ContextPtr& ctx, Caller& caller, const std::vector<Message>& messages,
            const Registry* registry, const Options& options) {
  return Runner(ctx, caller, messages, registry, options).Run();
}

// Returns the reason for a failure, or an empty string when the text shows none. The tests run in
// order: "Cannot read a.go" followed by more lines yields just that first line, and "exit code: 2"
// yields "command failed (exit code 2)".
std::string observationFailure(std::string_view observation) {
  std::string_view trimmed = core::TrimSpace(observation);
  if (trimmed.empty()) return "";
  if (trimmed.starts_with("ERROR:")) return core::TrimSpaceCopy(trimmed.substr(6));
  if (trimmed.starts_with("Cannot ")) {
    size_t nl = trimmed.find('\n');
    return nl == std::string_view::npos ? std::string(trimmed)
                                        : core::TrimSpaceCopy(trimmed.substr(0, nl));
  }
  if (auto code = parseExitCodeLine(observation); code && *code != 0) {
    return fmt::format("command failed (exit code {})", *code);
  }
  return "";
}

bool refusedPath(std::string_view reason) {
  reason = core::TrimSpace(reason);
  // The marker may open the reason or follow a ": ", as when another message has been put in front
  // of it.
  return reason.starts_with(kRefusedMarker) ||
         reason.find(": " + std::string(kRefusedMarker)) != std::string_view::npos;
}

// The first line that starts with "exit code:" settles the result, wherever it stands in the text.
// If no number that fits an int follows, the answer is nullopt and later lines are not tried.
std::optional<int> parseExitCodeLine(std::string_view observation) {
  for (const auto& line : core::Split(observation, "\n")) {
    std::string_view t = core::TrimSpace(line);
    if (!t.starts_with("exit code:")) continue;
    std::string_view rest = t.substr(10);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    bool negative = false;
    // The sign is taken off by hand because from_chars does not accept a leading plus.
    if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
      negative = rest.front() == '-';
      rest.remove_prefix(1);
    }
    int value = 0;
    auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
    // Text after the digits is ignored, so "exit code: 1 (timeout)" gives 1.
    if (ec != std::errc() || ptr == rest.data()) return std::nullopt;
    return negative ? -value : value;
  }
  return std::nullopt;
}

std::string callKey(const std::string& tool, const Args& args) {
  jsonutil::Json obj = jsonutil::Json::object();
  for (const auto& [k, v] : args) obj[k] = canonicalJson(v);
  std::string key = tool;
  // The zero byte keeps the tool name apart from the arguments, so the end of one cannot be read
  // as the start of the other.
  key.push_back('\0');
  key += jsonutil::Marshal(obj);
  return key;
}

}  // namespace agentloop
