/*
 * Assembles the message list for a chat turn: system messages first, then the conversation
 * unchanged. Build always emits the rules message, and adds thread memory, context and personality
 * only when each has text. The order matters, because the personality header refers to the rules
 * "above" it.
 */
#include "internal/quendaldesktop/prompt/prompt.h"
#include "internal/shared/agentloop/compact.h"
#include "internal/shared/core/strings.h"

namespace prompt {
namespace {

constexpr int kMaxThreadMemoryChars = 2200;
constexpr std::string_view kPersonalityHeader =
    "Selected personality (style/role only — runtime and safety rules above still apply):\n\n";

agents::Message System(std::string content) {
  return agents::Message{.role = "system", .content = std::move(content), .images = {}};
}

}  // namespace

std::string truncateChars(std::string_view text, int max_chars) {
  return ::agentloop::clamp(text, max_chars);
}

// Text made only of whitespace counts as empty here, matching the trimming done when it is
// rendered.
bool ContextSummary::Empty() const {
  auto blank = [](const std::string& s) { return core::TrimSpace(s).empty(); };
  return !workspace && !session && !git && !command && !change_review && files.empty() &&
         activity.empty() && blank(repo_gist) && blank(agents_guide) && blank(thread_memory);
}

std::string renderThreadMemory(const ContextSummary& ctx) {
  std::string_view memory = core::TrimSpace(ctx.thread_memory);
  if (memory.empty()) return "";
  // Redaction runs before the cut; the other way round, a secret split at the limit might no
  // longer match its pattern.
  return truncateChars(redactSecrets(memory), kMaxThreadMemoryChars);
}

std::vector<agents::Message> Build(const Request& req) {
  std::vector<agents::Message> out;
  std::string first(kBasePrompt);
  // A change review replaces the mode text altogether, so req.mode has no effect on such a turn.
  first += req.context.change_review ? kChangeReviewMode : ModeInstructions(req.mode);
  first += "\n\n";
  std::string_view tools = core::TrimSpace(req.tools);
  // Blank tool instructions are replaced by the no-tools text, so the first message always says
  // something about tools.
  first += tools.empty() ? kNoToolsText : tools;
  out.push_back(System(std::move(first)));

  if (std::string memory = renderThreadMemory(req.context); !memory.empty()) {
    out.push_back(System(std::move(memory)));
  }
  if (std::string context = renderContext(req.context); !context.empty()) {
    out.push_back(System(std::move(context)));
  }
  if (std::string_view personality = core::TrimSpace(req.personality); !personality.empty()) {
    out.push_back(System(std::string(kPersonalityHeader) + std::string(personality)));
  }
  out.insert(out.end(), req.messages.begin(), req.messages.end());
  return out;
}

}  // namespace prompt
