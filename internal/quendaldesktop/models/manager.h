// The installed-models manager: registers GGUF files that exist on disk,
// downloads catalog entries in the background (progress, cancellation,
// SHA-256 check) and picks the installed model an agent profile names.
// One per process; every window shares it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/quendaldesktop/models/installed.h"
#include "internal/quendaldesktop/models/model.h"
#include "internal/shared/core/context.h"
#include "internal/shared/core/error.h"
#include "internal/shared/core/task_group.h"
#include "internal/shared/jsonutil/json.h"

namespace quendaldesktop::models {

// A download writes to "<file>.partial" until it is complete and verified.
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
  // the models folder. A copy never replaces a file there: when another file
  // has its name it is stored as "<stem>-<n>.gguf", and the entry says so.
  core::Result<InstalledModel> RegisterLocal(const std::string& name, const std::string& path,
                                             bool copy);
  // Drops the entry; a file the program copied into the models folder is
  // deleted too, unless another entry uses the same file.
  core::Status Remove(const std::string& id);

  // Deletes the "<file>.partial" files of the models folder that no running
  // download holds (left by a crash); returns their names. Unfinished
  // downloads are not resumed: a new download starts from byte 0.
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
  core::Status fetchToFile(const core::ContextPtr& ctx, const std::string& id, const Model& model,
                           const std::string& partial, std::string& digest, int& locked_fd);
  void setDownload(const std::string& id, const std::function<void(DownloadState&)>& change);
  core::Status upsert(const InstalledModel& entry);
  core::Result<std::vector<InstalledModel>> loadRegistryLocked() const;
  core::Status saveRegistryLocked(const std::vector<InstalledModel>& list) const;

  mutable std::mutex mu_;
  std::string dir_;
  const std::string registry_path_;
  std::map<std::string, DownloadState> downloads_;
  bool closed_ = false;
  // One task per model id. Declared last: the tasks end before the members
  // they use.
  core::TaskGroup tasks_{"model download"};
};

// A manager whose models folder is rid of stale unfinished downloads.
std::shared_ptr<Manager> NewManager(std::string dir, std::string registry_path);

}  // namespace quendaldesktop::models
