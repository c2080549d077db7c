#include "internal/quendaldesktop/docs/names.h"

#include "internal/shared/core/strings.h"

namespace docs {
namespace {

// A name that is a single path element with nothing the file system or a C
// string would read differently (a NUL byte would silently cut the path).
bool IsPlainElement(std::string_view s) {
  if (s.empty() || s == "." || s.find('/') != std::string_view::npos ||
      s.find("..") != std::string_view::npos) {
    return false;
  }
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

}  // namespace

core::Status ValidateSessionID(std::string_view id) {
  if (!IsPlainElement(id) || id.size() > kMaxSessionIDBytes) {
    return core::Fail("invalid session id: " + core::GoQuote(id));
  }
  return {};
}

core::Result<std::string> docName(std::string_view name) {
  std::string trimmed = core::TrimSpaceCopy(name);
  if (trimmed.empty()) return core::Fail("doc name is required");
  if (!IsPlainElement(trimmed)) return core::Fail("invalid doc name: " + core::GoQuote(trimmed));
  return trimmed;
}

bool shouldMirrorLoopDoc(std::string_view name) {
  std::string lower = core::ToLowerASCII(name);
  if (lower == "goal.md" || lower == "chunks.md") return true;
  return lower.starts_with("round-") && lower.ends_with(".md");
}

std::string LoopDocsRelDir(std::string_view id) { return "docs/loops/" + std::string(id); }

}  // namespace docs
