// The deployments of one workspace and the events of their steps, kept in
// <workspace>/.quendal/deployments/deployments.json (records newest first,
// events oldest first; neither list is ever trimmed; owner-only, and the
// folder ignores itself for git). Secret values never reach the file or a
// reader: variables with secret names are masked, and their values and
// secret-looking text are masked in failures and events. The store also owns
// the pipeline tasks of the deployments it keeps: they end when the store is
// shut down (workspace switch, application end) or destroyed.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/shared/core/context.h"
#include "internal/shared/core/error.h"
#include "internal/shared/core/files.h"
#include "internal/shared/core/filestamp.h"
#include "internal/shared/core/removal.h"
#include "internal/shared/core/task_group.h"
#include "internal/shared/deployments/records.h"

namespace quendaldesktop::deployments {

using ::deployments::Component;
using ::deployments::Deployment;
using ::deployments::Event;

inline const core::ErrorKind kErrDeploymentNotFound{"deployment not found"};

// Why a pipeline was ended, as the pipeline finds it in its context.
struct CancelNote {
  std::string why;
  // The one who ended it records the deployment's final state (a stop or a
  // destroy); otherwise the pipeline marks it failed itself.
  bool settled_by_caller = false;
};
// The note of a pipeline's context once it was ended; nullopt before.
std::optional<CancelNote> CancelReason(const core::ContextPtr& ctx);

inline constexpr std::string_view kShutdownReason =
    "the workspace was closed or the application is shutting down";

// Background tasks keyed by deployment id, each under a context of its own.
class Pipelines {
 public:
  Pipelines() = default;
  ~Pipelines();
  Pipelines(const Pipelines&) = delete;
  Pipelines& operator=(const Pipelines&) = delete;

  // Runs fn on a task of its own; false (and nothing runs) after Shutdown.
  bool Start(const std::string& id, std::function<void(const core::ContextPtr&)> fn);
  // Ends the task of that deployment, if one runs, and waits for it. The
  // caller records the deployment's state afterwards; `why` is what the
  // pipeline logs.
  void Cancel(const std::string& id, std::string_view why = "cancelled");
  // Waits until the task of that deployment (if any) has ended by itself.
  void Wait(const std::string& id);
  // Ends every task and waits for them; later starts are refused.
  void Shutdown();

 private:
  struct Note {
    std::mutex mu;
    std::optional<CancelNote> value;
  };
  friend std::optional<CancelNote> CancelReason(const core::ContextPtr& ctx);
  static void settle(Note& n, CancelNote why);

  std::mutex mu_;
  bool closed_ = false;
  // The notes of the running tasks, by deployment id.
  std::map<std::string, std::shared_ptr<Note>> notes_;
  // Declared last: its tasks end before the notes go.
  core::TaskGroup tasks_{"deployment pipeline"};
};

class Store {
 public:
  // `root` is the folder <workspace>/.quendal/deployments; with the
  // workspace given, writes reach it from there without a link. `app_dir`,
  // the application's folder, keeps the key of the label that marks the
  // containers this program starts (none: no container counts as ours).
  explicit Store(std::string root, std::string workspace = "", std::string app_dir = "");
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const std::string& root() const { return root_; }
  std::string path() const;
  // The folder as writes reach it (core::PathBelow).
  core::PathBelow below() const { return core::SplitBelow(workspace_, root_); }

  // Every record, newest first.
  core::Result<std::vector<Deployment>> List(const core::ContextPtr& ctx);
  // The events of one deployment, oldest first; none for an unknown id.
  core::Result<std::vector<Event>> Events(const core::ContextPtr& ctx, std::string_view id);
  // kErrDeploymentNotFound when no record has that id.
  core::Result<Deployment> Get(const core::ContextPtr& ctx, std::string_view id);
  // Stores a new record first and its events last; fills an empty id and
  // creation time and stamps the update time.
  core::Result<Deployment> Create(const core::ContextPtr& ctx, const std::vector<Event>& events,
                                  Deployment record);
  // Replaces the record with the same id whole (its creation time kept) and
  // appends the events.
  core::Result<Deployment> Update(const core::ContextPtr& ctx, const std::vector<Event>& events,
                                  Deployment record);

  // The secret variable values this store has seen for a deployment since
  // it was made (the file keeps them masked).
  std::vector<std::string> SecretValues(std::string_view id);

  // Files of the store's own below its folder (a deployment's "<id>/..."),
  // written and read without following a link at any level; a missing file,
  // or one reached through a link, reads as kNotExist.
  core::Status WriteOwnFile(std::string_view rel, std::string_view data, mode_t mode = 0644);
  core::Result<std::string> ReadOwnFile(std::string_view rel);
  // A folder of the store's own (made when missing), opened the same way.
  core::Result<core::Fd> MakeOwnDir(std::string_view rel);
  // Takes the lock file `rel` of the store's folder without waiting (flock,
  // so other processes see it too): held while the result lives; nullptr
  // while someone else holds it.
  core::Result<std::shared_ptr<core::Fd>> TryLock(std::string_view rel);

  // The label ("key=value") that marks a container this program started for
  // the deployment `id`. Its value comes from a key kept in the
  // application's folder, never in the workspace, so a record that came
  // with a folder (or an earlier version's) cannot name a container that
  // counts as ours: only a container carrying this label is stopped,
  // removed or adopted. The value is bound to the folder's identity too,
  // so a copy of the folder never counts the original's container as its.
  core::Result<std::string> OwnerLabel(std::string_view id);

  // Records the program acts on by itself after a restart (a repair to
  // finish), kept in the application's folder, never in the workspace (a
  // record there may have come with the folder): in a folder of this
  // workspace's, named by its identity (provenance::RecordsName: a rename,
  // a move or a bind mount reaches the same one), owner-only. Read and
  // removed only
  // in a folder of ours that nobody else can write (core::OwnRoot); a
  // missing record Is(kNotExist). `name` is a plain file name.
  core::Status WriteAppRecord(std::string_view name, std::string_view data);
  core::Result<std::string> ReadAppRecord(std::string_view name);
  core::Status RemoveAppRecord(std::string_view name);
  // Where that record is, for messages.
  std::string AppRecordPath(std::string_view name) const;
  // The folder of a deployment's image builds in this workspace's folder of
  // the application's (the copies they build from never lie in the
  // workspace): made when missing, owner-only, reached without a link.
  // OpenAppDir opens it only in a folder of ours that nobody else can write
  // (core::OwnRoot). `id` is a plain name.
  core::Result<core::Fd> MakeAppDir(std::string_view id);
  core::Result<core::Fd> OpenAppDir(std::string_view id);
  std::string AppDirPath(std::string_view id) const;

  Pipelines& pipelines() { return pipelines_; }
  // Ends the running pipelines of this store (a workspace switch).
  void Shutdown() { pipelines_.Shutdown(); }

 private:
  struct state {
    std::vector<Deployment> deployments;
    std::vector<Event> events;
    bool existed = false;  // the file was there when it was read
    core::FileStamp read;  // the version read
  };
  // The cross-process lock of the file, held while it is read, changed and
  // written.
  core::Result<core::Fd> lockFile() const;
  // Reads, changes (fn) and writes the file under both locks, only over
  // the version read (read again and changed afresh when another writer
  // came between).
  core::Result<Deployment> change(const std::function<core::Result<Deployment>(state&)>& fn);
  // The file's records and events, masked (what it holds in the clear
  // included). Readers that return no events, or mask only those they
  // return (maskEventLocked), pass false and get the events as stored.
  core::Result<state> load(bool with_events = true);
  void maskEventLocked(Event& e);
  core::Status save(const state& s) const;
  // Learns the record's secret values; masks its variables, and the values
  // and secret-looking text in its failure and in the events.
  void redactLocked(Deployment& d, std::vector<Event>* events);

  std::string root_;
  std::string workspace_;
  std::string app_dir_;
  std::string app_rel_;  // this workspace's folder in app_dir_
  std::mutex key_mu_;
  std::string owner_key_;  // loaded or made on first use
  std::mutex mu_;
  std::map<std::string, std::vector<std::string>, std::less<>> secrets_;
  // Declared last: destroyed first, so its tasks end while the store's other
  // members still exist.
  Pipelines pipelines_;
};

// The store of a workspace; `app_dir` as for Store.
std::shared_ptr<Store> NewStore(const std::string& workspace, const std::string& app_dir = "");

// The folder of the builds' copies in the workspace's folder of the
// application's.
inline constexpr std::string_view kBuildsFolder = "builds";

// The name of the label that marks the containers this program starts.
inline constexpr std::string_view kOwnerLabel = "quendal.owner";

// A new event with a fresh id, stamped now.
Event NewEvent(std::string_view deployment_id, int64_t revision, std::string_view phase,
               std::string_view level, std::string_view message);

// The record as it may be stored and shown: values of variables with
// secret-looking names replaced by the mask.
Deployment maskSecretEnv(Deployment d);

}  // namespace quendaldesktop::deployments
