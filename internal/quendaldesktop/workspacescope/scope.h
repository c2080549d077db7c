// The open workspace of one window: its per-workspace services behind one
// reader/writer lock, rebuilt whenever a workspace is opened (a new scope is
// built first and swapped in under the lock), the workspace's git facts and
// repo gist, and the guards the handlers reach the services through.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/quendaldesktop/gitstore/gitstore.h"
#include "internal/quendaldesktop/jobdrain/session_tasks.h"
#include "internal/quendaldesktop/localenv/view.h"
#include "internal/quendaldesktop/reply/outcome.h"
#include "internal/quendaldesktop/workspace/validate.h"
#include "internal/shared/core/context.h"
#include "internal/shared/core/error.h"

namespace config {
class FileStore;
}
namespace appstate {
class Store;
}
namespace docs {
class FileStore;
struct ThreadChange;
}  // namespace docs
namespace commandrunner {
class Runner;
struct Request;
}  // namespace commandrunner
namespace gitfacts {
class Cache;
}
namespace provenance {
class Answers;
class Key;
}  // namespace provenance
namespace localenv {
class Records;
class Store;
}  // namespace localenv
namespace changes {
class Store;
}
namespace files {
class Browser;
struct TreeItem;
}  // namespace files
namespace loop {
class Service;
}
namespace packages {
class LocalRegistry;
}

namespace quendaldesktop {
namespace deployments {
class Store;
}

namespace workspacescope {

// Select: the folder's git configuration names programs, a repository git
// may enter is one it will not write through, or the folder carries
// variables of its own (.quendal/env.json, env.local.json), and the user
// has not answered yet.
inline const core::ErrorKind kErrRepoConfigConfirmation{"git configuration requires confirmation"};

// The services of the open workspace; all empty without one.
struct Scoped {
  std::string workspace;
  bool broad_confirmed = false;
  // The user trusted the programs the workspace's git configuration names
  // (stores made for it and for its nested repositories run them).
  bool repo_config_trusted = false;
  std::shared_ptr<docs::FileStore> doc_store;
  std::shared_ptr<commandrunner::Runner> commands;
  std::shared_ptr<gitstore::Store> git;
  // Branch, HEAD, status and merge state of the workspace, kept while git
  // would see no change; shared by the chat turn, its context and routes.
  std::shared_ptr<gitfacts::Cache> git_facts;
  std::shared_ptr<localenv::Store> local_env;
  // Pending changes: the per-thread change sets of this workspace.
  std::shared_ptr<changes::Store> changes;
  // Workspace files.
  std::shared_ptr<files::Browser> files;
  std::shared_ptr<loop::Service> loop;
  std::shared_ptr<packages::LocalRegistry> packages;
  // Deployment records and their pipelines, <ws>/.quendal/deployments.
  std::shared_ptr<deployments::Store> deployments;
};

// The workspace as git sees it: path, branch and short HEAD.
struct WorkspaceGitInfo {
  std::string path;
  std::string branch;
  std::string head;
};

struct SelectOutcome {
  workspace::Info info;
  workspace::Validation validation;
  core::Status status;
  // With kErrRepoConfigConfirmation: what the folder's git configuration
  // would run.
  std::vector<gitstore::RepoProgram> repo_programs;
  // With kErrRepoConfigConfirmation: the repositories git will not write
  // through, whatever the answer (gitstore's WriteRefusals).
  std::vector<gitstore::WriteRefusal> write_refusals;
  // With kErrRepoConfigConfirmation: the folder's own variables, which reach
  // no command until the folder is trusted (secret values masked).
  std::vector<localenv::View> env_vars;
};

// Deployments and env templates: the workspace root and its deployments
// store.
struct DeploymentDeps {
  std::string workspace;
  std::shared_ptr<deployments::Store> store;
  // The workspace's variables: their secret values are masked in what a
  // failed build's repair sends to a model.
  std::shared_ptr<localenv::Store> local_env;
};

class WorkspaceScope {
 public:
  struct Deps {
    std::shared_ptr<config::FileStore> cfg;
    std::shared_ptr<appstate::Store> app_state;
    // The application folder: it keeps what the program acts on by itself
    // for a workspace (the pending changes' journals and lock, the key that
    // marks its containers), never in the workspace.
    std::string app_dir;
    // What the program wrote to each folder's variable files, in the
    // application's folder (none: each store keeps its own while it lives).
    std::shared_ptr<localenv::Records> env_records;
    // The key of the proofs that what the program acts on by itself in a
    // workspace is its own (none: a key of this process only).
    std::shared_ptr<const provenance::Key> proof_key;
    // How long after an opening its own work on the threads waits (the
    // look for journals that came with the folder; after a selection, the
    // loop mirrors' clean-up). None: docs::kThreadWorkAfterOpening.
    std::optional<std::chrono::milliseconds> thread_work_delay;
  };
  // What happens around an opening; set once, before the first one.
  struct Hooks {
    // The loop service of a workspace as it opens (none without it).
    std::function<std::shared_ptr<loop::Service>(const std::string& ws,
                                                 const std::shared_ptr<docs::FileStore>& store,
                                                 const std::shared_ptr<changes::Store>& pending)>
        make_loop;
    // An activity was appended to a thread.
    std::function<void(const std::string& id)> on_activity;
    // A thread was made, saved or deleted through the store of the threads
    // folder `source`.
    std::function<void(const std::string& source, const docs::ThreadChange& change)>
        on_thread_change;
    // A thread's pending changes were written.
    std::function<void(const std::string& id)> on_changes;
    // A workspace's services are in place.
    std::function<void(const std::string& ws)> on_opened;
    // The folder that was open is no longer (another one opened, or none).
    std::function<void()> on_left;
  };

  explicit WorkspaceScope(Deps deps);
  ~WorkspaceScope();
  WorkspaceScope(const WorkspaceScope&) = delete;
  WorkspaceScope& operator=(const WorkspaceScope&) = delete;

  void SetHooks(Hooks hooks);
  // Window callbacks, set by the window layer.
  void SetOnTitleChange(std::function<void(const std::string&)> fn);
  void SetPersistOpenWindows(std::function<void()> fn);

  // Opens the folder: builds its services, then swaps them in. The same
  // folder opened again keeps its deployments and MCP servers. Whether its
  // git configuration's programs and its variables are trusted is the
  // user's answer kept for this folder, or `trust_repo_config` (the answer
  // given with this opening, which holds for it also when it could not be
  // kept).
  void Build(const std::string& ws, bool broad_confirmed,
             std::optional<bool> trust_repo_config = std::nullopt);
  void Clear();
  // `trust_repo_config` is the user's answer to the question about the
  // programs the folder's git configuration names and the variables it
  // carries (kept for this folder by its identity, provenance::Answers,
  // never by its path: a folder made later at the path is asked again);
  // without one a kept answer counts, and a folder whose configuration
  // names programs, or that carries variables the program did not write,
  // is not opened before it is asked.
  SelectOutcome Select(const core::ContextPtr& ctx, const std::string& path, bool allow_broad,
                       std::optional<bool> trust_repo_config = std::nullopt);

  Scoped Get() const;
  // One service of the open workspace (none without one).
  template <typename T>
  std::shared_ptr<T> Read(std::shared_ptr<T> Scoped::*service) const {
    std::shared_lock lock(mu_);
    return scoped_.*service;
  }
  std::string Current() const;
  workspace::Info Info() const;
  WorkspaceGitInfo GitInfo(const core::ContextPtr& ctx) const;
  std::string EnsureRepoGist(const core::ContextPtr& ctx) const;
  // The git facts and repo gist of the open workspace, read now.
  void RefreshGit(const core::ContextPtr& ctx);
  // RefreshGit on a task of its own: start-up calls it once the server
  // listens, so serving never waits for git.
  void WarmGit();
  // Waits until a pass of WarmGit has ended (tests).
  void AwaitGit() const;
  // The server changed the open workspace's files or git state itself: the
  // status its git facts keep is stale (gitfacts::Cache::MarkStatusStale).
  void MarkGitStatusStale() const;
  // Sets `ignored` on the listed items git ignores in the open workspace;
  // never fails (git gets a few seconds).
  void MarkGitIgnored(const core::ContextPtr& ctx, std::vector<files::TreeItem>& items) const;

  // Adds the workspace's enabled variables (Env) and secret values (Redact)
  // to a command; failures leave the field as it was.
  void ApplyLocalEnv(const core::ContextPtr& ctx, commandrunner::Request& req) const;
  // The preset kind of a thread of the open workspace ("" for none).
  std::string PresetKind(const std::string& id) const;
  // The thread's folder relative to the workspace.
  core::Result<std::string> SessionRel(const std::string& id) const;

  // Guards: one service of the open workspace, or kErrNoWorkspace.
  template <typename T>
  core::Result<std::shared_ptr<T>> Need(std::shared_ptr<T> Scoped::*service) const {
    auto s = Read(service);
    if (!s) return core::Fail(kErrNoWorkspace);
    return s;
  }
  // The workspace and its deployments store, or the 400 "open a workspace
  // folder before using deployments".
  core::Result<DeploymentDeps> Deployments() const;
  // A git store for a repository folder relative to the workspace (400 for a
  // folder outside it).
  core::Result<gitstore::Store> GitForRepo(std::string_view repo) const;

  // Ends the loops of the open workspace (they resume later).
  void StopLoops();
  // Ends the loops, the deployment pipelines, the git task and the
  // opening's work on the threads.
  void Shutdown();

  // One repo gist build at a time for each folder: another folder's opening
  // never waits for it, and a wait ends with its context.
  class GistLocks {
   public:
    // False when `ctx` ended before the folder's lock was free.
    bool Lock(const core::ContextPtr& ctx, const std::string& folder);
    void Unlock(const std::string& folder);

   private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::set<std::string> busy_;
  };

 private:
  // The user's stored answer on the programs a folder's git configuration
  // names, for this folder by its identity; nullopt when never asked.
  std::optional<bool> repoConfigAnswer(const core::ContextPtr& ctx, const std::string& ws) const;
  // What the git configuration of a folder and of every repository git may
  // enter from it would run, for the question asked before opening it.
  std::vector<gitstore::RepoProgram> repoConfigPrograms(const core::ContextPtr& ctx,
                                                        const std::string& ws) const;
  // The repositories git may enter from a folder that it will not write
  // through, for the same question.
  // The variable store of a folder: its files apply when `trusted`, else
  // while they hold what the program last wrote with the user's word
  // (recorded in the application's folder, Deps::env_records).
  std::shared_ptr<localenv::Store> localEnv(const std::string& ws, bool trusted) const;
  std::vector<gitstore::WriteRefusal> repoWriteRefusals(const core::ContextPtr& ctx,
                                                        const std::string& ws) const;
  void notifyWindow(const std::string& title);
  // How long after an opening its work on the threads waits.
  std::chrono::milliseconds threadWorkDelay() const;

  const Deps deps_;
  Hooks hooks_;
  // The user's answers about folders, by each folder's identity.
  std::unique_ptr<provenance::Answers> answers_;

  mutable std::shared_mutex mu_;
  Scoped scoped_;
  // The gist of `folder` (cached while HEAD stays), built under its lock.
  core::Result<std::string> ensureGist(const core::ContextPtr& ctx,
                                       const WorkspaceGitInfo& info) const;
  mutable GistLocks gist_locks_;

  std::mutex callbacks_mu_;
  std::function<void(const std::string&)> on_title_change_;
  std::function<void()> persist_open_windows_;

  // Last members: their tasks read the members above.
  mutable jobdrain::SessionTasks git_task_{"workspace git refresh"};
  jobdrain::SessionTasks threads_task_{"workspace threads"};
};

}  // namespace workspacescope
}  // namespace quendaldesktop
