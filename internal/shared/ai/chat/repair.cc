/*
 * Recognises replies in which the server could not apply its chat template, and rewrites the
 * request into a simpler form. The repair folds system text into user messages first and enforces
 * alternation second, because folding can leave two user messages side by side. The result carries
 * no tools and only the roles user and assistant, with user first.
 */
#include "internal/shared/ai/chat/repair.h"

#include <string>

#include "internal/shared/core/strings.h"

namespace chat {
namespace {

bool Blank(std::string_view s) { return core::TrimSpace(s).empty(); }

std::string NormalRole(std::string_view role) { return core::ToLowerASCII(core::TrimSpace(role)); }

}  // namespace

bool systemRoleUnsupported(long status, std::string_view body) {
  if (status != 400) return false;
  std::string lower = core::ToLowerASCII(body);
  return core::Contains(lower, "system role not supported") ||
         (core::Contains(lower, "system role") && core::Contains(lower, "not supported"));
}

bool templateCompatibilityError(long status, std::string_view body) {
  if (status != 400) return false;
  std::string lower = core::ToLowerASCII(body);
  return core::Contains(lower, "unable to generate parser for this template") ||
         core::Contains(lower, "automatic parser generation failed") ||
         systemRoleUnsupported(status, body) || core::Contains(lower, "roles must alternate") ||
         (core::Contains(lower, "jinja") && core::Contains(lower, "exception"));
}

std::vector<ChatMessage> foldSystemIntoUser(const std::vector<ChatMessage>& messages) {
  std::vector<ChatMessage> out;
  // System text waits here for the next user message, while other messages pass through unchanged.
  std::vector<std::string> pending;
  for (const auto& m : messages) {
    std::string role = NormalRole(m.role);
    if (role == "system" || role == "developer") {
      pending.push_back(m.content);
      continue;
    }
    if (role == "user") {
      std::string content = m.content;
      if (!pending.empty()) {
        content = core::Join(pending, "\n\n");
        // Pending "A" and user text "B" give "A\n\nB"; blank user text adds no dangling separator.
        if (!Blank(m.content)) content += "\n\n" + m.content;
        pending.clear();
      }
      out.push_back({"user", std::move(content), m.images});
      continue;
    }
    out.push_back(m);
  }
  // System text with no user message after it would otherwise be lost.
  if (!pending.empty()) out.push_back({"user", core::Join(pending, "\n\n"), {}});
  return out;
}

std::vector<ChatMessage> enforceAlternating(const std::vector<ChatMessage>& messages) {
  std::vector<ChatMessage> out;
  for (const auto& m : messages) {
    std::string role = NormalRole(m.role);
    // Other roles, such as "tool", count as user.
    if (role != "user" && role != "assistant") role = "user";
    if (out.empty() && role == "assistant") continue;
    if (!out.empty() && out.back().role == role) {
      ChatMessage& last = out.back();
      // Blank text is replaced and not joined, which avoids a leading separator; images are
      // appended in either case.
      if (Blank(last.content)) {
        last.content = m.content;
      } else if (!Blank(m.content)) {
        last.content += "\n\n" + m.content;
      }
      last.images.insert(last.images.end(), m.images.begin(), m.images.end());
      continue;
    }
    out.push_back({std::move(role), m.content, m.images});
  }
  return out;
}

ChatRequest stripToolsAndRepair(const ChatRequest& req) {
  ChatRequest out = req;
  out.tools.clear();
  out.messages = enforceAlternating(foldSystemIntoUser(req.messages));
  return out;
}

}  // namespace chat
