/*
 * Gathers facts about files and turns copies, moves, deletions and extracted lines into proposals,
 * without writing to the workspace itself. Skills that name one file go through readTextPath,
 * which resolves, checks and reads it; the others collect paths from a fileScope. Changes are
 * appended to env.proposals and a summary goes to env.note, while read-only results go to
 * env.output. Targets are checked before anything is appended, so a refused operation leaves no
 * half behind.
 */
#include "internal/quendaldesktop/skills/fileops.h"

#include <re2/re2.h>
#include <sys/stat.h>

#include "internal/quendaldesktop/changes/proposals.h"
#include "internal/quendaldesktop/changes/store.h"
#include "internal/quendaldesktop/files/browser.h"
#include "internal/quendaldesktop/files/fsutil.h"
#include "internal/quendaldesktop/safepath/safepath.h"
#include "internal/quendaldesktop/skills/patterns.h"
#include "internal/shared/core/strings.h"

namespace skills {
namespace {

// The UTF-8 byte order mark, which counts as one at the very start of a text.
constexpr std::string_view kBOM = "\xEF\xBB\xBF";
// Keeps the preview short; a search that is cut ends with its reason in parentheses.
constexpr int kGrepMaxResults = 80;

// A target path the agent may not write is refused before any proposal.
core::Status CheckTarget(std::string_view target) {
  // The message leads with the target as given, as in "conf/.env: blocked: environment/secret
  // file".
  if (auto b = files::AgentBlocked(target); b.blocked)
    return core::Failf("{}: {}", target, b.reason);
  return {};
}

// The deletion of a move must never be recorded without its copy: a target
// that the change store would drop (outside the workspace, a folder, a path
// it refuses) or the source itself fails the move.
core::Status CheckMoveTarget(const files::Browser& b, std::string_view to, const TextFile& src) {
  // Fails for a target outside the workspace, such as ../a.ts.
  std::string abs = TRY(safepath::Resolve(b.root(), to));
  // The relative form of the resolved path can be compared with src.path: ./a.ts becomes a.ts.
  std::string rel = files::relOf(b.root(), abs);
  struct stat st;
  // stat follows links, so a link to a folder counts as a folder. A target that does not exist yet
  // fails stat and passes, which is the usual case.
  bool is_dir = ::stat(abs.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  // Catches targets that name a folder not yet there, such as new/. The content matters too: an
  // empty file moved to COPYING is refused here.
  if (is_dir || changes::skipDirectoryProposal(to, "", src.content)) {
    return core::Failf("{} is not a file", core::GoQuote(to));
  }
  // Refuses places such as .git/hooks/a.ts, where the copy would not be recorded but the deletion
  // of the source still could be.
  if (changes::RefusedForRecording(rel)) {
    return core::Failf("{}: the target cannot hold a pending change", to);
  }
  // The copy and the deletion would name the same file, so keeping both could lose it.
  if (rel == src.path) return core::Failf("cannot move {} onto itself", src.path);
  return {};
}

// Gate for skills whose whole result is proposals: a workspace is needed first, then somewhere to
// record the changes.
core::Status RequireEditable(Env& env) {
  TRY(requireFiles(env));
  return requireProposals(env);
}

// ---- file_info --------------------------------------------------------------

core::Status FileInfo(Env& env, const fileScope& scope) {
  // Paths are collected at run time; an empty list is a normal result and gets its own sentence
  // below.
  std::vector<std::string> paths = TRY(scope.collect(*env.files));
  std::vector<std::string> lines;
  for (const auto& p : paths) {
    auto pv = env.files->Read(p);
    // One unreadable or binary file does not stop the report. It gets a line with its kind, as in
    // "s/img.png: (binary)", or empty parentheses if the read failed.
    if (!pv || pv->kind != "text") {
      lines.push_back(fmt::format("{}: ({})", p, pv ? pv->kind : ""));
    } else {
      lines.push_back(fmt::format("{}: {}", p, fileTextStats(pv->content)));
    }
  }
  env.output = lines.empty() ? "No text files matched." : core::Join(lines, "\n");
  return {};
}

// ---- grep_context -----------------------------------------------------------

core::Status GrepContext(Env& env, const fileScope& scope) {
  // Checked here because this function is the run step of a readScopeSkill, so a missing pattern
  // fails in run, not in init.
  std::string pattern = argString(env.args, "pattern");
  if (pattern.empty()) return core::Fail("missing required arg: pattern");
  files::SearchRequest req;
  req.query = std::move(pattern);
  // The scope's path and glob go straight to the search, which walks the files itself; collect is
  // not called.
  req.path = scope.path;
  req.include = scope.include;
  req.use_regex = argBool(env.args, "regex");
  req.max_results = kGrepMaxResults;
  files::SearchResponse resp = TRY(env.files->Search(env.ctx, req));
  // Counts the returned results, so it says 80 when the search was cut at the cap.
  std::string out =
      fmt::format("{} match(es) in {} files scanned:\n", resp.results.size(), resp.files_scanned);
  for (const auto& m : resp.results) out += fmt::format("{}:{}: {}\n", m.path, m.line, m.preview);
  if (resp.truncated) out += fmt::format("({})\n", resp.reason);
  while (out.ends_with('\n')) out.pop_back();
  env.output = std::move(out);
  return {};
}

// ---- diff_files -------------------------------------------------------------

class diffFilesSkill : public Base {
 public:
  skills::Meta Meta() const override {
    return {"diff_files", "Unified diff of two files (read-only).",
            R"({"left": "a.ts", "right": "b.ts"})"};
  }
  core::Status BeforeStart(Env& env) override { return requireFiles(env); }
  core::Status Init(Env& env) override {
    left_ = argString(env.args, "left");
    right_ = argString(env.args, "right");
    if (left_.empty() || right_.empty()) return core::Fail("missing required args: left and right");
    return {};
  }
  core::Status Run(Env& env) override {
    // Both sides must be readable as a whole before they are compared; a problem with the left one
    // is reported first.
    TextFile l = TRY(readTextPath(env.ctx, *env.files, left_));
    TextFile r = TRY(readTextPath(env.ctx, *env.files, right_));
    std::string diff = changes::UnifiedDiff(l.content, r.content);
    // An empty diff means equal contents, and the agent gets a sentence in place of an empty
    // answer.
    env.output = diff.empty() ? "(files are identical)" : std::move(diff);
    return {};
  }

 private:
  std::string left_, right_;
};

// ---- copy_path and move_path ------------------------------------------------

class copyPathSkill : public Base {
 public:
  skills::Meta Meta() const override {
    return {"copy_path", "Propose copying a file to a new path (same contents).",
            R"({"from": "a.ts", "to": "b.ts"})"};
  }
  // movePathSkill inherits this check and Init, and replaces just Meta and Run.
  core::Status BeforeStart(Env& env) override { return RequireEditable(env); }
  core::Status Init(Env& env) override {
    from_ = argString(env.args, "from");
    to_ = argString(env.args, "to");
    if (from_.empty() || to_.empty()) return core::Fail("missing required args: from and to");
    return {};
  }
  core::Status Run(Env& env) override {
    // The source is read before the target is checked, so if both are refused the message is about
    // the source.
    TextFile src = TRY(readTextPath(env.ctx, *env.files, from_));
    TRY(CheckTarget(to_));
    // The empty third field leaves the change type open; a deletion sets it to "deleted".
    env.proposals.push_back({to_, std::move(src.content), ""});
    env.note("proposed copy {} → {}", from_, to_);
    return {};
  }

 protected:
  // Protected because movePathSkill::Run reads both.
  std::string from_, to_;
};

// A move is two proposals, the copy and the deletion of the source, and they must be appended
// together or not at all.
class movePathSkill : public copyPathSkill {
 public:
  skills::Meta Meta() const override {
    return {"move_path", "Propose moving/renaming a file (copy to new path + delete old).",
            R"({"from": "old.ts", "to": "new.ts"})"};
  }
  core::Status Run(Env& env) override {
    TextFile src = TRY(readTextPath(env.ctx, *env.files, from_));
    TRY(CheckTarget(to_));
    // Needs src.content, so it must run before the content is moved into the proposal, and before
    // the first push_back so that a failure proposes nothing.
    TRY(CheckMoveTarget(*env.files, to_, src));
    env.proposals.push_back({to_, std::move(src.content), ""});
    // Uses the resolved path, not from_: for "util.go" the file to delete is pkg/util.go.
    env.proposals.push_back({src.path, "", "deleted"});
    env.note("proposed move {} → {}", from_, to_);
    return {};
  }
};

// ---- delete_paths -----------------------------------------------------------

class deletePathsSkill : public Base {
 public:
  skills::Meta Meta() const override {
    return {"delete_paths", "Propose deleting files matching a scope/glob.",
            R"({"path": "tmp/", "include": "**/*"})"};
  }
  core::Status BeforeStart(Env& env) override { return RequireEditable(env); }
  core::Status Init(Env& env) override {
    // A malformed scope fails in Init, before any file is collected.
    scope_ = TRY(parseFileScope(env));
    return {};
  }
  core::Status Run(Env& env) override {
    std::vector<std::string> paths = TRY(scope_.collect(*env.files));
    // Deletions carry no content. A scope without matches appends nothing and notes 0 file(s).
    for (const auto& p : paths) env.proposals.push_back({p, "", "deleted"});
    env.note("proposed delete for {} file(s)", paths.size());
    return {};
  }

 private:
  fileScope scope_;
};

// ---- extract_lines_matching -------------------------------------------------

class extractLinesMatchingSkill : public Base {
 public:
  skills::Meta Meta() const override {
    return {"extract_lines_matching",
            "Extract lines matching a pattern into Output or propose a new file.",
            R"({"pattern": "TODO", "path": "src/", "output": "todos.txt", "regex": false})"};
  }
  // Asks for files alone, because without an output argument the skill only reads. The session is
  // checked in Run once a file is to be proposed.
  core::Status BeforeStart(Env& env) override { return requireFiles(env); }
  core::Status Init(Env& env) override {
    // Drops the pattern of an earlier Init, so a failed one does not leave it behind.
    re_.reset();
    std::string pattern = argString(env.args, "pattern");
    if (pattern.empty()) return core::Fail("missing required arg: pattern");
    // Compiled once for all files, and a bad expression such as "(" fails before any of them is
    // read.
    re_ = TRY(compilePattern(pattern, argBool(env.args, "regex")));
    out_ = argString(env.args, "output");
    scope_ = TRY(parseFileScope(env));
    return {};
  }
  core::Status Run(Env& env) override {
    std::vector<std::string> paths = TRY(scope_.collect(*env.files));
    std::vector<std::string> hits;
    for (const auto& p : paths) {
      auto pv = env.files->Read(p);
      // Unreadable and non-text files are skipped without a word in the result.
      if (!pv || pv->kind != "text") continue;
      // The lines are views into pv->content and stay valid while pv lives; hits stores formatted
      // copies.
      std::vector<std::string_view> lines = splitLines(pv->content);
      for (size_t i = 0; i < lines.size(); ++i) {
        // Matches anywhere in the line, not just the whole of it, and wraps the view without
        // copying it.
        if (RE2::PartialMatch(re2::StringPiece(lines[i].data(), lines[i].size()), *re_)) {
          // Line numbers start at 1. A carriage return at the end of a line is kept.
          hits.push_back(fmt::format("{}:{}:{}", p, i + 1, lines[i]));
        }
      }
    }
    if (out_.empty()) {
      env.output = hits.empty() ? "No matching lines." : core::Join(hits, "\n");
      return {};
    }
    // Checked after the scan and just for a named output, since the proposal needs a change store
    // and a session to belong to.
    if (!env.changes || core::TrimSpace(env.session_id).empty()) {
      return core::Fail("session required to propose output file");
    }
    TRY(CheckTarget(out_));
    // The lines are joined and closed with a newline, so without hits the proposed file holds a
    // single newline.
    env.proposals.push_back({out_, core::Join(hits, "\n") + "\n", ""});
    env.note("proposed {} lines to {}", hits.size(), out_);
    return {};
  }

 private:
  std::shared_ptr<const re2::RE2> re_;
  std::string out_;
  fileScope scope_;
};

}  // namespace

core::Result<TextFile> readTextPath(const core::ContextPtr& ctx, const files::Browser& b,
                                    std::string_view raw) {
  // A bare name can resolve to a deeper file: only_here.ts gives src/lib/only_here.ts, and that
  // path is what callers get back.
  ScopePath sp = TRY(resolveScopePath(ctx, b, raw));
  if (!sp.is_file) return core::Failf("{} is not a file", core::GoQuote(raw));
  // Tests the resolved path, so a blocked file found by its bare name is refused as well.
  if (auto blocked = files::AgentBlocked(sp.path); blocked.blocked) {
    return core::Failf("{}: {}", sp.path, blocked.reason);
  }
  files::Preview pv = TRY(b.Read(sp.path));
  if (pv.kind != "text") return core::Failf("{}: {}", sp.path, pv.kind);
  // No copy, move or diff is ever built from a cut text.
  if (pv.truncated) return core::Failf("{}: {}", sp.path, pv.reason);
  return TextFile{std::move(pv.content), std::move(sp.path)};
}

// A final newline starts one more, empty line: "a\nb\nc\n" gives lines=4, non_blank=3 and bytes=6.
// The flags after these three appear just where they apply, in a fixed order.
std::string fileTextStats(std::string_view content) {
  std::vector<std::string_view> lines = splitLines(content);
  int non_blank = 0, trailing_ws = 0;
  for (auto l : lines) {
    if (!isBlank(l)) ++non_blank;
    // A line of spaces alone counts here although it is blank: "a \nb\t\n \n" has three such lines
    // but two non-blank ones.
    if (l.ends_with(' ') || l.ends_with('\t')) ++trailing_ws;
  }
  std::string out =
      fmt::format("lines={} non_blank={} bytes={}", lines.size(), non_blank, content.size());
  if (!core::ValidUTF8(content)) out += " encoding=invalid_utf8";
  if (content.starts_with(kBOM)) out += " bom=yes";
  size_t crlf = 0;
  // Moves two bytes past each pair found, so "a\r\nb\r\n" counts 2.
  for (size_t i = content.find("\r\n"); i != std::string_view::npos;
       i = content.find("\r\n", i + 2)) {
    ++crlf;
  }
  if (crlf > 0) out += fmt::format(" crlf_lines={}", crlf);
  if (trailing_ws > 0) out += fmt::format(" trailing_ws_lines={}", trailing_ws);
  // An empty text is exempt: it has no last line that lacks its newline.
  if (!content.empty() && !content.ends_with('\n')) out += " final_newline=no";
  return out;
}

// The two scope readers need no class of their own: readScopeSkill pairs a Meta with the function
// to run. The order of the list is the order of the calls below.
SkillList tier2Skills() {
  SkillList out;
  out.push_back(std::make_unique<readScopeSkill>(
      skills::Meta{"file_info", "Report line/byte stats for files in a scope (read-only).",
                   R"({"path": "src/", "include": "**/*.ts"})"},
      FileInfo));
  out.push_back(std::make_unique<diffFilesSkill>());
  out.push_back(std::make_unique<copyPathSkill>());
  out.push_back(std::make_unique<movePathSkill>());
  out.push_back(std::make_unique<deletePathsSkill>());
  out.push_back(std::make_unique<extractLinesMatchingSkill>());
  out.push_back(std::make_unique<readScopeSkill>(
      skills::Meta{"grep_context",
                   "Search file contents with path:line previews (read-only scout).",
                   R"({"pattern": "require", "path": "src/", "regex": false})"},
      GrepContext));
  return out;
}

}  // namespace skills
