/*
 * Compiles the patterns once as constants and hands them out by reference or pointer, so callers
 * share the same objects. secretMatchCounts relies on this sharing: it tells the assignment rule
 * from the others by address. compilePattern handles patterns known only at run time and returns a
 * shared object or the engine's error.
 */
#include "internal/quendaldesktop/skills/patterns.h"

#include <re2/re2.h>

#include <string>

#include "internal/shared/core/strings.h"
#include "internal/shared/secrets/secrets.h"

namespace skills {
namespace {

// RE2 logs a bad pattern by default; here the error is left to the caller, as compilePattern
// returns it.
RE2::Options Quiet() {
  RE2::Options o;
  o.set_log_errors(false);
  return o;
}

// Compiled once, when the package starts.
const RE2 kCalcSafe(R"(^[\d\s+\-*/().%,]+$)", Quiet());

// RE2 has no backreferences, so one pattern cannot demand that the closing quote equals the
// opening one; hence a single-quote and a double-quote form. "const { a } = require('x');" gives
// the groups "", "{ a }" and "x".
const RE2 kDestructRequireSQ(
    R"(^(\s*)(?:const|let|var)\s+(\{[^}]+\})\s*=\s*require\s*\(\s*'([^']+)'\s*\)\s*;?\s*$)",
    Quiet());
// The re delimiter is needed because the pattern contains )" and would otherwise end the raw
// string early.
const RE2 kDestructRequireDQ(
    R"re(^(\s*)(?:const|let|var)\s+(\{[^}]+\})\s*=\s*require\s*\(\s*"([^"]+)"\s*\)\s*;?\s*$)re",
    Quiet());
const RE2 kDefaultRequireSQ(
    R"(^(\s*)(?:const|let|var)\s+(\w+)\s*=\s*require\s*\(\s*'([^']+)'\s*\)\s*;?\s*$)", Quiet());
const RE2 kDefaultRequireDQ(
    R"re(^(\s*)(?:const|let|var)\s+(\w+)\s*=\s*require\s*\(\s*"([^"]+)"\s*\)\s*;?\s*$)re", Quiet());
// The lazy group leaves trailing blanks and the semicolon outside: "module.exports = foo ;"
// captures "foo".
const RE2 kModuleExports(R"(^(\s*)module\.exports\s*=\s*(.+?)\s*;?\s*$)", Quiet());
const RE2 kOpenDestructure(R"(^\s*(?:const|let|var)\s+\{[^}]*$)", Quiet());

// Credential assignment (a name that might hold a secret; whether it does
// is the one name rule's answer, secretMatchCounts), access key id,
// provider secret key, private key block header.
const RE2 kSecretAssign("(?i)" + std::string(secrets::SecretNamePattern()) +
                            R"re(\s*[:=]\s*['"]?[A-Za-z0-9_./+=-]{8,})re",
                        Quiet());
const RE2 kAccessKeyID(R"(AKIA[0-9A-Z]{16})", Quiet());
const RE2 kProviderKey(R"(sk-[A-Za-z0-9]{20,})", Quiet());
const RE2 kPrivateKeyHeader(R"(-----BEGIN (?:RSA |EC |OPENSSH )?PRIVATE KEY-----)", Quiet());
// Order matters to maskSecrets, which applies each rule to the text the one before it left.
const std::vector<const RE2*> kSecretPatterns = {&kSecretAssign, &kAccessKeyID, &kProviderKey,
                                                 &kPrivateKeyHeader};

// Without a multi-line flag ^ matches only at the start of the text, so this must be given one
// line at a time.
const RE2 kMergeConflict(R"(^<<<<<<<|^=======|^>>>>>>>)", Quiet());
const RE2 kTodo(R"((?i)\b(TODO|FIXME|HACK|XXX)\b)", Quiet());
// A folder name must start the path or follow a slash: "web/dist/x.js" matches, "redist/x.js" does
// not. ".env" must end the path.
const RE2 kNoisePath(R"((?i)(^|/)(\.quendal/|docs/loops/|node_modules/|dist/|build/|\.env$))",
                     Quiet());

}  // namespace

const RE2& calcSafeRE() { return kCalcSafe; }
const RE2& reDestructRequireSQ() { return kDestructRequireSQ; }
const RE2& reDestructRequireDQ() { return kDestructRequireDQ; }
const RE2& reDefaultRequireSQ() { return kDefaultRequireSQ; }
const RE2& reDefaultRequireDQ() { return kDefaultRequireDQ; }
const RE2& reModuleExports() { return kModuleExports; }
const RE2& reOpenDestructure() { return kOpenDestructure; }
const std::vector<const RE2*>& secretPatterns() { return kSecretPatterns; }
// The pointer must come from secretPatterns(), since a copy of the assignment rule would have
// another address and count without the name check. The name is the trimmed text before the first
// ":" or "=".
bool secretMatchCounts(const RE2* re, std::string_view match) {
  if (re != &kSecretAssign) return true;
  size_t sep = match.find_first_of(":=");
  return sep != std::string_view::npos &&
         secrets::IsSecretName(core::TrimSpace(match.substr(0, sep)));
}
const RE2& mergeConflictRE() { return kMergeConflict; }
const RE2& todoRE() { return kTodo; }
const RE2& noisePathRE() { return kNoisePath; }

// Taken literally, "a.b" is escaped to "a\.b". An empty pattern compiles and matches everywhere,
// so refusing one is up to the caller.
core::Result<std::shared_ptr<const RE2>> compilePattern(std::string_view pattern, bool regex) {
  std::string src = regex ? std::string(pattern)
                          : RE2::QuoteMeta(re2::StringPiece(pattern.data(), pattern.size()));
  auto re = std::make_shared<const RE2>(src, Quiet());
  if (!re->ok()) return core::Fail(re->error());
  return re;
}

}  // namespace skills
