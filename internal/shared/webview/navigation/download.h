// Where a window saves a download: a file name from what the page
// suggested, in the user's download folder, next to (never over) the files
// already there.
#pragma once

#include <string>
#include <string_view>

namespace navigation {

// The last path element of the suggestion, with separators and control
// characters replaced by "_" and leading dots dropped (no hidden files);
// "download" when nothing is left.
std::string SafeDownloadName(std::string_view suggested);

// `dir`/`name`, or the first free "stem (N).ext" beside it when that is
// taken.
std::string FreeDownloadPath(const std::string& dir, const std::string& name);

}  // namespace navigation
