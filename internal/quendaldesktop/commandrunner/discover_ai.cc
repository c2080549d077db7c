// The AI passes of command and test discovery: one model call each, whose
// suggestions pass the same safety filter as the static scan.
#include <algorithm>
#include <set>

#include "internal/quendaldesktop/agents/agent.h"
#include "internal/quendaldesktop/commandrunner/commandrunner.h"
#include "internal/quendaldesktop/commandrunner/discover.h"
#include "internal/quendaldesktop/commandrunner/testdiscover.h"
#include "internal/shared/core/strings.h"

namespace commandrunner {
namespace {

// The allowlist and argument rules in this text only steer the model; acceptSuggestion is what
// enforces them on the reply. The tests pin the opening sentence and the closing sample item.
constexpr std::string_view kCommandsSystemPrompt =
    "You help discover runnable developer commands for a local workspace.\n"
    "\n"
    "Given the repo manifest below, suggest additional ONE-CLICK commands the user might run.\n"
    "Rules:\n"
    "- Only suggest commands using these binaries: go, npm, pnpm, yarn, make, git, python3, cargo\n"
    "- Never use a shell — each command is one binary plus explicit args array\n"
    "- Prefer test, build, lint, dev, and common Makefile/package.json targets\n"
    "- Skip destructive commands (clean is ok; rm, deploy-to-prod, publish without context are "
    "not)\n"
    "- Do not duplicate commands already listed in the manifest\n"
    "\n"
    "Reply with ONLY a JSON array (no markdown), each item:\n"
    "{\"id\":\"unique-id\",\"label\":\"short "
    "label\",\"command\":\"go\",\"args\":[\"test\",\"./"
    "...\"],\"cwd\":\"\",\"description\":\"why\"}";

// This list leaves out git, unlike the prompt above. What the model returns in spite of these
// rules is dropped by acceptSuggestion and IsTestCommand.
constexpr std::string_view kTestsSystemPrompt =
    "You help discover TEST and verification commands for a local workspace.\n"
    "\n"
    "Given the repo manifest below, suggest runnable TEST commands only (unit tests, integration "
    "tests, e2e, lint-as-test where appropriate).\n"
    "Rules:\n"
    "- Only suggest commands using: go, npm, pnpm, yarn, make, python3, cargo\n"
    "- Never use a shell — one binary plus explicit args array\n"
    "- Prefer: go test, pytest, pnpm test, make test, cargo test, jest/vitest scripts\n"
    "- Skip build-only, dev servers, deploy, and git status commands\n"
    "- Do not duplicate commands already listed\n"
    "\n"
    "Reply with ONLY a JSON array (no markdown), each item:\n"
    "{\"id\":\"unique-id\",\"label\":\"short "
    "label\",\"command\":\"go\",\"args\":[\"test\",\"./...\"],\"cwd\":\"\",\"description\":\"why "
    "this test command\"}";

// Sends one system and one user message and returns the text of the reply. The agent's error goes
// back unwrapped, so it carries no "parse" prefix and callers can tell it from a bad reply.
core::Result<std::string> ask(const core::ContextPtr& ctx, agents::Agent& agent,
                              std::string_view system, std::string user) {
  agents::ChatRequest req;
  req.messages.push_back(agents::Message{"system", std::string(system), {}});
  req.messages.push_back(agents::Message{"user", std::move(user), {}});
  auto resp = agent.Chat(ctx, req);
  if (!resp) return std::unexpected(resp.error());
  return std::move(resp->message);
}

// Trims id and command and keeps a suggestion that is new, allowlisted and
// has a non-empty list of safe arguments; fills a missing label.
bool acceptSuggestion(QuickCommand& c, const std::set<std::string>& seen) {
  // The trims write back into `c`, so the duplicate check, the allowlist and the kept command see
  // the same text: " lint " is stored as "lint", and a later "lint" is then a duplicate.
  c.id = core::TrimSpaceCopy(c.id);
  c.command = core::TrimSpaceCopy(c.command);
  if (c.id.empty() || seen.count(c.id) || !Allowed(c.command) || c.args.empty()) return false;
  for (const auto& a : c.args) {
    // argsAreSafe looks for forbidden characters only, so an empty argument has to be refused
    // separately.
    if (a.empty()) return false;
  }
  if (!argsAreSafe(c.args)) return false;
  // A label of blanks counts as missing. This follows the trims, so " make " with the argument
  // "lint" becomes "make lint".
  if (core::TrimSpace(c.label).empty()) c.label = defaultLabel(c);
  return true;
}

}  // namespace

core::Result<std::vector<QuickCommand>> DiscoverWithAI(const core::ContextPtr& ctx,
                                                       agents::Agent* agent,
                                                       const std::string& workspace) {
  if (!agent || workspace.empty()) return core::Fail("agent and workspace required");
  std::string user =
      RepoManifest(workspace) + "\n\nSuggest up to 12 additional runnable commands as JSON.";
  std::string reply = TRY(ask(ctx, *agent, kCommandsSystemPrompt, std::move(user)));
  // A reply without an array becomes "[]" and gives an empty success; only an array that does not
  // parse is an error.
  auto suggestions = TRY_WRAP(parseQuickCommands(extractJSONArray(reply)), "parse AI commands");

  // Seeding with the ids of the static scan keeps the model from returning a command the user
  // already has. The limit of 12 is only asked for in the prompt, not applied to the reply.
  std::set<std::string> seen;
  for (const auto& c : ScanRunnableCommands(workspace)) seen.insert(c.id);
  std::vector<QuickCommand> kept;
  for (auto& c : suggestions) {
    if (!acceptSuggestion(c, seen)) continue;
    // The id must be recorded before the move, which may leave `c.id` empty.
    seen.insert(c.id);
    kept.push_back(std::move(c));
  }
  return kept;
}

core::Result<std::vector<QuickCommand>> DiscoverTestsWithAI(const core::ContextPtr& ctx,
                                                            agents::Agent* agent,
                                                            const std::string& workspace) {
  if (!agent || workspace.empty()) return core::Fail("agent and workspace required");
  TestDiscovery found = DetectTestCommands(ctx, workspace);
  std::string user = RepoManifest(workspace);
  user += "\n\nAlready detected " + std::to_string(found.commands.size()) + " test commands and " +
          std::to_string(found.test_file_count) + " test files.\n";
  // The heading is written only when entries follow it; the counts above are sent even when both
  // are zero.
  if (!found.commands.empty()) {
    user += "Existing test commands:\n";
    for (const auto& c : found.commands) user += "- " + c.label + "\n";
  }
  user += "\n\nSuggest up to 10 additional TEST commands as JSON.";
  std::string reply = TRY(ask(ctx, *agent, kTestsSystemPrompt, std::move(user)));
  auto suggestions =
      TRY_WRAP(parseQuickCommands(extractJSONArray(reply)), "parse AI test commands");

  // Only ids of detected test commands are taken here, not those of the whole scan. A suggestion
  // with the id "go-build" that runs go test is therefore kept, although the scan uses that id for
  // a build.
  std::set<std::string> seen;
  for (const auto& c : found.commands) seen.insert(c.id);
  std::vector<QuickCommand> kept;
  for (auto& c : suggestions) {
    // IsTestCommand runs second, so it sees the trimmed command and the filled label. A suggestion
    // it rejects does not reserve its id, and a later one may still use it.
    if (!acceptSuggestion(c, seen) || !IsTestCommand(c)) continue;
    seen.insert(c.id);
    kept.push_back(std::move(c));
  }
  // Labels compare by bytes, and the stable sort leaves suggestions with equal labels in reply
  // order.
  std::stable_sort(kept.begin(), kept.end(),
                   [](const QuickCommand& a, const QuickCommand& b) { return a.label < b.label; });
  return kept;
}

}  // namespace commandrunner
