// Checks for the names that become file-system paths: thread ids (folder
// names) and document names (file names inside a thread folder).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/shared/core/error.h"

namespace docs {

// The longest thread id: it names the thread's folder and files named
// after it in the application folder, which must fit a file name.
inline constexpr size_t kMaxSessionIDBytes = 128;

// A thread id is one plain path element: not empty, not ".", no "/", no
// "..", no NUL or other control character, and at most
// kMaxSessionIDBytes bytes. Fails with "invalid session id: %q".
core::Status ValidateSessionID(std::string_view id);

// The document-name rule: trims the name; blank fails with "doc name is
// required"; a name that is not one plain file name fails with
// "invalid doc name: %q". Gives the trimmed name.
core::Result<std::string> docName(std::string_view name);

// Names copied into the loop-document mirror, compared without regard to
// letter case: goal.md, chunks.md and round-*.md.
bool shouldMirrorLoopDoc(std::string_view name);

// "docs/loops/<id>", relative to the workspace.
std::string LoopDocsRelDir(std::string_view id);

}  // namespace docs
