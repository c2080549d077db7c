// Whether a round may close its subtask: a pure function of the subtask text,
// the final message, the round's tool steps and the explore-only count.
#include <set>

#include "internal/quendaldesktop/agentrun/chat_agent.h"
#include "internal/quendaldesktop/agentrun/engine.h"
#include "internal/quendaldesktop/agentrun/trace.h"
#include "internal/shared/core/strings.h"

namespace agentrun {
namespace {

// Compared by exact name. A tool missing from this list counts as real work once it succeeds, so a
// new read-only tool has to be added here or it ends an explore-only round.
constexpr std::string_view kExploreTools[] = {"read_file",        "list_files",   "find_files",
                                              "search_workspace", "explore_path", "count_matches",
                                              "git_status"};
// Searched as substrings of the lower-cased, trimmed subtask. The trailing spaces demand a
// following word: "list files" matches, "listing" does not.
constexpr std::string_view kExploreKeywords[] = {
    "list ",      "scan ",   "explore ",         "inventory",
    "understand", "map the", "review structure", "inspect layout",
    "survey ",    "catalog "};
constexpr std::string_view kImplementationVerbs[] = {
    "write",  "add",    "create", "update",   "fix",     "implement", "change",
    "modify", "delete", "remove", "refactor", "migrate", "build",     "patch"};
constexpr std::string_view kVerifyWords[] = {"test",    "verify",   "lint",     "pytest",
                                             "go test", "npm test", "pnpm test"};

bool isExploreTool(std::string_view name) {
  for (auto t : kExploreTools) {
    if (name == t) return true;
  }
  return false;
}
bool isChangeTool(std::string_view name) {
  return name == "propose_change" || name == "delete_file";
}

// Even a blank error text counts as not succeeded.
bool succeeded(const StepTrace& s) { return s.error.empty(); }

template <size_t N>
bool containsAnyOf(std::string_view text, const std::string_view (&needles)[N]) {
  for (auto n : needles) {
    if (text.find(n) != std::string_view::npos) return true;
  }
  return false;
}

// Failed steps are ignored: a good read_file plus a failed run_command is still explore-only, and
// so is a round in which every step failed. A round without steps is not.
bool isExploreOnlyRound(const std::vector<StepTrace>& steps) {
  if (steps.empty()) return false;
  for (const auto& s : steps) {
    if (succeeded(s) && !isExploreTool(s.tool)) return false;
  }
  return true;
}

// Spaces go first, then quotes, so a quoted path and the bare one give the same key.
std::string normalizeToolPath(std::string_view path) {
  return std::string(core::TrimChars(core::TrimSpace(path), "\"'"));
}

// Walks the steps in order, so a read counts only for edits after it in the same round. A
// read_file step counts even when it failed. Example: read a.cc, change a.cc, change b.cc gives
// true because of b.cc. Failed edits and edits without a path are passed over.
bool hasEditWithoutPriorRead(const std::vector<StepTrace>& steps) {
  std::set<std::string> read;
  for (const auto& s : steps) {
    std::string key = normalizeToolPath(argPath(s.args));
    if (s.tool == "read_file") {
      if (!key.empty()) read.insert(key);
      continue;
    }
    if (isChangeTool(s.tool) && succeeded(s) && !key.empty() && !read.contains(key)) return true;
  }
  return false;
}

std::string lowerTrimmed(std::string_view text) {
  return core::ToLowerASCII(core::TrimSpace(text));
}

}  // namespace

// Explore keywords win over verbs: "explore the parser and fix it" needs no implementation because
// "explore " matches first.
bool subtaskNeedsImplementation(std::string_view subtask) {
  std::string lower = lowerTrimmed(subtask);
  if (lower.empty() || containsAnyOf(lower, kExploreKeywords)) return false;
  return IsImplementationalGoal(subtask) || containsAnyOf(lower, kImplementationVerbs);
}

bool subtaskNeedsVerify(std::string_view subtask) {
  return containsAnyOf(lowerTrimmed(subtask), kVerifyWords);
}

// The checks run in order and the first refusal decides the hint. Each verdict returns the updated
// explore count for the next call; a round that did real work leaves the count as it was and does
// not reset it.
SubtaskClosureVerdict EvaluateSubtaskClosure(const SubtaskClosureInput& in) {
  bool explore_only = isExploreOnlyRound(in.steps);
  int rounds = in.explore_only_rounds + (explore_only ? 1 : 0);
  auto reject = [&](std::string hint) {
    return SubtaskClosureVerdict{
        .accept = false, .retry_hint = std::move(hint), .explore_rounds = rounds};
  };

  // The second condition lets a round with real work go on to the other checks even when the count
  // has already reached the limit.
  if (rounds >= kMaxExploreOnlyRoundsPerSubtask && explore_only) {
    return reject(fmt::format(
        "Explore-only limit reached for this subtask ({} rounds). Stop listing/reading — use "
        "propose_change, delete_file, or run_command now.",
        kMaxExploreOnlyRoundsPerSubtask));
  }
  // remaining_chunks includes the current subtask: with 3 left the hint says 2 remain, and with 1
  // left DONE: is allowed.
  if (isDone(in.message) && in.remaining_chunks > 1) {
    return reject(fmt::format(
        "DONE: is only for the entire goal. Finish this subtask with CHUNK_DONE: first — {} "
        "subtask(s) remain.",
        in.remaining_chunks - 1));
  }
  bool change_ok = false, command_ok = false, command_failed = false;
  for (const auto& s : in.steps) {
    if (isChangeTool(s.tool) && succeeded(s)) change_ok = true;
    if (s.tool == "run_command") {
      if (succeeded(s)) command_ok = true;
      // Success tests for an empty error, failure for a non-blank one, so a command whose error is
      // only whitespace sets neither flag.
      if (!core::TrimSpace(s.error).empty()) command_failed = true;
    }
  }
  // One successful command is enough here, even without a file change.
  if (subtaskNeedsImplementation(in.subtask) && !change_ok && !command_ok) {
    return reject(
        "This subtask needs a real change or verification command before you finish. Use "
        "propose_change or run_command, then CHUNK_DONE:.");
  }
  if (hasEditWithoutPriorRead(in.steps)) {
    return reject("Read each target file with read_file before propose_change or delete_file.");
  }
  bool verify = subtaskNeedsVerify(in.subtask);
  // A command that passed outweighs failed ones in the same round, so failing, fixing and
  // rerunning is accepted.
  if (verify && command_failed && !command_ok) {
    return reject(
        "The verification command failed (non-zero exit). Fix the failure or rerun successfully "
        "before CHUNK_DONE:.");
  }
  if (verify && change_ok && !command_ok) {
    return reject(
        "Run the verification command (tests/lint) successfully before finishing this subtask.");
  }
  // Only subtasks that need no implementation get this far in an explore-only round: such a round
  // has no successful change or command, so the check above has already refused the others. The
  // verdict accepts and still carries a hint.
  if (rounds >= kExploreOnlyNudgeAt && explore_only) {
    return SubtaskClosureVerdict{
        .accept = true,
        .retry_hint =
            "You have explored enough for this subtask. Use propose_change, delete_file, or "
            "run_command to implement — do not list or read more files unless you need one "
            "specific missing path.",
        .explore_rounds = rounds};
  }
  return SubtaskClosureVerdict{.accept = true, .retry_hint = "", .explore_rounds = rounds};
}

}  // namespace agentrun
