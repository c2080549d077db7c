#include "internal/quendaldesktop/files/browser.h"
#include "internal/quendaldesktop/files/glob.h"
#include "internal/quendaldesktop/skills/framework.h"
#include "internal/shared/core/strings.h"
#include "internal/shared/core/unicase.h"

namespace skills {
namespace {

constexpr int kFinderCandidates = 25;

std::string Bullets(const std::vector<std::string>& paths) {
  std::vector<std::string> lines;
  lines.reserve(paths.size());
  for (const auto& p : paths) lines.push_back("- " + p);
  return core::Join(lines, "\n");
}

std::string_view LastElement(std::string_view p) {
  size_t i = p.rfind('/');
  return i == std::string_view::npos ? p : p.substr(i + 1);
}

}  // namespace

// ---- Path arguments -------------------------------------------------------

core::Result<ScopePath> resolveScopePath(const core::ContextPtr& ctx, const files::Browser& b,
                                         std::string_view raw_in) {
  std::string raw = core::TrimSpaceCopy(raw_in);
  if (raw.empty() || raw == ".") return ScopePath{};
  std::string norm = TRY(b.NormalizePath(raw));
  if (auto info = b.Info(norm)) return ScopePath{norm, info->kind != "directory"};

  size_t slash = norm.rfind('/');
  std::string name = slash == std::string::npos ? norm : norm.substr(slash + 1);
  std::string parent = slash == std::string::npos ? "." : norm.substr(0, slash);
  std::vector<std::string> found = findByBaseName(ctx, &b, name);
  if (found.size() == 1) return ScopePath{found[0], !found[0].ends_with('/')};
  if (found.size() > 1) {
    return core::Failf("path {} not found. Did you mean one of these?\n{}", core::GoQuote(raw),
                       Bullets(found));
  }
  if (parent != "." && !parent.empty()) {
    std::vector<std::string> siblings = siblingFileSuggestions(b, parent, name);
    if (!siblings.empty()) {
      return core::Failf("path {} not found. Files in {}:\n{}", core::GoQuote(raw), parent,
                         Bullets(siblings));
    }
  }
  return core::Failf(
      "path {} not found and no file named {} exists. Use list_files on {} or search_workspace to "
      "locate the real path",
      core::GoQuote(raw), core::GoQuote(name), core::GoQuote(parent == "." ? "" : parent));
}

std::vector<std::string> findByBaseName(const core::ContextPtr& ctx, const files::Browser* b,
                                        std::string_view name_in) {
  std::string_view name = core::TrimSpace(name_in);
  if (name.empty() || b == nullptr) return {};
  auto found = b->FindFiles(ctx ? ctx : core::Context::Background(), name, kFinderCandidates, "");
  if (!found || !found->has_value()) return {};
  std::string want = core::ToLower(name);
  std::vector<std::string> exact, partial;
  for (const auto& m : **found) {
    if (files::AgentBlocked(m.path).blocked) continue;
    std::string base = core::ToLower(LastElement(m.path));
    (base == want ? exact : partial).push_back(m.path);
  }
  std::vector<std::string>& pick = exact.empty() ? partial : exact;
  if (pick.size() > maxPathSuggestions) pick.resize(maxPathSuggestions);
  return pick;
}

std::vector<std::string> siblingFileSuggestions(const files::Browser& b, std::string_view parent,
                                                std::string_view /*name*/) {
  std::vector<std::string> out;
  auto items = b.List(parent);
  if (!items) return out;
  for (const auto& it : *items) {
    if (it.kind != "file" || files::AgentBlocked(it.path).blocked) continue;
    out.push_back(it.path);
    if (out.size() >= maxPathSuggestions) break;
  }
  return out;
}

// ---- Include globs --------------------------------------------------------

bool pathMatchesInclude(std::string_view path, std::string_view include) {
  include = core::TrimSpace(include);
  if (include.empty()) return true;
  for (std::string_view piece : files::splitTopLevelCommas(include)) {
    piece = core::TrimSpace(piece);
    if (!piece.empty() && matchGlob(piece, path)) return true;
  }
  return false;
}

bool matchGlob(std::string_view pattern, std::string_view path) {
  size_t open = pattern.find('{');
  size_t close = open == std::string_view::npos ? open : pattern.find('}', open + 1);
  if (close != std::string_view::npos) {
    std::string prefix(pattern.substr(0, open));
    std::string_view suffix = pattern.substr(close + 1);
    for (const auto& alt : core::Split(pattern.substr(open + 1, close - open - 1), ",")) {
      if (matchGlob(prefix + alt + std::string(suffix), path)) return true;
    }
    return false;
  }

  size_t star = pattern.find("**");
  if (star != std::string_view::npos) {
    std::string_view head = pattern.substr(0, star);
    std::string_view rest = pattern.substr(star + 2);
    // "dir/**" reaches only below dir: a bare prefix test would also take
    // "dirfoo/x".
    bool folder = head.ends_with('/');
    if (folder) head.remove_suffix(1);
    bool under = path.starts_with(head);
    if (under && folder && !head.empty()) {
      under = path.size() > head.size() && path[head.size()] == '/';
    }
    if (under) {
      if (rest.starts_with('/')) rest.remove_prefix(1);
      return matchGlob(rest, path) || path.ends_with(rest);
    }
  }

  return files::wildcardMatch(pattern, path) || files::wildcardMatch(pattern, LastElement(path));
}

// ---- File scopes ----------------------------------------------------------

core::Result<std::vector<std::string>> fileScope::collect(const files::Browser& b) const {
  if (is_file) {
    if (files::AgentBlocked(path).blocked) return std::vector<std::string>{};
    return std::vector<std::string>{path};
  }
  return collectPathsRecursive(b, path, include, max);
}

core::Result<std::vector<std::string>> collectPathsRecursive(const files::Browser& b,
                                                             std::string_view dir,
                                                             std::string_view include,
                                                             int64_t max) {
  if (max <= 0) max = defaultMaxFiles;
  std::vector<std::string> out;
  auto full = [&] { return static_cast<int64_t>(out.size()) >= max; };
  std::function<core::Status(std::string_view)> walk = [&](std::string_view d) -> core::Status {
    if (full()) return {};
    auto items = TRY(b.List(d));
    for (const auto& it : items) {
      if (full()) break;
      if (it.kind == "directory") {
        TRY(walk(it.path));
      } else if (!files::AgentBlocked(it.path).blocked &&
                 (core::TrimSpace(include).empty() || pathMatchesInclude(it.path, include))) {
        out.push_back(it.path);
      }
    }
    return {};
  };
  TRY(walk(dir));
  return out;
}

core::Result<fileScope> parseFileScope(Env& env) {
  if (!env.files) return core::Fail("no workspace open");
  ScopePath sp = TRY(resolveScopePath(env.ctx, *env.files, argString(env.args, "path")));
  fileScope s;
  s.path = std::move(sp.path);
  s.is_file = sp.is_file;
  s.include = argString(env.args, "include");
  if (s.include.empty()) s.include = argString(env.args, "glob");
  s.max = defaultMaxFiles;
  if (auto m = parseInt(argString(env.args, "max")); m && *m > 0) s.max = *m;
  return s;
}

core::Status requireFiles(const Env& env) {
  if (!env.files) return core::Fail("no workspace open");
  return {};
}

core::Status requireProposals(const Env& env) {
  if (!env.changes) return core::Fail("change store unavailable");
  if (core::TrimSpace(env.session_id).empty()) {
    return core::Fail("session id required for proposals");
  }
  return {};
}

// ---- Scoped text transforms -----------------------------------------------

core::Status applyScopedTransform(Env& env, const fileScope& scope, const textTransform& fn) {
  TRY(requireFiles(env));
  std::vector<std::string> paths = TRY(scope.collect(*env.files));
  int count = 0;
  for (const auto& p : paths) {
    auto pv = env.files->Read(p);
    // Never build a proposal from a file cut at the read limit.
    if (!pv || pv->kind != "text" || pv->truncated) continue;
    TransformResult r = TRY(fn(pv->content, env.args));
    if (r.changed && r.content != pv->content) {
      env.proposals.push_back(changes::Proposal{p, std::move(r.content), ""});
      ++count;
    }
  }
  env.note("proposed changes in {} file(s)", count);
  return {};
}

core::Status scopedTextSkill::BeforeStart(Env& env) {
  TRY(requireFiles(env));
  return requireProposals(env);
}

core::Status scopedTextSkill::Init(Env& env) {
  scope_ = TRY(parseFileScope(env));
  return {};
}

core::Status scopedTextSkill::Run(Env& env) { return applyScopedTransform(env, scope_, fn_); }

core::Status readScopeSkill::BeforeStart(Env& env) { return requireFiles(env); }

core::Status readScopeSkill::Init(Env& env) {
  scope_ = TRY(parseFileScope(env));
  return {};
}

core::Status readScopeSkill::Run(Env& env) { return fn_(env, scope_); }

// ---- Lines ----------------------------------------------------------------

std::vector<std::string_view> splitLines(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t nl = s.find('\n', start);
    if (nl == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
}

std::string joinLines(const std::vector<std::string_view>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out.push_back('\n');
    out.append(lines[i]);
  }
  return out;
}

bool isBlank(std::string_view line) { return core::TrimSpace(line).empty(); }

}  // namespace skills
