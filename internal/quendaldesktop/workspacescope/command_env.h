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
// trusted, the guard's git first on PATH (GitGuardEnv), for any program may
// start git, with the guard that keeps its repositories' configured programs
// from running (gitstore's ProgramGuardFor) as it is now, marked as the
// guard's (MarkedSettingsOver). A command that is git itself runs under
// CommandGuardFor (also trusted) and, untrusted, without the variables.
// `notes`, when given, is the file the guard's git notes its refusals and
// what it left out in (kGitGuardNotesVar); `known`, for a program that sees
// the folder through an overlay, the folder's repositories at its start
// (kGitGuardKnownVar, gitstore::KnownRepositories). A failure refuses the
// program.
core::Result<std::vector<std::string>> CommandEnv(const core::ContextPtr& ctx,
                                                  std::string_view command, const std::string& cwd,
                                                  const std::vector<std::string>& vars,
                                                  bool trusted, const std::string& notes = "",
                                                  const std::string& known = "");
// The entries that put the git guard (gitstore's GitGuardMain) first for a
// program started for `folder`, on top of `env`: PATH, the folder, the
// shared folder of what it learns, the notes file when given, and what
// brings it back first after a shell's start-up files. Fails when the
// guard is missing.
core::Result<std::vector<std::string>> GitGuardEnv(const std::string& folder,
                                                   const std::vector<std::string>& env,
                                                   const std::string& notes = "",
                                                   const std::string& known = "");
// How the terminal's shell starts for a folder: its arguments and the
// environment entries on top of the inherited one.
struct ShellStart {
  std::vector<std::string> args;
  std::vector<std::string> env;
  // The terminal's first line, before the shell's own output: where git is
  // guarded, what the guard does not reach (kUnguardedGitNotice).
  std::string notice;
};
// What the terminal of a folder not trusted says first: which gits started
// there the guard cannot reach on this system.
inline constexpr std::string_view kUnguardedGitNotice =
    "This folder is not trusted: git started here runs without its repositories' programs and "
    "connection settings, read at each call. Not covered: git started by its full path from a "
    "statically linked program (a Go program, say), which leaves them out as they were when this "
    "terminal opened; git started with the environment cleared (env -i), and a copy of git's "
    "program made elsewhere, which run unguarded.";
// Trusted (or without git): a login shell with CommandEnv's entries. Not
// trusted: an interactive shell whose own start-up file reads the user's
// login files as a login shell would, and the user's own, then puts the
// guard's git first on PATH and the exec guard in LD_PRELOAD again (bash
// through its rc file, zsh through ZDOTDIR, fish as a login shell after
// its configuration, a POSIX shell through ENV), as a login shell's profile
// sets PATH anew and what the shell starts would find the real git first.
core::Result<ShellStart> TerminalShell(const core::ContextPtr& ctx, const std::string& shell,
                                       const std::string& folder,
                                       const std::vector<std::string>& vars, bool trusted);
// Makes every command of a runner run with CommandEnv (with `notes` and
// `known`).
void GuardCommands(commandrunner::Runner& runner, bool trusted, std::string notes = "",
                   std::string known = "");

}  // namespace quendaldesktop::workspacescope
