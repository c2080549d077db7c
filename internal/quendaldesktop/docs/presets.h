// Workspace-level files of the thread store: which thread serves which tool
// area of the UI (`.quendal/preset-threads.json`) and the source-tree review
// marks (`.quendal/source-tree.json`). Every read and write of these two
// files holds the process-wide workspace-file lock.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/quendaldesktop/docs/session.h"
#include "internal/shared/core/error.h"
#include "internal/shared/core/filestamp.h"

namespace docs {

using PresetThreadKind = std::string;

// A kind that is none of the preset kinds.
inline const core::ErrorKind kErrUnknownPresetKind{"unknown preset thread kind"};

struct PresetGoal {
  std::string_view kind;
  std::string_view goal;
};

// The seven preset kinds with their seed goals, in the fixed kind order.
inline constexpr PresetGoal presetGoals[] = {
    {"git", "Source tree — git review"},
    {"deploy", "Deploy — workspace run plan"},
    {"terminal", "Terminal — commands & run help"},
    {"tests", "Tests — discover, run, and improve"},
    {"env", "Environment — per-app variables and secrets"},
    {"problems", "Problems — scan, triage, and fix issues"},
    {"coach", "Prompt coach — refine tasks before coding"},
};

struct PresetThreadsMeta {
  std::string git_session_id;
  std::string deploy_session_id;
  std::string terminal_session_id;
  std::string tests_session_id;
  std::string env_session_id;
  std::string problems_session_id;
  std::string coach_session_id;

  // The id field of a kind; nullptr for an unknown kind.
  std::string* IDFor(std::string_view kind);
  const std::string* IDFor(std::string_view kind) const;
};

struct SourceTreeMeta {
  std::string session_id;
  std::string last_review_head;
  std::string last_review_fingerprint;
};

jsonutil::Json ToJson(const PresetThreadsMeta& v);
core::Status FromJson(const jsonutil::Json& j, PresetThreadsMeta& v);
jsonutil::Json ToJson(const SourceTreeMeta& v);
core::Status FromJson(const jsonutil::Json& j, SourceTreeMeta& v);

// The lock over both workspace files, for the whole process.
std::mutex& workspaceFileLock();

// Reads `source-tree.json` of the workspace into `out`. A missing file gives
// an error that Is(core::kNotExist); undecodable content gives the decoder's
// error with whatever was decoded left in `out`.
core::Status LoadSourceTreeMeta(const std::string& workspace, SourceTreeMeta& out);

// The preset kind whose stored id is `id` ("" for none).
PresetThreadKind PresetThreadKindForSession(const std::string& workspace, std::string_view id);
// The stored thread id of a kind ("" for none or an unknown kind).
std::string PresetThreadSessionID(const std::string& workspace, std::string_view kind);

// A seed message opens a preset thread: kind "seed", or a user message whose
// content passes IsPresetSeedContent.
bool IsPresetSeed(const Message& message);
bool IsPresetSeedContent(std::string_view text);

// What tells a version of the two files from another, without reading
// them (none without a workspace).
std::vector<core::FileStamp> PresetFileStamps(const std::string& workspace);

// File access; the caller holds workspaceFileLock().
PresetThreadsMeta loadPresetThreadsMeta(const std::string& workspace);
core::Status savePresetThreadsMeta(const std::string& workspace, const PresetThreadsMeta& meta);
core::Status saveSourceTreeMeta(const std::string& workspace, const SourceTreeMeta& meta);

}  // namespace docs
