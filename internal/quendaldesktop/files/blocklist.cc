#include "internal/quendaldesktop/files/blocklist.h"

#include <algorithm>

#include "internal/quendaldesktop/files/fsutil.h"
#include "internal/shared/core/strings.h"
#include "internal/shared/core/unicase.h"

namespace files {
namespace {

// How much of a file is read to see whether a private key opens it.
constexpr size_t kKeyHeadBytes = 4096;
constexpr std::string_view kPrivateKeyReason = "blocked: private key";

}  // namespace

BlockResult Blocked(std::string_view rel) { return safepath::Blocked(rel); }

BlockResult AgentBlocked(std::string_view rel) { return safepath::AgentBlocked(rel); }

bool BeginsWithPrivateKey(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  text = core::TrimLeftChars(text, " \t\r\n");
  if (text.starts_with("PuTTY-User-Key-File-")) return true;
  constexpr std::string_view kBegin = "-----BEGIN ";
  if (!text.starts_with(kBegin)) return false;
  text.remove_prefix(kBegin.size());
  size_t end = text.find("-----");
  if (end == std::string_view::npos) return false;
  std::string_view label = text.substr(0, end);
  // RSA, EC, DSA, ENCRYPTED, OPENSSH or no kind at all; PGP's secret key.
  return label.ends_with("PRIVATE KEY") || label == "PGP PRIVATE KEY BLOCK";
}

BlockResult AgentBlockedFile(const std::string& root, std::string_view rel) {
  BlockResult b = AgentBlocked(rel);
  if (b.blocked) return b;
  auto head = ReadConfined(root, rel, kKeyHeadBytes);
  if (head && BeginsWithPrivateKey(*head)) return {true, std::string(kPrivateKeyReason)};
  return {};
}

bool HeldBackFromCommit(const std::string& root, std::string_view rel) {
  return AgentBlockedFile(root, rel).blocked;
}

bool isIgnoredDir(std::string_view name) {
  return std::find(ignoredDirs.begin(), ignoredDirs.end(), name) != ignoredDirs.end();
}

std::string languageFor(std::string_view name) {
  std::string lower = core::ToLower(name);
  if (lower == "makefile" || lower == "gnumakefile") return "makefile";
  if (lower == ".env" || lower.find(".env.") != std::string::npos || lower.ends_with(".env")) {
    return "dotenv";
  }
  size_t slash = lower.rfind('/');
  size_t dot = lower.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  std::string_view ext = std::string_view(lower).substr(dot);
  static constexpr std::pair<std::string_view, std::string_view> kTable[] = {
      {".go", "go"},          {".py", "python"}, {".sh", "shell"},      {".bash", "shell"},
      {".ts", "typescript"},  {".tsx", "tsx"},   {".js", "javascript"}, {".mjs", "javascript"},
      {".cjs", "javascript"}, {".jsx", "jsx"},   {".md", "markdown"},   {".markdown", "markdown"},
      {".mk", "makefile"},    {".yml", "yaml"},  {".yaml", "yaml"},     {".sql", "sql"},
      {".htm", "html"},       {".html", "html"}, {".css", "css"},       {".json", "json"},
      {".toml", "toml"},
  };
  for (const auto& [e, id] : kTable) {
    if (e == ext) return std::string(id);
  }
  return "";
}

}  // namespace files
