/*
 * Implements read-only scans that write their findings to env.output and propose no edits. Three
 * of them are line scanners, which scanTextFiles turns into functions that walk the files of a
 * scope; the large-file scan asks for sizes only, and the noise check reads git status instead of
 * a scope. Secrets are found by findsSecret and then blanked by maskSecrets before a line is
 * reported. tier3Skills wraps them all as skills.
 */
#include "internal/quendaldesktop/skills/scans.h"

#include <re2/re2.h>

#include <algorithm>

#include "internal/quendaldesktop/files/browser.h"
#include "internal/quendaldesktop/gitstore/gitstore.h"
#include "internal/quendaldesktop/skills/patterns.h"
#include "internal/shared/core/strings.h"

namespace skills {
namespace {

// The args hint of scan_large_files shows the same number, so change both together.
constexpr int64_t kDefaultMinBytes = 1048576;

bool IsQuote(char c) { return c == '"' || c == '\'' || c == '`'; }
bool IsBlankByte(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Where a secret that a rule matched from `start` to `end` really ends. The
// rules stop at the first character outside their class, which may be in
// the middle of the value; the mask goes on to the end of the token: to the
// closing quote of a quoted value, else to the next blank or quote.
size_t TokenEnd(std::string_view line, size_t start, size_t end) {
  std::string_view span = line.substr(start, end - start);
  // Finds out whether the value opens with a quote, looking only inside the match. In
  // token="abcdefgh!xyz" a match that stops at "!" has a double quote after the "=", so the end
  // moves on to the closing quote.
  size_t sep = span.find_first_of(":=");
  char quote = 0;
  if (sep != std::string_view::npos) {
    size_t v = sep + 1;
    while (v < span.size() && IsBlankByte(span[v])) ++v;
    if (v < span.size() && IsQuote(span[v])) quote = span[v];
  }
  // A quoted value may contain blanks and runs to the same quote, or to the end of the line if
  // there is none. An unquoted one stops at the first blank or quote of any kind. The stopping
  // character is not part of the token.
  while (end < line.size()) {
    char c = line[end];
    if (quote != 0 ? c == quote : (IsBlankByte(c) || IsQuote(c))) break;
    ++end;
  }
  return end;
}

// Applies `scan` to the whole text files of the scope.
readScopeSkill::ScanFunc scanTextFiles(LineScanner scan) {
  // The lambda owns the scanner, because it is called long after this function has returned.
  return [scan = std::move(scan)](Env& env, const fileScope& scope) -> core::Status {
    std::vector<std::string> paths = TRY(scope.collect(*env.files));
    std::string out;
    int files = 0;
    for (const auto& p : paths) {
      auto pv = env.files->Read(p);
      // A file that cannot be read or is not text is passed over, so it does not end the scan of
      // the others.
      if (!pv || pv->kind != "text") continue;
      auto [hits, found] = scan(p, pv->content);
      if (!found) continue;
      out += hits;
      out += "\n";
      ++files;
    }
    while (out.ends_with('\n')) out.pop_back();
    // The file count decides, not the length of out.
    env.output = files > 0 ? std::move(out) : "No matches.";
    return {};
  };
}

// Joins "path:line: text" hits; found when there is at least one.
struct Hits {
  std::string text;
  bool found = false;
  void add(std::string_view path, size_t line, std::string_view s) {
    // The separator goes before each hit but the first, so the text never ends in an extra line
    // feed.
    if (found) text += "\n";
    text += fmt::format("{}:{}: {}", path, line, s);
    found = true;
  }
};

bool Search(const RE2& re, std::string_view s) {
  return RE2::PartialMatch(re2::StringPiece(s.data(), s.size()), re);
}

core::Status ScanLargeFiles(Env& env, const fileScope& scope) {
  int64_t min = kDefaultMinBytes;
  // Text that is not a number, zero and negative values keep the default.
  if (auto v = parseInt64(argString(env.args, "minBytes")); v && *v > 0) min = *v;
  std::vector<std::string> paths = TRY(scope.collect(*env.files));
  std::vector<std::string> lines;
  for (const auto& p : paths) {
    auto info = env.files->Info(p);
    if (!info) continue;
    // The limit is included: at the default, a file of exactly 1048576 bytes is listed.
    if (info->size >= min) lines.push_back(fmt::format("{} ({} bytes)", p, info->size));
  }
  env.output = lines.empty() ? fmt::format("No files >= {} bytes.", min) : core::Join(lines, "\n");
  return {};
}

class checkGeneratedNoiseSkill : public Base {
 public:
  skills::Meta Meta() const override {
    return {"check_generated_noise",
            "Flag git-changed paths that look like generated/session noise (read-only).", "{}"};
  }
  // Run uses env.git without a check of its own, so this hook has to fail first when git is not
  // available.
  core::Status BeforeStart(Env& env) override { return requireGit(env); }
  core::Status Run(Env& env) override {
    auto entries = TRY(env.git->StatusEntries(env.ctx));
    std::vector<std::string> lines;
    for (const auto& e : entries) {
      if (Search(noisePathRE(), e.path))
        lines.push_back(fmt::format("{} [{}]", e.path, e.category));
    }
    env.output = lines.empty() ? "No generated-noise paths in git status."
                               : fmt::format("{} noisy path(s) in git status:\n{}", lines.size(),
                                             core::Join(lines, "\n"));
    return {};
  }
};

// Whether the rule finds a secret anywhere in the line.
bool findsSecret(const RE2* re, std::string_view line) {
  re2::StringPiece in(line.data(), line.size());
  re2::StringPiece m;
  size_t pos = 0;
  while (pos < line.size() && re->Match(in, pos, line.size(), RE2::UNANCHORED, &m, 1)) {
    if (secretMatchCounts(re, std::string_view(m.data(), m.size()))) return true;
    // A match that does not count must not hide a later one on the same line, so the search goes
    // on behind it. The step of at least 1 keeps an empty match from looping forever.
    pos = static_cast<size_t>(m.data() - line.data()) + std::max<size_t>(m.size(), 1);
  }
  return false;
}

}  // namespace

std::string maskSecrets(std::string_view line) {
  std::string cur(line);
  // Each rule reads the result of the one before and builds a new line in out. For an assignment,
  // key=abcdefgh!x y becomes "key= [REDACTED] y": the match ends at "!", TokenEnd moves to the
  // blank, and the rest is copied.
  for (const RE2* re : secretPatterns()) {
    std::string out;
    size_t pos = 0;
    // This view, the match m and the span point into cur, so cur may be replaced only after the
    // inner loop.
    re2::StringPiece in(cur.data(), cur.size());
    re2::StringPiece m;
    while (pos < cur.size() && re->Match(in, pos, cur.size(), RE2::UNANCHORED, &m, 1)) {
      size_t start = static_cast<size_t>(m.data() - cur.data());
      // Not a secret by its name: the text is copied unchanged and the search goes on after it.
      if (!secretMatchCounts(re, std::string_view(m.data(), m.size()))) {
        const size_t past = start + std::max<size_t>(m.size(), 1);
        out.append(cur, pos, past - pos);
        pos = past;
        continue;
      }
      size_t end = TokenEnd(cur, start, start + m.size());
      std::string_view span = std::string_view(cur).substr(start, end - start);
      out.append(cur, pos, start - pos);
      size_t sep = span.find_first_of(":=");
      // Splits at the first ":" or "=" of the span and keeps the text up to it. An opening quote
      // lies behind that point and goes, while the closing quote lies outside the span and stays.
      // A span with neither sign is replaced whole.
      if (sep == std::string_view::npos) {
        out += "[REDACTED]";
      } else {
        out.append(span.substr(0, sep + 1));
        out += " [REDACTED]";
      }
      pos = end > start ? end : start + 1;
    }
    if (pos < cur.size()) out.append(cur, pos);
    cur = std::move(out);
  }
  return cur;
}

// The first rule that finds something reports the line and ends the inner loop, so a line is
// listed once; maskSecrets then applies the full set of rules to it. Line numbers start at 1.
std::pair<std::string, bool> scanSecretsInText(std::string_view path, std::string_view content) {
  Hits h;
  std::vector<std::string_view> lines = splitLines(content);
  for (size_t i = 0; i < lines.size(); ++i) {
    for (const RE2* re : secretPatterns()) {
      if (findsSecret(re, lines[i])) {
        h.add(path, i + 1, maskSecrets(core::TrimSpace(lines[i])));
        break;
      }
    }
  }
  return {std::move(h.text), h.found};
}

std::pair<std::string, bool> scanConflictsInText(std::string_view path, std::string_view content) {
  Hits h;
  std::vector<std::string_view> lines = splitLines(content);
  for (size_t i = 0; i < lines.size(); ++i) {
    // The trimmed line is tested, so an indented marker counts too, but the hit shows the line
    // with its indentation.
    if (Search(mergeConflictRE(), core::TrimSpace(lines[i]))) h.add(path, i + 1, lines[i]);
  }
  return {std::move(h.text), h.found};
}

std::pair<std::string, bool> scanTodosInText(std::string_view path, std::string_view content) {
  Hits h;
  std::vector<std::string_view> lines = splitLines(content);
  for (size_t i = 0; i < lines.size(); ++i) {
    // The words are looked for anywhere in the line, not only in comments.
    if (Search(todoRE(), lines[i])) h.add(path, i + 1, core::TrimSpace(lines[i]));
  }
  return {std::move(h.text), h.found};
}

// NewRunner looks these skills up by name, so each name here must be spelled as in
// kCatalogueOrder.
SkillList tier3Skills() {
  SkillList out;
  out.push_back(std::make_unique<readScopeSkill>(
      skills::Meta{"scan_secrets", "Scan for likely secrets/credentials in text files (read-only).",
                   R"({"path": "src/"})"},
      scanTextFiles(scanSecretsInText)));
  out.push_back(std::make_unique<readScopeSkill>(
      skills::Meta{"scan_large_files", "List files over a size threshold (read-only).",
                   R"({"path": "", "minBytes": 1048576})"},
      ScanLargeFiles));
  out.push_back(std::make_unique<readScopeSkill>(
      skills::Meta{"scan_conflicts", "Find git merge conflict markers (read-only).",
                   R"({"path": "src/"})"},
      scanTextFiles(scanConflictsInText)));
  out.push_back(std::make_unique<readScopeSkill>(
      skills::Meta{"list_todos", "List TODO/FIXME/HACK comments across files (read-only).",
                   R"({"path": "src/"})"},
      scanTextFiles(scanTodosInText)));
  out.push_back(std::make_unique<checkGeneratedNoiseSkill>());
  return out;
}

}  // namespace skills
