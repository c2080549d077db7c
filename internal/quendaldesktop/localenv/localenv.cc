#include "internal/quendaldesktop/localenv/localenv.h"

#include <algorithm>
#include <set>

#include "internal/shared/core/files.h"
#include "internal/shared/core/hash.h"
#include "internal/shared/core/removal.h"
#include "internal/shared/core/strings.h"

namespace localenv {
namespace {

bool isBlank(std::string_view s) { return core::TrimSpace(s).empty(); }

// Read by the shell or by every program the loader starts.
constexpr std::string_view kEveryCommandNames[] = {
    "PATH",      "BASH_ENV",          "ENV",           "PROMPT_COMMAND",
    "SHELLOPTS", "BASHOPTS",          "PS4",           "IFS",
    "CDPATH",    "GLOBIGNORE",        "GCONV_PATH",    "NODE_OPTIONS",
    "NODE_PATH", "PYTHONPATH",        "PYTHONSTARTUP", "PYTHONHOME",
    "PERL5OPT",  "PERL5LIB",          "PERLLIB",       "RUBYOPT",
    "RUBYLIB",   "JAVA_TOOL_OPTIONS", "_JAVA_OPTIONS", "JDK_JAVA_OPTIONS"};
constexpr std::string_view kEveryCommandPrefixes[] = {"LD_", "GIT_", "BASH_FUNC_"};

}  // namespace

jsonutil::Json ToJson(const Var& v) {
  return jsonutil::Object()
      .Put("key", v.key)
      .Put("value", v.value)
      .Put("secret", v.secret)
      .Put("enabled", v.enabled);
}

core::Status FromJson(const jsonutil::Json& j, Var& v) {
  jsonutil::ObjectReader rd(j);
  rd("key", v.key)("value", v.value)("secret", v.secret)("enabled", v.enabled);
  return rd.status();
}

jsonutil::Json ToJson(const View& v) {
  return jsonutil::Object()
      .Put("key", v.key)
      .Put("value", v.value)
      .Put("secret", v.secret)
      .Put("enabled", v.enabled)
      .Put("hasValue", v.has_value);
}

bool IsSecretKey(std::string_view name) { return secrets::IsSecretName(name); }

core::Status CheckVarSize(std::string_view key, std::string_view value) {
  const size_t size = key.size() + 1 + value.size();
  if (size <= kMaxVarBytes) return {};
  return core::Failf(
      "variable {} is too long: {} bytes with its name, over the limit of 128 KiB ({} bytes) "
      "that a command can be given, so every command would fail with \"argument list too long\"",
      key, size, kMaxVarBytes);
}

bool ChangesEveryCommand(std::string_view name) {
  std::string_view n = core::TrimSpace(name);
  for (std::string_view exact : kEveryCommandNames) {
    if (n == exact) return true;
  }
  for (std::string_view prefix : kEveryCommandPrefixes) {
    if (n.starts_with(prefix)) return true;
  }
  return false;
}

std::string JoinNames(const std::vector<std::string>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += i + 1 == names.size() ? " and " : ", ";
    out += names[i];
  }
  return out;
}

bool ValidKey(std::string_view name) {
  std::string_view k = core::TrimSpace(name);
  if (k.empty()) return false;
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (!letter(k[0])) return false;
  return std::all_of(k.begin() + 1, k.end(),
                     [&](char c) { return letter(c) || (c >= '0' && c <= '9'); });
}

std::vector<Var> ParseEnvText(std::string_view text) {
  std::vector<Var> out;
  for (const auto& raw : core::Split(text, "\n")) {
    std::string_view line = core::TrimSpace(raw);
    if (line.empty() || line.front() == '#') continue;
    if (line.size() >= 7 && line.starts_with("export ")) line.remove_prefix(7);
    size_t eq = line.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    std::string_view key = core::TrimSpace(line.substr(0, eq));
    if (!ValidKey(key)) continue;
    std::string_view value = core::TrimSpace(line.substr(eq + 1));
    if (value.size() >= 2 && ((value.front() == '"' && value.back() == '"') ||
                              (value.front() == '\'' && value.back() == '\''))) {
      value = value.substr(1, value.size() - 2);
    }
    out.push_back(Var{std::string(key), std::string(value), IsSecretKey(key), true});
  }
  return out;
}

View MaskedView(const Var& v) {
  View out{v.key, v.value, v.secret, v.enabled, !isBlank(v.value)};
  if (v.secret) out.value = out.has_value ? std::string(kMask) : "";
  return out;
}

std::shared_ptr<Store> New(const std::string& workspace_root, Provenance provenance) {
  return std::make_shared<Store>(core::JoinPath(workspace_root, ".quendal"), workspace_root,
                                 std::move(provenance));
}

bool Store::applies(std::string_view name, std::string_view text) {
  if (provenance_.trusted) return true;
  std::string written;
  if (provenance_.written) {
    written = provenance_.written(name);
  } else if (auto it = written_.find(name); it != written_.end()) {
    written = it->second;
  }
  return !written.empty() && written == core::SHA256Hex(text);
}

core::Status Store::recordWritten(std::string_view name, std::string_view text) {
  const std::string sha = core::SHA256Hex(text);
  if (provenance_.record) return provenance_.record(name, sha);
  written_[std::string(name)] = sha;
  return {};
}

// ---- Operations under the lock ---------------------------------------------

namespace {

// The variables of one file's text.
core::Result<std::vector<Var>> decodeVars(std::string_view text, bool secret) {
  std::vector<Var> vars;
  if (text.empty()) return vars;
  auto doc = TRY(jsonutil::Parse(text));
  TRY(jsonutil::Decode(doc, vars));
  for (auto& v : vars) v.secret = secret;
  return vars;
}

// Sorted by name; of a name in both files the plain entry first.
void sortVars(std::vector<Var>& vars) {
  std::stable_sort(vars.begin(), vars.end(),
                   [](const Var& a, const Var& b) { return a.key < b.key; });
}

}  // namespace

core::Result<std::vector<Var>> Store::Locked::ReadFile(std::string_view name, bool secret) {
  const core::PathBelow at = store_.below();
  // As it is written: a file reached through a link reads as none.
  auto text = core::ReadFileBelow(at.base, at.Sub(name));
  if (!text) {
    if (text.error().Is(core::kNotExist)) return std::vector<Var>{};
    return std::unexpected(text.error());
  }
  auto vars = decodeVars(*text, secret);
  if (!vars)
    return std::unexpected(vars.error().Wrap("decode " + core::JoinPath(store_.dir_, name)));
  return vars;
}

core::Result<std::vector<Var>> Store::Locked::loadWhere(bool applied) {
  const core::PathBelow at = store_.below();
  std::vector<Var> vars;
  for (const auto& [name, secret] : {std::pair{kPlainFile, false}, std::pair{kSecretFile, true}}) {
    auto text = core::ReadFileBelow(at.base, at.Sub(name));
    if (!text) {
      if (text.error().Is(core::kNotExist)) continue;
      return std::unexpected(text.error());
    }
    // A broken file fails every operation, whether it applies or not.
    auto got = decodeVars(*text, secret);
    if (!got)
      return std::unexpected(got.error().Wrap("decode " + core::JoinPath(store_.dir_, name)));
    if (store_.applies(name, *text) != applied) continue;
    vars.insert(vars.end(), std::make_move_iterator(got->begin()),
                std::make_move_iterator(got->end()));
  }
  sortVars(vars);
  return vars;
}

core::Result<std::vector<Var>> Store::Locked::Load() {
  std::vector<Var> vars = TRY(ReadFile(kPlainFile, false));
  std::vector<Var> secrets = TRY(ReadFile(kSecretFile, true));
  vars.insert(vars.end(), std::make_move_iterator(secrets.begin()),
              std::make_move_iterator(secrets.end()));
  sortVars(vars);
  return vars;
}

core::Result<std::vector<Var>> Store::Locked::Applied() { return loadWhere(true); }

core::Result<std::vector<Var>> Store::Locked::Unapplied() { return loadWhere(false); }

core::Status Store::Locked::WriteFile(std::string_view name, const std::vector<Var>& vars,
                                      mode_t mode) {
  const core::PathBelow at = store_.below();
  const std::string text = jsonutil::MarshalFile(jsonutil::Encode(vars));
  TRY(core::WriteFileBelow(at.base, at.Sub(name), text, mode));
  // What the user set through the program applies without a question while
  // the file holds exactly this.
  return store_.recordWritten(name, text);
}

core::Status Store::Locked::EnsureGitignore(std::string_view wanted) {
  const core::PathBelow at = store_.below();
  auto text = core::ReadFileBelow(at.base, at.Sub(".gitignore"));
  if (!text) {
    // Only a missing file is made anew: an unreadable one keeps its content.
    if (!text.error().Is(core::kNotExist)) return std::unexpected(text.error());
    return core::WriteFileBelow(at.base, at.Sub(".gitignore"), std::string(wanted) + "\n", 0644);
  }
  for (const auto& line : core::Split(*text, "\n")) {
    if (core::TrimSpace(line) == wanted) return {};
  }
  std::string next = *text;
  if (!next.ends_with("\n")) next += "\n";
  next += std::string(wanted) + "\n";
  return core::WriteFileBelow(at.base, at.Sub(".gitignore"), next, 0644);
}

core::Result<std::vector<std::string>> Store::Locked::Unconfirmed(const std::vector<Var>& vars) {
  // Of the files that do not apply, each name with each of its values.
  std::set<std::pair<std::string, std::string>> theirs;
  for (const auto& v : TRY(loadWhere(false))) theirs.emplace(core::TrimSpaceCopy(v.key), v.value);
  if (theirs.empty()) return std::vector<std::string>{};
  // What applies now, as Effective gives it.
  std::map<std::string, std::string> now;
  for (const auto& v : TRY(loadWhere(true))) {
    if (v.enabled) now[core::TrimSpaceCopy(v.key)] = v.value;
  }
  std::set<std::string> names;
  for (const auto& v : vars) {
    std::string key = core::TrimSpaceCopy(v.key);
    if (!v.enabled || !ChangesEveryCommand(key) || !theirs.contains({key, v.value})) continue;
    if (auto it = now.find(key); it != now.end() && it->second == v.value) continue;
    names.insert(std::move(key));
  }
  return std::vector<std::string>(names.begin(), names.end());
}

core::Status Store::Locked::Save(const std::vector<Var>& vars, bool confirmed,
                                 std::vector<std::string>* asked) {
  std::vector<Var> current = TRY(Load());
  std::map<std::string, std::string> stored_secrets;
  for (const auto& v : current) {
    if (v.secret) stored_secrets[v.key] = v.value;
  }

  std::vector<Var> plain, secret;
  std::set<std::string> seen;
  for (const auto& given : vars) {
    std::string key = core::TrimSpaceCopy(given.key);
    if (key.empty()) continue;
    if (!ValidKey(key)) return core::Fail("invalid variable name: " + key);
    if (!seen.insert(key).second) return core::Fail("duplicate variable name: " + key);
    Var v{key, given.value, given.secret, given.enabled};
    if (v.secret && isBlank(v.value)) {
      if (auto it = stored_secrets.find(key); it != stored_secrets.end()) v.value = it->second;
    }
    (v.secret ? secret : plain).push_back(std::move(v));
  }
  return WriteVars(plain, secret, confirmed, asked);
}

core::Status Store::Locked::WriteVars(const std::vector<Var>& plain, const std::vector<Var>& secret,
                                      bool confirmed, std::vector<std::string>* asked) {
  for (const auto* list : {&plain, &secret}) {
    for (const auto& v : *list) TRY(CheckVarSize(v.key, v.value));
  }
  // Once written, every variable applies: what came with the folder and
  // changes every command (the list the panel shows and sends back whole)
  // waits for the user's word.
  if (!confirmed) {
    std::vector<Var> all = plain;
    all.insert(all.end(), secret.begin(), secret.end());
    std::vector<std::string> names = TRY(Unconfirmed(all));
    if (!names.empty()) {
      if (asked) *asked = names;
      const bool one = names.size() == 1;
      return core::Fail(core::Error(
          fmt::format("Saving applies {}, which came with this folder rather than from this "
                      "program, and change{} how every command of this workspace runs; confirm "
                      "to apply {}.",
                      JoinNames(names), one ? "s" : "", one ? "it" : "them"),
          &kErrConfirmVars));
    }
  }
  TRY(WriteFile(kPlainFile, plain, kPlainMode));
  TRY(WriteFile(kSecretFile, secret, kSecretMode));
  return EnsureGitignore();
}

// ---- Public operations -----------------------------------------------------

core::Result<std::vector<View>> Store::List(const core::ContextPtr&) {
  std::vector<Var> vars = TRY(Lock().Load());
  std::vector<View> out;
  out.reserve(vars.size());
  for (const auto& v : vars) out.push_back(MaskedView(v));
  return out;
}

core::Status Store::Save(const core::ContextPtr&, const std::vector<Var>& vars, bool confirmed,
                         std::vector<std::string>* asked) {
  return Lock().Save(vars, confirmed, asked);
}

core::Result<std::map<std::string, std::string>> Store::Effective(const core::ContextPtr&) {
  std::vector<Var> vars = TRY(Lock().Applied());
  std::map<std::string, std::string> out;
  for (const auto& v : vars) {
    if (v.enabled) out[v.key] = v.value;
  }
  return out;
}

core::Result<std::vector<std::string>> Store::EffectivePairs(const core::ContextPtr& ctx) {
  auto env = TRY(Effective(ctx));
  std::vector<std::string> out;
  out.reserve(env.size());
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  // Sorted as whole texts: "A1=x" comes before "A=y".
  std::sort(out.begin(), out.end());
  return out;
}

core::Result<std::vector<std::string>> Store::SecretValues(const core::ContextPtr&) {
  std::vector<Var> vars = TRY(Lock().Load());
  std::vector<std::string> out;
  for (const auto& v : vars) {
    if (v.enabled && v.secret && !isBlank(v.value)) out.push_back(v.value);
  }
  return out;
}

core::Result<std::map<std::string, std::string>> Store::EffectiveView(const core::ContextPtr&) {
  std::vector<Var> vars = TRY(Lock().Applied());
  std::map<std::string, std::string> out;
  for (const auto& v : vars) {
    if (v.enabled) out[v.key] = v.secret ? std::string(kMask) : v.value;
  }
  return out;
}

}  // namespace localenv
