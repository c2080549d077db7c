// One call of the guard's git: what a git command line asks for, the
// decision the guard made for a call like it (run git as it is, run it
// guarded with these settings, or refuse it), kept in the shared folder
// with the identity and times of every file and folder it was made from,
// and the small program that is the guard's `git`: it uses a kept decision
// while each of those is as it was, and otherwise starts the full guard,
// which makes the decision afresh and keeps it. Every git a program of a
// folder not trusted starts passes here, so this part uses nothing but the
// C and C++ libraries: what it costs is what it adds to such a git.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace gitstore {

// What a git command line asks for: the folder it works from (the working
// folder, then each -C), the subcommand and its arguments, and whether it
// only reads (an option git's own list does not hold counts as a write).
struct GitInvocation {
  std::string dir;
  std::vector<std::string> command;
  bool reads_only = false;
  bool unknown_option = false;
  bool names_repository = false;  // --git-dir or --work-tree
  std::string git_dir;            // --git-dir's value, from the folder named before it
  std::string work_tree;          // --work-tree's value, likewise
};
GitInvocation parseGitInvocation(const std::vector<std::string>& args, const std::string& cwd);
// The subcommands that serve the other end of a push, fetch or remote
// archive in the repository their last argument names: git starts them
// there (through the exec path, or a shell) for a path on this machine.
bool isServingCommand(std::string_view sub);

// A file or folder a decision depends on, as it was when the decision was
// made. `how` says how it is looked at: 'f' followed; 'l' followed, a
// folder's times too; 'm' followed, with its mode; 'n' itself (a link is
// not followed), with its mode; 'd' a folder's entries, by name and type
// (in `size`), lock files left out. But for 'l', a folder's times are left
// out: git changes those of a repository's folders with every lock it takes
// and lets go of, and what a walk depends on of a folder is its entries.
struct CallStamp {
  std::string path;
  char how = 'f';
  bool exists = false;
  bool dir = false;
  uint64_t dev = 0, ino = 0, size = 0, mode = 0;
  int64_t mtime_ns = 0, ctime_ns = 0;
  bool operator==(const CallStamp&) const = default;
};
CallStamp StampForCall(const std::string& path, char how);

// The fields of the kept files (decisions and readings): netstrings,
// "<length>:<bytes>,". TakeField takes one off the front of `in`, or
// answers nothing (leaving `in` as it may) where it is not one.
void PutField(std::string& out, std::string_view field);
std::optional<std::string_view> TakeField(std::string_view& in);

// When a file or folder was made (its birth time, ns since the epoch), or
// -1 where the file system does not keep it.
int64_t BirthNs(const std::string& path);
// The start of the command a call belongs to (kGitGuardSinceVar, ns since
// the epoch on the clock file times are taken from), or INT64_MAX when none
// is named: then no repository counts as one it made.
int64_t CommandStartFromEnv();
// The time now on the clock the kernel stamps new files with, for
// kGitGuardSinceVar: a repository made after it has a birth time at or past
// it.
int64_t CommandStartNow();

// What the guard decided for a call.
struct GuardDecision {
  char action = 'p';             // 'p' git as it is, 'g' guarded, 'r' refused
  std::vector<std::string> env;  // guarded: KEY=VALUE entries on top
  std::string refusal;           // refused: the sentences said
  std::string left_out;          // guarded: the repositories' keys set aside
  std::string hooks;             // guarded: the repositories' hooks that do not run
  // The decision stands for a command that started after `since_above` and
  // no later than `since_at_most` (which repositories it entered count as
  // ones the command made depends on when it started).
  int64_t since_above = INT64_MIN;
  int64_t since_at_most = INT64_MAX;
  std::vector<CallStamp> watched;
};

// The environment entries what the guard reads depends on, sorted and
// joined by NULs: git's variables but those that change nothing it reads
// (who commits and when, what git prints, traces and prompts with), HOME,
// XDG_CONFIG_HOME and the proxy variables.
std::string ReadingEnvironment(const std::vector<std::string>& environ);
// Everything a decision is for: the folder, the call, the real git and the
// environment.
std::string CallKey(const std::string& folder, const GitInvocation& inv,
                    const std::string& real_git, const std::string& reading_env);
// The decision kept for `key` in the shared folder `dir` (one of the
// user's own that nobody else can read or write), or nullopt.
std::optional<GuardDecision> LoadDecision(const std::string& dir, const std::string& key);
// Keeps a decision; a cache, so nothing is said when it cannot be kept.
void StoreDecision(const std::string& dir, const std::string& key, const GuardDecision& d);
// Whether every file and folder a decision depends on is as it was, and it
// stands for a command started at `since` (CommandStartFromEnv).
bool DecisionHolds(const GuardDecision& d, int64_t since);

// 64-bit FNV-1a.
uint64_t Fnv64(std::string_view data);

// The settings a program was started with are marked by this entry (see
// RepoConfigGuard::MarkedSettingsOver); DropMarkedSettings takes them out
// of this process's environment (with what came after them moved into
// their place) while they are there as given; settings a program put in
// their place stay.
inline constexpr std::string_view kGuardBlockVar = "QUENDAL_GIT_GUARD_SETTINGS";
std::string MarkedBlockDigest(const std::vector<std::pair<std::string, std::string>>& settings);
void DropMarkedSettings();

// The folder the guard is for, in the environment of the programs started
// for it.
inline constexpr std::string_view kGitGuardFolderVar = "QUENDAL_GIT_GUARD_FOLDER";
// The folder holding the guard's git, in the same environment: the shells'
// start-up files put it first on PATH again, and the exec guard starts the
// `git` in it.
inline constexpr std::string_view kGitGuardPathVar = "QUENDAL_GIT_GUARD_PATH";
// The files that are git (the real git on PATH and the one of its exec
// path, which git's dashed commands are links to), by device and inode,
// "dev:ino" apart by spaces: the exec guard starts the guard's git in
// their place.
inline constexpr std::string_view kGitRealVar = "QUENDAL_GIT_REAL";
// When the command the programs belong to started (CommandStartNow): a
// repository made since, inside the folder too, is the command's own and
// gets git as it is.
inline constexpr std::string_view kGitGuardSinceVar = "QUENDAL_GIT_GUARD_SINCE";
// Set for a git the guard decided for (or the program ran with its guard):
// the digest of its folder and arguments (DecidedMark). The exec guard
// starts git as asked where a program in between (a wrapper named git)
// starts it in that folder with those arguments, which the environment's
// settings stand for already; any other git is decided anew.
inline constexpr std::string_view kGitDecidedVar = "QUENDAL_GIT_DECIDED";
// The entry kGitDecidedVar=<16 hex digits of FNV-1a over the folder and
// each argument after the first, each ended by a NUL>.
std::string DecidedMark(const std::string& cwd, const std::vector<std::string>& args);
// The inode numbers of the folder's repositories (their git folders and
// common parts) when the command started, apart by spaces, where the
// command sees the folder through an overlay: a layer copies a folder up
// as something writes in it, which gives it a new birth time (its inode
// number stays), so a repository named here is never one the command made.
inline constexpr std::string_view kGitGuardKnownVar = "QUENDAL_GIT_GUARD_KNOWN";
// The library preloaded into the programs started for a folder not
// trusted (LD_PRELOAD), beside the guard's git: an exec of git by its full
// path starts the guard's git in its place.
inline constexpr std::string_view kExecGuardName = "libquendal-desktop-git-exec.so";
// The entries that preload the exec guard of `guard_dir` into a program
// whose LD_PRELOAD and ASAN_OPTIONS are these: LD_PRELOAD with it added
// after what it names, and ASAN_OPTIONS not checking that AddressSanitizer
// is loaded first, as a program built with it checks by default; nothing
// for what holds it already.
std::vector<std::string> PreloadEntries(const std::string& guard_dir,
                                        const std::optional<std::string>& ld_preload,
                                        const std::optional<std::string>& asan_options);
// A file the program made for one run (a test step), to which the guard
// adds a line for each git it refused ("refused", the sentences) and each
// it ran without settings of the folder's repositories ("left out", the
// keys), a tab between kind and text.
inline constexpr std::string_view kGitGuardNotesVar = "QUENDAL_GIT_GUARD_NOTES";
// The shared folder of what git's readings and the guard's decisions
// learn, in the environment of the programs started for a folder.
inline constexpr std::string_view kGitCacheVar = "QUENDAL_GIT_CACHE";
// The full guard, beside the guard's `git` (GitGuardMain).
inline constexpr std::string_view kFullGuardName = "quendal-desktop-git-guard";

// Adds a line to the notes file of the run, if there is one.
void NoteForRun(std::string_view kind, std::string_view text);

// The real git for this process: the first `git` on `path` that is not the
// guard's own (the one in the folder of the running program), and `path`
// without the guard's folders; nullopt when there is none. `name` is what
// it is started as (its first argument).
struct RealGit {
  std::string git;
  std::string rest_path;
  std::string name = "git";
};
std::optional<RealGit> FindRealGit(const std::string& path);
// The guard's own git (the `git` beside the running program), by device and
// inode; nullopt where it cannot be found.
std::optional<std::pair<uint64_t, uint64_t>> GuardGitIdentity();
// The git the guard's git was started for, given its first argument: the
// exec guard names the git a program asked for by its full path there (a
// dashed one, git-receive-pack, is started by that name); else the first
// on `path` (FindRealGit).
std::optional<RealGit> GitStartedFor(const std::string& argv0, const std::string& path);
// The command line as git reads it: a dashed git's subcommand first.
std::vector<std::string> CommandLineOf(const RealGit& git, const std::vector<std::string>& args);

// Carries out a decision: runs the real git with the process's environment,
// the decision's entries on top, PATH as it came (`path`) and the exec
// guard preloaded where the environment names the files that are git, or
// says the refusal and gives 128. Returns only when git cannot be started.
int CarryOut(const GuardDecision& d, const RealGit& git, const std::string& path,
             const std::vector<std::string>& args);

// The guard's `git`: the marked settings out, then a decision kept for this
// call carried out while it holds, else the full guard started with the
// same arguments.
int GuardLauncherMain(int argc, char** argv);

}  // namespace gitstore
