// How a loop reaches the pending-change store of its workspace: the build
// step hands it the model's answer, whose proposals become pending changes of
// the thread, and the tests step reads the thread's pending changes to run
// the tests with them applied.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "internal/quendaldesktop/changes/types.h"
#include "internal/shared/core/context.h"
#include "internal/shared/core/error.h"

namespace changes {

class Recorder {
 public:
  virtual ~Recorder() = default;

  // The pending set that received the parsed files (it may also hold
  // earlier pending files of the thread); an empty set when no proposal
  // survived. Fails when the thread id is refused or the thread's change
  // file cannot be read or written, and when a named file's bytes could
  // not be restored exactly by an undo.
  virtual core::Result<PendingChangeSet> RecordFromProposals(const core::ContextPtr& ctx,
                                                             std::string_view session_id,
                                                             std::string_view text) = 0;

  // The thread's pending files by path over every pending set (a later
  // entry wins).
  virtual core::Result<std::map<std::string, PendingFileChange>> PendingByPath(
      const core::ContextPtr& ctx, std::string_view session_id) = 0;
};

}  // namespace changes
