#include "internal/quendaldesktop/files/blocklist.h"

#include <algorithm>

#include "internal/shared/core/strings.h"
#include "internal/shared/core/unicase.h"

namespace files {
namespace {

std::string_view BaseOf(std::string_view p) {
  size_t i = p.rfind('/');
  return i == std::string_view::npos ? p : p.substr(i + 1);
}

bool AnyOf(std::string_view s, std::initializer_list<std::string_view> list) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

}  // namespace

BlockResult Blocked(std::string_view rel) {
  std::string lower = core::ToLower(core::TrimSpace(rel));
  std::string_view base = BaseOf(lower);
  if (AnyOf(lower, {".quendal/agents.json", ".quendal/config.json", ".quendal/models.json",
                    ".quendal/env.local.json"})) {
    return {true, "blocked: local secret store"};
  }
  if (AnyOf(base, {"id_rsa", "id_dsa", "id_ecdsa", "id_ed25519"})) {
    return {true, "blocked: private key"};
  }
  for (std::string_view ext : {".pem", ".key", ".p12", ".pfx", ".keystore"}) {
    if (base.ends_with(ext)) return {true, "blocked: key/credential file"};
  }
  for (std::string_view word : {"secret", "credential"}) {
    // "credentials" contains "credential".
    if (base.find(word) != std::string_view::npos)
      return {true, "blocked: secret-looking file name"};
  }
  return {};
}

BlockResult AgentBlocked(std::string_view rel) {
  BlockResult b = Blocked(rel);
  if (b.blocked) return b;
  std::string lower = core::ToLower(core::TrimSpace(rel));
  std::string_view base = BaseOf(lower);
  if (base == ".env" || base.starts_with(".env.") || base.ends_with(".env")) {
    return {true, "blocked: environment/secret file"};
  }
  // Tool settings that hold a password or token in the clear (a machine
  // login, a package registry's auth token, an upload password).
  if (AnyOf(base, {".netrc", ".npmrc", ".pypirc"})) return {true, "blocked: credential file"};
  return {};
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
