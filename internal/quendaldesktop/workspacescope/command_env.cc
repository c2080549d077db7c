#include "internal/quendaldesktop/workspacescope/command_env.h"

#include "internal/quendaldesktop/commandrunner/commandrunner.h"
#include "internal/quendaldesktop/gitstore/gitstore.h"
#include "internal/shared/core/environ.h"
#include "internal/shared/core/files.h"
#include "internal/shared/process/process.h"

namespace quendaldesktop::workspacescope {
namespace {

// The PATH a program gets: the last one its entries set, else ours.
std::string PathOf(const std::vector<std::string>& env) {
  for (auto it = env.rbegin(); it != env.rend(); ++it) {
    if (it->starts_with("PATH=")) return it->substr(5);
  }
  return core::Getenv("PATH");
}

// The last value `env` gives a variable, else ours.
std::string ValueOf(const std::vector<std::string>& env, std::string_view name) {
  const std::string prefix = std::string(name) + "=";
  for (auto it = env.rbegin(); it != env.rend(); ++it) {
    if (it->starts_with(prefix)) return it->substr(prefix.size());
  }
  return core::Getenv(std::string(name));
}

}  // namespace

core::Result<std::vector<std::string>> GitGuardEnv(const std::string& folder,
                                                   const std::vector<std::string>& env,
                                                   const std::string& notes,
                                                   const std::string& known) {
  const std::string dir = gitstore::GitGuardDir();
  if (dir.empty() || !process::LookPath(core::JoinPath(dir, "git"))) {
    return core::Failf("the git guard is missing: {}", core::JoinPath(dir, "git"));
  }
  const std::string git = core::JoinPath(dir, "git");
  std::vector<std::string> out;
  // First on PATH, for whatever the program starts (sh -c, env, timeout,
  // make, tests).
  out.push_back("PATH=" + dir + ":" + PathOf(env));
  // And a git it starts by its full path, or one git starts, meets the
  // guard's git too (the folder, the files that are git, the shared folder
  // of what it learns, the exec guard preloaded).
  std::vector<std::string> exec = gitstore::ExecGuardEnv(folder, env);
  if (exec.empty()) {
    out.push_back(std::string(gitstore::kGitGuardFolderVar) + "=" + folder);
    out.push_back(std::string(gitstore::kGitGuardPathVar) + "=" + dir);
    if (std::string cache = gitstore::SharedCacheDir(); !cache.empty()) {
      out.push_back(std::string(gitstore::kGitCacheVar) + "=" + cache);
    }
  }
  out.insert(out.end(), exec.begin(), exec.end());
  // A repository made from now on is the program's own (a test's), and
  // gets git as it is.
  out.push_back(std::string(gitstore::kGitGuardSinceVar) + "=" +
                std::to_string(gitstore::CommandStartNow()));
  if (!notes.empty()) out.push_back(std::string(gitstore::kGitGuardNotesVar) + "=" + notes);
  if (!known.empty()) out.push_back(std::string(gitstore::kGitGuardKnownVar) + "=" + known);
  // A shell's start-up files may set PATH anew: an interactive POSIX shell
  // reads ENV, which reads the user's own and then puts the guard first
  // again; bash, which reads no ENV, takes git as a function that runs the
  // guard (the terminal starts its shells so that PATH is put right after
  // their start-up files, TerminalShell).
  out.push_back("QUENDAL_USER_ENV=" + ValueOf(env, "ENV"));
  out.push_back("ENV=" + core::JoinPath(dir, gitstore::kGitGuardShellFile));
  out.push_back("BASH_FUNC_git%%=() {  '" + git + "' \"$@\"\n}");
  return out;
}

core::Result<std::vector<std::string>> CommandEnv(const core::ContextPtr& ctx,
                                                  std::string_view command, const std::string& cwd,
                                                  const std::vector<std::string>& vars,
                                                  bool trusted, const std::string& notes,
                                                  const std::string& known) {
  const gitstore::Store store(cwd, trusted);
  if (command == "git") {
    // Nor do the variables reach git untrusted: git would read
    // configuration, helpers and repositories from them past the guard.
    std::vector<std::string> env = trusted ? vars : std::vector<std::string>{};
    gitstore::RepoConfigGuard guard = TRY(store.CommandGuardFor(ctx));
    env.insert(env.end(), guard.env.begin(), guard.env.end());
    std::vector<std::string> settings = guard.MarkedSettingsOver(env);
    env.insert(env.end(), settings.begin(), settings.end());
    if (!trusted) {
      std::vector<std::string> shim = TRY(GitGuardEnv(cwd, env, notes, known));
      env.insert(env.end(), shim.begin(), shim.end());
    }
    return env;
  }
  if (trusted) return vars;
  // Any program may start git: env, sh -c, xargs, timeout, make, a test
  // script. A wrapper cannot be told from any other program by its name,
  // so every program finds the guard's git first on PATH, which reads what
  // its run may enter, as it is then, and refuses a write through a
  // repository's links out as the program's own runs do. The guard's
  // settings as they are now come along, marked (the guard's git takes
  // them out again), for a git started by its full path. Without a git to
  // read the configuration with, there is none a program could start
  // either.
  if (!process::LookPath("git")) return vars;
  std::vector<std::string> env = vars;
  std::vector<std::string> guard = TRY(store.ProgramGuardFor(ctx)).MarkedSettingsOver(env);
  env.insert(env.end(), guard.begin(), guard.end());
  std::vector<std::string> shim = TRY(GitGuardEnv(cwd, env, notes, known));
  env.insert(env.end(), shim.begin(), shim.end());
  return env;
}

core::Result<ShellStart> TerminalShell(const core::ContextPtr& ctx, const std::string& shell,
                                       const std::string& folder,
                                       const std::vector<std::string>& vars, bool trusted) {
  ShellStart start;
  start.env = TRY(CommandEnv(ctx, shell, folder, vars, trusted));
  // A login shell, unless git must be guarded: a login shell's profile sets
  // PATH anew (Debian's /etc/profile does), and what the shell then starts
  // would find the real git first.
  if (trusted || !process::LookPath("git")) {
    start.args = {"-l"};
    return start;
  }
  // An interactive shell that is not a login one, as terminals here start
  // them, whose own start-up file reads the user's and then puts the
  // guard's git first on PATH again.
  const std::string dir = gitstore::GitGuardDir();
  const std::string name = core::BaseName(shell);
  if (name == "bash") {
    start.args = {"--rcfile", core::JoinPath(dir, "bashrc"), "-i"};
  } else if (name == "zsh") {
    start.args = {"-i"};
    start.env.push_back("QUENDAL_USER_ZDOTDIR=" + ValueOf(vars, "ZDOTDIR"));
    start.env.push_back("ZDOTDIR=" + core::JoinPath(dir, "zsh"));
  } else if (name == "fish") {
    // fish runs this after its configuration, a login shell's too.
    start.args = {"-l", "-i", "--init-command",
                  "set -gx PATH $QUENDAL_GIT_GUARD_PATH $PATH; "
                  "if set -q QUENDAL_GIT_REAL; and not contains -- "
                  "$QUENDAL_GIT_GUARD_PATH/libquendal-desktop-git-exec.so $LD_PRELOAD; "
                  "set -gx LD_PRELOAD $LD_PRELOAD $QUENDAL_GIT_GUARD_PATH/"
                  "libquendal-desktop-git-exec.so; end"};
  } else {
    // A POSIX shell reads ENV (CommandEnv's) when interactive; the
    // terminal's own reads the login files there first.
    start.args = {"-i"};
    start.env.push_back("QUENDAL_GIT_GUARD_LOGIN=1");
  }
  start.notice = std::string(kUnguardedGitNotice);
  return start;
}

void GuardCommands(commandrunner::Runner& runner, bool trusted, std::string notes,
                   std::string known) {
  runner.SetCommandEnv([trusted, notes = std::move(notes), known = std::move(known)](
                           const core::ContextPtr& c, const std::string& command,
                           const std::string& cwd, const std::vector<std::string>& vars) {
    return CommandEnv(c, command, cwd, vars, trusted, notes, known);
  });
}

}  // namespace quendaldesktop::workspacescope
