/*
 * Implements three skills that edit files without writing them: each reads through env.files and
 * appends entries to env.proposals. Each skill checks its environment in BeforeStart, turns
 * arguments into fields in Init, and uses those fields in Run, so the calls must come in that
 * order. The bulk replace leaves matching to PreviewReplaceAll, the ES module rewrite sends each
 * candidate file through TransformCommonJSToESM, and the rename pairs a new file with a deletion.
 * The line-level helpers work on text alone and return nullopt for a line they leave as it is.
 */
#include "internal/quendaldesktop/skills/codemods.h"

#include <re2/re2.h>

#include <algorithm>
#include <set>

#include "internal/quendaldesktop/files/browser.h"
#include "internal/quendaldesktop/skills/patterns.h"
#include "internal/shared/core/strings.h"

namespace skills {
namespace {

// Also the limit CollectFilesBySuffix falls back to when given a max of 0 or less.
constexpr int kRenameMaxFiles = 200;
// Applies to each of the two searches separately, not to the combined list of paths.
constexpr int kTransformSearchMax = 500;
constexpr size_t kMaxJoinLines = 50;
constexpr std::string_view kDefaultESMInclude = "**/*.{js,jsx,ts,tsx}";

const RE2 kIdent(R"(^[A-Za-z_$][A-Za-z0-9_$]*$)");
// Matches a plain rename with the key and the local name as its groups; `a: b = 1` and `a: { b }`
// do not match.
const RE2 kRenamed(R"(^([A-Za-z_$][A-Za-z0-9_$]*)\s*:\s*([A-Za-z_$][A-Za-z0-9_$]*)$)");

core::Status RequireEditable(const Env& env) {
  TRY(requireFiles(env));
  return requireProposals(env);
}

// A line without its carriage return, and whether it had one: the rewrite
// patterns would swallow it, and a CRLF file keeps CRLF on rewritten lines.
std::pair<std::string_view, bool> CutCR(std::string_view line) {
  if (line.ends_with('\r')) return {line.substr(0, line.size() - 1), true};
  return {line, false};
}

// Matches the whole of s and fills the outputs from the left. They must be passed without gaps,
// because the last non-null one decides how many groups are requested.
bool Full(const RE2& re, std::string_view s, std::string* a = nullptr, std::string* b = nullptr,
          std::string* c = nullptr) {
  re2::StringPiece in(s.data(), s.size());
  // RE2 refuses more destinations than the pattern has groups.
  RE2::Arg args[3] = {a, b, c};
  const RE2::Arg* ptrs[3] = {&args[0], &args[1], &args[2]};
  int n = c ? 3 : b ? 2 : a ? 1 : 0;
  return RE2::FullMatchN(in, re, ptrs, n);
}

// The braces of a destructuring as import specifiers. `{ a: b }` renames in
// an object pattern but is not an import, so it becomes `{ a as b }`; a
// pattern that has no import form (defaults, rest, nesting, string keys)
// gives nullopt and the line stays as it is.
std::optional<std::string> ImportSpecifiers(std::string_view braces) {
  // Drops the first and last character, so the argument must include both braces.
  std::string_view inner = braces.substr(1, braces.size() - 2);
  // Splits at every comma, nested or not. For `{ a: { b, c } }` the pieces are "a: { b" and "c }",
  // which match neither pattern, so nesting is turned down.
  std::vector<std::string> segs = core::Split(inner, ",");
  std::string out = "{";
  for (size_t i = 0; i < segs.size(); ++i) {
    const std::string& seg = segs[i];
    std::string_view t = core::TrimSpace(seg);
    if (i > 0) out += ",";
    if (t.empty()) {
      // Only a trailing comma after at least one name.
      if (i == 0 || i + 1 != segs.size()) return std::nullopt;
      out += seg;
      continue;
    }
    if (Full(kIdent, t)) {
      out += seg;
      continue;
    }
    std::string key, local;
    if (!Full(kRenamed, t, &key, &local)) return std::nullopt;
    // t is a view into seg, so the pointer difference is the count of leading blanks. For " a: b "
    // it is 1, and the result " a as b " keeps the spacing on both sides.
    size_t lead = static_cast<size_t>(t.data() - seg.data());
    out += seg.substr(0, lead) + key + " as " + local + seg.substr(lead + t.size());
  }
  return out + "}";
}

// ---- bulk_search_replace ----------------------------------------------------

class BulkSearchReplaceSkill : public Base {
 public:
  skills::Meta Meta() const override {
    return {"bulk_search_replace",
            "Mechanical find-and-replace across files (literal or regex). Produces pending "
            "proposals in Changes — use for bulk migrations instead of rewriting files with AI.",
            R"({"pattern": "text or regex", "replacement": "new text", "path": "dir/or/file", )"
            R"("regex": false, "include": "**/*.{js,ts}"})"};
  }
  core::Status BeforeStart(Env& env) override { return RequireEditable(env); }
  core::Status Init(Env& env) override {
    std::string pattern = argString(env.args, "pattern");
    // "query" is accepted as another name for the pattern.
    if (pattern.empty()) pattern = argString(env.args, "query");
    if (pattern.empty()) return core::Fail("missing required arg: pattern");
    std::string replacement = argString(env.args, "replacement");
    bool regex = argBool(env.args, "regex") || argBool(env.args, "useRegex");
    // Comes before the moves into req_ below, which empty both strings, and applies to literal and
    // regex replaces alike.
    if (looksLikeNaiveRequireToImport(pattern, replacement)) {
      return core::Failf(
          "refusing naive {}→{} replace: that produces broken code like `const x = "
          "import(\"y\")`. Use run_skill commonjs_to_esm_imports instead — it rewrites statements "
          "to `import x from \"y\"` correctly",
          core::GoQuote(pattern), core::GoQuote(replacement));
    }
    ScopePath sp = TRY(resolveScopePath(env.ctx, *env.files, argString(env.args, "path")));
    scope_path_ = sp.path;
    is_file_ = sp.is_file;
    include_ = argString(env.args, "include");
    if (include_.empty()) include_ = argString(env.args, "glob");
    req_ = files::ReplaceRequest{};
    req_.query = std::move(pattern);
    req_.path = scope_path_;
    req_.use_regex = regex;
    req_.case_sensitive = argBool(env.args, "caseSensitive");
    req_.include = is_file_ ? filepathBase(scope_path_) : include_;
    req_.replacement = std::move(replacement);
    req_.preserve_case = argBool(env.args, "preserveCase");
    return {};
  }
  core::Status Run(Env& env) override {
    // Works on a copy, so the request prepared by Init stays unchanged.
    files::ReplaceRequest req = req_;
    // Expresses one file as its folder plus a name filter: "src/a.js" becomes path "src" with
    // include "a.js". A file without a slash gets the empty path.
    if (is_file_) {
      size_t slash = scope_path_.rfind('/');
      req.path = slash == std::string::npos ? "" : scope_path_.substr(0, slash);
      req.include = filepathBase(scope_path_);
    }
    files::ReplacePreview preview = TRY(env.files->PreviewReplaceAll(env.ctx, req));
    files::ReplaceResponse counts = preview.counts;
    if (is_file_) {
      // The include filter also takes files of that name in subfolders; a
      // single-file scope edits that one file only.
      std::erase_if(preview.files, [&](const auto& f) { return f.path != scope_path_; });
      // The totals from the preview still include the namesakes just erased, so both are rebuilt
      // from what is left.
      counts.files_changed = static_cast<int>(preview.files.size());
      counts.replacements = 0;
      for (const auto& f : preview.files) counts.replacements += f.replacements;
    }
    for (auto& f : preview.files) {
      if (auto b = files::AgentBlocked(f.path); b.blocked) {
        env.note("skipped {} ({})", f.path, b.reason);
        continue;
      }
      env.proposals.push_back({f.path, std::move(f.content), ""});
    }
    if (counts.truncated) env.note("truncated: {}", counts.reason);
    env.note("{} replacement(s) across {} file(s)", counts.replacements, counts.files_changed);
    return {};
  }

 private:
  std::string scope_path_;
  bool is_file_ = false;
  std::string include_;
  files::ReplaceRequest req_;
};

// ---- commonjs_to_esm_imports ------------------------------------------------

core::Result<std::vector<std::string>> listTransformPaths(const core::ContextPtr& ctx,
                                                          const files::Browser& b,
                                                          const std::string& scope, bool is_file,
                                                          const std::string& include) {
  // A single file skips the searches, so neither the include filter nor a content match is needed.
  if (is_file) return std::vector<std::string>{scope};
  std::vector<std::string> out;
  std::set<std::string> seen;
  // Both searches add to the same out and seen, so a file that holds both texts is listed once, at
  // the place where it was first found.
  auto search = [&](std::string query) -> core::Status {
    files::SearchRequest req;
    req.query = std::move(query);
    req.path = scope;
    req.include = include;
    req.max_results = kTransformSearchMax;
    files::SearchResponse resp = TRY(b.Search(ctx, req));
    for (const auto& m : resp.results) {
      if (seen.insert(m.path).second) out.push_back(m.path);
    }
    return {};
  };
  // A failure of this search ends the skill. The hits are only candidates; the line patterns
  // decide later what is rewritten.
  TRY(search("require"));
  (void)search("module.exports");  // extra files only; its failure is not the skill's
  return out;
}

class CommonJSToESMSkill : public Base {
 public:
  skills::Meta Meta() const override {
    return {"commonjs_to_esm_imports",
            "Convert require() and module.exports to import/export across JS/TS files. "
            "Mechanical codemod — proposals land in Changes for review.",
            R"({"path": "dir/or/file", "include": "**/*.{js,ts}"})"};
  }
  core::Status BeforeStart(Env& env) override { return RequireEditable(env); }
  core::Status Init(Env& env) override {
    ScopePath sp = TRY(resolveScopePath(env.ctx, *env.files, argString(env.args, "path")));
    scope_path_ = sp.path;
    is_file_ = sp.is_file;
    include_ = argString(env.args, "include");
    if (include_.empty()) include_ = std::string(kDefaultESMInclude);
    return {};
  }
  core::Status Run(Env& env) override {
    std::vector<std::string> paths =
        TRY(listTransformPaths(env.ctx, *env.files, scope_path_, is_file_, include_));
    int count = 0;
    for (const auto& p : paths) {
      if (auto b = files::AgentBlocked(p); b.blocked) {
        env.note("skipped {} ({})", p, b.reason);
        continue;
      }
      auto pv = env.files->Read(p);
      // Proposals carry the full new content, so working from a truncated read would drop the rest
      // of the file.
      if (!pv || pv->kind != "text" || pv->truncated) continue;
      ESMResult r = TransformCommonJSToESM(pv->content);
      // Joining lines can change the text without any rewrite, so a difference alone does not
      // justify a proposal.
      if (r.rewritten > 0 && r.text != pv->content) {
        env.proposals.push_back({p, std::move(r.text), ""});
        ++count;
      }
    }
    env.note("transformed {} file(s)", count);
    return {};
  }

 private:
  std::string scope_path_;
  bool is_file_ = false;
  std::string include_;
};

// ---- rename_extension -------------------------------------------------------

class RenameExtensionSkill : public Base {
 public:
  skills::Meta Meta() const override {
    return {"rename_extension",
            "Rename files by extension (e.g. .js → .ts) by proposing new files + deleting old "
            "ones. Pending until Keep.",
            R"({"from": ".js", "to": ".ts", "path": "app/routes/api_v3/controllers"})"};
  }
  core::Status BeforeStart(Env& env) override {
    TRY(requireFiles(env));
    // Needs both a change store and a session id that is not blank.
    if (!env.changes || core::TrimSpace(env.session_id).empty()) {
      return core::Fail("session required for rename proposals");
    }
    return {};
  }
  core::Status Init(Env& env) override {
    from_ = argString(env.args, "from");
    if (from_.empty()) from_ = argString(env.args, "fromExt");
    to_ = argString(env.args, "to");
    if (to_.empty()) to_ = argString(env.args, "toExt");
    if (from_.empty() || to_.empty()) {
      return core::Fail(R"(missing required args: from and to (e.g. ".js" and ".ts"))");
    }
    // Both extensions get a leading dot, so "js" and "ts" act like ".js" and ".ts", and "c.mjs"
    // does not count as a js file.
    if (!from_.starts_with('.')) from_ = "." + from_;
    if (!to_.starts_with('.')) to_ = "." + to_;
    ScopePath sp = TRY(resolveScopePath(env.ctx, *env.files, argString(env.args, "path")));
    scope_ = sp.path;
    max_files_ = kRenameMaxFiles;
    return {};
  }
  core::Status Run(Env& env) override {
    std::vector<std::string> paths =
        TRY(CollectFilesBySuffix(env.ctx, *env.files, scope_, from_, max_files_));
    for (const auto& old_path : paths) {
      // Relies on CollectFilesBySuffix returning only paths with this ending: "web/b.test.js"
      // loses ".js" and becomes "web/b.test.ts".
      std::string new_path = old_path.substr(0, old_path.size() - from_.size()) + to_;
      // With equal extensions the pair below would propose a file and then delete that same path.
      if (new_path == old_path) continue;
      auto pv = env.files->Read(old_path);
      if (!pv || pv->kind != "text" || pv->truncated) {
        env.note("skipped {} (not readable text)", old_path);
        continue;
      }
      // The content is proposed under the new name before the old path is marked deleted; the two
      // entries stay next to each other.
      env.proposals.push_back({new_path, std::move(pv->content), ""});
      env.proposals.push_back({old_path, "", "deleted"});
    }
    // Counts the files collected, including those passed over in the loop.
    env.note("proposed rename {} → {} for {} file(s)", from_, to_, paths.size());
    return {};
  }

 private:
  std::string scope_, from_, to_;
  int max_files_ = kRenameMaxFiles;
};

}  // namespace

bool looksLikeNaiveRequireToImport(std::string_view pattern, std::string_view replacement) {
  // Strips brackets, quotes, "=" and blanks from the two ends only. "REQUIRE(" becomes "require"
  // and is caught, while "const x = require" keeps its inner text and is not.
  auto norm = [](std::string_view s) {
    std::string l = core::ToLowerASCII(core::TrimSpace(s));
    return std::string(core::TrimChars(l, "(){}[]'\"`= \t"));
  };
  return norm(pattern) == "require" && norm(replacement) == "import";
}

std::string filepathBase(std::string_view path) {
  std::string_view p = core::TrimSpace(path);
  size_t slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

// Lets the one-line patterns see a declaration spread over several lines: "const {", "  a," and "}
// = require('x');" become "const { a, } = require('x');". Lines that open no such declaration are
// copied unchanged.
std::string joinMultilineDestructureRequires(std::string_view text) {
  std::vector<std::string_view> lines = splitLines(text);
  std::vector<std::string> out;
  out.reserve(lines.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    auto [body, cr] = CutCR(lines[i]);
    if (!Full(reOpenDestructure(), body)) {
      out.emplace_back(lines[i]);
      continue;
    }
    std::string joined(core::TrimRightChars(body, " \t"));
    // 0 can stand for "not found" because a closing line comes after line i and so has an index of
    // at least 1.
    size_t end = 0;  // index of the closing line
    for (size_t j = i + 1; j < lines.size() && j <= i + kMaxJoinLines; ++j) {
      joined += " ";
      joined += core::TrimSpace(lines[j]);
      // The first line with a closing brace anywhere ends the join, even if that brace belongs to
      // a nested pattern.
      if (lines[j].find('}') != std::string_view::npos) {
        end = j;
        break;
      }
    }
    // Emits only the opening line; the loop then visits the following lines one by one, so nothing
    // is lost.
    if (end == 0) {
      out.emplace_back(lines[i]);
      continue;
    }
    // Trimming took the carriage returns off the joined lines, so the opening line's own is put
    // back once at the end.
    if (cr) joined += "\r";
    out.push_back(std::move(joined));
    // Continues after the closing line, whose text is already in the joined one.
    i = end;
  }
  return core::Join(out, "\n");
}

std::optional<std::string> transformRequireLine(std::string_view line) {
  auto [body, cr] = CutCR(line);
  std::string indent, binding, module;
  // Single and double quotes need a pattern each, since RE2 has no backreference to make the
  // closing quote equal the opening one.
  for (const RE2* re : {&reDestructRequireSQ(), &reDestructRequireDQ()}) {
    if (Full(*re, body, &indent, &binding, &module)) {
      auto spec = ImportSpecifiers(binding);
      // Ends the whole attempt, so a destructuring without an import form is not offered to the
      // default-import patterns.
      if (!spec) return std::nullopt;
      // The output has single quotes and a semicolon whatever the input used: `let { a, b } =
      // require("./x")` becomes `import { a, b } from './x';`.
      return fmt::format("{}import {} from '{}';{}", indent, *spec, module, cr ? "\r" : "");
    }
  }
  for (const RE2* re : {&reDefaultRequireSQ(), &reDefaultRequireDQ()}) {
    if (Full(*re, body, &indent, &binding, &module)) {
      return fmt::format("{}import {} from '{}';{}", indent, binding, module, cr ? "\r" : "");
    }
  }
  return std::nullopt;
}

std::optional<std::string> transformModuleExportsLine(std::string_view line) {
  auto [body, cr] = CutCR(line);
  std::string indent, expr;
  if (!Full(reModuleExports(), body, &indent, &expr)) return std::nullopt;
  std::string_view e = core::TrimSpace(expr);
  // The format adds a semicolon, so one already present is removed to avoid a double one.
  if (e.ends_with(';')) e.remove_suffix(1);
  return fmt::format("{}export default {};{}", indent, e, cr ? "\r" : "");
}

ESMResult TransformCommonJSToESM(std::string_view text) {
  // Must outlive the loop, because lines holds views into this string.
  std::string joined = joinMultilineDestructureRequires(text);
  std::vector<std::string_view> lines = splitLines(joined);
  std::vector<std::string> out;
  out.reserve(lines.size());
  ESMResult r;
  for (std::string_view l : lines) {
    auto rewritten = transformRequireLine(l);
    // The export form is tried only when the require form did not apply, so a line adds at most
    // one to the count.
    if (!rewritten) rewritten = transformModuleExportsLine(l);
    if (rewritten) {
      out.push_back(std::move(*rewritten));
      ++r.rewritten;
    } else {
      out.emplace_back(l);
    }
  }
  r.text = core::Join(out, "\n");
  return r;
}

core::Result<std::vector<std::string>> CollectFilesBySuffix(const core::ContextPtr& ctx,
                                                            const files::Browser& b,
                                                            std::string_view scope,
                                                            std::string_view suffix, int max) {
  std::string_view s = core::TrimSpace(suffix);
  if (s.empty()) return core::Fail("suffix is required");
  if (max <= 0) max = kRenameMaxFiles;
  // The finder is asked for "js" when the suffix is ".js"; the exact test on the ending happens in
  // the loop below.
  std::string_view query = s.starts_with('.') && s.size() > 1 ? s.substr(1) : s;
  // Asks for three times the limit because the loop discards blocked paths and other endings.
  auto found = TRY(b.FindFiles(ctx, query, max * 3, scope));
  std::vector<std::string> out;
  // No result set counts as no files, not as an error.
  if (!found) return out;
  std::set<std::string> seen;
  for (const auto& m : *found) {
    if (static_cast<int>(out.size()) >= max) break;
    if (!m.path.ends_with(s) || files::AgentBlocked(m.path).blocked) continue;
    if (seen.insert(m.path).second) out.push_back(m.path);
  }
  return out;
}

SkillList codemodSkills() {
  SkillList out;
  out.push_back(std::make_unique<BulkSearchReplaceSkill>());
  out.push_back(std::make_unique<CommonJSToESMSkill>());
  out.push_back(std::make_unique<RenameExtensionSkill>());
  return out;
}

}  // namespace skills
