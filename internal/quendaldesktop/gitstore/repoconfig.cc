// Programs and files a repository's own git configuration names
// (fsmonitor, filters, diff and merge drivers, hooks, pagers, editors, ssh
// and credential helpers, files git reads or writes, ...: every key of that
// kind git documents, configkeys.cc) are used only in a folder the user
// trusted. Elsewhere every git run gets settings of
// command-line strength (what -c sets, passed as GIT_CONFIG_KEY_n/VALUE_n so
// that no "=" in a key can shift it) that put the user's own (global or
// system) value back in their place, or a value that runs nothing of the
// repository's. git runs in a checked-out submodule when a command recurses
// (status, diff), in the repository of one that is not checked out (kept
// under a modules/ folder, also behind a link) to diff its commits, and in
// any repository of the work tree it is pointed at (-C); such a run reads
// that repository's own configuration: the guard names the programs of
// every repository Store::Reachable finds, and carries to those runs.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <map>
#include <set>

#include "internal/quendaldesktop/gitstore/configkeys.h"
#include "internal/quendaldesktop/gitstore/gitstore.h"
#include "internal/shared/core/environ.h"
#include "internal/shared/core/files.h"
#include "internal/shared/core/strings.h"

namespace gitstore {
namespace {

// Included files read for one listing past what git reads itself; more
// fails the reading.
constexpr size_t kMaxIncludedFiles = 100;
// git's own limit on includes within includes.
constexpr int kMaxIncludeDepth = 10;

// The compressor git itself uses for the tar formats it knows.
std::string_view TarCommand(std::string_view format) {
  return format == "tgz" || format == "tar.gz" ? "gzip -cn" : "";
}

// The standard programs behind gpg.<format>.program.
std::string_view GpgProgram(std::string_view format) {
  if (format == "openpgp") return "gpg";
  if (format == "x509") return "gpgsm";
  if (format == "ssh") return "ssh-keygen";
  return "";
}

struct KeyParts {
  std::string section, subsection, variable;
};

KeyParts Split(std::string_view key) {
  KeyParts p;
  size_t first = key.find('.');
  size_t last = key.rfind('.');
  if (first == std::string_view::npos) {
    p.section = key;
    return p;
  }
  p.section = key.substr(0, first);
  p.variable = key.substr(last + 1);
  if (last > first) p.subsection = key.substr(first + 1, last - first - 1);
  return p;
}

bool truthy(const ConfigEntry& e) {
  std::string v = core::ToLowerASCII(core::TrimSpace(e.value));
  return !v.empty() && v != "false" && v != "no" && v != "off" && v != "0";
}

// The guarded key a repository's entry sets that makes git run or touch
// something; nullptr for every other entry.
const GuardedKey* Guarded(const KeyParts& p, const ConfigEntry& e) {
  const GuardedKey* g = matchGuardedKey(e.key);
  if (g == nullptr) return nullptr;
  if (p.section == "protocol") {
    // ext:: addresses run a command; only allowing that protocol matters.
    if (!p.subsection.empty() && p.subsection != "ext") return nullptr;
    return core::ToLowerASCII(core::TrimSpace(e.value)) != "never" ? g : nullptr;
  }
  bool counts = true;
  switch (g->counts) {
    case KeyCounts::kAnyValue:
      break;
    case KeyCounts::kNonEmpty:
      counts = !core::TrimSpace(e.value).empty();
      break;
    case KeyCounts::kBang:
      counts = e.value.starts_with("!");
      break;
    case KeyCounts::kNotBool:
      counts = e.has_value && !isGitBool(e.value);
      break;
    case KeyCounts::kTruthy:
      counts = e.has_value && truthy(e);
      break;
    case KeyCounts::kTrueOrBare:
      counts = !e.has_value || truthy(e);
      break;
    case KeyCounts::kFalse:
      counts = e.has_value && !truthy(e);
      break;
  }
  return counts ? g : nullptr;
}

// What git reads by default where a repository named its own file: the
// user's file beside their configuration.
std::string DefaultUserFile(std::string_view name) {
  std::string base = core::Getenv("XDG_CONFIG_HOME");
  if (base.empty()) {
    std::string home = core::Getenv("HOME");
    if (home.empty()) return "";
    base = core::JoinPath(home, ".config");
  }
  return core::JoinPath(core::JoinPath(base, "git"), name);
}

std::string Origin(std::string_view origin) {
  if (origin.starts_with("file:")) origin.remove_prefix(5);
  return std::string(origin);
}

// The proxy git takes from the environment for an https address when its
// configuration names none.
std::string EnvironmentProxy() {
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    if (std::string v = core::Getenv(name); !v.empty()) return v;
  }
  return "";
}

// The certificate authorities curl reads when git names none: the system's
// bundle and folder, where the system keeps them.
std::string SystemCertificates(bool folder) {
  if (folder) {
    NoteDependency("/etc/ssl/certs", 'f');
    return core::IsDir("/etc/ssl/certs") ? "/etc/ssl/certs" : "";
  }
  for (const char* bundle :
       {"/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt",
        "/etc/ssl/ca-bundle.pem", "/etc/ssl/cert.pem"}) {
    NoteDependency(bundle, 'f');
    if (core::IsRegularFile(bundle)) return bundle;
  }
  return "";
}

// What the guard sets an alias of the repository's to where the user has
// none of that name: a command that says why it does nothing (git refuses
// an empty alias with no word of why).
std::string NeutralAlias(std::string_view name) {
  const bool plain = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
  });
  if (!plain) return "";
  return fmt::format(
      "!echo \"git: {} is an alias of this folder's repository, not used while the folder is not "
      "trusted.\" >&2; false",
      name);
}

// An address as the user's own rewrites (`rewrites`: base -> prefixes)
// leave it: the longest prefix wins.
std::string Rewritten(const std::string& url,
                      const std::vector<std::pair<std::string, std::string>>& rewrites) {
  const std::pair<std::string, std::string>* best = nullptr;
  for (const auto& r : rewrites) {
    if (url.starts_with(r.second) && (!best || r.second.size() > best->second.size())) best = &r;
  }
  return best ? best->first + url.substr(best->second.size()) : url;
}

}  // namespace

std::vector<std::string> programKeyPatterns() {
  std::vector<std::string> out;
  for (const auto& g : guardedKeys()) {
    std::string p = core::ReplaceAll(g.pattern, "<>", "<name>");
    if (p.ends_with(".*")) p = p.substr(0, p.size() - 1) + "<name>";
    out.push_back(std::move(p));
  }
  return out;
}

bool isRepoScope(std::string_view scope) {
  // Everything but the user's own files and the command line belongs to
  // the repository ("local", "worktree", and what git cannot place).
  return scope != "system" && scope != "global" && scope != "command";
}

std::vector<ConfigEntry> parseConfigList(std::string_view z) {
  std::vector<ConfigEntry> out;
  std::vector<std::string> fields = core::Split(z, std::string_view("\0", 1));
  for (size_t i = 0; i + 2 < fields.size(); i += 3) {
    ConfigEntry e;
    e.scope = fields[i];
    e.origin = fields[i + 1];
    const std::string& kv = fields[i + 2];
    size_t nl = kv.find('\n');
    if (nl == std::string::npos) {
      e.key = kv;
      e.has_value = false;
    } else {
      e.key = kv.substr(0, nl);
      e.value = kv.substr(nl + 1);
    }
    out.push_back(std::move(e));
  }
  return out;
}

std::vector<RepoProgram> repoPrograms(const std::vector<ConfigEntry>& entries) {
  std::vector<RepoProgram> out;
  for (const auto& e : entries) {
    if (!isRepoScope(e.scope)) continue;
    const GuardedKey* g = Guarded(Split(e.key), e);
    if (g == nullptr) continue;
    out.push_back({e.key, e.value, Origin(e.origin), g->kind == KeyKind::kConnection});
  }
  return out;
}

RepoConfigGuard repoConfigGuard(const std::vector<ConfigEntry>& entries) {
  RepoConfigGuard g;
  // The user's own values per key, in the order git reads them.
  std::map<std::string, std::vector<std::string>> own;
  std::vector<std::string> repo_keys;  // in first-seen order
  // The repository's address rewrites: key, and each prefix it rewrites.
  std::vector<std::pair<std::string, std::string>> repo_rewrites;
  bool repo_hooks_path = false, own_hooks_path = false, repo_proxy = false;
  for (const auto& e : entries) {
    KeyParts p = Split(e.key);
    bool hooks = p.section == "core" && p.variable == "hookspath" && p.subsection.empty();
    if (!isRepoScope(e.scope)) {
      own[e.key].push_back(e.value);
      if (hooks) own_hooks_path = true;
      continue;
    }
    if (Guarded(p, e) == nullptr) continue;
    if (std::find(g.left_out.begin(), g.left_out.end(), e.key) == g.left_out.end()) {
      g.left_out.push_back(e.key);
    }
    if (p.section == "core" && p.variable == "gitproxy" && p.subsection.empty()) {
      repo_proxy = true;
      continue;
    }
    if (p.section == "url") {
      repo_rewrites.emplace_back(e.key, e.value);
      continue;
    }
    if (hooks) repo_hooks_path = true;
    if (std::find(repo_keys.begin(), repo_keys.end(), e.key) == repo_keys.end()) {
      repo_keys.push_back(e.key);
    }
  }
  auto set = [&g](const std::string& key, std::string_view value) {
    g.settings.emplace_back(key, std::string(value));
  };
  // The user's own last value of a key, if any.
  auto own_value = [&own](const std::string& key) -> std::optional<std::string> {
    auto it = own.find(key);
    if (it == own.end() || it->second.empty()) return std::nullopt;
    return it->second.back();
  };
  std::vector<std::string> neutral_filters;
  for (const auto& key : repo_keys) {
    KeyParts p = Split(key);
    const GuardedKey& k = *matchGuardedKey(key);
    auto mine = own.find(key);
    bool has_own = mine != own.end() && !mine->second.empty();
    if (k.list) {
      set(key, "");  // an empty value empties the list; the user's own follow
      if (has_own) {
        for (const auto& v : mine->second) set(key, v);
      }
      continue;
    }
    if (p.section == "protocol") {
      if (!own.contains("protocol.ext.allow")) set("protocol.ext.allow", "never");
      continue;
    }
    if (has_own) {
      set(key, mine->second.back());
      continue;
    }
    // A key given per address or identity stands where the user's own
    // general value, if any, would apply.
    const std::string general = p.section + "." + p.variable;
    const bool per_address =
        p.section == "http" || p.section == "credential" || p.section == "sendemail";
    if (per_address && !p.subsection.empty() && matchGuardedKey(general) != nullptr) {
      if (auto v = own_value(general)) {
        set(key, *v);
        continue;
      }
    }
    if (p.variable == "proxy" && (p.section == "http" || p.section == "remote")) {
      set(key, own_value("http.proxy").value_or(EnvironmentProxy()));
      continue;
    }
    if (p.section == "http" && (p.variable == "sslcainfo" || p.variable == "sslcapath")) {
      set(key, SystemCertificates(p.variable == "sslcapath"));
      continue;
    }
    if (p.section == "alias") {
      set(key, NeutralAlias(std::string_view(key).substr(key.find('.') + 1)));
      continue;
    }
    std::string_view neutral = k.neutral;
    if (p.section == "gpg" && !p.subsection.empty() && p.variable == "program") {
      neutral = GpgProgram(p.subsection);
    }
    if (p.section == "tar") neutral = TarCommand(p.subsection);
    std::string own_default;
    if (p.section == "core" && (p.variable == "excludesfile" || p.variable == "attributesfile")) {
      own_default = DefaultUserFile(p.variable == "excludesfile" ? "ignore" : "attributes");
      neutral = own_default;
    }
    set(key, neutral);
    if (p.section == "filter" && std::find(neutral_filters.begin(), neutral_filters.end(),
                                           p.subsection) == neutral_filters.end()) {
      neutral_filters.push_back(p.subsection);
    }
  }
  // A filter whose programs are switched off must not be required.
  for (const auto& name : neutral_filters) set("filter." + name + ".required", "false");
  // The repository's hooks folder runs only what the user's own
  // configuration points to.
  if (!repo_hooks_path && !own_hooks_path) set("core.hooksPath", "/dev/null");
  // A proxy command from the repository: the first matching entry wins and
  // a later one cannot undo it, but the environment variable comes first.
  if (repo_proxy) g.env.push_back("GIT_PROXY_COMMAND=");
  // Address rewrites: git takes the longest prefix, and of two the same
  // length the one it read first, so no later setting undoes one. Each
  // prefix the repository rewrites is rewritten first to what the user's
  // own rewrites make of it (itself where they make nothing).
  std::vector<std::pair<std::string, std::string>> fetch_rewrites, push_rewrites;
  for (const auto& [key, prefixes] : own) {
    KeyParts p = Split(key);
    if (p.section != "url" || p.subsection.empty()) continue;
    auto& into = p.variable == "insteadof" ? fetch_rewrites : push_rewrites;
    if (p.variable != "insteadof" && p.variable != "pushinsteadof") continue;
    for (const auto& prefix : prefixes) into.emplace_back(p.subsection, prefix);
  }
  for (const auto& [key, prefix] : repo_rewrites) {
    KeyParts p = Split(key);
    std::string base = Rewritten(prefix, fetch_rewrites);
    if (p.variable == "pushinsteadof") {
      std::string pushed = Rewritten(prefix, push_rewrites);
      if (pushed != prefix) base = pushed;
    }
    g.first.emplace_back("url." + base + "." + p.variable, prefix);
  }
  return g;
}

RepoConfigGuard treeGuard(const std::vector<RepoConfig>& tree) {
  // The user's own entries are the same in every listing: the first one's.
  std::vector<ConfigEntry> entries;
  for (size_t i = 0; i < tree.size(); ++i) {
    for (const auto& e : tree[i].entries) {
      if (i == 0 || isRepoScope(e.scope)) entries.push_back(e);
    }
  }
  // Settings of command-line strength reach the git runs a command starts in
  // its submodules, so one guard covers every repository of the tree.
  RepoConfigGuard g = repoConfigGuard(entries);
  // Fetching and updating reach remotes and check submodules out, which
  // nobody asked for in an untrusted folder.
  g.settings.emplace_back("submodule.recurse", "false");
  g.settings.emplace_back("fetch.recurseSubmodules", "false");
  return g;
}

std::vector<std::string> RepoConfigGuard::Environment() const { return EnvironmentOver({}); }

namespace {

// Where settings given on top of `extra` start: after the entries the
// program's environment holds already (the last count `extra` sets wins
// over the inherited one, as it does there).
int SettingsBase(const std::vector<std::string>& extra) {
  constexpr std::string_view kCount = "GIT_CONFIG_COUNT=";
  std::optional<std::string> count;
  for (const auto& kv : extra) {
    if (kv.starts_with(kCount)) count = kv.substr(kCount.size());
  }
  if (!count) count = core::Getenv("GIT_CONFIG_COUNT");
  int base = 0;
  if (!count->empty()) {
    auto [ptr, ec] = std::from_chars(count->data(), count->data() + count->size(), base);
    if (ec != std::errc() || ptr != count->data() + count->size() || base < 0) base = 0;
  }
  return base;
}

}  // namespace

std::vector<std::string> RepoConfigGuard::EnvironmentOver(
    const std::vector<std::string>& extra) const {
  std::vector<std::string> out = env;
  if (settings.empty()) return out;
  const int base = SettingsBase(extra);
  for (size_t i = 0; i < settings.size(); ++i) {
    out.push_back(fmt::format("GIT_CONFIG_KEY_{}={}", base + i, settings[i].first));
    out.push_back(fmt::format("GIT_CONFIG_VALUE_{}={}", base + i, settings[i].second));
  }
  out.push_back(fmt::format("GIT_CONFIG_COUNT={}", base + settings.size()));
  return out;
}

std::vector<std::string> RepoConfigGuard::MarkedSettingsOver(
    const std::vector<std::string>& extra) const {
  RepoConfigGuard only;
  only.settings = settings;
  std::vector<std::string> out = only.EnvironmentOver(extra);
  if (settings.empty()) return out;
  out.push_back(fmt::format("{}={}:{}:{}", kGuardBlockVar, SettingsBase(extra), settings.size(),
                            MarkedBlockDigest(settings)));
  return out;
}

core::Error Store::readFailure(const Output& out) {
  core::Error why = out.status ? core::Error("git failed") : out.status.error();
  // A timed-out, killed or missing git has no exit code.
  const core::ErrorKind* kind = out.exit_code > 0 ? &kErrConfigRefused : why.kind();
  return core::Error("read git config: " + why.message(), kind);
}

const std::vector<std::string>& Store::configListArgs() {
  static const std::vector<std::string> args = {"config", "--list", "--show-origin", "--show-scope",
                                                "-z"};
  return args;
}

core::Status Store::addConditionalIncludes(const core::ContextPtr& ctx, const std::string& cwd,
                                           std::vector<ConfigEntry>& entries, bool own_limit,
                                           bool* timed_out) {
  std::set<std::string> read;
  // Each entry's depth of inclusion: what git's own listing holds counts as
  // depth zero, whatever it included itself.
  std::vector<int> depth(entries.size(), 0);
  for (size_t i = 0; i < entries.size(); ++i) {
    const ConfigEntry e = entries[i];
    if (!isRepoScope(e.scope) || !e.has_value || depth[i] >= kMaxIncludeDepth) continue;
    KeyParts p = Split(core::ToLowerASCII(e.key));
    if (p.section != "includeif" || p.variable != "path" || p.subsection.empty()) continue;
    std::string path = e.value;
    if (path.empty() || path.starts_with("%(prefix)/")) continue;
    if (path.starts_with("~/")) {
      path = core::JoinPath(core::Getenv("HOME"), path.substr(2));
    } else if (!core::IsAbsPath(path)) {
      // Relative to the file that names it, as git resolves it.
      if (!e.origin.starts_with("file:")) continue;
      std::string from = e.origin.substr(5);
      if (!core::IsAbsPath(from)) from = core::JoinPath(cwd, from);
      path = core::JoinPath(core::DirName(from), path);
    }
    path = core::CleanPath(path);
    // git reads a file that is there; one it cannot parse stops git itself
    // wherever it would read it, so nothing of it ever runs.
    NoteDependency(path, 'm');
    if (!core::IsRegularFile(path) || !read.insert(path).second) continue;
    if (read.size() > kMaxIncludedFiles) {
      return core::Failf("read git config: more than {} included files", kMaxIncludedFiles);
    }
    std::string listed = TRY(includedListing(ctx, path, own_limit, timed_out));
    for (auto& included : parseConfigList(listed)) {
      included.scope = e.scope;  // the repository's, as the file that names it
      entries.push_back(std::move(included));
      depth.push_back(depth[i] + 1);
    }
  }
  return {};
}

core::Result<std::vector<RepoConfig>> Store::configTree(const core::ContextPtr& ctx, bool own_limit,
                                                        bool* timed_out, bool whole_reach) const {
  std::vector<RepoConfig> tree;
  // git matches an include's "gitdir:" against the path it enters a
  // repository by (a .git link, a --git-dir alias, a path spelled with
  // ".."), and "onbranch:" against a branch a command may switch to: no
  // reading under one path tells which hold for every git a command
  // starts, so every conditional include of a repository's own files is
  // read as if its condition held.
  std::vector<ConfigEntry> own = parseConfigList(TRY(configListing(ctx, own_limit, timed_out)));
  TRY(addConditionalIncludes(ctx, repo_root_, own, own_limit, timed_out));
  tree.push_back({repo_root_, std::move(own), "", ""});
  // Then the other repositories git enters from here, read as git reads
  // each when it enters it (the root's own is the listing above): those it
  // reads by itself, or every one it may enter.
  std::vector<Repository> others;
  if (whole_reach) {
    Reach r = TRY(reach(ctx, own_limit, timed_out));
    others.assign(r.repos.begin() + (r.own ? 1 : 0), r.repos.end());
  } else if (auto loc = TRY(locate(ctx, own_limit, timed_out))) {
    others = TRY_WRAP(submodulesOf({.git_dir = core::RealOrCleanPath(loc->git_dir),
                                    .common_dir = core::RealOrCleanPath(loc->common_dir)},
                                   loc->top),
                      "read git config");
  }
  for (const Repository& repo : others) {
    if (tree.size() > kMaxSubmodules) {
      return core::Failf("read git config: more than {} repositories", kMaxSubmodules);
    }
    auto listing = configListing(ctx, own_limit, timed_out, repo.git_dir);
    // A bare repository of the tree whose configuration git refuses (a test
    // fixture, say) is one git cannot work in: nothing of it runs.
    if (!listing && repo.bare && listing.error().Is(kErrConfigRefused)) continue;
    if (!listing) return std::unexpected(listing.error());
    std::vector<ConfigEntry> entries = parseConfigList(*listing);
    TRY(addConditionalIncludes(ctx, repo.git_dir, entries, own_limit, timed_out));
    tree.push_back({repo.git_dir, std::move(entries), repo.git_dir, repo.common_dir});
  }
  return tree;
}

core::Result<RepoConfigGuard> Store::guardOf(const core::ContextPtr& ctx, bool whole_reach) const {
  bool timed_out = false;
  RepoConfigGuard g = treeGuard(TRY(configTree(ctx, true, &timed_out, whole_reach)));
  TRY(g.MaterialiseFirst());
  return g;
}

core::Result<RepoConfigGuard> Store::guardRead(const core::ContextPtr& ctx, bool own_limit,
                                               bool* timed_out) const {
  // The gits git starts (a submodule's status, the other end of a local
  // fetch) meet the guard's git where it can be found, which decides for
  // the repository each enters; elsewhere this guard is all they get, and
  // covers every repository git may enter from here.
  std::vector<std::string> exec_guard = ExecGuardEnv(repo_root_);
  RepoConfigGuard g =
      treeGuard(TRY(configTree(ctx, own_limit, timed_out, /*whole_reach=*/exec_guard.empty())));
  TRY(g.MaterialiseFirst());
  g.env.insert(g.env.end(), exec_guard.begin(), exec_guard.end());
  return g;
}

core::Result<RepoConfigGuard> Store::RepoConfigGuardFor(const core::ContextPtr& ctx) const {
  if (repo_config_trusted_) return RepoConfigGuard{};
  bool timed_out = false;
  return guardRead(ctx, true, &timed_out);
}

core::Result<RepoConfigGuard> Store::ProgramGuardFor(const core::ContextPtr& ctx) const {
  return RepoConfigGuardFor(ctx);
}

core::Result<RepoConfigGuard> Store::CommandGuardFor(const core::ContextPtr& ctx) const {
  // Any git a command starts may write any repository it may enter, and
  // may be pointed at any of them.
  TRY(refuseWrites(ctx));
  if (repo_config_trusted_) return RepoConfigGuard{};
  return guardOf(ctx, true);
}

core::Result<RepoConfigGuard> Store::GuardEnteringFromRoot(const core::ContextPtr& ctx) const {
  RepoConfigGuard g = TRY(guardOf(ctx, false));
  bool timed_out = false;
  if (auto loc = TRY(locate(ctx, true, &timed_out))) {
    g.hooks_left_out = hookNames({.git_dir = core::RealOrCleanPath(loc->git_dir),
                                  .common_dir = core::RealOrCleanPath(loc->common_dir)});
  }
  return g;
}

core::Result<RepoConfigGuard> Store::GuardEntering(const core::ContextPtr& ctx,
                                                   const std::vector<Repository>& repos) {
  std::vector<RepoConfig> tree;
  std::vector<std::string> hooks;
  std::set<std::string> read;
  bool timed_out = false;
  auto add = [&](const Repository& repo) -> core::Status {
    if (!read.insert(repo.git_dir).second) return {};
    if (tree.size() > kMaxSubmodules) {
      return core::Failf("read git config: more than {} repositories", kMaxSubmodules);
    }
    std::vector<ConfigEntry> entries = parseConfigList(
        TRY(Store(repo.git_dir).configListing(ctx, true, &timed_out, repo.git_dir)));
    TRY(addConditionalIncludes(ctx, repo.git_dir, entries, true, &timed_out));
    tree.push_back({repo.git_dir, std::move(entries), repo.git_dir, repo.common_dir});
    return {};
  };
  for (const Repository& repo : repos) {
    TRY(add(repo));
    for (auto& name : hookNames(repo)) {
      if (std::find(hooks.begin(), hooks.end(), name) == hooks.end()) hooks.push_back(name);
    }
    const std::string top = repo.dot_git.empty() ? "" : core::DirName(repo.dot_git);
    for (const auto& sub : TRY_WRAP(submodulesOf(repo, top), "read git config")) TRY(add(sub));
  }
  if (tree.empty()) return RepoConfigGuard{};
  RepoConfigGuard g = treeGuard(tree);
  TRY(g.MaterialiseFirst());
  g.hooks_left_out = std::move(hooks);
  return g;
}

core::Result<std::vector<RepoProgram>> Store::RepoPrograms(const core::ContextPtr& ctx) const {
  bool timed_out = false;
  std::vector<RepoConfig> tree = TRY(configTree(ctx, true, &timed_out, true));
  std::vector<RepoProgram> out;
  // git names a submodule's files by their real path.
  const std::string real_root = core::RealPath(repo_root_).value_or(repo_root_);
  for (size_t i = 0; i < tree.size(); ++i) {
    // A submodule's files are named from this folder.
    auto from_here = [&](const std::string& path) {
      if (i == 0 && !core::IsAbsPath(path)) return path;
      std::string abs = core::IsAbsPath(path) ? path : core::JoinPath(tree[i].root, path);
      for (const std::string& base : {repo_root_, real_root}) {
        if (abs.starts_with(base + "/")) return abs.substr(base.size() + 1);
      }
      return abs;
    };
    // Repositories that share a common part name its programs once.
    auto name = [&](RepoProgram p) {
      if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(std::move(p));
    };
    for (auto& p : repoPrograms(tree[i].entries)) {
      p.origin = from_here(p.origin);
      name(std::move(p));
    }
    for (auto& p : Store(tree[i].root).repoHooks(ctx, tree[i].entries, tree[i].common_dir)) {
      p.command = from_here(p.command);
      p.origin = from_here(p.origin);
      name(std::move(p));
    }
  }
  return out;
}

std::vector<RepoProgram> Store::repoHooks(const core::ContextPtr& ctx,
                                          const std::vector<ConfigEntry>& entries,
                                          const std::string& common_dir) const {
  std::vector<RepoProgram> out;
  bool hooks_path_set = std::any_of(entries.begin(), entries.end(), [](const ConfigEntry& e) {
    return core::ToLowerASCII(e.key) == "core.hookspath";
  });
  if (hooks_path_set) return out;
  // The repository's own hooks folder, unless the user points elsewhere.
  std::string hooks = core::JoinPath(common_dir, "hooks");
  if (common_dir.empty()) {
    Output dir = run(ctx, {"rev-parse", "--git-path", "hooks"});
    if (!dir.status) return out;
    hooks = core::TrimSpaceCopy(dir.text);
  }
  std::string abs = core::IsAbsPath(hooks) ? hooks : core::JoinPath(repo_root_, hooks);
  std::vector<std::string> names;
  if (DIR* d = ::opendir(abs.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name.starts_with(".") || name.ends_with(".sample")) continue;
      std::string p = core::JoinPath(abs, name);
      struct stat st;
      if (::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0) {
        names.push_back(std::move(name));
      }
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  for (const auto& n : names) out.push_back({"hook " + n, core::JoinPath(hooks, n), hooks});
  return out;
}

}  // namespace gitstore
