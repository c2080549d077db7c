// The record of the temporary names this process's whole-file writes give
// (core::TempNameRecorder): a whole-file write names its new file for the
// moment before the rename, and a process killed in that moment leaves it
// (`.env.local.json.tmp-…` holds secrets). Each process keeps one ledger in
// the application folder's "temp-names" (made under a name of its own and
// held locked for the process's life) with the folder, name and file
// (device and inode) of every temporary name before it exists; the sweep at
// start removes, for ledgers no living process holds, exactly the files
// still named as recorded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/shared/core/context.h"
#include "internal/shared/core/error.h"
#include "internal/shared/core/files.h"
#include "internal/shared/core/removal.h"
#include "internal/shared/core/tempfiles.h"

namespace leftovers {

// The folder of the ledgers, relative to the application folder.
inline constexpr std::string_view kTempNamesFolder = "temp-names";

class TempNameLedger : public core::TempNameRecorder {
 public:
  // A new ledger of this process in `app_dir`, locked.
  static core::Result<std::unique_ptr<TempNameLedger>> Open(const std::string& app_dir);
  // Opens one and makes it the process's recorder for the rest of its life.
  static core::Status Install(const std::string& app_dir);

  uint64_t Naming(int dir, int fd, std::string_view name) override;
  void Done(uint64_t token) override;

 private:
  explicit TempNameLedger(core::Fd fd) : fd_(std::move(fd)) {}
  void append(const std::string& line);

  std::mutex mu_;
  core::Fd fd_;  // O_APPEND, locked
  uint64_t next_ = 0;
  size_t open_ = 0;  // names recorded and not done
};

// Removes what the ledgers in `ledgers` (the application folder's
// temp-names) of ended processes name, each only while its folder and the
// file at the name are still the very ones recorded, then the ledgers.
// Gives how many files went; stops when the context ends.
size_t SweepTempNames(const core::OwnRoot& ledgers,
                      const core::ContextPtr& ctx = core::Context::Background());

}  // namespace leftovers
