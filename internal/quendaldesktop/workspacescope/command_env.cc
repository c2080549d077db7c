#include "internal/quendaldesktop/workspacescope/command_env.h"

#include "internal/quendaldesktop/commandrunner/commandrunner.h"
#include "internal/quendaldesktop/gitstore/gitstore.h"
#include "internal/shared/process/process.h"

namespace quendaldesktop::workspacescope {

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
    return env;
  }
  if (trusted) return vars;
  // Any program may start git: env, sh -c, xargs, timeout, make, a test
  // script. A wrapper cannot be told from any other program by its name,
  // and a refusal by name would leave every other way open, so every
  // program gets the guard's settings, which change nothing but git. What
  // only git needs stays with commands named git (refusing writes through a
  // repository's links out, leaving the variables out): on every command it
  // would refuse or change all of them. Without a git to read the
  // configuration with, there is none a program could start either.
  if (!process::LookPath("git")) return vars;
  std::vector<std::string> env = vars;
  std::vector<std::string> guard = TRY(store.ProgramGuardFor(ctx)).EnvironmentOver(env);
  env.insert(env.end(), guard.begin(), guard.end());
  return env;
}

void GuardCommands(commandrunner::Runner& runner, bool trusted) {
  runner.SetCommandEnv([trusted](const core::ContextPtr& c, const std::string& command,
                                 const std::string& cwd, const std::vector<std::string>& vars) {
    return CommandEnv(c, command, cwd, vars, trusted);
  });
}

}  // namespace quendaldesktop::workspacescope
