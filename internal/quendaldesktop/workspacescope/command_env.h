// The environment of every program started for the open folder: a command
// of the runner (the command route, the agent's commands, skills, the test
// step of a run) and the terminal's shell.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/shared/core/context.h"
#include "internal/shared/core/error.h"

namespace commandrunner {
class Runner;
}  // namespace commandrunner

namespace quendaldesktop::workspacescope {

// What a program started for a folder gets on top of the inherited
// environment, given its name, the folder it runs in and the workspace's
// variables that apply: those variables and, where the folder is not
// trusted, the guard that keeps its repositories' configured programs from
// running (gitstore's ProgramGuardFor) on top and the guard's git first on
// PATH (GitGuardEnv), for any program may start git. A command that is git
// itself runs under CommandGuardFor (also trusted) and, untrusted, without
// the variables. A failure refuses the program.
core::Result<std::vector<std::string>> CommandEnv(const core::ContextPtr& ctx,
                                                  std::string_view command, const std::string& cwd,
                                                  const std::vector<std::string>& vars,
                                                  bool trusted);
// The entries that put the git guard (gitstore's GitGuardMain) first for a
// program started for `folder`, on top of `env`: PATH, and what brings it
// back first after a login shell's profile. Fails when the guard is missing.
core::Result<std::vector<std::string>> GitGuardEnv(const std::string& folder,
                                                   const std::vector<std::string>& env);
// Makes every command of a runner run with CommandEnv.
void GuardCommands(commandrunner::Runner& runner, bool trusted);

}  // namespace quendaldesktop::workspacescope
