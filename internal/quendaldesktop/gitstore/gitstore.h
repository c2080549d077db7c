// The one wrapper through which the system reads and changes a git
// repository. Every call runs the `git` executable afresh (never through a
// shell) in the repository's root folder; nothing is cached.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/quendaldesktop/gitstore/guardcall.h"
#include "internal/shared/core/context.h"
#include "internal/shared/core/error.h"
#include "internal/shared/core/timefmt.h"

namespace gitstore {

// The limit of every git command run with a limit of its own (run and the
// pull runner). Tests shorten it with SetGitCommandTimeout.
inline constexpr std::chrono::seconds kDefaultGitCommandTimeout{60};
std::chrono::nanoseconds gitCommandTimeout();
void SetGitCommandTimeout(std::chrono::nanoseconds limit);
// A configuration file or folder changed less than this before it was read
// (past the end of the second or two its file system's times are kept to,
// core::StampSettled) may change again without its stamp showing it, so
// such a reading is read again next time. Tests set it with
// SetConfigSettleTime.
inline constexpr std::chrono::milliseconds kConfigSettleTime{100};
void SetConfigSettleTime(std::chrono::nanoseconds d);
// How long the git folders Store::KnowGitFolders told the writes stand
// without being asked again (a repository made since is still refused by
// what its folder holds). Tests set it with SetGitFoldersKeptFor.
inline constexpr std::chrono::seconds kGitFoldersKeptFor{5};
void SetGitFoldersKeptFor(std::chrono::nanoseconds d);
std::chrono::nanoseconds ConfigSettleTime();
// The folder of the user's own where what git's readings learn is kept for
// every process (the server, and the guard's git at each of its calls), and
// the settings a guard must have read first: SetSharedCacheDir's, else the
// one kGitCacheVar names; "" keeps readings in each process's memory only.
// A folder another user could read or write is not used.
std::string SharedCacheDir();
void SetSharedCacheDir(std::string dir);

// "permission denied": a repository folder outside the workspace.
inline const core::ErrorKind kErrPermissionDenied{"permission denied"};
// git ran and refused to read a repository's configuration (it cannot work
// in that repository either).
inline const core::ErrorKind kErrConfigRefused{"git refused the configuration"};

// The four words of every git view.
inline constexpr std::string_view kStaged = "staged";
inline constexpr std::string_view kUnstaged = "unstaged";
inline constexpr std::string_view kUntracked = "untracked";
inline constexpr std::string_view kUnmerged = "unmerged";

struct StatusEntry {
  std::string path;  // repository-relative; the new path of a rename or copy
  std::string x;     // index column
  std::string y;     // working-tree column
  std::string category;
  bool operator==(const StatusEntry&) const = default;
};

struct MergeState {
  bool in_progress = false;
  std::string message;
  std::vector<std::string> unmerged;  // written as null when empty
  bool can_complete = false;
  std::string complete_blocked;
};

struct FileSides {
  std::string before;
  std::string after;
  std::string language;
};

struct MergeFileSides {
  std::string base;
  std::string ours;
  std::string theirs;
  std::string working;
  std::string language;
};

struct PullResult {
  int exit_code = 0;   // -1 when git was killed or could not run
  std::string output;  // stdout followed by stderr, trimmed
};

struct CommitResult {
  std::string sha;     // short hash of the new HEAD; empty when nothing was committed
  std::string output;  // git's output
};

// Tells whether an untracked file (repository-relative path) must never be
// committed by WorkspaceCommit: the file browser's secret-path block list.
using BlockedFunc = std::function<bool(std::string_view rel_path)>;

struct WorkspaceCommitResult {
  std::string commit_sha;            // empty when nothing was committed
  std::string output;                // commit output, or "nothing to commit"
  std::vector<std::string> blocked;  // untracked files left out because they look like secrets
};

struct ThreadCommitResult {
  std::string output;                // git's output, or "nothing to commit"
  std::vector<std::string> blocked;  // untracked files left out because they look like secrets
};

struct DiffSummaryResult {
  std::vector<std::string> paths;    // what a workspace commit would take
  std::string stat;                  // working tree against the index
  std::vector<std::string> blocked;  // what it would leave out, as WorkspaceCommit does
};

struct RepoInfo {
  std::string path;  // relative to the workspace, "/" separators, "" for the workspace itself
  std::string name;
  std::string branch;
  bool git_available = true;
};

struct RepoChanges {
  std::string path;
  std::vector<StatusEntry> entries;
};

// One entry of `git config --list --show-origin --show-scope -z`.
struct ConfigEntry {
  std::string scope;   // "system", "global", "local", "worktree", "command"
  std::string origin;  // "file:.git/config", "command line:", ...
  std::string key;     // section and variable lower-cased, the name between as written
  std::string value;
  bool has_value = true;  // false for a bare "key" (boolean true)
};

// The configuration listing of one repository git may enter.
struct RepoConfig {
  std::string root;  // its work tree, or its repository when `git_dir` is set
  std::vector<ConfigEntry> entries;
  // Set for every repository but the folder's own: read as git reads it
  // when it enters that repository.
  std::string git_dir;
  std::string common_dir;  // where its hooks are kept, with `git_dir`
};

// Repositories read for one guard (the folder's own, nested ones,
// submodules checked out or only kept under modules/); more runs nothing.
inline constexpr size_t kMaxSubmodules = 1000;
// Folders looked into under the modules/ folders of one reach (links
// followed); more runs nothing.
inline constexpr size_t kMaxModuleFolders = 10000;
// Folders of a work tree looked into for .git entries; a larger tree runs
// nothing.
inline constexpr size_t kMaxTreeFolders = 250000;

// Where the git that runs in a folder reads and writes, as git itself
// reports it.
struct Locations {
  std::string top;         // the top of the work tree
  std::string prefix;      // the folder below the top: "" at the top, else "a/b"
  std::string git_dir;     // the folder's repository
  std::string common_dir;  // what that repository shares with its other work trees
  std::string index;       // the index file
  std::string modules;     // where its submodules' repositories are kept
};

// One repository git may enter from a folder.
struct Repository {
  std::string git_dir;     // real path
  std::string common_dir;  // real path; what it shares with its other work trees
  // The .git entry (a folder, a file that names the repository, or a link)
  // that makes a folder of the tree its work tree; "" for the folder's own
  // repository, for a bare one in the tree and for one only kept under a
  // modules/ folder.
  std::string dot_git;
  // The work tree its own configuration names (core.worktree, as git reads
  // it), real path; "" when it names none. Only Store::Reachable reads it.
  std::string work_tree;
  // A bare repository of the tree: git enters it only when pointed at it.
  bool bare = false;
  bool operator==(const Repository&) const = default;
};

// Every repository git may enter from a folder (Store::Reachable): the guard
// covers each one's configuration, the open-time confirmation names its
// programs, and a verification keeps its tests' git away from all of them.
struct Reach {
  std::optional<Locations> own;  // the folder's own, as git reports them
  // The folder's own repository first, then every one a .git entry of the
  // work tree (the folder's, or the one it lies in) names, then every bare
  // one in that tree, then every one kept under their modules/ folders, each
  // once.
  std::vector<Repository> repos;
  // The folders links under those modules/ folders lead to (real paths):
  // git makes a submodule's repository there.
  std::vector<std::string> module_links;
  // The folders that links elsewhere inside those repositories lead to, or
  // the folder that would hold what a broken one names (real paths): git
  // writes objects, refs and logs through them (a second work folder of a
  // repository shares its parts by links). Only Store::Reachable reads them.
  std::vector<std::string> part_links;
  // What links of the tree that lead out of it lead to (real paths): the
  // folder, or for a link to a file (one that may be written) or a broken
  // one, the folder that holds what it names. git enters a repository
  // through such a link (-C), and tests write through it. The repositories
  // git finds there (the one that holds the folder, those below it) are in
  // `repos`, and the links below it that lead further out count too.
  std::vector<std::string> outward;
  // The folders git writes from here: the top of the work tree, every
  // repository's git dir, common dir and work tree (configured, or the
  // folder that holds its .git entry), the module and part links and the
  // outward folders, the outer-most of them only, by real path, sorted.
  std::vector<std::string> Folders() const;
};

// Why git may not write through a repository it may enter: a file or folder
// of its own that is a link out of it and of the folder (git writes
// FETCH_HEAD, COMMIT_EDITMSG, MERGE_MSG, the reflogs, ... through a link, not
// in its place), or a work tree its configuration names outside the folder.
struct WriteRefusal {
  std::string path;    // the link, or the repository (shown from the folder where it lies in it)
  std::string target;  // where the link leads, or the work tree
  bool work_tree = false;
  bool operator==(const WriteRefusal&) const = default;
  // "Git does not write through .git/COMMIT_EDITMSG: it is a link to
  // /x/notes.txt, outside its repository and the folder."
  std::string Sentence() const;
};
// A write git was asked for where a repository it may enter is one it may
// not write through; the message names each link.
inline const core::ErrorKind kErrWriteRefused{"git may not write there"};

// A program a repository's own configuration would have git run, or a
// setting of it that chooses where git connects, whom it trusts or what it
// sends.
struct RepoProgram {
  std::string key;        // "core.fsmonitor", "filter.lfs.clean", "hook pre-commit", "http.proxy"
  std::string command;    // what would run, or the setting's value
  std::string origin;     // the file or folder that names it
  bool connects = false;  // a setting of where git connects, whom it trusts or what it sends
  bool operator==(const RepoProgram&) const = default;
};

// What keeps a repository's configured programs from running: settings of
// command-line strength and further environment entries.
struct RepoConfigGuard {
  std::vector<std::pair<std::string, std::string>> settings;  // key, value, in order
  std::vector<std::string> env;                               // KEY=VALUE
  // Settings git must read before any file of the repository's: of two
  // address rewrites with the same prefix, git takes the one it read first.
  // MaterialiseFirst writes them where git reads the system's file.
  std::vector<std::pair<std::string, std::string>> first;
  // The repository's own keys it sets aside, in the order found.
  std::vector<std::string> left_out;
  // The hooks of the repositories it was made for that do not run under it
  // (GuardEntering names them), "pre-receive" etc.
  std::vector<std::string> hooks_left_out;
  bool empty() const { return settings.empty() && env.empty() && first.empty(); }
  // Puts `first` in a file git reads as the system's configuration (which
  // it includes) and adds the environment entries that name it; a file of
  // the same settings is written once, in a folder of the user's own
  // (SharedCacheDir, else one below the temporary folder). Nothing to do
  // without `first`.
  core::Status MaterialiseFirst();
  // The environment entries that apply it on top of the inherited ones
  // (GIT_CONFIG_COUNT, GIT_CONFIG_KEY_n and GIT_CONFIG_VALUE_n after any the
  // environment already holds).
  std::vector<std::string> Environment() const;
  // The same on top of the inherited environment with `extra` over it: the
  // settings come after any `extra` holds (else any the inherited holds).
  std::vector<std::string> EnvironmentOver(const std::vector<std::string>& extra) const;
  // The settings alone as EnvironmentOver gives them, for a program started
  // once for the folder, with an entry (kGuardBlockVar) that marks them as
  // the guard's: every git the program starts through the guard's git
  // reads the configuration afresh and takes these out first
  // (DropMarkedSettings), so they stand for no later state of it and reach
  // no repository the guard leaves alone.
  std::vector<std::string> MarkedSettingsOver(const std::vector<std::string>& extra) const;
};

class Store {
 public:
  // A store whose repository configuration is not trusted (the default)
  // never lets git run a program that configuration names.
  explicit Store(std::string repo_root, bool repo_config_trusted = false)
      : repo_root_(std::move(repo_root)), repo_config_trusted_(repo_config_trusted) {}
  const std::string& repoRoot() const { return repo_root_; }
  bool repoConfigTrusted() const { return repo_config_trusted_; }

  // The programs the repository's own configuration names, and its hooks
  // (unless the user's configuration points git elsewhere), then those of
  // every other repository git may enter from here (Reachable: nested ones,
  // worktrees, submodules checked out or only kept under modules/; their
  // files named from the root where they lie in it). Reading runs nothing.
  core::Result<std::vector<RepoProgram>> RepoPrograms(const core::ContextPtr& ctx) const;
  // The guard every git run of this store gets; empty when trusted. Also
  // for git started elsewhere in the same folder (the command runner). It
  // covers the configuration of the repositories a git run at the root
  // enters by itself: the one git finds there, and the submodules git reads
  // in its own process (those under its modules/ folder, and those
  // .gitmodules names that are checked out). A git that git starts (a
  // submodule's status, the other end of a local push) meets the guard's
  // git through the exec guard (ExecGuardEnv), which decides for the
  // repository that git enters; where the guard's git cannot be found, the
  // guard covers every repository Reachable names instead.
  core::Result<RepoConfigGuard> RepoConfigGuardFor(const core::ContextPtr& ctx) const;
  // The guard for any program a command starts in the folder, as any of
  // them may start git (env, sh -c, xargs, make, a test script):
  // RepoConfigGuardFor. Settings only: they change nothing for a program
  // that is not git. (The other end of a local push or fetch is guarded
  // where it runs, by the guard's git the exec guard starts there.)
  core::Result<RepoConfigGuard> ProgramGuardFor(const core::ContextPtr& ctx) const;
  // The guard of a git run that enters these repositories (the other end of
  // a push or fetch, a repository named by --git-dir, a clone's source):
  // each one's configuration as git reads it when it enters it, with the
  // submodules it reads in its own process, and the names of their hooks
  // that do not run under it. Empty for none.
  static core::Result<RepoConfigGuard> GuardEntering(const core::ContextPtr& ctx,
                                                     const std::vector<Repository>& repos);
  // GuardEntering for the repository git finds from the root, read from
  // there (as git reads it when it works there), with the names of its
  // hooks; as trusted or not.
  core::Result<RepoConfigGuard> GuardEnteringFromRoot(const core::ContextPtr& ctx) const;
  // WriteRefusals of these repositories alone (the links out of them and
  // of `folder`, their work trees outside `folder`).
  static core::Result<std::vector<WriteRefusal>> WriteRefusalsOf(
      const core::ContextPtr& ctx, const std::vector<Repository>& repos, const std::string& folder);
  // The guard for a command that is git itself (any subcommand the command
  // names): ProgramGuardFor, but a folder with a repository git may not
  // write through (WriteRefusals) gets kErrWriteRefused instead: a command
  // may make git write anywhere.
  core::Result<RepoConfigGuard> CommandGuardFor(const core::ContextPtr& ctx) const;
  // Where git reads and writes for the root (see Locations), asked of git
  // itself; nullopt outside a work tree or where git cannot run. Runs
  // nothing a repository's configuration names.
  core::Result<std::optional<Locations>> Locate(const core::ContextPtr& ctx) const;
  // The same store at the top of the work tree, where the paths git
  // reports (status) name files from; itself at the top or outside a work
  // tree. Commits of a folder below the top stage from there, and take
  // only what lies in it: `within`, when given, receives that folder
  // relative to the top ("a/b/"; "" at the top).
  core::Result<Store> AtTop(const core::ContextPtr& ctx, std::string* within = nullptr) const;
  // Every repository git may enter from the root: its own as git reports
  // it; every .git entry in the work tree (the root's tree when it is in
  // none) with the repository and common part it names, wherever they lie;
  // every bare repository in that tree (git enters one it is pointed at);
  // every repository under their modules/ folders, links followed (git
  // follows them), bounded and cycle-safe. With each one's configured work
  // tree and the folders links inside them lead to. Runs nothing a
  // repository's configuration names; an error past the bounds.
  core::Result<Reach> Reachable(const core::ContextPtr& ctx) const;
  // Tells the program's own writes (core::RefuseInGitFolder) every git
  // folder reachable from the root, by identity: the git dir and common
  // part of each repository Reachable names, the .git entry that names it,
  // the folders under modules/ reached by links, and what links inside
  // those repositories lead to (git writes through them). Where the whole
  // answer cannot be had (past its bounds), the root's own repository is
  // told and the reason is the error. An answer given less than
  // kGitFoldersKeptFor ago stands (the walk of a busy tree is read afresh
  // each time). Runs nothing a repository's configuration names.
  core::Status KnowGitFolders(const core::ContextPtr& ctx) const;
  // Every repository Reachable names that git may not write through (see
  // WriteRefusal), in the order found. Every git run of this store that
  // writes, and every git a command starts here (CommandGuardFor), is
  // refused while there is one, trusted or not; the open-time question
  // names them. Runs nothing a repository's configuration names.
  core::Result<std::vector<WriteRefusal>> WriteRefusals(const core::ContextPtr& ctx) const;
  // Whether `repo` is one git may enter from the root (Reachable's
  // repositories), or lies in the root's folder.
  core::Result<bool> Reaches(const core::ContextPtr& ctx, const Repository& repo) const;
  // The repositories git may enter from the root by itself: its own, and
  // the submodules git reads in its own process (see RepoConfigGuardFor).
  core::Result<std::vector<Repository>> Entered(const core::ContextPtr& ctx) const;

  // True only when git is on PATH and the root lies inside a work tree.
  bool Available(const core::ContextPtr& ctx) const;
  // Where the root lies in its work tree ("" at its top, "sub/dir/" below
  // it), from the same question Available asks; nullopt when Available
  // would be false.
  std::optional<std::string> WorkTreePrefix(const core::ContextPtr& ctx) const;
  // Available, and the root is the top of its own work tree (not a folder
  // inside an enclosing repository).
  bool IsRepoRoot(const core::ContextPtr& ctx) const;
  // `git status --short -- path`, raw. Like every git run of a store, it
  // takes no lock it can do without: readings leave the index as it is, so
  // they never stand in the way of the user's own git.
  core::Result<std::string> Status(const core::ContextPtr& ctx, std::string_view rel_path) const;
  // Parsed `git status --porcelain -z`; empty (never absent) when clean.
  core::Result<std::vector<StatusEntry>> StatusEntries(const core::ContextPtr& ctx) const;
  // `git status --porcelain -z`, raw: one reading of the working tree that
  // gives both the entries (parsePorcelainZ) and, for a root at the top of
  // its work tree, the short status (ShortStatusAtTop).
  core::Result<std::string> StatusPorcelainZ(const core::ContextPtr& ctx) const;
  // What `git status --short` prints at the top of the work tree, given a
  // reading of StatusPorcelainZ there: made from its records where they
  // tell all git prints, else git's own text. The records cannot tell a
  // submodule's changed content ("m", or "?" for untracked files in it)
  // from new commits ("M"), nor carry the branch line status.branch asks for.
  core::Result<std::string> ShortStatusAtTop(const core::ContextPtr& ctx,
                                             std::string_view porcelain_z) const;
  // The given paths git reports as ignored, matched against the very strings
  // passed in. Bounded by the caller's context only; never fails.
  std::set<std::string> IgnoredPaths(const core::ContextPtr& ctx,
                                     const std::vector<std::string>& paths) const;
  // The folders an ignore pattern matches below the root, the top-most ones
  // only, sorted, without a final "/". Empty outside a repository or when git
  // fails; `git_ran` (when given) says whether git could be run at all.
  std::vector<std::string> IgnoredFolders(const core::ContextPtr& ctx,
                                          bool* git_ran = nullptr) const;
  core::Result<std::string> FileDiff(const core::ContextPtr& ctx, std::string_view rel_path,
                                     std::string_view category) const;
  core::Result<std::string> FileAtHead(const core::ContextPtr& ctx,
                                       std::string_view rel_path) const;
  // Working tree against the index; blank or "." is the whole tree.
  core::Result<std::string> DiffScope(const core::ContextPtr& ctx, std::string_view scope) const;
  core::Result<std::string> DiffStat(const core::ContextPtr& ctx) const;
  // Empty on any failure; a detached HEAD reads "HEAD".
  std::string CurrentBranch(const core::ContextPtr& ctx) const;
  std::string CurrentHEAD(const core::ContextPtr& ctx) const;
  // Stages and commits one thread folder (below .quendal/sessions/), added
  // even though the app's .gitignore lines ignore it; untracked files that
  // `blocked` refuses stay out and are named. "nothing to commit" is a
  // success with git's output; git's refusals carry its explanation, and
  // leave the index as it was.
  core::Result<ThreadCommitResult> Commit(const core::ContextPtr& ctx,
                                          std::string_view session_rel_path,
                                          std::string_view message,
                                          const BlockedFunc& blocked) const;

  // Merges, pulls and file sides.
  bool InMerge(const core::ContextPtr& ctx) const;
  // Next to an error it still gives the state built so far.
  std::pair<gitstore::MergeState, core::Status> MergeState(const core::ContextPtr& ctx) const;
  core::Result<CommitResult> CompleteMerge(const core::ContextPtr& ctx,
                                           std::string_view message) const;
  core::Result<std::string> AbortMerge(const core::ContextPtr& ctx) const;
  core::Result<std::vector<std::string>> UnmergedPaths(const core::ContextPtr& ctx) const;
  core::Result<gitstore::MergeFileSides> MergeFileSides(const core::ContextPtr& ctx,
                                                        std::string_view rel_path) const;
  core::Result<gitstore::FileSides> FileSides(const core::ContextPtr& ctx,
                                              std::string_view rel_path,
                                              std::string_view category) const;
  core::Result<std::string> StagePath(const core::ContextPtr& ctx, std::string_view rel_path) const;
  // The files `git add -- path` would stage, one by one and sorted, so a
  // caller can leave some out (a single changed file gives itself).
  core::Result<std::vector<std::string>> StageCandidates(const core::ContextPtr& ctx,
                                                         std::string_view rel_path) const;
  // Stages exactly these files.
  core::Result<std::string> StagePaths(const core::ContextPtr& ctx,
                                       const std::vector<std::string>& rel_paths) const;
  // A pull that git ends with a non-zero code is no error: read exit_code and
  // then ask MergeState. Fails only on the limit or when git cannot run.
  core::Result<PullResult> Pull(const core::ContextPtr& ctx) const;

  // Workspace commit and release tags. `blocked` is asked about untracked
  // files by repository-relative path; the application passes the file
  // browser's block list (an empty function leaves nothing out). A commit
  // that fails leaves the index as it was.
  // Both take the same files, each by name: what the status shows (an
  // untracked folder file by file) but the app's own state, images,
  // archives and what `blocked` holds back, and only inside `within` (the
  // workspace's folder relative to the top of the work tree, "dir/"; "" for
  // all). What the index already holds besides them stays out of the commit.
  // `confirmed`, when given, is the list the user was shown and confirmed
  // (DiffSummary's paths): the commit takes only those of its files that
  // are in it, so a file made or changed into the commit's reach after the
  // preview stays out.
  core::Result<WorkspaceCommitResult> WorkspaceCommit(
      const core::ContextPtr& ctx, std::string_view message, const BlockedFunc& blocked,
      std::string_view within = "", const std::vector<std::string>* confirmed = nullptr) const;
  core::Result<DiffSummaryResult> DiffSummary(const core::ContextPtr& ctx,
                                              const BlockedFunc& blocked,
                                              std::string_view within = "") const;
  core::Result<std::string> LatestVersionTag(const core::ContextPtr& ctx) const;
  core::Result<std::string> NextReleaseTag(const core::ContextPtr& ctx,
                                           std::string_view bump) const;
  // Only names of the form NextReleaseTag makes reach git.
  core::Result<std::string> CreateTagAtHEAD(const core::ContextPtr& ctx, std::string_view tag,
                                            std::string_view message) const;

 private:
  // One git process as it ran.
  struct Raw {
    std::string out;
    std::string err;
    int exit_code = -1;
    bool signaled = false;
    bool timed_out = false;                   // the command's own limit passed
    std::optional<core::Error> failed_start;  // git missing or not startable
  };
  // A git command in the root, under the guard unless trusted.
  Raw exec(const core::ContextPtr& ctx, const std::vector<std::string>& args, bool own_limit,
           const std::string* stdin_data = nullptr) const;
  // A git command in `cwd` with exactly this environment.
  static Raw spawn(const core::ContextPtr& ctx, const std::string& cwd,
                   const std::vector<std::string>& args, bool own_limit,
                   std::vector<std::string> env, const std::string* stdin_data = nullptr);
  // The inherited environment with `extra` on top.
  static std::vector<std::string> gitEnv(std::vector<std::string> extra);

  // What a git command gave: the output to show and the failure, if any.
  struct Output {
    std::string text;
    core::Status status;
    int exit_code = -1;
  };
  static Output finish(Raw raw, const std::vector<std::string>& args, int max_ok_exit);

  // Bounded by gitCommandTimeout; success gives stdout alone.
  Output run(const core::ContextPtr& ctx, const std::vector<std::string>& args) const;
  // Caller's context only; exit code 1 counts as success.
  Output runDiff(const core::ContextPtr& ctx, const std::vector<std::string>& args) const;
  // Combined output always; a non-zero exit is no error.
  Output runWithExit(const core::ContextPtr& ctx, const std::vector<std::string>& args) const;
  // A failed command's error with git's first lines of explanation after it
  // ("exit status 128: fatal: pathspec 'x' did not match any files").
  static core::Error explained(const core::Error& err, std::string_view text);
  core::Result<std::string> stageList(const core::ContextPtr& ctx,
                                      const std::vector<std::string>& rel_paths, bool force) const;
  core::Result<std::string> showFile(const core::ContextPtr& ctx, const std::string& object) const;
  // The whole configuration as git reads it here, with where each entry
  // comes from.
  static const std::vector<std::string>& configListArgs();
  static core::Error readFailure(const Output& out);
  // This folder's configuration, then that of the other repositories a git
  // run here enters by itself (Entered), or with `whole_reach` of every
  // other repository git may enter from here (reach).
  core::Result<std::vector<RepoConfig>> configTree(const core::ContextPtr& ctx, bool own_limit,
                                                   bool* timed_out, bool whole_reach) const;
  // The guard of configTree (also trusted).
  core::Result<RepoConfigGuard> guardOf(const core::ContextPtr& ctx, bool whole_reach) const;
  // RepoConfigGuardFor's (also trusted), under the command's own limit
  // when `own_limit`: with the exec guard's entries where the guard's git
  // can be found, else covering every repository git may enter from here.
  core::Result<RepoConfigGuard> guardRead(const core::ContextPtr& ctx, bool own_limit,
                                          bool* timed_out) const;
  // The hooks of the repository at the root, or of the repository whose
  // common part is `common_dir` when one is given.
  std::vector<RepoProgram> repoHooks(const core::ContextPtr& ctx,
                                     const std::vector<ConfigEntry>& entries,
                                     const std::string& common_dir = "") const;
  // Adds what every conditional include of a repository's own files (listed
  // with `cwd` as the folder its relative origins start from) holds, as if
  // its condition held.
  static core::Status addConditionalIncludes(const core::ContextPtr& ctx, const std::string& cwd,
                                             std::vector<ConfigEntry>& entries, bool own_limit,
                                             bool* timed_out);
  // The listing of an included file `path` with what it includes, kept
  // while those files stay as they were; "" for a file git cannot read.
  static core::Result<std::string> includedListing(const core::ContextPtr& ctx,
                                                   const std::string& path, bool own_limit,
                                                   bool* timed_out);
  // kErrWriteRefused when WriteRefusals names one.
  core::Status refuseWrites(const core::ContextPtr& ctx) const;
  // WriteRefusalsOf, judged from the folder `inside` and named from the
  // folder `named_from`.
  static core::Result<std::vector<WriteRefusal>> writeRefusalsOf(
      const core::ContextPtr& ctx, const std::vector<Repository>& repos, const std::string& inside,
      const std::string& named_from);
  // The raw listing of configListArgs, answered from the folder's last
  // reading while nothing git reads its configuration from has changed.
  // With `git_dir`, the listing of that repository as git reads it when it
  // enters it without a work tree.
  core::Result<std::string> configListing(const core::ContextPtr& ctx, bool own_limit,
                                          bool* timed_out, const std::string& git_dir = "") const;
  // Whether `git status --short` says more than shortStatusFromPorcelainZ
  // can make of these records.
  bool shortStatusNeedsGit(const core::ContextPtr& ctx, std::string_view porcelain_z) const;
  // Locate, kept while the .git entries the answer depends on stay as they
  // were.
  core::Result<std::optional<Locations>> locate(const core::ContextPtr& ctx, bool own_limit,
                                                bool* timed_out) const;
  // Reachable without the work trees and part links (the guard needs the
  // repositories only), under the command's own limit when `own_limit`.
  // Unless `whole`, the program's own folders of the root (.quendal,
  // docs/loops) are not walked: a repository there is guarded when a git
  // enters it, as every repository of the folder is.
  core::Result<Reach> reach(const core::ContextPtr& ctx, bool own_limit, bool* timed_out,
                            bool whole = false) const;
  // The work tree a repository's own configuration names, as git reads it
  // when it enters the repository; "" when it names none.
  static core::Result<std::string> configuredWorkTree(const core::ContextPtr& ctx,
                                                      const Repository& repo);
  std::pair<bool, std::string> canCompleteMerge(const core::ContextPtr& ctx,
                                                const std::vector<std::string>& unmerged) const;
  core::Status writeVersionFile(const core::ContextPtr& ctx, const std::string& tag) const;
  // Reads the working copy of a repository-relative path, never through a
  // link that leaves the repository.
  core::Result<std::string> readWorking(const std::string& clean_rel) const;

  // Runs `step` (staging and committing); when it fails, the index is put
  // back as it was before, so a failed commit never leaves the user's index
  // changed.
  core::Status keepIndexOnFailure(const core::ContextPtr& ctx,
                                  const std::function<core::Status()>& step) const;

  struct CommitPlan {
    std::vector<std::string> paths;
    std::vector<std::string> blocked;
    std::vector<std::string> renamed_from;       // old paths of renamed `paths`
    std::map<std::string, std::string> renames;  // new path in `paths` -> its old path
    bool partial = false;  // something staged is left out: the commit names its paths
  };
  core::Result<CommitPlan> commitPlan(const core::ContextPtr& ctx, const BlockedFunc& blocked,
                                      std::string_view within) const;

  std::string repo_root_;
  bool repo_config_trusted_ = false;
};

inline Store New(std::string repo_root, bool repo_config_trusted = false) {
  return Store(std::move(repo_root), repo_config_trusted);
}

// The git of ours that programs started for a folder not trusted find first
// on PATH (GitGuardMain): a folder beside the program holding it as `git`,
// and the shell start-up file that puts that folder first on PATH again
// after a login shell's profile set PATH anew.
inline constexpr std::string_view kGitGuardFolder = "git-guard";
inline constexpr std::string_view kGitGuardShellFile = "env.sh";
// The folder holding the guard's `git`; "" when it cannot be found.
std::string GitGuardDir();
void SetGitGuardDir(std::string dir);
// The full guard (started by the guard's `git` where no kept decision
// holds): decides by the repositories the git enters (the one it finds
// from the folder it works in, or the one --git-dir or GIT_DIR names, a
// clone's source, the repository the other end of a push or fetch serves;
// a git that git starts meets the guard again). Where one of them is a
// repository of the folder kGitGuardFolderVar names (it lies there, or git
// may enter it from there, or the git was pointed at it through the
// folder) and not one the command made during its run (made after
// kGitGuardSinceVar, by its birth time), the git is refused where it may
// write and WriteRefusalsOf names a repository it may not write through,
// and otherwise runs with GuardEntering's settings; any other git runs as
// it is. Settings the program was started with (MarkedSettingsOver) are
// taken out first. The decision is kept in the shared folder with
// everything it was made from (RecordCall), for the guard's `git` to carry
// out while all of it is as it was. Returns only when it cannot run git
// (128).
int GitGuardMain(const std::vector<std::string>& argv);
// The entries that make every git a program started for `folder` starts
// (on PATH or by its full path, and the gits those start) meet the guard's
// git (GuardLauncherMain): the folder, the guard's folder, the files that
// are git by identity (kGitRealVar, for the exec guard), the shared folder
// of what the guard learns, and the exec guard preloaded (PreloadEntries;
// `env` the entries the program gets on top of ours). Without a guard
// beside the program or a git on PATH, nothing.
std::vector<std::string> ExecGuardEnv(const std::string& folder,
                                      const std::vector<std::string>& env = {});
// kGitGuardKnownVar's value for the repositories of a reach.
std::string KnownRepositories(const Reach& reach);

// While a guard's decision is made on this thread, what it depends on: the
// kept readings it uses note their files themselves; the code that looks
// at a file or folder of a repository itself notes it first
// (NoteDependency, `how` as CallStamp's), and a reading that cannot be kept
// makes the decision one that is not kept either.
void NoteDependency(const std::string& path, char how);
void NoteUnkept();
class RecordCall {
 public:
  RecordCall();
  ~RecordCall();
  RecordCall(const RecordCall&) = delete;
  RecordCall& operator=(const RecordCall&) = delete;
  // Whether the decision may be kept: every reading could be, and nothing
  // it depends on changed too shortly before it was made to show a later
  // change in its stamp (kConfigSettleTime).
  bool Keepable() const;
  std::vector<CallStamp> Stamps() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Repositories of a workspace: the workspace repository first, then nested
// ones (at most four folder levels down) by path. Never fails.
std::vector<RepoInfo> DiscoverRepos(const std::string& workspace);
// The absolute root of a repository folder named relative to the workspace;
// kErrPermissionDenied when it lies outside, also through a symbolic link.
core::Result<std::string> AbsPath(std::string_view workspace, std::string_view repo_rel);
// 16 hex digits over the uncommitted state of all repositories; empty when
// nothing changed.
std::string ChangeFingerprint(const std::vector<RepoChanges>& repos);
std::string FallbackCommitMessage(const std::vector<std::string>& paths);
core::Result<std::string> NextReleaseTagFrom(std::string_view latest, std::string_view bump);
core::Result<std::string> NextReleaseTagFrom(std::string_view latest, std::string_view bump,
                                             core::SystemTime now);
// Lines whose trimmed text starts with seven "<".
int ConflictMarkerCount(std::string_view content);

// Package helpers, public for the routes and the tests.
std::vector<ConfigEntry> parseConfigList(std::string_view z);
// Whether a run of a store with these arguments may write the repository:
// all but the subcommands that only read (status and diff write no index
// there: every run passes --no-optional-locks and diff.autoRefreshIndex).
bool writesRepository(const std::vector<std::string>& args);
// The keys the guard handles, as "core.fsmonitor" or "filter.<name>.clean".
std::vector<std::string> programKeyPatterns();
// What the guard sets a repository's external diff to: git's own diff of
// the pair an external diff is handed (path, old file, old hex, old mode,
// new file, new hex, new mode, and the new path of a rename). git runs the
// external diff for every diff not started with --no-ext-diff (a
// submodule's inside a diff of the repository, one the user starts), so a
// value that runs nothing would make those diffs fail. The pair is copied
// into a folder of its own under the file's path, so the diff names it as
// git does (a/<path> b/<path>), not by git's temporary files.
inline constexpr std::string_view kOwnExternalDiff =
    R"(g() { mkdir -p "$t/$2" && rmdir "$t/$2" && cp -- "$1" "$t/$2" && )"
    R"(case $3 in *755) chmod +x "$t/$2";; esac; }; )"
    R"(f() { t=$(mktemp -d) || return 2; o=/dev/null; n=/dev/null; p=--no-prefix; a=a/; b=b/; )"
    R"(if test "$2" = /dev/null || test "$5" = /dev/null; then p=--src-prefix=a/; a=; b=; fi; )"
    R"({ test "$2" = /dev/null || { o="$a$1"; g "$2" "$o" "$4"; }; } && )"
    R"({ test "$5" = /dev/null || { n="$b${8:-$1}"; g "$5" "$n" "$7"; }; } && )"
    R"((cd "$t" && unset GIT_DIR GIT_WORK_TREE GIT_INDEX_FILE GIT_PREFIX && )"
    R"(GIT_CEILING_DIRECTORIES="${t%/*}" )"
    R"(git diff --no-index --no-ext-diff --no-color "$p" -- "$o" "$n"; test $? -le 1); )"
    R"(r=$?; rm -rf "$t"; return $r; }; f)";
// Scopes that belong to the repository rather than to the user.
bool isRepoScope(std::string_view scope);
std::vector<RepoProgram> repoPrograms(const std::vector<ConfigEntry>& entries);
RepoConfigGuard repoConfigGuard(const std::vector<ConfigEntry>& entries);
// The guard of a configuration tree (the root's listing first): every
// repository's own programs, and no recursion into submodules the tree
// does not hold.
RepoConfigGuard treeGuard(const std::vector<RepoConfig>& tree);
core::Result<std::string> safeRel(std::string_view path);
std::vector<StatusEntry> parsePorcelainZ(std::string_view out);
// The short status lines of the records of `git status --porcelain -z`
// (the same entries in the same order), without colour or a branch line:
// what `git status --short` prints at the top of the work tree unless
// Store::ShortStatusAtTop finds it would print more.
std::string shortStatusFromPorcelainZ(std::string_view out);
bool isUnmergedEntry(std::string_view x, std::string_view y);
std::string classifyEntryCategory(std::string_view x, std::string_view y);
std::string languageForPath(std::string_view path);
std::string readMergeMessage(const std::string& repo_root);
// A file of a repository's git folder that the program reads itself
// (MERGE_MSG, HEAD, commondir, ...), read as git's: `rel` below `base` (the
// git folder, or the work tree for ".git/..."), the base as named and no
// link followed at any level below it. A link reads as absent (Is
// kNotExist) and the log names it: what the folder carries is input, and a
// link there could carry a file of the user's elsewhere into what is shown
// or sent.
core::Result<std::string> readGitFile(const std::string& base, std::string_view rel);
bool isGitDir(const std::string& path);
// Parses the answer of locateArgs(); nullopt when it is not one.
std::optional<Locations> parseLocations(std::string_view out);
const std::vector<std::string>& locateArgs();
// The .git entries (folders, files and links) of a tree, sorted, its bare
// repositories (folders git takes as a repository, isGitDirectory), sorted,
// and the folders looked into. Links are not followed, .git folders not
// entered.
struct GitEntries {
  std::vector<std::string> dot_gits;
  std::vector<std::string> bare;
  std::vector<std::string> folders;
  std::vector<std::string> links;  // every other link, sorted
};
// The links of a repository folder (its git dir or common dir) that lead
// out of it and of every folder of `inside` (its other part, the folder's
// tree), as git would write through them: anything but the hooks folder
// (git runs hooks, never writes them), files git only reads, the object
// store's own folders, and modules/ and worktrees/, which hold or link to
// repositories (each one looked into as one of its own where git may enter
// it). A broken link counts by what it names. An error past kMaxTreeFolders.
core::Status findLinksOut(const std::string& git_dir, const std::vector<std::string>& inside,
                          std::vector<WriteRefusal>& out);
// Whether git takes the folder as a repository: a HEAD that names a ref
// below refs/ or an object, and the objects and refs folders of its common
// part.
bool isGitDirectory(const std::string& dir);
// The folders that links inside a repository folder (its git dir or common
// dir) lead to, or the folder that holds what a broken one names, real
// paths. Links at its top count whatever their name; below modules/ and
// worktrees/ (each repository there is looked into as one of its own), the
// stores of large-file tools and inside the object store's folders nothing
// is looked for. An error past kMaxTreeFolders.
core::Status findPartLinks(const std::string& git_dir, std::vector<std::string>& out);
// An error past kMaxTreeFolders.
core::Result<GitEntries> findGitEntries(const std::string& root);
// The same, the folders `skip` names (and what lies below them) left out.
core::Result<GitEntries> findGitEntries(const std::string& root,
                                        const std::vector<std::string>& skip);
// The program's own folders of a folder (real paths), which the guard's
// walks leave out: .quendal and docs/loops.
std::vector<std::string> programFolders(const std::string& folder);
// The repositories below a repository's modules/ folder, at any depth (a
// submodule's name may hold "/", and a submodule keeps its own under its
// modules/), links followed; each folder is looked into once, by device and
// inode, however many links lead to it. An error past kMaxSubmodules or
// kMaxModuleFolders.
struct ModuleWalk {
  std::set<std::pair<uint64_t, uint64_t>> seen;  // device, inode
  size_t folders = 0;
  std::vector<Repository> repos;
  std::vector<std::string> linked;  // where links lead (real paths)
};
core::Status findModuleRepos(const std::string& git_dir, ModuleWalk& walk);
// The folder a .git file names ("gitdir: <path>", relative to the file's
// folder); nullopt when it names none.
std::optional<std::string> gitFileTarget(const std::string& file);
// The common part a repository's commondir names; the repository itself
// without one.
std::string commonDirOf(const std::string& git_dir);
// The repository git finds when it starts in the folder `real` (a real
// path) with no repository named to it: the first .git entry it can use on
// the way up, or a repository folder it stands in.
std::optional<Repository> enclosingRepository(const std::string& real);
// The repository a .git entry names: a folder (or a link to one) is one, a
// file names one with "gitdir: <path>" (relative to the file's folder);
// nullopt when git would not take what it names as a repository.
std::optional<Repository> repositoryAt(const std::string& dot_git);
// The repository git enters for a path named to it: with `as_remote` (the
// other end of a push or fetch, a clone's source) as git looks for one
// there (the path's .git, the path, the path with .git added, its .git);
// else (--git-dir, GIT_DIR) the repository folder, or the .git file that
// names one, at the path. nullopt where git finds none.
std::optional<Repository> repositoryNamed(const std::string& path, bool as_remote);
// The submodules git reads in its own process from a repository whose work
// tree is `top` ("" for none): every repository under its modules/ folders
// (findModuleRepos), and those .gitmodules names that are checked out, in
// turn with theirs; each once. An error past kMaxSubmodules.
core::Result<std::vector<Repository>> submodulesOf(const Repository& repo, const std::string& top);
// The paths .gitmodules text names (submodule.<name>.path), as written.
std::vector<std::string> gitmodulesPaths(std::string_view text);
// The hooks git would run from a repository's own hooks folder (its common
// part's hooks/): executable files that are not samples, sorted.
std::vector<std::string> hookNames(const Repository& repo);
bool shouldIgnoreCommitPath(std::string_view path);
// A commit that failed only because there was nothing to take. git words it
// three ways, depending on what else the work tree holds.
bool nothingToCommit(std::string_view output);
struct Version {
  int major = 0, minor = 0, patch = 0;
  bool operator==(const Version&) const = default;
};
Version parseVersionTag(std::string_view tag);
std::string canonicalVersion(std::string_view tag);
// The ten-digit UTC stamp of a release tag (YYMMDDhhmm).
std::string releaseStamp(core::SystemTime now);
// v<major>.<minor>.<patch>.<ten digits>, the only tag names CreateTagAtHEAD takes.
bool isReleaseTagName(std::string_view tag);

}  // namespace gitstore
