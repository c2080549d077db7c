// The file operation skills: statistics, a line diff of two files, proposed
// copies, moves and deletions, matching lines, and a content search with
// previews.
#pragma once

#include <string>
#include <string_view>

#include "internal/quendaldesktop/skills/framework.h"

namespace skills {

struct TextFile {
  std::string content;
  std::string path;  // resolved workspace path
};

// The whole text of the file a skill argument names: resolved like a scope
// path, not a folder, not blocked for the agent, a text file read whole.
core::Result<TextFile> readTextPath(const core::ContextPtr& ctx, const files::Browser& b,
                                    std::string_view raw);

// "lines=%d non_blank=%d bytes=%d" and the flags that apply.
std::string fileTextStats(std::string_view content);

}  // namespace skills
