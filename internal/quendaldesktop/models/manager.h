// The installed-models manager: registers GGUF files that exist on disk,
// downloads catalog entries in the background (progress, cancellation,
// SHA-256 check) and picks the installed model an agent profile names.
// One per process; every window shares it.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/quendaldesktop/models/installed.h"
#include "internal/quendaldesktop/models/model.h"
#include "internal/quendaldesktop/models/partial.h"
#include "internal/shared/core/context.h"
#include "internal/shared/core/error.h"
#include "internal/shared/core/filestamp.h"
#include "internal/shared/core/task_group.h"
#include "internal/shared/jsonutil/json.h"

namespace quendaldesktop::models {

// A download writes to "<file>.partial" (or "<file>.<n>.partial" while that
// name is taken: another download of that file name, or a file that is not
// ours) until it is complete and verified (partial.h).
inline constexpr std::string_view kPartialSuffix = ".partial";

// The progress of one download.
struct DownloadState {
  std::string id;  // catalog id
  std::string name;
  std::string status;  // "downloading", "installed", "failed" or "cancelled"
  int64_t bytes_downloaded = 0;
  int64_t bytes_total = 0;  // 0 or less when unknown
  std::string error;
};

jsonutil::Json ToJson(const DownloadState& s);

// What the program records of a model file it placed, to know it again
// before deleting it: which file (its origin) and which version of it (its
// size and modification time when placed; absent in records made before
// they were kept). Stored as {"device", "inode", "born", "size",
// "modifiedNs"}.
struct PlacedFile {
  core::FileOrigin origin;
  std::optional<int64_t> size;
  std::optional<int64_t> modified_ns;
};
jsonutil::Json ToJson(const PlacedFile& p);
core::Status FromJson(const jsonutil::Json& j, PlacedFile& p);

class Manager {
 public:
  Manager(std::string dir, std::string registry_path);
  // Cancels running downloads and waits for their tasks.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // The models folder.
  std::string Dir() const;
  // Creates the folder; later copies and downloads go there.
  core::Status SetDir(const std::string& dir);
  const std::string& RegistryPath() const { return registry_path_; }

  // The entries in file order, with `available` computed afresh.
  core::Result<std::vector<InstalledModel>> ListInstalled(const core::ContextPtr& ctx);
  // Records a GGUF file from disk (an absolute path), optionally copied into
  // the models folder under the folder's naming rule (placement.h). Unnamed,
  // the entry is called after its file, and gets a free "<id>-<n>" when
  // another file's entry has that id. Two copies of one file at once make
  // one copy: the second waits for the first and then uses its file.
  core::Result<InstalledModel> RegisterLocal(const std::string& name, const std::string& path,
                                             bool copy);
  // Drops the entry; a file the program placed (a copy or a download) is
  // deleted too, from the folder it was placed in (the models folder may
  // have changed since), unless another entry uses the same file.
  core::Status Remove(const std::string& id);

  // Test seams: `copy_started` runs when a copy into the folder begins,
  // `copy_waits` when a registration waits for a copy of the same file.
  struct Hooks {
    std::function<void()> copy_started;
    std::function<void()> copy_waits;
  };
  void SetHooksForTest(Hooks hooks);

  // Deletes the partial files of downloads and copies that a crash left
  // (partial.h: only those the program recorded making, and that no running
  // download holds); returns their names. Unfinished downloads are not
  // resumed: a new download starts from byte 0.
  std::vector<std::string> CleanStalePartials();

  // Starts downloading a catalog entry on a task of its own.
  core::Result<DownloadState> StartDownload(const Model& model);
  std::vector<DownloadState> Downloads() const;
  core::Status Cancel(const std::string& id);

  // The installed model for an agent profile's name and model.
  core::Result<InstalledModel> ResolveForAgent(const std::string& agent_name,
                                               const std::string& agent_model);

  // Cancels every running download and joins the tasks; later downloads
  // are refused.
  void Shutdown();

 private:
  void runDownload(const core::ContextPtr& ctx, const std::string& dir, const std::string& filename,
                   const std::string& id, const Model& model);
  // Downloads into a partial file made for `target`; on success `partial`
  // holds it, complete and still locked.
  core::Status fetchToFile(const core::ContextPtr& ctx, const std::string& id, const Model& model,
                           const std::string& target, std::optional<Partial>& partial,
                           std::string& digest);
  // Where the partial files being written are recorded.
  std::string partialsDir() const;
  void setDownload(const std::string& id, const std::function<void(DownloadState&)>& change);

  // Every writer of the models folder ends here: under files_mu_ the bytes
  // get their name by the folder's rule and the entry made for that path is
  // recorded, so that no removal can take a file between the two. Without
  // `incoming` only an existing file with the same bytes is used (nullopt
  // when there is none). `incoming` is kept in its place, or discarded; a
  // file placed for an entry that could not be recorded is removed too. An
  // entry records `copied` only for a file the program placed: the one it
  // moved in, or an existing one that another copied entry already has
  // (never a file of the user's that happens to hold the same bytes).
  using EntryFor = std::function<InstalledModel(const std::string& path)>;
  core::Result<std::optional<InstalledModel>> placeAndRecord(
      const std::string& dir, const std::string& base, const std::string& bytes, Partial* incoming,
      const EntryFor& entry_for, bool free_id);
  // Copies a file into the folder through placeAndRecord.
  core::Result<InstalledModel> copyAndRecord(const std::string& source, const std::string& dir,
                                             const EntryFor& entry_for, bool free_id);
  // Writes the entry, replacing the one with its id; with `free_id` an entry
  // of another file keeps its id and this one takes "<id>-<n>". A file the
  // program placed that the replaced entry used and no entry uses any more
  // is deleted, so no such file is left unlisted. Needs files_mu_.
  core::Result<InstalledModel> upsertLocked(InstalledModel entry, bool free_id);
  // Deletes the file of a dropped entry when the program placed it (in this
  // models folder or an earlier one), it is still the file placed there (its
  // origin, as recorded when it was placed; entries placed before origins
  // were recorded are judged by their path), it still holds what was placed
  // (its size and modification time then, where recorded: a file the user
  // overwrote in place stays) and no kept entry uses it.
  // Needs files_mu_ and mu_.
  void deleteIfUnusedLocked(const InstalledModel& dropped, const std::vector<InstalledModel>& kept);
  // The files the program placed, by path (in <appDir>/model-files.json).
  // Need files_mu_.
  std::map<std::string, PlacedFile> placedLocked() const;
  void savePlacedLocked(const std::map<std::string, PlacedFile>& placed) const;
  core::Result<std::vector<InstalledModel>> loadRegistryLocked() const;
  core::Status saveRegistryLocked(const std::vector<InstalledModel>& list) const;

  // Taken before mu_ by whatever names, records or deletes files of the
  // models folder; long copies and downloads run without it.
  std::mutex files_mu_;
  mutable std::mutex mu_;
  std::string dir_;
  const std::string registry_path_;
  std::map<std::string, DownloadState> downloads_;
  bool closed_ = false;
  // Source files (device, inode) being copied into the folder.
  std::set<std::pair<dev_t, ino_t>> copying_;
  std::condition_variable copy_done_;
  Hooks hooks_;
  // One task per model id. Declared last: the tasks end before the members
  // they use.
  core::TaskGroup tasks_{"model download"};
};

// A manager whose models folder is rid of stale unfinished downloads.
std::shared_ptr<Manager> NewManager(std::string dir, std::string registry_path);

}  // namespace quendaldesktop::models
