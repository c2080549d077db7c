// The records of the workspace browser: explorer entries, previews, search,
// replace and find-files requests and answers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/shared/core/filestamp.h"

namespace files {

// One explorer entry.
struct TreeItem {
  std::string path;  // workspace-relative, "/" separators
  std::string name;
  std::string kind;  // "file" or "directory"
  int64_t size = 0;
  std::string modified_at;  // RFC 3339, UTC, whole seconds
  bool is_blocked = false;
  std::string reason;
  bool ignored = false;  // git ignores the path (set by the list route)
};

// What a file looks like in the viewer.
struct Preview {
  std::string path;
  std::string name;
  std::string kind;  // "text", "binary", "blocked" or "missing"
  std::string language;
  std::string content;
  int64_t size = 0;
  std::string modified_at;
  bool truncated = false;
  std::string reason;
};

struct SearchRequest {
  std::string query;
  std::string path;  // start path; empty or "." = whole workspace
  bool case_sensitive = false;
  bool whole_word = false;
  bool use_regex = false;
  std::string include;  // comma-separated globs
  std::string exclude;
  bool use_ignore_files = false;  // honour the workspace root's .gitignore
  int max_results = 0;            // 0 or less: 200; at most 1000
};

struct SearchMatch {
  std::string path;
  int line = 0;
  int column = 0;  // 1-based, in characters
  std::string preview;
  std::string match_text;
};

struct SearchResponse {
  std::vector<SearchMatch> results;
  int files_scanned = 0;
  bool truncated = false;
  std::string reason;
};

struct ReplaceRequest : SearchRequest {
  std::string replacement;
  bool preserve_case = false;
};

struct ReplaceResponse {
  int files_changed = 0;
  int replacements = 0;
  bool truncated = false;
  std::string reason;
  // The files that had other names (hard links): the write gave each path
  // a file of its own, and the other names keep the old text.
  std::vector<std::string> split_links;
};

// One file as a replacement would leave it.
struct ReplaceFilePreview {
  std::string path;
  std::string content;
  int replacements = 0;
  // The version of the file the new content was made from (not sent): the
  // replacement is written only over that very version.
  core::FileStamp read;
};

struct ReplacePreview {
  std::vector<ReplaceFilePreview> files;  // in walk order
  ReplaceResponse counts;
};

// One find-files result.
struct FileMatch {
  std::string path;
  std::string name;
};

}  // namespace files
