// The repo gist: a short Markdown overview of the open workspace (project
// kinds and roots, key files, common commands, documents worth reading, a
// two-level layout and a README excerpt) that agents read instead of listing
// the repository again. It is cached in the workspace's `.quendal` folder and
// rebuilt when HEAD moves or the cache is a week old. Functions only; the
// callers pass the git branch and HEAD, this package never runs git.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "internal/shared/core/context.h"
#include "internal/shared/core/error.h"

namespace repogist {

// The workspace's git state; both empty when it has no usable repository.
struct GitInfo {
  std::string branch;
  std::string head;
};

// The record of `repo-gist.meta.json`.
struct Meta {
  std::string generated_at;  // "generatedAt", RFC 3339, local time
  std::string git_head;      // "gitHead"
  std::string workspace;     // "workspace", the folder's base name
};

inline constexpr size_t maxGistChars = 3500;
inline constexpr std::chrono::hours maxCacheAge{24 * 7};
inline constexpr size_t maxReadmeChars = 1200;
inline constexpr size_t maxTopEntries = 24;
inline constexpr size_t maxChildrenPerDir = 14;
inline constexpr size_t maxCommands = 10;
inline constexpr size_t maxProjects = 16;
inline constexpr size_t maxRelatedPerProj = 6;
inline constexpr size_t maxDocs = 12;
inline constexpr size_t maxKeyFiles = 8;
inline constexpr size_t maxProjectCommands = 4;

inline constexpr std::string_view kCutMark = "\n…(truncated)…";
// Paths relative to the workspace.
inline constexpr std::string_view kGistPath = ".quendal/repo-gist.md";
inline constexpr std::string_view kMetaPath = ".quendal/repo-gist.meta.json";

// The text cut to `limit` characters (code points) with the cut mark, when it
// is longer; unchanged otherwise.
std::string capText(std::string_view text, size_t limit);

struct EnsureResult {
  std::string text;
  bool built = false;  // false when the cached gist was used
};

// The cached gist while it is fresh (same HEAD, at most maxCacheAge old),
// else a new build written to the cache. A blank workspace gives nothing.
core::Result<EnsureResult> Ensure(std::string_view workspace, const GitInfo& git);
// The same; a build the context ends fails (Is(kCanceled) or the deadline)
// and stores nothing.
core::Result<EnsureResult> Ensure(const core::ContextPtr& ctx, std::string_view workspace,
                                  const GitInfo& git);

struct RefreshResult {
  std::string text;  // the new build, also when storing it failed
  core::Status status;
};
// Builds anew and writes the cache.
RefreshResult Refresh(std::string_view workspace, const GitInfo& git);
RefreshResult Refresh(const core::ContextPtr& ctx, std::string_view workspace, const GitInfo& git);

// The cached text, capped at maxGistChars; "" when there is none.
std::string LoadCached(std::string_view workspace);

// The gist text; writes nothing. Its walks never enter the program's own
// folders (`.quendal`, the threads' loop documents in `docs/loops`) nor what
// the workspace's ignore rules exclude (commandrunner::ScanTree), and end
// once `ctx` does (the build then fails).
core::Result<std::string> Build(std::string_view workspace, const GitInfo& git);
core::Result<std::string> Build(const core::ContextPtr& ctx, std::string_view workspace,
                                const GitInfo& git);

}  // namespace repogist
