// The helpers every skill shares: argument readers, path arguments with
// did-you-mean suggestions, include globs, file scopes, and the two generic
// skill kinds (scoped text transforms and read-only scope scans).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/quendaldesktop/skills/skills.h"

namespace skills {

inline constexpr int64_t defaultMaxFiles = 500;  // files per scope
inline constexpr size_t maxPathSuggestions = 8;  // paths in a did-you-mean list

// ---- Arguments ------------------------------------------------------------

// The value as trimmed text: "" when missing or null; booleans as true or
// false; whole numbers that fit 64 bits as plain digits, other numbers as
// formatG; lists and objects as compact JSON.
std::string argString(const Args& args, std::string_view key);
// A JSON boolean, or a text that is "1", "on", "yes" or "true" in any case.
bool argBool(const Args& args, std::string_view key);
// An optional sign and the decimal digits after it, from the start of the
// text; the rest is ignored ("12abc" gives 12). Fails when no digit follows
// the sign or the value is out of range.
core::Result<int64_t> parseInt(std::string_view s);
core::Result<int64_t> parseInt64(std::string_view s);
// The whole text is an optional sign and decimal digits ("2.5" fails).
core::Result<int64_t> parseWholeNumber(std::string_view s);
// Shortest decimal that reads back to the same double, in exponent form
// (two exponent digits at least) when the exponent is below -4 or 6 and
// above; +Inf, -Inf and NaN.
std::string formatG(double v);
// A character in single quotes with backslash escapes.
std::string quoteRune(char32_t r);

// ---- Path arguments -------------------------------------------------------

struct ScopePath {
  std::string path;  // workspace-relative; "" is the root
  bool is_file = false;
};

// A path argument as the model typed it, resolved against the workspace; a
// missing path resolves to the one file of that name, or fails with
// did-you-mean suggestions.
core::Result<ScopePath> resolveScopePath(const core::ContextPtr& ctx, const files::Browser& b,
                                         std::string_view raw);
// Files named `name` (any case) first, else files whose path holds it; at
// most maxPathSuggestions, blocked paths left out.
std::vector<std::string> findByBaseName(const core::ContextPtr& ctx, const files::Browser* b,
                                        std::string_view name);
// The first files of a folder, blocked ones left out.
std::vector<std::string> siblingFileSuggestions(const files::Browser& b, std::string_view parent,
                                                std::string_view name);

// ---- Include globs --------------------------------------------------------

// An empty list matches everything; otherwise a comma-separated list (commas
// inside braces do not split) matches when one pattern does.
bool pathMatchesInclude(std::string_view path, std::string_view include);
// One pattern: brace alternatives, "head/**rest", then a wildcard pattern
// over the whole path or its last element.
bool matchGlob(std::string_view pattern, std::string_view path);

// ---- File scopes ----------------------------------------------------------

struct fileScope {
  std::string path;  // workspace-relative; "" is the root
  bool is_file = false;
  std::string include;  // comma-separated globs
  int64_t max = defaultMaxFiles;

  // The scope's files: the file itself (unless blocked), or a folder walk.
  core::Result<std::vector<std::string>> collect(const files::Browser& b) const;
};

// "path", "include" (else "glob") and "max" of the env's arguments.
core::Result<fileScope> parseFileScope(Env& env);
core::Status requireFiles(const Env& env);
core::Status requireProposals(const Env& env);
// A git store whose git is on PATH and whose root lies in a work tree, else
// "git is not available".
core::Status requireGit(const Env& env);
// The status group of a repository path: its first folder, or "." for a
// path at the root.
std::string topLevelDir(std::string_view path);

// Depth-first walk in listing order, folders entered at once, stopping at
// max files; blocked files and those the include list refuses are left out.
core::Result<std::vector<std::string>> collectPathsRecursive(const files::Browser& b,
                                                             std::string_view dir,
                                                             std::string_view include, int64_t max);

// ---- Scoped text transforms -----------------------------------------------

struct TransformResult {
  std::string content;
  bool changed = false;
};
using textTransform =
    std::function<core::Result<TransformResult>(std::string_view content, const Args& args)>;

// Applies fn to every whole text file of the scope and proposes each file it
// changed; notes "proposed changes in %d file(s)".
core::Status applyScopedTransform(Env& env, const fileScope& scope, const textTransform& fn);

// A skill that applies one text transform to a scope.
class scopedTextSkill : public Base {
 public:
  scopedTextSkill(skills::Meta meta, textTransform fn)
      : meta_(std::move(meta)), fn_(std::move(fn)) {}
  skills::Meta Meta() const override { return meta_; }
  core::Status BeforeStart(Env& env) override;
  core::Status Init(Env& env) override;
  core::Status Run(Env& env) override;

 protected:
  skills::Meta meta_;
  fileScope scope_;
  textTransform fn_;
};

// A read-only skill whose run is one function over the env and the scope.
class readScopeSkill : public Base {
 public:
  using ScanFunc = std::function<core::Status(Env&, const fileScope&)>;
  readScopeSkill(skills::Meta meta, ScanFunc fn) : meta_(std::move(meta)), fn_(std::move(fn)) {}
  skills::Meta Meta() const override { return meta_; }
  core::Status BeforeStart(Env& env) override;
  core::Status Init(Env& env) override;
  core::Status Run(Env& env) override;

 private:
  skills::Meta meta_;
  fileScope scope_;
  ScanFunc fn_;
};

// Splits text on "\n" alone (a final "\n" leaves an empty last element).
std::vector<std::string_view> splitLines(std::string_view s);
std::string joinLines(const std::vector<std::string_view>& lines);
// Empty after trimming Unicode white space.
bool isBlank(std::string_view line);

// The built-in skills by catalogue part, each in catalogue order.
using SkillList = std::vector<std::unique_ptr<Lifecycle>>;
SkillList tier1Skills();        // text hygiene
SkillList explorationSkills();  // explore_path, find_files, count_matches, calc
SkillList tier2Skills();        // file operations
SkillList tier3Skills();        // scans
SkillList toolchainSkills();    // formatters, lint and test reports, validators
SkillList gitSkills();          // git_diff_scope, git_file_at_head, git_status_grouped
SkillList codemodSkills();      // bulk_search_replace, commonjs_to_esm_imports, rename_extension

}  // namespace skills
