// Keeps the program's local artifacts (thread history, repo gist, mirrored
// loop documents) out of the workspace's git history.
#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/shared/core/error.h"

namespace workspace {

// Lines 2, 3, 4 and 7 are patterns; the others are layout (comments and a
// blank line).
inline constexpr std::array<std::string_view, 7> zorvakGitignoreLines = {
    "# Zorvak Tidewell — local agent session state (chat history; not for git)",
    ".quendal/sessions/",
    ".quendal/repo-gist.md",
    ".quendal/repo-gist.meta.json",
    "",
    "# Zorvak Tidewell — mirrored loop docs (regenerated; delete when thread is done)",
    "docs/loops/",
};

// The lines of <root>/.quendal/.gitignore: the per-user state the program
// keeps in the workspace's own folder (which threads serve the panels, the
// last source-tree review, package versions being staged, the mark that
// tells this folder apart where its file system keeps no birth time) never
// goes into a commit. What the folder shares with the team (env.json, packages,
// version.json) stays committable. Line 1 is layout.
inline constexpr std::array<std::string_view, 6> appFolderGitignoreLines = {
    "# Zorvak Tidewell — this user's own state (not for git)",
    "preset-threads.json",
    "source-tree.json",
    ".package-stage-*/",
    ".package-unpack-*/",
    "folder-mark",
};

// The wanted lines (trimmed) that `existing` lacks: layout lines (empty or
// starting with "#") always, pattern lines unless present exactly.
std::vector<std::string> missingLines(std::string_view existing,
                                      std::span<const std::string_view> wanted);

// Appends the artifact lines to <root>/.gitignore (creating it) when one of
// the patterns is missing; otherwise leaves the file untouched. A blank root
// does nothing. Written through safepath::Root's one way of writing: a
// .gitignore that leads outside the workspace, or into a git folder of any
// repository (core::RefuseInGitFolder: the git folders the program knows,
// and any folder git takes for a repository), through a symbolic link is
// refused; one that stays inside is written where it leads. Only over what
// was read: a file another program saved meanwhile stays, and the error
// says so. Runs no git: a folder opens before git answers.
core::Status EnsureZorvakArtifactsIgnored(std::string_view root);

// Appends the app folder's lines to <root>/.quendal/.gitignore (making the
// folder and the file) when one of its patterns is missing, the same way.
// Reached below the workspace without following a link; a link as the file
// is left as it is (an error says so), and so is a .quendal that is a git
// folder.
core::Status EnsureAppFolderIgnored(std::string_view root);

}  // namespace workspace
