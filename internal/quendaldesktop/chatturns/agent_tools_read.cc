// The reading tools: read_file, list_files and search_workspace.
#include <fmt/core.h>

#include <map>

#include "internal/quendaldesktop/chatturns/agent_tools_internal.h"
#include "internal/quendaldesktop/files/browser.h"
#include "internal/quendaldesktop/skills/explore.h"
#include "internal/shared/core/files.h"
#include "internal/shared/core/strings.h"

namespace quendaldesktop::chatturns {
namespace {

// Answers the agent's requests to read a file, list a directory or search contents, as text that
// helps it choose the next step. Missing required arguments and failed Read or Search calls are
// errors, while bad paths, blocked files and absent files come back as normal results. The three
// tool functions normalise the path first and consult the blocklist before showing file contents.
// Pending proposals are laid over the disk view in readFile and listFiles, but searchWorkspace
// reports only what Search returns. missingFileAnswer() is the last resort of readFile, for a path
// with neither a file nor a proposal.
constexpr int kSearchResults = 80;

bool isBlank(std::string_view s) { return core::TrimSpace(s).empty(); }

// The directory part of a relative path; "" at the workspace root.
std::string dirOf(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? "" : std::string(path.substr(0, slash));
}

// The answer for a path that does not exist: the one file of that name
// elsewhere, a list of candidates, or how to find a real path.
std::string missingFileAnswer(const core::ContextPtr& ctx, const AgentToolKit& kit,
                              const std::string& requested, const std::string& norm,
                              const files::Preview& preview) {
  const files::Browser& b = *kit.files;
  std::string name(baseNameOf(preview.path.empty() ? norm : preview.path));
  std::string dir = dirOf(preview.path.empty() ? norm : preview.path);
  std::vector<std::string> matches = findByBaseName(ctx, b, name);
  // Another file is shown only when it is the sole match, differs from the path just found
  // missing, and passes the blocklist; readFile judged the requested path, not this one. A request
  // for "lib/a.go" when only "src/a.go" exists returns the latter's contents under a note. With
  // two or more matches the agent has to choose.
  if (matches.size() == 1 && matches.front() != norm && !agentRefusal(b, matches.front()).blocked) {
    const std::string& real = matches.front();
    auto other = b.Read(real);
    // A match that cannot be read or is not text falls through to the lookup answer, which gives
    // its path without contents.
    if (other && other->kind == "text") {
      if (!isBlank(other->content)) {
        return fmt::format(
            "(Note: {} did not exist. The real file is at {} — showing its contents.)\n\n{}",
            requested, real, other->content);
      }
      return fmt::format("{} is empty. (Note: {} did not exist; read the real file at {} instead.)",
                         real, requested, real);
    }
  }
  if (!matches.empty()) return formatPathLookup(requested, name, matches);
  return fmt::format(
      "Cannot read {}: file not found, and no file named {} exists in the workspace. Use "
      "list_files "
      "on {} to see what is actually there, then continue with a real path.",
      requested, core::GoQuote(name), core::GoQuote(dir));
}

core::Result<std::string> readFile(const core::ContextPtr& ctx, const AgentToolKit& kit,
                                   const ::agentloop::Args& args) {
  const files::Browser& b = *kit.files;
  std::string path = textArg(args, "path");
  if (path.empty()) return core::Fail("missing required arg: path");

  auto norm = b.NormalizePath(path);
  // The path cannot be used as it stands, but its last element may still lead to the file: a
  // rejected path ending in "src/a.go" is looked up as "a.go".
  if (!norm) {
    std::string name(baseNameOf(path));
    std::vector<std::string> matches = findByBaseName(ctx, b, name);
    if (!matches.empty()) return formatPathLookup(path, name, matches);
    return fmt::format("Cannot read {}: {}", path, norm.error().message());
  }
  // This has to stay ahead of the listing, the proposal lookup and the read, so that a blocked
  // path yields only the refusal and none of its contents.
  if (auto refused = agentRefusal(b, *norm); refused.blocked) {
    return fmt::format("Cannot read {}: {}", *norm, refused.reason);
  }
  // A failed Info is not final: control goes on to Read, whose preview can report the path as
  // missing.
  if (auto info = b.Info(*norm); info && info->kind == "directory") {
    auto listing = skills::FormatDirectoryListing(b, *norm);
    if (!listing) return fmt::format("Cannot list {}: {}", *norm, listing.error().message());
    return fmt::format(
        "{} is a directory (not a file). Contents — use list_files or run_skill explore_path next "
        "time:\n{}",
        *norm, *listing);
  }

  files::Preview preview = TRY(b.Read(*norm));
  // Missing paths are included because a proposed new file is not on disk yet. Were the missing
  // case answered first, the agent would be told that a file it has just proposed does not exist.
  if (preview.kind == "missing" || preview.kind == "text") {
    if (auto pending = pendingProposal(ctx, kit, *norm)) {
      if (pending->change_type == "deleted") {
        return fmt::format(
            "{} is PROPOSED for deletion (pending in the Changes panel). It still exists on disk "
            "until the user Keeps the change.",
            *norm);
      }
      // Whitespace-only contents count as empty, here and for files on disk below, so the agent
      // gets a sentence instead of a blank result.
      if (!isBlank(pending->after)) {
        return "[PROPOSED change — pending in the Changes panel, not yet on disk]\n" +
               pending->after;
      }
      return fmt::format("{} has a PROPOSED change (pending) with empty contents.", *norm);
    }
  }
  if (preview.kind == "text") {
    if (!isBlank(preview.content)) return preview.content;
    return fmt::format("{} is empty.", preview.path);
  }
  if (preview.kind == "missing") return missingFileAnswer(ctx, kit, path, *norm, preview);
  return fmt::format("Cannot read {}: {}", *norm,
                     preview.reason.empty() ? preview.kind : preview.reason);
}

core::Result<std::string> listFiles(const core::ContextPtr& ctx, const AgentToolKit& kit,
                                    const ::agentloop::Args& args) {
  const files::Browser& b = *kit.files;
  // The path is optional here, unlike in readFile: an absent one becomes "", the workspace root.
  auto norm = b.NormalizePath(textArg(args, "path"));
  if (!norm) return fmt::format("Cannot list files: {}", norm.error().message());

  auto items = b.List(*norm);
  if (!items) {
    std::string name(baseNameOf(*norm));
    std::vector<std::string> matches = findByBaseName(ctx, b, name);
    if (!matches.empty()) return formatPathLookup(*norm, name, matches);
    return fmt::format(
        "Cannot list {}: no such directory. Use list_files on \"\" to see the workspace root and "
        "pick a real path.",
        *norm);
  }

  std::vector<std::string> lines;
  std::set<std::string> on_disk;
  for (const auto& item : *items) {
    if (item.kind == "directory") {
      lines.push_back(item.name + "/");
      continue;
    }
    // Recorded before the block check, so a blocked file also counts as on disk when the set goes
    // to pendingChildNames().
    on_disk.insert(item.name);
    if (auto refused = agentRefusal(b, item.path); refused.blocked) {
      lines.push_back(fmt::format("{} (blocked: {})", item.name, refused.reason));
      continue;
    }
    auto info = b.Info(item.path);
    // A failed Info shows as 0 bytes, so one such entry does not end the whole listing.
    lines.push_back(fmt::format("{} ({} bytes)", item.name, info ? info->size : 0));
  }
  // Proposed names are added before the emptiness test, so a directory that holds nothing but
  // proposals is not called empty.
  for (const auto& name : pendingChildNames(ctx, kit, *norm, on_disk)) {
    lines.push_back(name + " (proposed — pending)");
  }
  if (lines.empty()) return std::string("(empty directory)");
  return core::Join(lines, "\n");
}

core::Result<std::string> searchWorkspace(const core::ContextPtr& ctx, const AgentToolKit& kit,
                                          const ::agentloop::Args& args) {
  const files::Browser& b = *kit.files;
  std::string query = textArg(args, "query");
  if (query.empty()) return core::Fail("missing required arg: query");
  auto norm = b.NormalizePath(textArg(args, "path"));
  if (!norm) return fmt::format("Cannot search workspace: {}", norm.error().message());

  files::SearchRequest req;
  req.query = query;
  req.path = *norm;
  req.max_results = kSearchResults;
  files::SearchResponse res = TRY(b.Search(ctx, req));

  std::vector<std::string> lines;
  std::map<std::string, bool> refused;  // by path, each file judged once
  for (const auto& m : res.results) {
    // Environment files and private keys hold secrets the agent may not see.
    auto [it, fresh] = refused.try_emplace(m.path, false);
    // try_emplace inserts only an unseen path, so three matches in one file cost one blocklist
    // check and two map lookups.
    if (fresh) it->second = files::AgentBlockedFile(b.root(), m.path).blocked;
    if (it->second) continue;
    lines.push_back(fmt::format("{}:{}: {}", m.path, m.line, m.preview));
  }
  // This also covers the case where matches were found but each was refused; the file count still
  // comes from the whole search.
  if (lines.empty()) {
    return fmt::format("No matches for {} (scanned {} files).", core::GoQuote(query),
                       res.files_scanned);
  }
  // The size is read before the heading is inserted, so it counts only the lines shown: 80 results
  // with 5 in blocked files give "75 match(es)". The result cap applies before the filter, so
  // refused matches use up part of it.
  lines.insert(lines.begin(),
               fmt::format("{} match(es) for {}:", lines.size(), core::GoQuote(query)));
  if (res.truncated) lines.push_back(fmt::format("({})", res.reason));
  return core::Join(lines, "\n");
}

}  // namespace

::agentloop::Tool readFileTool(ToolKit kit) {
  return kitTool("read_file", "Read a UTF-8 text file from the workspace.",
                 R"({"path": "relative/path/to/file"})", std::move(kit), readFile);
}

::agentloop::Tool listFilesTool(ToolKit kit) {
  return kitTool("list_files",
                 "List files and directories under a workspace path (use \"\" for the root).",
                 R"({"path": "relative/dir"})", std::move(kit), listFiles);
}

::agentloop::Tool searchWorkspaceTool(ToolKit kit) {
  // The keys in the hint are the ones searchWorkspace() passes to textArg. A key renamed in only
  // one of the two places would be read as "", which fails for query and widens the search to the
  // root for path.
  return kitTool("search_workspace", "Search file contents across the workspace for a string.",
                 R"({"query": "text to find", "path": "optional/subdir"})", std::move(kit),
                 searchWorkspace);
}

}  // namespace quendaldesktop::chatturns
