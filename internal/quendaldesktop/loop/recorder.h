// How a loop's build step hands the model's answer to the pending-change
// store of its workspace: the proposals in the text become pending changes
// of the thread.
#pragma once

#include <string_view>

#include "internal/quendaldesktop/changes/types.h"
#include "internal/shared/core/context.h"
#include "internal/shared/core/error.h"

namespace loop {

class ChangeRecorder {
 public:
  virtual ~ChangeRecorder() = default;

  // The pending set that received the parsed files (it may also hold
  // earlier pending files of the thread); an empty set when no proposal
  // survived. Fails when the thread id is refused or the thread's change
  // file cannot be read or written, and when a named file's bytes could
  // not be restored exactly by an undo.
  virtual core::Result<changes::PendingChangeSet> RecordFromProposals(const core::ContextPtr& ctx,
                                                                      std::string_view session_id,
                                                                      std::string_view text) = 0;
};

}  // namespace loop
