#include "internal/quendaldesktop/safepath/secretpath.h"

#include <algorithm>

#include "internal/shared/core/strings.h"
#include "internal/shared/core/unicase.h"

namespace safepath {
namespace {

constexpr std::string_view kPrivateKeyReason = "blocked: private key";

// The path lower-cased for matching, into `out`: as Unicode lower-cases
// it, by byte where it is ASCII, as almost every path is.
void LowerPath(std::string_view rel, std::string& out) {
  // ASCII without blanks at its ends, as almost every path is: one pass.
  const auto graphic = [](char c) { return c > ' ' && c < 0x7f; };
  if (!rel.empty() && graphic(rel.front()) && graphic(rel.back())) {
    out.resize(rel.size());
    size_t i = 0;
    for (; i < rel.size(); ++i) {
      const char c = rel[i];
      if (static_cast<unsigned char>(c) >= 0x80) break;
      out[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    if (i == rel.size()) return;
  }
  std::string_view s = core::TrimSpace(rel);
  const bool ascii =
      std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (!ascii) {
    out = core::ToLower(s);
    return;
  }
  out.assign(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
}

std::string_view BaseOf(std::string_view p) {
  size_t i = p.rfind('/');
  return i == std::string_view::npos ? p : p.substr(i + 1);
}

bool AnyOf(std::string_view s, std::initializer_list<std::string_view> list) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// ssh's key names (id_rsa, id_ed25519_sk, id_rsa_deploy, ...) and deploy
// keys, with any suffix but a public key's.
bool PrivateKeyName(std::string_view base) {
  // Every stem begins so, and so does nothing else asked below.
  if (!base.starts_with("id_") && !base.starts_with("deploy_key") && !base.ends_with(".asc")) {
    return false;
  }
  if (base.ends_with(".pub")) return false;
  for (std::string_view stem : {"id_rsa", "id_dsa", "id_ecdsa", "id_ed25519", "deploy_key"}) {
    if (!base.starts_with(stem)) continue;
    std::string_view rest = base.substr(stem.size());
    if (rest.empty() || rest.front() == '_' || rest.front() == '-' || rest.front() == '.') {
      return true;
    }
  }
  // An exported PGP secret key.
  return base.ends_with(".asc") && base.find("private") != std::string_view::npos;
}

// A path with an .ssh folder on the way, or the folder itself.
bool InSSHFolder(std::string_view lower) {
  if (lower.find(".ssh") == std::string_view::npos) return false;
  return lower == ".ssh" || lower.starts_with(".ssh/") || lower.ends_with("/.ssh") ||
         lower.find("/.ssh/") != std::string_view::npos;
}

// The path is `tail` or ends in "/" + `tail`.
bool EndsWithPath(std::string_view lower, std::string_view tail) {
  if (!lower.ends_with(tail)) return false;
  return lower.size() == tail.size() || lower[lower.size() - tail.size() - 1] == '/';
}

}  // namespace

BlockResult Blocked(std::string_view rel) {
  // Lower-cased in a buffer of the thread's own: a listing asks for every
  // entry of a folder.
  thread_local std::string buffer;
  LowerPath(rel, buffer);
  const std::string_view lower = buffer;
  std::string_view base = BaseOf(lower);
  static constexpr std::string_view kStores[] = {".quendal/agents.json", ".quendal/config.json",
                                                 ".quendal/models.json", ".quendal/env.local.json"};
  if (lower.starts_with(".quendal/") &&
      std::find(std::begin(kStores), std::end(kStores), lower) != std::end(kStores)) {
    return {true, "blocked: local secret store"};
  }
  if (PrivateKeyName(base)) return {true, std::string(kPrivateKeyReason)};
  // Each holds one dot, its first character: the name ends with one when
  // what follows its last dot is one.
  static constexpr std::string_view kKeyExtensions[] = {".pem", ".key",      ".p12",
                                                        ".pfx", ".keystore", ".ppk"};
  if (size_t dot = base.rfind('.'); dot != std::string_view::npos) {
    std::string_view ext = base.substr(dot);
    if (std::find(std::begin(kKeyExtensions), std::end(kKeyExtensions), ext) !=
        std::end(kKeyExtensions)) {
      return {true, "blocked: key/credential file"};
    }
  }
  if (InSSHFolder(lower)) return {true, "blocked: ssh folder"};
  static constexpr std::string_view kWords[] = {"secret", "credential"};
  for (std::string_view word : kWords) {
    // "credentials" contains "credential".
    if (base.find(word) != std::string_view::npos)
      return {true, "blocked: secret-looking file name"};
  }
  return {};
}

BlockResult AgentBlocked(std::string_view rel) {
  BlockResult b = Blocked(rel);
  if (b.blocked) return b;
  std::string lower;
  LowerPath(rel, lower);
  std::string_view base = BaseOf(lower);
  if (base == ".env" || base.starts_with(".env.") || base.ends_with(".env")) {
    return {true, "blocked: environment/secret file"};
  }
  // Tool settings that hold a password or token in the clear (a machine
  // login, a package registry's auth token, an upload password, database
  // logins, a vault token, object storage keys, web server passwords).
  if (AnyOf(base, {".netrc", "_netrc", ".npmrc", ".pypirc", ".pgpass", ".my.cnf", ".vault-token",
                   ".s3cfg", ".htpasswd"})) {
    return {true, "blocked: credential file"};
  }
  // Registry logins and cluster credentials, by their place in a home folder.
  if (EndsWithPath(lower, ".docker/config.json") || EndsWithPath(lower, ".kube/config")) {
    return {true, "blocked: credential file"};
  }
  return {};
}

}  // namespace safepath
