// The system prompt of a chat turn: base rules with the mode text and the
// tool instructions, the thread memory, the rendered workspace context and
// an optional personality, followed by the conversation. Workspace text
// passes the secret redaction before it enters a prompt.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/quendaldesktop/agents/agent.h"
#include "internal/quendaldesktop/prompt/texts.h"

namespace prompt {

struct WorkspaceSummary {
  std::string name;  // last element of the folder path
  std::string root;  // the folder path
  bool selected = false;
  int selected_files = 0;  // attached files that were read
};

struct SessionSummary {
  std::string id;
  std::string status;
  std::string goal;
};

struct GitSummary {
  bool available = false;
  std::string branch;
  int changed = 0;           // changed files
  std::string short_status;  // the short status listing ("Short")
  bool merge_in_progress = false;
  std::string merge_message;
  std::vector<std::string> unmerged;
  bool can_complete = false;
};

struct FileContext {
  std::string path;
  std::string preview;
};

struct CommandContext {
  std::string command;  // the command line
  int exit_code = 0;
  std::string output;
};

struct ChangeReviewContext {
  std::string path;
  std::string source;
  std::string category;
  std::string diff;
  std::string before;
  std::string after;
};

// What the app tells the model about the turn's surroundings.
struct ContextSummary {
  std::optional<WorkspaceSummary> workspace;
  std::optional<SessionSummary> session;
  std::optional<GitSummary> git;
  std::vector<FileContext> files;
  std::vector<std::string> activity;  // one line per event, stored order
  std::optional<CommandContext> command;
  std::optional<ChangeReviewContext> change_review;
  std::string repo_gist;
  std::string agents_guide;  // AGENTS.md
  std::string thread_memory;
  bool compact_git = false;  // source-tree mode: no gist, shorter git status

  // Nothing would render (CompactGit does not count).
  bool Empty() const;
};

// The input of Build.
struct Request {
  std::string mode;
  std::string personality;  // the personality's system prompt, or ""
  ContextSummary context;
  std::vector<agents::Message> messages;  // already trimmed by the caller
  std::string tools;                      // the registry's instructions; "" without tools
};

// The system messages followed by the conversation.
std::vector<agents::Message> Build(const Request& req);

// The thread memory, redacted and cut at 2200 code points; "" when blank.
std::string renderThreadMemory(const ContextSummary& ctx);
// The context message text; "" when the summary is empty.
std::string renderContext(const ContextSummary& ctx);

// Secret-looking substrings replaced by "[REDACTED]"; an assignment keeps
// its name and separator. What the patterns leave, secrets::Mask masks the
// same way.
std::string redactSecrets(std::string_view text);

// Longer than `max_chars` code points: the first max_chars and the cut
// marker "\n…(truncated)…".
std::string truncateChars(std::string_view text, int max_chars);

}  // namespace prompt
