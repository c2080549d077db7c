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

}  // namespace

core::Result<std::vector<std::string>> GitGuardEnv(const std::string& folder,
                                                   const std::vector<std::string>& env) {
  const std::string dir = gitstore::GitGuardDir();
  if (dir.empty() || !process::LookPath(core::JoinPath(dir, "git"))) {
    return core::Failf("the git guard is missing: {}", core::JoinPath(dir, "git"));
  }
  const std::string git = core::JoinPath(dir, "git");
  std::vector<std::string> out;
  // First on PATH, for whatever the program starts (sh -c, env, timeout,
  // make, tests).
  out.push_back("PATH=" + dir + ":" + PathOf(env));
  out.push_back(std::string(gitstore::kGitGuardFolderVar) + "=" + folder);
  out.push_back("QUENDAL_GIT_GUARD_PATH=" + dir);
  // A login shell's profile sets PATH anew: an interactive POSIX shell then
  // reads ENV, which puts the guard first again (and then reads the user's
  // own), and bash, which reads no ENV, takes git as a function that runs
  // the guard.
  std::string user_env;
  for (const auto& kv : env) {
    if (kv.starts_with("ENV=")) user_env = kv.substr(4);
  }
  if (user_env.empty()) user_env = core::Getenv("ENV");
  out.push_back("QUENDAL_USER_ENV=" + user_env);
  out.push_back("ENV=" + core::JoinPath(dir, gitstore::kGitGuardShellFile));
  out.push_back("BASH_FUNC_git%%=() {  '" + git + "' \"$@\"\n}");
  return out;
}

core::Result<std::vector<std::string>> CommandEnv(const core::ContextPtr& ctx,
                                                  std::string_view command, const std::string& cwd,
                                                  const std::vector<std::string>& vars,
                                                  bool trusted) {
  const gitstore::Store store(cwd, trusted);
  if (command == "git") {
    // Nor do the variables reach git untrusted: git would read
    // configuration, helpers and repositories from them past the guard.
    std::vector<std::string> env = trusted ? vars : std::vector<std::string>{};
    std::vector<std::string> guard = TRY(store.CommandGuardFor(ctx)).EnvironmentOver(env);
    env.insert(env.end(), guard.begin(), guard.end());
    if (!trusted) {
      std::vector<std::string> shim = TRY(GitGuardEnv(cwd, env));
      env.insert(env.end(), shim.begin(), shim.end());
    }
    return env;
  }
  if (trusted) return vars;
  // Any program may start git: env, sh -c, xargs, timeout, make, a test
  // script. A wrapper cannot be told from any other program by its name,
  // so every program gets the guard's settings, which change nothing but
  // git, and finds the guard's git first on PATH, which reads what the run
  // may enter and refuses a write through a repository's links out as the
  // program's own runs do. Without a git to read the configuration with,
  // there is none a program could start either.
  if (!process::LookPath("git")) return vars;
  std::vector<std::string> env = vars;
  std::vector<std::string> guard = TRY(store.ProgramGuardFor(ctx)).EnvironmentOver(env);
  env.insert(env.end(), guard.begin(), guard.end());
  std::vector<std::string> shim = TRY(GitGuardEnv(cwd, env));
  env.insert(env.end(), shim.begin(), shim.end());
  return env;
}

void GuardCommands(commandrunner::Runner& runner, bool trusted) {
  runner.SetCommandEnv([trusted](const core::ContextPtr& c, const std::string& command,
                                 const std::string& cwd, const std::vector<std::string>& vars) {
    return CommandEnv(c, command, cwd, vars, trusted);
  });
}

}  // namespace quendaldesktop::workspacescope
