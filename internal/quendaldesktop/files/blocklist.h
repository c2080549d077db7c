// The fixed path rules of the workspace browser: which paths hold secrets,
// which folder names listings and walks skip, and the language id of a file.
// Pure text tests, no file-system access (AgentBlockedFile and
// HeldBackFromCommit alone read the start of a file).
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "internal/quendaldesktop/safepath/secretpath.h"

namespace files {

using BlockResult = safepath::BlockResult;

// The secret-path block list that holds for everyone (safepath::Blocked,
// which every reader that hands files on shares).
BlockResult Blocked(std::string_view rel);

// Blocked plus environment files and the credential files of common tools
// (safepath::AgentBlocked): the stricter list for the agent, the skills and
// what commits leave out.
BlockResult AgentBlocked(std::string_view rel);

// The text opens with a private key block (PEM, OpenSSH, PGP) or a PuTTY
// key, after leading blanks.
bool BeginsWithPrivateKey(std::string_view text);

// AgentBlocked, or a regular file below `root` (links followed only while
// they stay below it) whose content begins with a private key, whatever its
// name ("blocked: private key"): what the agent may not read, search,
// change or stage.
BlockResult AgentBlockedFile(const std::string& root, std::string_view rel);

// What a commit leaves out of the repository at `root`: an untracked path
// that AgentBlockedFile refuses.
bool HeldBackFromCommit(const std::string& root, std::string_view rel);

// Entry names that listings hide and tree walks never enter. Compared
// exactly and case-sensitively with an entry's own name.
inline constexpr std::array<std::string_view, 10> ignoredDirs = {
    ".git",  "node_modules", "vendor",   "dist",   "build",
    ".next", ".cache",       ".quendal", "target", "venv",
};
bool isIgnoredDir(std::string_view name);

// The language id shown with a preview; empty when the name is unknown.
std::string languageFor(std::string_view name);

}  // namespace files
