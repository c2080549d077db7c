// Status, diffs, the file at HEAD, branch and HEAD, and the commit of one
// thread folder.
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <set>

#include "internal/quendaldesktop/gitstore/gitstore.h"
#include "internal/shared/core/files.h"
#include "internal/shared/core/strings.h"
#include "internal/shared/process/process.h"

namespace gitstore {
namespace {

// Every diff is plain text whatever the user's configuration says.
std::vector<std::string> DiffArgs(std::initializer_list<std::string> rest) {
  std::vector<std::string> args = {"diff", "--no-color", "--no-ext-diff"};
  args.insert(args.end(), rest);
  return args;
}

std::string RealPath(const std::string& p) {
  return core::RealPath(p).value_or(core::CleanPath(p));
}

// A path as the short status shows it with core.quotePath off: in double
// quotes with C escapes when it holds a control character, a double quote,
// a backslash or DEL, in plain double quotes when it holds a space, else as
// it is.
std::string ShortStatusPath(std::string_view path) {
  auto escaped = [](unsigned char c) { return c < 0x20 || c == '"' || c == '\\' || c == 0x7f; };
  bool quote = path.find(' ') != std::string_view::npos;
  for (unsigned char c : path) quote = quote || escaped(c);
  if (!quote) return std::string(path);
  std::string out = "\"";
  for (unsigned char c : path) {
    if (!escaped(c)) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    out.push_back('\\');
    if (c >= '\a' && c <= '\r') {
      out.push_back("abtnvfr"[c - '\a']);  // \a \b \t \n \v \f \r
    } else if (c == '"' || c == '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("{:03o}", c);
    }
  }
  out.push_back('"');
  return out;
}

// A boolean setting as git reads it: a bare key, "true", "yes", "on" or a
// number other than zero. git refuses other words, and so does its status.
bool ConfigTrue(const ConfigEntry& e) {
  if (!e.has_value) return true;
  std::string v = core::ToLowerASCII(core::TrimSpace(e.value));
  if (v == "true" || v == "yes" || v == "on") return true;
  char* end = nullptr;
  long n = std::strtol(v.c_str(), &end, 10);
  return !v.empty() && end != nullptr && *end == '\0' && n != 0;
}

}  // namespace

core::Result<std::string> safeRel(std::string_view path) {
  std::string_view p = core::TrimSpace(path);
  if (p.empty()) return core::Fail("path is required");
  if (p.starts_with("/")) return core::Fail("path must be relative to the repo root");
  // A NUL would silently cut the argument git receives.
  if (p.find('\0') != std::string_view::npos) return core::Fail("path contains a null byte");
  std::string clean = core::CleanPath(p);
  if (clean == ".." || clean.starts_with("../"))
    return core::Fail("path must not escape the repo root");
  return clean;
}

bool isUnmergedEntry(std::string_view x, std::string_view y) {
  return x == "U" || y == "U" || (x == "A" && y == "A") || (x == "D" && y == "D");
}

std::string classifyEntryCategory(std::string_view x, std::string_view y) {
  if (x == "?" && y == "?") return std::string(kUntracked);
  if (isUnmergedEntry(x, y)) return std::string(kUnmerged);
  if (x == " " || x == "?") return std::string(kUnstaged);
  return std::string(kStaged);
}

// Records of `status --porcelain -z` are "XY path" ended by NUL; a rename or
// copy is followed by one more record holding its old path. Paths come
// unquoted and exactly as stored, spaces and all.
std::vector<StatusEntry> parsePorcelainZ(std::string_view out) {
  std::vector<StatusEntry> entries;
  std::vector<std::string> records = core::Split(out, std::string_view("\0", 1));
  for (size_t i = 0; i < records.size(); ++i) {
    const std::string& rec = records[i];
    if (rec.size() <= 3) continue;
    std::string x = rec.substr(0, 1), y = rec.substr(1, 1);
    if (x == "R" || x == "C" || y == "R" || y == "C") ++i;  // skip the old path
    std::string path = rec.substr(3);
    if (path.empty()) continue;
    entries.push_back({path, x, y, classifyEntryCategory(x, y)});
  }
  return entries;
}

std::string shortStatusFromPorcelainZ(std::string_view out) {
  std::string text;
  std::vector<std::string> records = core::Split(out, std::string_view("\0", 1));
  for (size_t i = 0; i < records.size(); ++i) {
    const std::string& rec = records[i];
    if (rec.size() <= 3) continue;
    std::string_view xy = std::string_view(rec).substr(0, 2);
    std::string_view path = std::string_view(rec).substr(3);
    text += xy;
    text.push_back(' ');
    // A rename or copy names where it came from in the next record.
    if (xy.find_first_of("RC") != std::string_view::npos && i + 1 < records.size()) {
      text += ShortStatusPath(records[++i]);
      text += " -> ";
    }
    text += ShortStatusPath(path);
    text.push_back('\n');
  }
  return text;
}

bool Store::Available(const core::ContextPtr& ctx) const {
  if (!process::LookPath("git")) return false;
  Output out = run(ctx, {"rev-parse", "--is-inside-work-tree"});
  return out.status && core::TrimSpace(out.text) == "true";
}

std::optional<std::string> Store::WorkTreePrefix(const core::ContextPtr& ctx) const {
  if (!process::LookPath("git")) return std::nullopt;
  Output out = run(ctx, {"rev-parse", "--is-inside-work-tree", "--show-prefix"});
  if (!out.status) return std::nullopt;
  std::vector<std::string> lines = core::Split(out.text, "\n");
  if (lines.empty() || core::TrimSpace(lines[0]) != "true") return std::nullopt;
  return lines.size() > 1 ? lines[1] : std::string();
}

bool Store::IsRepoRoot(const core::ContextPtr& ctx) const {
  if (!process::LookPath("git")) return false;
  Output out = run(ctx, {"rev-parse", "--is-inside-work-tree", "--show-toplevel"});
  if (!out.status) return false;
  std::vector<std::string> lines = core::Split(core::TrimSpace(out.text), "\n");
  if (lines.size() != 2 || lines[0] != "true") return false;
  return RealPath(lines[1]) == RealPath(repo_root_);
}

core::Result<std::string> Store::Status(const core::ContextPtr& ctx,
                                        std::string_view rel_path) const {
  std::string rel = TRY(safeRel(rel_path));
  Output out = run(ctx, {"status", "--short", "--", rel});
  if (!out.status) return std::unexpected(out.status.error());
  return std::move(out.text);
}

core::Result<std::vector<StatusEntry>> Store::StatusEntries(const core::ContextPtr& ctx) const {
  return parsePorcelainZ(TRY(StatusPorcelainZ(ctx)));
}

core::Result<std::string> Store::StatusPorcelainZ(const core::ContextPtr& ctx) const {
  Output out = run(ctx, {"status", "--porcelain", "-z"});
  if (!out.status) return std::unexpected(out.status.error());
  return std::move(out.text);
}

core::Result<std::string> Store::ShortStatusAtTop(const core::ContextPtr& ctx,
                                                  std::string_view porcelain_z) const {
  if (!shortStatusNeedsGit(ctx, porcelain_z)) return shortStatusFromPorcelainZ(porcelain_z);
  return Status(ctx, ".");
}

bool Store::shortStatusNeedsGit(const core::ContextPtr& ctx, std::string_view porcelain_z) const {
  // A changed entry that is a folder is a submodule (git tracks no other
  // folders), and git's letter for it depends on what changed inside.
  for (const auto& e : parsePorcelainZ(porcelain_z)) {
    struct stat st {};
    if (e.y == "M" && lstat(core::JoinPath(repo_root_, e.path).c_str(), &st) == 0 &&
        S_ISDIR(st.st_mode)) {
      return true;
    }
  }
  // status.branch asks for the branch line. The configuration listing every
  // guarded run reads anyway says it (kept while its files stay as they
  // were); the last setting wins.
  bool timed_out = false;
  auto listing = configListing(ctx, true, &timed_out);
  if (!listing) return false;
  bool branch = false;
  for (const auto& e : parseConfigList(*listing)) {
    if (e.key == "status.branch") branch = ConfigTrue(e);
  }
  return branch;
}

std::set<std::string> Store::IgnoredPaths(const core::ContextPtr& ctx,
                                          const std::vector<std::string>& paths) const {
  std::set<std::string> ignored;
  if (paths.empty()) return ignored;
  std::string input;
  for (const auto& p : paths) {
    input += p;
    input.push_back('\0');
  }
  // Exit code 1 means none is ignored; any failure reads as "none".
  Raw raw = exec(ctx, {"check-ignore", "--stdin", "-z"}, false, &input);
  if (raw.failed_start || raw.signaled || raw.exit_code != 0) return ignored;
  for (auto& p : core::Split(raw.out, std::string_view("\0", 1))) {
    if (!p.empty()) ignored.insert(std::move(p));
  }
  return ignored;
}

std::vector<std::string> Store::IgnoredFolders(const core::ContextPtr& ctx, bool* git_ran) const {
  std::vector<std::string> folders;
  Raw raw =
      exec(ctx, {"ls-files", "-z", "--others", "--ignored", "--exclude-standard", "--directory"},
           false, nullptr);
  if (git_ran) *git_ran = !raw.failed_start;
  if (raw.failed_start || raw.signaled || raw.exit_code != 0) return folders;
  std::vector<std::string> listed;
  for (auto& p : core::Split(raw.out, std::string_view("\0", 1))) {
    if (p.size() > 1 && p.back() == '/') listed.push_back(p.substr(0, p.size() - 1));
  }
  // The list also names untracked folders that hold only ignored entries;
  // only what a pattern ignores counts, and only the top-most of those.
  std::set<std::string> ignored = IgnoredPaths(ctx, listed);
  for (const auto& p : ignored) {
    bool nested = false;
    for (const auto& q : folders) nested = nested || p.starts_with(q + "/");
    if (!nested) folders.push_back(p);
  }
  return folders;
}

core::Result<std::string> Store::FileDiff(const core::ContextPtr& ctx, std::string_view rel_path,
                                          std::string_view category) const {
  std::string rel = TRY(safeRel(rel_path));
  std::vector<std::string> args;
  if (category == kStaged) {
    args = DiffArgs({"--cached", "--unified=3", "--", rel});
  } else if (category == kUntracked) {
    args = DiffArgs({"--no-index", "--unified=3", "--", "/dev/null", rel});
  } else if (category == kUnmerged) {
    auto sides = TRY(MergeFileSides(ctx, rel));
    if (sides.ours == sides.theirs) return std::string("(no diff between ours and theirs)");
    return std::string(
        "--- ours\n+++ theirs\n(conflict markers in working copy — resolve in merge editor)\n");
  } else {
    args = DiffArgs({"--unified=3", "--", rel});
  }
  Output out = runDiff(ctx, args);
  if (!out.status) return std::unexpected(out.status.error());
  return std::move(out.text);
}

core::Result<std::string> Store::FileAtHead(const core::ContextPtr& ctx,
                                            std::string_view rel_path) const {
  std::string rel = TRY(safeRel(rel_path));
  return showFile(ctx, "HEAD:" + rel);
}

core::Result<std::string> Store::DiffScope(const core::ContextPtr& ctx,
                                           std::string_view scope) const {
  std::string_view s = core::TrimSpace(scope);
  std::vector<std::string> args = DiffArgs({"--unified=3"});
  if (!s.empty() && s != ".") {
    std::string rel = TRY(safeRel(s));
    args.push_back("--");
    args.push_back(rel);
  }
  Output out = runDiff(ctx, args);
  if (!out.status) return std::unexpected(out.status.error());
  return std::move(out.text);
}

core::Result<std::string> Store::DiffStat(const core::ContextPtr& ctx) const {
  Output out = run(ctx, DiffArgs({"--stat"}));
  if (!out.status) return std::unexpected(out.status.error());
  return std::move(out.text);
}

std::string Store::CurrentBranch(const core::ContextPtr& ctx) const {
  Output out = run(ctx, {"rev-parse", "--abbrev-ref", "HEAD"});
  return out.status ? core::TrimSpaceCopy(out.text) : "";
}

std::string Store::CurrentHEAD(const core::ContextPtr& ctx) const {
  Output out = run(ctx, {"rev-parse", "--short", "HEAD"});
  return out.status ? core::TrimSpaceCopy(out.text) : "";
}

core::Result<ThreadCommitResult> Store::Commit(const core::ContextPtr& ctx,
                                               std::string_view session_rel_path,
                                               std::string_view message,
                                               const BlockedFunc& blocked) const {
  std::string rel = TRY(safeRel(session_rel_path));
  // Only a thread folder: the forced add below must never take the ignored
  // files of the rest of the tree.
  if (!rel.starts_with(".quendal/sessions/")) return core::Fail("not a thread folder: " + rel);
  std::string msg(message);
  if (core::TrimSpace(msg).empty()) {
    auto now = std::chrono::time_point_cast<std::chrono::seconds>(core::Now());
    msg = fmt::format("quendal-desktop: update session docs ({})", core::FormatRFC3339(now, true));
  }
  ThreadCommitResult res;
  auto stage_and_commit = [&]() -> core::Status {
    // What the forced add takes: changed files and every untracked one,
    // ignored or not ("?" marks those). Untracked files that look like
    // secrets stay out, as in a workspace commit.
    std::vector<std::string> take;
    if (blocked) {
      Output listed =
          run(ctx, {"ls-files", "-z", "-t", "--others", "--modified", "--deleted", "--", rel});
      if (!listed.status) return core::Fail(listed.status.error().Wrap("git ls-files"));
      std::set<std::string> seen;
      for (const auto& rec : core::Split(listed.text, std::string_view("\0", 1))) {
        if (rec.size() < 3 || !seen.insert(rec.substr(2)).second) continue;
        std::string path = rec.substr(2);
        if (rec[0] == '?' && blocked(path)) {
          res.blocked.push_back(std::move(path));
        } else {
          take.push_back(std::move(path));
        }
      }
    }
    if (res.blocked.empty()) {
      // The thread folder is the app's own and its .gitignore lines keep it
      // out of ordinary commits; this commit exists to take it, so it is
      // added even though ignored. --force reaches nothing outside the folder.
      Output add = run(ctx, {"add", "--force", "--", rel});
      if (!add.status) return core::Fail(add.status.error().Wrap("git add"));
    } else if (take.empty()) {
      res.output = "nothing to commit";
      return {};
    } else {
      (void)TRY_WRAP(stageList(ctx, take, true), "git add");
    }
    Output commit = run(ctx, {"commit", "-m", msg, "--", rel});
    res.output = std::move(commit.text);
    if (commit.status || nothingToCommit(res.output)) return {};
    return core::Fail(commit.status.error().Wrap("git commit"));
  };
  TRY(keepIndexOnFailure(ctx, stage_and_commit));
  return res;
}

}  // namespace gitstore
