/*
 * Runs one program directly, without a shell, and reports what happened. Run checks the request,
 * settles the directory, finds the program, prepares its environment and captures its output under
 * a deadline, then masks secrets and cuts the text to size. CheckRequest refuses names that look
 * like paths or whole command lines, and uses the word splitter only to explain how the request
 * should have been written. The JSON functions at the end carry requests and results in and out.
 */
#include "internal/quendaldesktop/commandrunner/commandrunner.h"

#include <fmt/core.h>

#include <algorithm>

#include "internal/quendaldesktop/safepath/safepath.h"
#include "internal/shared/core/environ.h"
#include "internal/shared/core/strings.h"
#include "internal/shared/core/timefmt.h"
#include "internal/shared/core/uuid.h"
#include "internal/shared/process/process.h"
#include "internal/shared/secrets/secrets.h"

namespace commandrunner {
namespace {

const std::vector<std::string>& AllowedList() {
  static const std::vector<std::string> list = {"go",   "npm", "pnpm",    "yarn",
                                                "make", "git", "python3", "cargo"};
  return list;
}

std::string NowUTC() {
  return core::FormatRFC3339(std::chrono::time_point_cast<std::chrono::seconds>(core::Now()), true);
}

// Measured in bytes after trimming; 0 when there are no secrets.
size_t LongestSecret(const std::vector<std::string>& secrets) {
  size_t n = 0;
  for (const auto& s : secrets) n = std::max(n, core::TrimSpace(s).size());
  return n;
}

// Masks before cutting, so a secret that straddles the cut never leaves its
// beginning visible.
std::string Finish(const std::string& captured, bool dropped,
                   const std::vector<std::string>& redact) {
  std::string masked = Redact(captured, redact);
  bool truncated = dropped || captured.size() > kMaxOutput;
  // The cut comes before the marker, so a truncated text is longer than kMaxOutput by the marker's
  // length.
  if (masked.size() > kMaxOutput) masked.resize(kMaxOutput);
  if (truncated) masked += kTruncatedMarker;
  return masked;
}

// A command line split as a POSIX shell splits its words, for the refusal's
// advice only: quotes and backslashes are taken away, nothing is expanded.
struct ShellWords {
  std::vector<std::string> words;
  bool operators = false;   // an unquoted |, &, ;, <, >, ( or ): more than one program
  bool expansions = false;  // $, `, *, ?, [ or a leading ~ that only a shell expands
  bool unclosed = false;    // a quote that does not end
};

// For example, git commit -m "two words" gives four words: git, commit, -m and two words. An
// unclosed quote stops the split at once, and the word being read is left out.
ShellWords SplitShellWords(std::string_view line) {
  ShellWords out;
  std::string cur;
  // Tells an empty quoted word from no word at all: echo '' gives two words, the second one empty.
  bool in_word = false;
  auto flush = [&] {
    if (in_word) out.words.push_back(std::move(cur));
    cur.clear();
    in_word = false;
  };
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == ' ' || c == '\t' || c == '\n') {
      flush();
    } else if (c == '\'') {
      in_word = true;
      size_t end = line.find('\'', i + 1);
      if (end == std::string_view::npos) {
        out.unclosed = true;
        return out;
      }
      cur.append(line.substr(i + 1, end - i - 1));
      // Lands on the closing quote, which the loop then steps over. The word stays open, so a'b
      // c'd becomes the single word ab cd.
      i = end;
    } else if (c == '"') {
      in_word = true;
      size_t j = i + 1;
      for (; j < line.size() && line[j] != '"'; ++j) {
        // Inside double quotes a backslash escapes only these.
        if (line[j] == '\\' && j + 1 < line.size() &&
            std::string_view("$`\"\\\n").find(line[j + 1]) != std::string_view::npos) {
          // Skips the backslash so the next character is taken literally; an escaped $ therefore
          // does not count as an expansion.
          ++j;
        } else if (line[j] == '$' || line[j] == '`') {
          out.expansions = true;
        }
        cur.push_back(line[j]);
      }
      if (j >= line.size()) {
        out.unclosed = true;
        return out;
      }
      i = j;
    } else if (c == '\\') {
      in_word = true;
      if (i + 1 < line.size()) cur.push_back(line[++i]);
    } else if (std::string_view("|&;<>()").find(c) != std::string_view::npos) {
      // An operator ends the word even without spaces: make&&git gives make and git, with
      // operators set.
      out.operators = true;
      flush();
    } else {
      // A tilde counts only at the start of a word: ~/src is an expansion, a~b is not.
      if (std::string_view("$`*?[").find(c) != std::string_view::npos || (c == '~' && !in_word)) {
        out.expansions = true;
      }
      in_word = true;
      cur.push_back(c);
    }
  }
  flush();
  return out;
}

}  // namespace

// After trimming, the name must match exactly, including case.
bool Allowed(std::string_view name) {
  std::string_view n = core::TrimSpace(name);
  const auto& l = AllowedList();
  return std::find(l.begin(), l.end(), n) != l.end();
}

std::vector<std::string> AllowedCommands() { return AllowedList(); }

std::string Redact(std::string_view text, const std::vector<std::string>& values) {
  // What a program prints is not prose: NAME=value whose name says secret
  // is masked, as in deployments' logs.
  return secrets::MaskOutput(text, values);
}

// The checks go from the plainest to the most detailed, and the first that fails decides the
// message. With require_allowed set, a whole command line already fails the list check, because
// the full text is compared; the advice further down is for requests without that flag.
core::Status CheckRequest(const Request& req) {
  std::string command = core::TrimSpaceCopy(req.command);
  if (command.empty()) return core::Fail("command is required");
  if (req.require_allowed && !Allowed(command))
    return core::Fail("command " + core::GoQuote(command) + " is not allowed");
  // Slashes and backslashes are refused too, so a program can be named but not given by path.
  if (command.find_first_of(" \t/\\;|&$<>`") == std::string::npos) return {};
  std::string err = "invalid command name: " + core::GoQuote(command);
  // A whole command line given as the program's name: say how it goes, as
  // a shell would have split it, or why no split runs it.
  ShellWords line = SplitShellWords(command);
  if (line.unclosed || line.words.empty()) return core::Fail(std::move(err));
  // Tested before expansions, so a line with both a pipe and a wildcard is told about the pipe.
  if (line.operators) {
    err +=
        " (no shell runs it, so a pipe, a list of commands or a redirection cannot be given: run "
        "each program as a command of its own, with its arguments in args)";
    return core::Fail(std::move(err));
  }
  if (line.expansions) {
    err +=
        " (no shell runs it, so nothing is expanded: give the program in command and each "
        "argument in args as the program should receive it)";
    return core::Fail(std::move(err));
  }
  const std::string& program = line.words[0];
  // Advice is given only if following it would not fail again for an empty name or a path.
  if (line.words.size() > 1 && !program.empty() &&
      program.find_first_of("/\\") == std::string::npos) {
    std::vector<std::string> quoted;
    for (size_t i = 1; i < line.words.size(); ++i) quoted.push_back(core::GoQuote(line.words[i]));
    // The request's own args follow the split ones. Command npm run test with args --watch is
    // answered with command "npm", args ["run", "test", "--watch"].
    for (const auto& a : req.args.value_or(std::vector<std::string>{}))
      quoted.push_back(core::GoQuote(a));
    err += fmt::format(
        " (the program and its arguments go apart: command {}, args [{}]; no shell runs it)",
        core::GoQuote(program), core::Join(quoted, ", "));
  }
  return core::Fail(std::move(err));
}

// Zero and negative values mean the default, and larger ones are capped at kMaxTimeout.
std::chrono::seconds ClampTimeout(int64_t seconds) {
  if (seconds <= 0) return kDefaultTimeout;
  return std::min(std::chrono::seconds(seconds), kMaxTimeout);
}

// The result is filled in whatever the status says. A program that ran and exited with a nonzero
// code is no error here, and neither is a timeout: it shows in timed_out alone.
std::pair<Result, core::Status> Runner::Run(const core::ContextPtr& ctx, const Request& req) const {
  Result res;
  res.id = core::NewUUID();
  res.command = core::TrimSpaceCopy(req.command);
  if (req.args) {
    std::vector<std::string> shown;
    // Masked only in the copy that is reported; the program receives the real arguments.
    for (const auto& a : *req.args) shown.push_back(Redact(a, req.redact));
    res.args = std::move(shown);
  }
  res.started_at = NowUTC();
  // For requests turned down before a program is looked up: finished_at stays unset, and refused
  // tells this from a failed run.
  auto refuse = [&](core::Error e) {
    res.refused = true;
    return std::make_pair(res, core::Status(core::Fail(std::move(e))));
  };

  if (auto checked = CheckRequest(req); !checked) return refuse(checked.error());

  std::string cwd = workspace_;
  std::string_view rel = core::TrimSpace(req.cwd);
  if (!rel.empty()) {
    auto joined = safepath::Join(workspace_, rel);
    if (!joined) return refuse(joined.error());
    cwd = *joined;
  }
  res.cwd = cwd;

  // Derived from the caller's context, so either can end the run. The clock starts here, and the
  // time spent on lookup and environment counts against it.
  core::ScopedContext run_ctx(core::WithTimeout(ctx, ClampTimeout(req.timeout_seconds)));
  auto deadline_passed = [&] {
    auto err = run_ctx.get()->Err();
    return err && err->Is(core::kDeadlineExceeded);
  };

  core::Status status;
  auto path = process::LookPath(res.command);
  if (!path) {
    res.exit_code = -1;
    res.finished_at = NowUTC();
    res.timed_out = deadline_passed();
    if (!res.timed_out) status = core::Fail(path.error());
    return {res, status};
  }
  process::Spec spec;
  // The resolved path is what gets started, while argv[0] stays the name as requested.
  spec.path = *path;
  spec.argv.push_back(res.command);
  if (req.args) spec.argv.insert(spec.argv.end(), req.args->begin(), req.args->end());
  std::vector<std::string> env = req.env;
  if (command_env_) {
    // The returned list takes the place of req.env, so a pair it omits is not passed on. A failure
    // here means the program is never started.
    auto made = command_env_(run_ctx.get(), res.command, cwd, req.env);
    if (!made) {
      res.exit_code = -1;
      res.finished_at = NowUTC();
      res.refused = true;
      return {res, core::Status(core::Fail(made.error()))};
    }
    env = std::move(*made);
  }
  if (!env.empty()) spec.env = core::EnvironWith(env);
  spec.cwd = cwd;
  spec.overlay = req.overlay;
  spec.tree =
      req.descendants_end_with_command ? process::Tree::kEndsWithProgram : process::Tree::kOwned;
  process::CaptureOptions opts;
  // Room to capture a secret that crosses the limit. If a 20-byte secret starts 5 bytes before
  // kMaxOutput, 15 bytes lie beyond it; without the slack only the first 5 would be captured,
  // match nothing and stay visible.
  size_t slack = LongestSecret(req.redact);
  opts.max_stdout = kMaxOutput + slack;
  opts.max_stderr = kMaxOutput + slack;

  auto cap = process::RunCapture(run_ctx.get(), spec, opts);
  // Called even when the capture failed or timed out, as the program may have changed something by
  // then; runs with an overlay are left out.
  if (on_ran_ && !req.overlay) on_ran_();
  res.finished_at = NowUTC();
  // Timed out only when the clock ended the run: a command that finished
  // just before its deadline keeps its own result.
  res.timed_out = deadline_passed() && (!cap || cap->context_ended);
  if (!cap) {
    res.exit_code = -1;
    if (!res.timed_out) status = core::Fail(cap.error());
    return {res, status};
  }
  res.exit_code = cap->exit_code;
  res.stdout_text = Finish(cap->stdout_data, cap->stdout_truncated, req.redact);
  res.stderr_text = Finish(cap->stderr_data, cap->stderr_truncated, req.redact);
  return {res, status};
}

// Leaves out env, redact, overlay and the flags, so environment values and secrets do not travel
// with the request.
jsonutil::Json ToJson(const Request& r) {
  return jsonutil::Object()
      .Put("command", r.command)
      .Put("args", r.args)
      .Put("cwd", r.cwd)
      .Put("timeoutSeconds", r.timeout_seconds)
      .Put("sessionId", r.session_id)
      .Put("reason", r.reason);
}

// Fields that are not read here keep what the caller set, so incoming JSON cannot switch off
// require_allowed.
core::Status FromJson(const jsonutil::Json& j, Request& r) {
  jsonutil::ObjectReader rd(j);
  rd("command", r.command)("args", r.args)("cwd", r.cwd)("timeoutSeconds", r.timeout_seconds)(
      "sessionId", r.session_id)("reason", r.reason);
  return rd.status();
}

// The refused flag is not written, so it does not survive a round trip through JSON.
jsonutil::Json ToJson(const Result& r) {
  return jsonutil::Object()
      .Put("id", r.id)
      .Put("command", r.command)
      .Put("args", r.args)
      .Put("cwd", r.cwd)
      .Put("exitCode", r.exit_code)
      .Put("stdout", r.stdout_text)
      .Put("stderr", r.stderr_text)
      .Put("startedAt", r.started_at)
      .Put("finishedAt", r.finished_at)
      .Put("timedOut", r.timed_out);
}

core::Status FromJson(const jsonutil::Json& j, Result& r) {
  jsonutil::ObjectReader rd(j);
  rd("id", r.id)("command", r.command)("args", r.args)("cwd", r.cwd)("exitCode", r.exit_code)(
      "stdout", r.stdout_text)("stderr", r.stderr_text)("startedAt", r.started_at)(
      "finishedAt", r.finished_at)("timedOut", r.timed_out);
  return rd.status();
}

}  // namespace commandrunner
