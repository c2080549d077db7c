// Running git: no shell, no prompts, stdin closed, own process group killed
// when the limit or the caller's context ends.
#include <algorithm>
#include <atomic>
#include <limits>

#include "internal/quendaldesktop/gitstore/gitstore.h"
#include "internal/shared/core/environ.h"
#include "internal/shared/core/strings.h"
#include "internal/shared/process/process.h"
#include "internal/shared/secrets/secrets.h"

namespace gitstore {
namespace {

std::atomic<int64_t> g_timeout_ns{
    std::chrono::duration_cast<std::chrono::nanoseconds>(kDefaultGitCommandTimeout).count()};

// Options in front of the subcommand: paths are printed unescaped (they are
// read back with -z or shown to people), and a path given to git is always a
// path, never a glob or pathspec magic (check-ignore takes plain paths and
// refuses the option).
std::vector<std::string> GlobalOptions(const std::vector<std::string>& args) {
  std::vector<std::string> opts = {"-c", "core.quotePath=false"};
  if (args.empty() || args[0] != "check-ignore") opts.push_back("--literal-pathspecs");
  return opts;
}

// Commands that never start a program the configuration names (they read
// refs and settings only) skip reading the configuration first.
bool Guarded(const std::vector<std::string>& args) {
  return args.empty() || (args[0] != "rev-parse" && args[0] != "config");
}

// In front of every run: git takes no lock it can do without. A status or
// diff would otherwise write the refreshed index back, holding index.lock
// while it does, and the user's own git in a terminal fails on that lock.
// git 2.39's diff refreshes the index whatever --no-optional-locks says;
// diff.autoRefreshIndex=false stops that (the output stays the same).
const std::vector<std::string>& NoLockOptions() {
  static const std::vector<std::string> opts = {"--no-optional-locks", "-c",
                                                "diff.autoRefreshIndex=false"};
  return opts;
}

core::Error TimedOut(const std::vector<std::string>& args) {
  return core::Error(fmt::format("git {} timed out after {}", core::Join(args, " "),
                                 core::FormatDuration(gitCommandTimeout())));
}

// What git said, as it may be shown: standard output then standard error,
// secrets masked (git prints a remote's URL with its query string, and the
// tail of a password that holds "@" as the user). Success output of the
// readers (file contents, listings) is returned whole and never passes here.
std::string Said(const std::string& out, const std::string& err) {
  return secrets::Mask(out + err);
}

core::Error ProcessError(int exit_code, bool signaled) {
  if (signaled) return core::Error("signal: killed");
  return core::Error(fmt::format("exit status {}", exit_code));
}

}  // namespace

std::chrono::nanoseconds gitCommandTimeout() {
  return std::chrono::nanoseconds(g_timeout_ns.load());
}

void SetGitCommandTimeout(std::chrono::nanoseconds limit) { g_timeout_ns.store(limit.count()); }

std::vector<std::string> Store::gitEnv(std::vector<std::string> extra) {
  // Credential prompts off: a git command never waits for an answer nobody
  // can give.
  extra.insert(extra.begin(), "GIT_TERMINAL_PROMPT=0");
  return core::EnvironWith(extra);
}

Store::Raw Store::exec(const core::ContextPtr& ctx, const std::vector<std::string>& args,
                       bool own_limit, const std::string* stdin_data) const {
  // Nothing is written through a repository git may not write through.
  if (writesRepository(args)) {
    if (auto refused = refuseWrites(ctx); !refused) {
      Raw raw;
      raw.failed_start = refused.error();
      return raw;
    }
  }
  std::vector<std::string> guard;
  if (!repo_config_trusted_ && Guarded(args)) {
    // Read first (reading runs nothing), under the command's own limit: a
    // read that outlives it is this command timing out.
    Raw raw;
    auto g = guardRead(ctx, own_limit, &raw.timed_out);
    if (raw.timed_out) return raw;
    if (!g) {
      raw.failed_start = g.error();
      return raw;
    }
    guard = g->Environment();
  }
  return spawn(ctx, repo_root_, args, own_limit, gitEnv(std::move(guard)), stdin_data);
}

Store::Raw Store::spawn(const core::ContextPtr& ctx, const std::string& cwd,
                        const std::vector<std::string>& args, bool own_limit,
                        std::vector<std::string> env, const std::string* stdin_data) {
  Raw raw;
  auto git = process::LookPath("git");
  if (!git) {
    raw.failed_start = git.error();
    return raw;
  }
  process::Spec spec;
  spec.path = *git;
  spec.argv = {"git"};
  spec.argv.insert(spec.argv.end(), NoLockOptions().begin(), NoLockOptions().end());
  std::vector<std::string> global = GlobalOptions(args);
  spec.argv.insert(spec.argv.end(), global.begin(), global.end());
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  // Run with its guard already: a wrapper named git that starts it as
  // asked needs no second decision (the exec guard's).
  if (std::any_of(env.begin(), env.end(), [](const std::string& kv) {
        return kv.size() > kGitGuardFolderVar.size() && kv.starts_with(kGitGuardFolderVar) &&
               kv[kGitGuardFolderVar.size()] == '=';
      })) {
    env.push_back(
        DecidedMark(cwd, std::vector<std::string>(spec.argv.begin() + 1, spec.argv.end())));
  }
  spec.env = std::move(env);
  spec.cwd = cwd;
  process::CaptureOptions opts;
  opts.max_stdout = std::numeric_limits<size_t>::max();
  opts.max_stderr = std::numeric_limits<size_t>::max();
  if (stdin_data != nullptr) {
    opts.stdin_data = *stdin_data;
    opts.has_stdin_data = true;
  }

  core::ContextPtr run_ctx = ctx;
  core::CancelFunc cancel;
  if (own_limit) std::tie(run_ctx, cancel) = core::WithTimeout(ctx, gitCommandTimeout());
  auto cap = process::RunCapture(run_ctx, spec, opts);
  if (own_limit) {
    auto err = run_ctx->Err();
    raw.timed_out = err && err->Is(core::kDeadlineExceeded);
    cancel();
  }
  if (!cap) {
    raw.failed_start = cap.error();
    raw.timed_out = false;
    return raw;
  }
  raw.out = std::move(cap->stdout_data);
  raw.err = std::move(cap->stderr_data);
  raw.exit_code = cap->exit_code;
  raw.signaled = cap->signaled;
  // A command that finished on its own before the limit is judged by its exit.
  if (!raw.signaled && raw.exit_code == 0) raw.timed_out = false;
  return raw;
}

// Success gives stdout alone; a failure gives stdout followed by stderr with
// the error, which carries git's first lines of explanation after the exit
// status.
Store::Output Store::finish(Raw raw, const std::vector<std::string>& args, int max_ok_exit) {
  Output out;
  out.exit_code = raw.exit_code;
  if (raw.failed_start) {
    out.status = core::Fail(*raw.failed_start);
    return out;
  }
  if (!raw.signaled && !raw.timed_out && raw.exit_code >= 0 && raw.exit_code <= max_ok_exit) {
    out.text = std::move(raw.out);
    return out;
  }
  out.text = Said(raw.out, raw.err);
  if (raw.timed_out) {
    out.status = core::Fail(TimedOut(args));
  } else if (raw.signaled) {
    out.status = core::Fail(ProcessError(raw.exit_code, true));
  } else {
    out.status = core::Fail(explained(ProcessError(raw.exit_code, false), out.text));
  }
  return out;
}

Store::Output Store::run(const core::ContextPtr& ctx, const std::vector<std::string>& args) const {
  return finish(exec(ctx, args, true), args, 0);
}

Store::Output Store::runDiff(const core::ContextPtr& ctx,
                             const std::vector<std::string>& args) const {
  // Diff commands exit with 1 when there are differences.
  return finish(exec(ctx, args, false), args, 1);
}

Store::Output Store::runWithExit(const core::ContextPtr& ctx,
                                 const std::vector<std::string>& args) const {
  Raw raw = exec(ctx, args, true);
  Output out;
  out.text = Said(raw.out, raw.err);
  if (raw.failed_start) {
    out.exit_code = -1;
    out.status = core::Fail(raw.failed_start->Wrap("git " + core::Join(args, " ")));
    return out;
  }
  if (raw.timed_out) {
    out.exit_code = -1;
    out.status = core::Fail(TimedOut(args));
    return out;
  }
  out.exit_code = raw.signaled ? -1 : raw.exit_code;
  return out;
}

core::Error Store::explained(const core::Error& err, std::string_view text) {
  constexpr size_t kMaxLines = 3;
  constexpr size_t kMaxBytes = 400;
  std::vector<std::string> lines;
  for (const auto& raw : core::Split(text, "\n")) {
    std::string_view line = core::TrimSpace(raw);
    // Hints tell how to change git's advice, not what went wrong.
    if (line.empty() || line.starts_with("hint:")) continue;
    lines.emplace_back(line);
    if (lines.size() == kMaxLines) break;
  }
  if (lines.empty()) return err;
  std::string why = core::Join(lines, " ");
  if (why.size() > kMaxBytes) why = core::CutBytesClean(why, kMaxBytes) + "…";
  return core::Error(err.message() + ": " + why, err.kind());
}

core::Result<std::string> Store::showFile(const core::ContextPtr& ctx,
                                          const std::string& object) const {
  Output out = run(ctx, {"show", object});
  if (!out.status) return std::unexpected(out.status.error());
  return std::move(out.text);
}

}  // namespace gitstore
