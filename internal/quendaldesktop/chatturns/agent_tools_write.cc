// The tools that change something: propose_change and delete_file record
// pending changes of the thread, run_command runs a program behind the
// approval gate.
#include <fmt/core.h>

#include "internal/quendaldesktop/agentrun/trace.h"
#include "internal/quendaldesktop/changes/store.h"
#include "internal/quendaldesktop/chatturns/agent_tools_internal.h"
#include "internal/quendaldesktop/commandrunner/commandrunner.h"
#include "internal/quendaldesktop/files/browser.h"
#include "internal/quendaldesktop/localenv/localenv.h"
#include "internal/quendaldesktop/safepath/safepath.h"
#include "internal/shared/core/strings.h"

namespace quendaldesktop::chatturns {
namespace {

// Three minutes, in seconds, given to every run_command call; the model has no argument to change
// it.
constexpr int64_t kCommandTimeoutSeconds = 180;

// The entry of the recorded set for a path (the set also holds the thread's
// earlier pending files).
const changes::PendingFileChange& entryFor(const changes::PendingChangeSet& set,
                                           std::string_view path) {
  // Proposing b.txt while a.txt is already pending gives a set with both, so the entry is searched
  // by its normalized path. The fallback after the loop calls back(), which is undefined on an
  // empty vector: callers must rule out an empty set first. The returned reference points into the
  // set and is valid only while that set lives.
  for (const auto& f : set.files) {
    if (f.path == path) return f;
  }
  return set.files.back();
}

// Bad arguments come back as errors, while a path that cannot be normalized or is refused comes
// back as an ordinary text result that tells the model why. Nothing is written to disk here; the
// content only goes to RecordEdits.
core::Result<std::string> proposeChange(const core::ContextPtr& ctx, const AgentToolKit& kit,
                                        const ::agentloop::Args& args) {
  std::string path = textArg(args, "path");
  if (path.empty()) return core::Fail("missing required arg: path");
  auto norm = kit.files->NormalizePath(path);
  if (!norm) return fmt::format("Cannot propose change to {}: {}", path, norm.error().message());
  // The refusal check and the recorded proposal use the same normalized string, so what was judged
  // is what gets recorded.
  if (auto refused = agentRefusal(*kit.files, *norm); refused.blocked) {
    return fmt::format("Cannot propose change to {}: {}", *norm, refused.reason);
  }
  auto content = args.find("content");
  // Only a missing or non-string value is rejected. An empty string passes, so proposing an empty
  // file is possible, unlike an empty path.
  if (content == args.end() || !content->second.is_string()) {
    return core::Fail("missing required arg: content (the full new file contents)");
  }
  // Asked for only after the arguments have passed, so a rejected call never reaches the session.
  std::string thread = TRY(kit.session->ensure());
  changes::PendingChangeSet set = TRY(kit.changes->RecordEdits(
      ctx, thread, {changes::Proposal{*norm, content->second.get<std::string>(), ""}}));
  if (set.files.empty()) {
    return core::Failf("could not propose change to {} (path is outside the workspace or invalid)",
                       core::GoQuote(path));
  }
  const changes::PendingFileChange& entry = entryFor(set, *norm);
  return fmt::format(
      "Proposed change ({}) to {}. It is PENDING in the Changes panel — the user must Keep it to "
      "apply, or Undo to discard. Do not claim the file has been edited or saved yet.",
      entry.change_type, entry.path);
}

// Follows the same steps as proposeChange, but the proposal carries empty content and the kind
// "deleted". That kind is what sets it apart from a proposal to make the file empty, which has the
// same content and a blank kind.
core::Result<std::string> deleteFile(const core::ContextPtr& ctx, const AgentToolKit& kit,
                                     const ::agentloop::Args& args) {
  std::string path = textArg(args, "path");
  if (path.empty()) return core::Fail("missing required arg: path");
  auto norm = kit.files->NormalizePath(path);
  if (!norm) return fmt::format("Cannot propose deletion of {}: {}", path, norm.error().message());
  if (auto refused = agentRefusal(*kit.files, *norm); refused.blocked) {
    return fmt::format("Cannot propose deletion of {}: {}", *norm, refused.reason);
  }
  std::string thread = TRY(kit.session->ensure());
  changes::PendingChangeSet set =
      TRY(kit.changes->RecordEdits(ctx, thread, {changes::Proposal{*norm, "", "deleted"}}));
  if (set.files.empty()) {
    return core::Failf(
        "could not propose deletion of {} (path is outside the workspace or invalid)",
        core::GoQuote(path));
  }
  return fmt::format(
      "Proposed deletion of {}. It is PENDING in the Changes panel until the user Keeps it. Do not "
      "claim it has been deleted yet.",
      *norm);
}

// The order matters: build the request, check the folder, check the request, ask the gate, and
// only then run.
core::Result<std::string> runCommand(const core::ContextPtr& ctx, const AgentToolKit& kit,
                                     const ::agentloop::Args& args) {
  std::string command = textArg(args, "command");
  if (command.empty()) return core::Fail("missing required arg: command");

  commandrunner::Request req;
  // The local environment is optional; without it, req.env and req.redact keep their defaults.
  if (kit.local_env) {
    if (auto pairs = kit.local_env->EffectivePairs(ctx)) req.env = std::move(*pairs);
    if (auto secrets = kit.local_env->SecretValues(ctx)) req.redact = std::move(*secrets);
  }
  auto cwd = kit.files->NormalizePath(textArg(args, "cwd"));
  // The runner only checks the folder lexically; a link inside the
  // workspace must not take the command outside it.
  if (cwd && !cwd->empty()) {
    // Only success or failure matters here: the resolved path is dropped and the normalized one
    // goes into the request. Storing the error in cwd lets one check below handle both kinds of
    // bad folder.
    if (auto resolved = safepath::Resolve(kit.files->root(), *cwd); !resolved) {
      cwd = std::unexpected(resolved.error());
    }
  }
  // What the program refuses before anything starts ran nothing: the model
  // and the thread's activity are told so.
  auto refused = [](std::string_view why) {
    return core::Fail(std::string(agentrun::kRefusedCommandPrefix) + std::string(why));
  };
  if (!cwd) return refused("cwd " + cwd.error().message());

  std::vector<std::string> argv;
  // A missing or non-array args leaves argv empty, and the command runs without arguments.
  if (auto it = args.find("args"); it != args.end() && it->second.is_array()) {
    for (const auto& a : it->second) {
      if (a.is_string()) argv.push_back(a.get<std::string>());
    }
  }
  req.command = command;
  // Copied rather than moved, because the gate below still needs argv.
  req.args = argv;
  req.cwd = *cwd;
  req.timeout_seconds = kCommandTimeoutSeconds;
  req.reason = "agent tool call";
  req.require_allowed = false;

  // Nobody is asked about a command the runner would refuse to start (a
  // whole command line given as the program's name): it fails first, with
  // the runner's reason.
  if (auto checked = commandrunner::CheckRequest(req); !checked) {
    return refused(checked.error().message());
  }
  // A value from the gate is the rejection text, returned as a normal result so that the model can
  // read it; no value means the run may go on.
  if (auto rejected = TRY(gateCommand(ctx, kit, req.command, argv))) return *rejected;

  auto [res, status] = kit.commands->Run(ctx, req);
  if (!status) {
    // The result is read even though the run failed, because its refused flag tells a command that
    // never started from other failures. Only the former gets the refusal prefix.
    if (res.refused) return refused(status.error().message());
    return std::unexpected(status.error());
  }
  // A non-zero exit is still a successful tool result. Exit code 1 with blank stdout and "boom\n"
  // on stderr gives "exit code: 1\nstderr:\nboom".
  std::vector<std::string> lines{fmt::format("exit code: {}", res.exit_code)};
  if (res.timed_out) lines.emplace_back("(timed out)");
  if (std::string out = core::TrimSpaceCopy(res.stdout_text); !out.empty()) {
    lines.push_back("stdout:\n" + out);
  }
  if (std::string err = core::TrimSpaceCopy(res.stderr_text); !err.empty()) {
    lines.push_back("stderr:\n" + err);
  }
  return core::Join(lines, "\n");
}

}  // namespace

::agentloop::Tool runCommandTool(ToolKit kit) {
  // The keys in the sample arguments must match the names runCommand looks up: command, args and
  // cwd.
  return kitTool(
      "run_command",
      "Run a developer command in the workspace (no shell). New or destructive commands may "
      "require user approval unless Allow all commands is enabled in Settings. Observation "
      "includes exit code, stdout, and stderr — treat non-zero exit as failure.",
      R"({"command": "go", "args": ["test", "./..."], "cwd": "optional/subdir"})", std::move(kit),
      runCommand);
}

::agentloop::Tool proposeChangeTool(ToolKit kit) {
  // The full contents are demanded because proposeChange passes content on as it is, without
  // merging it into the existing file; a fragment would be proposed as the whole file.
  return kitTool(
      "propose_change",
      "Create or overwrite a file. The edit is NOT applied immediately — it appears as a diff in "
      "the Changes panel for the user to Keep or Undo. Always provide the COMPLETE new file "
      "contents (read the file first if modifying).",
      R"({"path": "relative/path/to/file", "content": "full new file contents"})", std::move(kit),
      proposeChange);
}

::agentloop::Tool deleteFileTool(ToolKit kit) {
  return kitTool("delete_file",
                 "Propose deleting a file. Like propose_change this is NOT applied until the user "
                 "Keeps it in the Changes panel.",
                 R"({"path": "relative/path/to/file"})", std::move(kit), deleteFile);
}

}  // namespace quendaldesktop::chatturns
