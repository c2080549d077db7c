// The rg engine of content search and find-files: one child process (never
// a shell) per call, its output parsed and checked like the own walk's
// results.
#include <string.h>

#include <charconv>
#include <functional>
#include <set>

#include "internal/quendaldesktop/files/browser.h"
#include "internal/quendaldesktop/files/glob.h"
#include "internal/quendaldesktop/files/search_internal.h"
#include "internal/shared/core/files.h"
#include "internal/shared/core/strings.h"
#include "internal/shared/core/unicase.h"
#include "internal/shared/process/process.h"

namespace files {
namespace {

// find-files output beyond this is not scored; the own walk answers.
constexpr size_t kFindOutputCap = 256u << 20;

// rg run to its end within `timeout`; nullopt when it could not start or
// was killed (the context or the deadline ended). With `opts.on_stdout` its
// output is handed over as it comes, and the consumer may stop it.
std::optional<process::Captured> RunRG(const core::ContextPtr& ctx, const std::string& rg,
                                       const std::string& root, std::vector<std::string> args,
                                       std::chrono::milliseconds timeout,
                                       process::CaptureOptions opts) {
  core::ScopedContext run(core::WithTimeout(ctx, timeout));
  process::Spec spec;
  spec.path = rg;
  spec.argv = std::move(args);
  spec.cwd = root;
  opts.max_stderr = 64 * 1024;
  auto r = process::RunCapture(run.get(), spec, opts);
  if (!r || r->context_ended || (r->signaled && !r->stopped)) return std::nullopt;
  return std::move(*r);
}

// Splits output that comes in chunks into lines (without their "\n") for
// `fn`, which returns false once it has what it needs. A line longer than
// `max_line` voids the output.
class LineSplitter {
 public:
  LineSplitter(size_t max_line, std::function<bool(std::string_view)> fn)
      : max_line_(max_line), fn_(std::move(fn)) {}

  // False once `fn` said stop or a line was too long.
  bool Feed(std::string_view chunk) {
    while (!chunk.empty()) {
      size_t nl = chunk.find('\n');
      std::string_view piece = chunk.substr(0, nl);
      if (partial_.size() + piece.size() > max_line_) {
        too_long_ = true;
        return false;
      }
      if (nl == std::string_view::npos) {
        partial_.append(piece);
        return true;
      }
      chunk.remove_prefix(nl + 1);
      if (!partial_.empty()) {
        partial_.append(piece);
        piece = partial_;
      }
      bool more = fn_(piece);
      partial_.clear();
      if (!more) return false;
    }
    return true;
  }
  // The last line when the output did not end with "\n".
  void Finish() {
    if (!partial_.empty() && !too_long_) fn_(partial_);
    partial_.clear();
  }
  bool too_long() const { return too_long_; }

 private:
  const size_t max_line_;
  std::function<bool(std::string_view)> fn_;
  std::string partial_;
  bool too_long_ = false;
};

// Lower-cases `s` into `out`, ASCII in place and anything else through the
// Unicode mapping; true when every character kept its length in bytes.
bool LowerInto(std::string_view s, std::string& out) {
  out.resize(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) return core::LowerSameLength(s, out);
    out[i] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
  }
  return true;
}

bool ParseDecimal(std::string_view s, int& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// Calls fn for each line of out (without its "\n"); false when a line is
// longer than max_line. fn returns false to stop early.
template <typename Fn>
bool ForEachOutputLine(std::string_view out, size_t max_line, Fn&& fn) {
  size_t pos = 0;
  while (pos < out.size()) {
    size_t nl = out.find('\n', pos);
    size_t end = nl == std::string_view::npos ? out.size() : nl;
    if (end - pos > max_line) return false;
    if (!fn(out.substr(pos, end - pos))) return true;
    pos = end + 1;
  }
  return true;
}

}  // namespace

std::optional<std::string> rgPath() {
  auto p = process::LookPath("rg");
  if (!p) return std::nullopt;
  return *p;
}

std::string normalizeRGPath(std::string_view p) {
  p = core::TrimSpace(p);
  if (p.starts_with("./")) p.remove_prefix(2);
  return std::string(p);
}

std::optional<SearchResponse> searchWithRG(const core::ContextPtr& ctx, const Browser& b,
                                           const SearchRequest& req) {
  auto rg = rgPath();
  if (!rg) return std::nullopt;
  auto scope = searchScope(b.root(), req);
  if (!scope) return std::nullopt;
  // Nothing to search; the own walk would find nothing either.
  if (scope->kind == SearchScopeResult::kMissing || scope->kind == SearchScopeResult::kLink) {
    return SearchResponse{};
  }
  // "=" forms keep every value a value; --null ends the path with a NUL so
  // names holding ":" parse; --with-filename names the file even when the
  // start is one file; --no-config keeps a user's rg settings out.
  std::vector<std::string> args = {"rg",
                                   "--no-config",
                                   "--null",
                                   "--with-filename",
                                   "--line-number",
                                   "--column",
                                   "--no-heading",
                                   "--color=never",
                                   "--hidden",
                                   "--max-count=" + std::to_string(scope->cap)};
  if (!req.use_regex) args.push_back("--fixed-strings");
  args.push_back("--regexp=" + req.query);
  args.push_back(req.case_sensitive ? "--case-sensitive" : "--ignore-case");
  if (req.whole_word) args.push_back("--word-regexp");
  if (!req.use_ignore_files) {
    args.insert(args.end(), {"--no-ignore", "--no-ignore-parent", "--no-ignore-vcs"});
  }
  for (const auto& p : splitPatterns(req.include)) args.push_back("--glob=" + p);
  // A trailing "/" names folders of that name at any depth (not files), and
  // rg never holds the start path itself against it, as the own walk does.
  for (std::string_view name : ignoredDirs) args.push_back("--glob=!" + std::string(name) + "/");
  for (const auto& p : splitPatterns(req.exclude)) args.push_back("--glob=!" + p);
  for (const auto& p : scope->extra_exclude) args.push_back("--glob=!" + p);
  args.push_back("--");
  args.push_back(scope->start_rel.empty() ? "." : scope->start_rel);

  // rg's lines are taken as they come, and rg is stopped as soon as the
  // results reach the cap: a common word never waits for the whole tree.
  SearchResponse resp;
  std::set<std::string> files;
  const size_t cap = static_cast<size_t>(scope->cap);
  std::string trimmed_query = core::TrimSpaceCopy(req.query);
  size_t query_runes = core::RuneCount(req.query);
  LineSplitter lines(b.limits().rg_max_line, [&](std::string_view l) {
    size_t nul = l.find('\0');
    if (nul == std::string_view::npos) return true;
    std::string path = normalizeRGPath(l.substr(0, nul));
    std::string_view rest = l.substr(nul + 1);
    size_t c1 = rest.find(':');
    size_t c2 = c1 == std::string_view::npos ? c1 : rest.find(':', c1 + 1);
    if (c2 == std::string_view::npos) return true;
    if (path.empty() || path == "." || Blocked(path).blocked) return true;
    int line_no = 0, byte_col = 0;
    if (!ParseDecimal(rest.substr(0, c1), line_no) ||
        !ParseDecimal(rest.substr(c1 + 1, c2 - c1 - 1), byte_col)) {
      return true;
    }
    std::string_view text = rest.substr(c2 + 1);
    size_t before = std::min(static_cast<size_t>(std::max(byte_col - 1, 0)), text.size());
    size_t char_col = core::RuneCount(text.substr(0, before)) + 1;
    SearchMatch m;
    m.path = path;
    m.line = line_no;
    m.column = static_cast<int>(char_col);
    m.preview = capLine(text);
    if (req.use_regex || byte_col < 1 || before >= text.size()) {
      m.match_text = trimmed_query;
    } else {
      m.match_text = core::CutRunes(text.substr(before), query_runes);
    }
    files.insert(path);
    resp.results.push_back(std::move(m));
    if (resp.results.size() >= cap) {
      resp.truncated = true;
      resp.reason = "result limit reached";
      return false;
    }
    return true;
  });
  process::CaptureOptions opts;
  opts.on_stdout = [&](std::string_view chunk) { return lines.Feed(chunk); };
  auto run = RunRG(ctx, *rg, b.root(), std::move(args), b.limits().rg_search_timeout, opts);
  if (!run || lines.too_long()) return std::nullopt;
  if (!resp.truncated) {
    if (run->exit_code == 1) return SearchResponse{};
    if (run->exit_code != 0) return std::nullopt;
    lines.Finish();
  }
  resp.files_scanned = static_cast<int>(files.size());
  return resp;
}

std::optional<std::vector<FileMatch>> findFilesWithRG(const core::ContextPtr& ctx, const Browser& b,
                                                      const std::string& lower_query, int limit,
                                                      const std::string& start_rel) {
  auto rg = rgPath();
  if (!rg) return std::nullopt;
  // Without the .git/ exclusion rg --hidden lists the repository's own
  // files, which the own walk never enters.
  std::vector<std::string> args = {"rg",       "--no-config",   "--files",
                                   "--hidden", "--no-messages", "--glob=!.git/"};
  if (!start_rel.empty()) {
    args.push_back("--");
    args.push_back(start_rel);
  }
  process::CaptureOptions opts;
  opts.max_stdout = kFindOutputCap;
  auto run = RunRG(ctx, *rg, b.root(), std::move(args), b.limits().rg_find_timeout, opts);
  if (!run || run->exit_code != 0 || run->stdout_truncated) return std::nullopt;
  const std::string& out = run->stdout_data;
  // A line over the limit voids the whole answer.
  if (!ForEachOutputLine(out, b.limits().rg_max_line, [](std::string_view) { return true; })) {
    return std::nullopt;
  }
  std::vector<scoredMatch> found;
  // Scored in reused buffers; only a line that scores is copied and held
  // against the block list.
  std::string lower_path, lower_name;
  auto take = [&](std::string_view l) {
    std::string_view p = core::TrimSpace(l);
    if (p.starts_with("./")) p.remove_prefix(2);
    if (p.empty()) return true;
    size_t slash = p.rfind('/');
    size_t name_at = slash == std::string_view::npos ? 0 : slash + 1;
    std::string_view lower_name_view;
    if (LowerInto(p, lower_path)) {
      // Same length: the name's lower case is the tail of the path's.
      lower_name_view = std::string_view(lower_path).substr(name_at);
    } else {
      LowerInto(p.substr(name_at), lower_name);
      lower_name_view = lower_name;
    }
    int score = scoreFileMatch(lower_query, lower_name_view, lower_path);
    if (score <= 0) return true;
    std::string path(p);
    if (Blocked(path).blocked) return true;
    found.push_back(scoredMatch{std::move(path), core::BaseName(p), score});
    return true;
  };
  // Every score needs the query inside the path, so when the output keeps
  // its byte offsets in lower case, only the lines the query occurs in are
  // looked at: tens of thousands of lines, a few of them candidates.
  std::string lower_out;
  if (!lower_query.empty() && LowerInto(out, lower_out)) {
    size_t pos = 0;
    while (pos < lower_out.size()) {
      const void* hit = ::memmem(lower_out.data() + pos, lower_out.size() - pos, lower_query.data(),
                                 lower_query.size());
      if (!hit) break;
      size_t at = static_cast<size_t>(static_cast<const char*>(hit) - lower_out.data());
      size_t start = lower_out.rfind('\n', at);
      start = start == std::string::npos ? 0 : start + 1;
      size_t end = lower_out.find('\n', at);
      if (end == std::string::npos) end = lower_out.size();
      take(std::string_view(out).substr(start, end - start));
      pos = end + 1;
    }
  } else {
    ForEachOutputLine(out, b.limits().rg_max_line, take);
  }
  return rankMatches(std::move(found), limit);
}

}  // namespace files
