// Checks for the names that become file-system paths: thread ids (folder
// names) and document names (file names inside a thread folder).
#pragma once

#include <string>
#include <string_view>

#include "internal/shared/core/error.h"

namespace docs {

// A thread id is one plain path element: not empty, not ".", no "/", no
// "..", and no NUL or other control character. Fails with
// "invalid session id: %q".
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
