// POST /api/editor/complete: one plain model call that proposes the text to
// insert at the editor's cursor.
#include <fmt/format.h>

#include "internal/quendaldesktop/agents/agent.h"
#include "internal/quendaldesktop/app.h"
#include "internal/quendaldesktop/chatturns/chat_turn.h"
#include "internal/quendaldesktop/handler_bodies.h"
#include "internal/quendaldesktop/reply/reply.h"
#include "internal/quendaldesktop/runsetup/agents.h"
#include "internal/shared/core/strings.h"

namespace quendaldesktop {
namespace {

// The text before the cursor gets three times the room of the text after it.
constexpr size_t kMaxPrefixBytes = 12000;
constexpr size_t kMaxSuffixBytes = 4000;
constexpr std::string_view kCompletionSystem =
    "You are an inline code completion engine inside Zorvak Tidewell. Output raw insert text "
    "only.";

}  // namespace

// Without a usable agent the answer is 400 and no model is called; a call that fails gives 502, so
// the page can tell a missing setup from a failing model.
core::Result<Reply> App::handleEditorComplete(R& r, const EditorCompleteRequest& req) {
  auto agent = agents_->Resolve(r.ctx(), req.agent_id);
  if (!agent) {
    // Has a code of its own so that the page can recognise it; other lookup errors keep their
    // message.
    if (agent.error().Is(agents::ErrNoAgents)) {
      return Reply::Code(400, "no_agent", "Connect an agent to use AI completions.");
    }
    return FailWith(400, agent.error());
  }
  // Byte cuts: the text nearest the cursor is what matters.
  std::string_view prefix = core::TrimSpace(req.prefix);
  // Keeps the end: of 15000 bytes the first 3000 are dropped. The suffix is cut the other way and
  // keeps its start.
  if (prefix.size() > kMaxPrefixBytes) prefix = prefix.substr(prefix.size() - kMaxPrefixBytes);
  std::string_view suffix = core::TrimSpace(req.suffix);
  if (suffix.size() > kMaxSuffixBytes) suffix = suffix.substr(0, kMaxSuffixBytes);

  agents::ChatRequest creq;
  creq.messages.push_back({"system", std::string(kCompletionSystem), {}});
  creq.messages.push_back(
      {"user",
       fmt::format("File: {} ({})\n\n--- text before cursor ---\n{}\n--- text after cursor "
                   "---\n{}\n\nReturn ONLY the code to insert at the cursor. No markdown fences, "
                   "no explanation.",
                   core::TrimSpace(req.path), core::TrimSpace(req.language), prefix, suffix),
       {}});
  auto resp = (*agent)->Chat(r.ctx(), creq);
  if (!resp) return FailWith(502, resp.error());
  // The prompt asks for bare code, but a model may not obey, so its text is passed through
  // sanitizeCompletion first.
  return jsonutil::Object().Put("completion", chatturns::sanitizeCompletion(resp->message));
}

}  // namespace quendaldesktop
