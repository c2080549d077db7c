// What a chat turn tells the model about its surroundings: the context
// summary gathered from the open workspace, git and the thread, the context
// size of the chosen agent, and how much of the conversation is sent.
#include "internal/quendaldesktop/agentrun/budget.h"
#include "internal/quendaldesktop/chatturns/chat_turn.h"
#include "internal/quendaldesktop/chatturns/chat_turns.h"
#include "internal/quendaldesktop/docs/store.h"
#include "internal/quendaldesktop/files/browser.h"
#include "internal/quendaldesktop/gitfacts/gitfacts.h"
#include "internal/quendaldesktop/prompt/prompt.h"
#include "internal/quendaldesktop/runsetup/run_setup.h"
#include "internal/quendaldesktop/workspacescope/scope.h"
#include "internal/shared/core/files.h"
#include "internal/shared/core/strings.h"

namespace quendaldesktop::chatturns {
namespace {

// Caps the paths tried, not the files read: of eight selected paths the first six are tried, and
// if one of them is not text, five are sent.
constexpr size_t kMaxContextFiles = 6;
constexpr size_t kMaxChatMessages = 6;
// Used when the agent's budget cannot be worked out, so a turn still gets a limit.
constexpr int kFallbackContextTokens = 8192;

bool sourceTreeMode(std::string_view mode) {
  return core::ToLowerASCII(core::TrimSpace(mode)) == "sourcetree";
}

// A text preview of a workspace file, or nothing.
std::optional<std::string> readText(const files::Browser& browser, std::string_view path) {
  // A failed read and a preview of another kind are treated alike: the file is left out without an
  // error.
  auto preview = browser.Read(path);
  if (!preview || preview->kind != "text") return std::nullopt;
  return std::move(preview->content);
}

constexpr unsigned kGitSectionFacts =
    gitfacts::kShortStatus | gitfacts::kEntries | gitfacts::kMerge | gitfacts::kBranch;

// Called only when the workspace has git facts, hence available is set at once. Facts that could
// not be read leave their fields at the defaults, so zero changes can also mean that the entries
// are unknown.
prompt::GitSummary gitSummary(const gitfacts::Facts& facts) {
  prompt::GitSummary g;
  g.available = true;
  if (facts.short_status) g.short_status = *facts.short_status;
  if (facts.entries) g.changed = static_cast<int>(facts.entries->size());
  if (facts.merge_ok) {
    g.merge_in_progress = facts.merge.in_progress;
    g.merge_message = facts.merge.message;
    g.unmerged = facts.merge.unmerged;
    g.can_complete = facts.merge.can_complete;
  }
  g.branch = facts.branch;
  return g;
}

}  // namespace

// Gathers each part on its own, and a part that cannot be read is left out instead of failing the
// turn. The order matters in two places: files are read before they are counted, and a command in
// the request is set after the one from the thread.
prompt::ContextSummary ChatTurns::PromptContext(const core::ContextPtr& ctx, const chatRequest& req,
                                                std::string_view mode) const {
  const std::optional<chatContextSel>& sel = req.context;
  // A request without a selection counts as everything selected. One that has a selection gets
  // only the parts whose flags are set.
  auto selected = [&](bool chatContextSel::*flag) { return !sel || (*sel).*flag; };
  const bool source_tree = sourceTreeMode(mode);

  workspacescope::Scoped s = scope_.Get();
  const std::string& ws = s.workspace;
  prompt::ContextSummary summary;

  // Every git fact this turn needs (the gist's HEAD and branch, the git
  // section) in one go: what git would see as unchanged comes from the
  // cache, the rest runs side by side.
  const bool want_gist = selected(&chatContextSel::workspace) && !source_tree;
  // Also guards the later uses of git_facts, which may be missing for the workspace.
  const bool want_git = selected(&chatContextSel::git) && s.git_facts;
  gitfacts::Facts facts;
  if (s.git_facts && (want_gist || want_git)) {
    // Only the facts of the wanted parts are asked for. In source tree mode the gist is off, so
    // the head facts are not requested.
    facts = s.git_facts->Get(
        ctx, (want_gist ? gitfacts::kHeadFacts : 0u) | (want_git ? kGitSectionFacts : 0u));
  }
  // A turn is what the status is kept fresh for: the next one, a few
  // seconds on, finds a reading (the page's polls of the status do not).
  if (want_git) s.git_facts->KeepStatusFresh();

  // Files need an explicit selection; a request without one sends none, unlike the flagged parts.
  if (sel && s.files) {
    const size_t n = std::min(sel->files.size(), kMaxContextFiles);
    for (size_t i = 0; i < n; ++i) {
      const std::string& path = sel->files[i];
      if (auto text = readText(*s.files, path)) summary.files.push_back({path, std::move(*text)});
    }
  }

  if (selected(&chatContextSel::workspace)) {
    prompt::WorkspaceSummary w;
    w.selected = !core::TrimSpace(ws).empty();
    if (w.selected) w.name = core::BaseName(ws);
    w.root = ws;
    // Counts the files that were read, which can be fewer than the user selected.
    w.selected_files = static_cast<int>(summary.files.size());
    summary.workspace = std::move(w);
    if (want_gist) {
      // The gist and the guide depend on the workspace flag and are both left out in source tree
      // mode.
      summary.repo_gist = scope_.EnsureRepoGist(ctx);
      if (s.files) {
        if (auto guide = readText(*s.files, "AGENTS.md")) summary.agents_guide = std::move(*guide);
      }
    }
  }

  if (want_git) {
    summary.git = gitSummary(facts);
    summary.compact_git = source_tree;
  }

  const std::string session_id = core::TrimSpaceCopy(req.session_id);
  // A turn without a thread id, or whose record cannot be loaded, gets no session, thread memory
  // or activity.
  if (selected(&chatContextSel::session) && !session_id.empty() && s.doc_store) {
    if (auto record = s.doc_store->GetSession(ctx, session_id)) {
      summary.session = prompt::SessionSummary{record->id, record->status, record->goal};
      summary.thread_memory = core::TrimSpaceCopy(record->thread_memory);
      if (!record->test_results.empty()) {
        const docs::TestResult& last = record->test_results.back();
        // Takes the last stored test result, with standard output first and standard error joined
        // on without a separator.
        summary.command = prompt::CommandContext{last.command, last.exit_code,
                                                 last.stdout_text + last.stderr_text};
      }
      // Nested in the session part, so switching the session off drops the activity too, whatever
      // its own flag says.
      if (selected(&chatContextSel::activity)) {
        if (auto events = s.doc_store->ListActivityEvents(ctx, session_id)) {
          for (const auto& e : *events) summary.activity.push_back(e.title);
        }
      }
    }
  }

  // Replaces the thread's test result set above: the command the request names wins.
  if (sel && sel->command) {
    summary.command = prompt::CommandContext{sel->command->command, sel->command->exit_code,
                                             sel->command->output};
  }

  // A review with a blank path counts as none.
  if (req.review && !core::TrimSpace(req.review->path).empty()) {
    const chatReviewCtx& rv = *req.review;
    summary.change_review =
        prompt::ChangeReviewContext{rv.path, rv.source, rv.category, rv.diff, rv.before, rv.after};
  }
  return summary;
}

ChatLimits ChatTurns::ContextLimits(const core::ContextPtr& ctx, std::string_view agent_id) const {
  auto budget = runs_.LoopContextBudget(ctx, agent_id);
  // The fallback also treats the model as not local.
  if (!budget) return ChatLimits{kFallbackContextTokens, false, {}};
  return ChatLimits{budget->first.context_tokens, budget->first.local_model,
                    std::move(budget->second)};
}

std::vector<agents::Message> trimChatMessages(const std::vector<agents::Message>& messages,
                                              std::string_view mode) {
  // Returns early because the code below takes the last message, which an empty list does not
  // have.
  if (messages.empty()) return messages;
  if (sourceTreeMode(mode)) {
    // Searches from the end and sends the newest user message alone, so an answer stored after it
    // is not sent.
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
      if (core::TrimSpace(it->role) == "user") return {*it};
    }
    // Without a user message the last one goes out whatever its role, so the result is not empty.
    return {messages.back()};
  }
  if (messages.size() <= kMaxChatMessages) return messages;
  // Keeps the newest messages in their order: of nine, those at index 3 to 8 remain. The cut goes
  // by count alone, so the first one kept may be an answer whose question is gone.
  return {messages.end() - kMaxChatMessages, messages.end()};
}

}  // namespace quendaldesktop::chatturns
