// Runs developer commands (builds, tests, linters, package scripts) without
// a shell: one executable from the search path plus an argument list, in a
// working folder inside the workspace, with a time limit, capped output and
// secret values masked. Every command's process tree has an owner of ours,
// so nothing it starts (background jobs, setsid, double forks) outlives the
// server, and a deadline or cancel ends the whole tree.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/shared/core/context.h"
#include "internal/shared/core/error.h"
#include "internal/shared/jsonutil/json.h"
#include "internal/shared/process/overlay.h"
#include "internal/shared/secrets/secrets.h"

namespace commandrunner {

inline constexpr std::chrono::seconds kDefaultTimeout{120};
inline constexpr std::chrono::seconds kMaxTimeout{600};
inline constexpr size_t kMaxOutput = 262144;
inline constexpr std::string_view kTruncatedMarker = "\n… (output truncated)";
inline constexpr std::string_view kMask = secrets::kMask;

struct Request {
  std::string command;
  std::optional<std::vector<std::string>> args;  // nullopt: no list was given
  std::string cwd;
  int64_t timeout_seconds = 0;
  std::string session_id;
  std::string reason;
  // Set by code only, never from a request body.
  bool require_allowed = false;
  std::vector<std::string> env;     // KEY=VALUE added to the inherited environment
  std::vector<std::string> redact;  // secret values to mask
  // The command runs where the workspace's path shows this overlay
  // (process::Spec::overlay).
  std::shared_ptr<const process::Overlay> overlay;
  // Every process the command started ends when the command does (the test
  // commands of a verification: nothing outlives the run, nothing holds its
  // output). Otherwise what the command leaves running with its streams
  // redirected may outlive the run; it stays owned and ends with the server
  // (process::Tree).
  bool descendants_end_with_command = false;
};

struct Result {
  std::string id;
  std::string command;
  std::optional<std::vector<std::string>> args;
  std::string cwd;
  int exit_code = 0;
  std::string stdout_text;
  std::string stderr_text;
  std::string started_at;
  std::string finished_at;
  bool timed_out = false;
  // The runner refused the request before anything started (not in JSON).
  bool refused = false;
};

jsonutil::Json ToJson(const Request& r);
core::Status FromJson(const jsonutil::Json& j, Request& r);
jsonutil::Json ToJson(const Result& r);
core::Status FromJson(const jsonutil::Json& j, Result& r);

// What a command gets on top of the inherited environment, given its name
// (trimmed), its working folder and the request's own variables: the
// environment of every program started for the workspace is made in one
// place, which decides what of the request's variables reaches it and what
// goes on top (the guard that keeps an untrusted repository's configured
// programs from running, whichever program starts git). A failure refuses
// the command.
using EnvFunc = std::function<core::Result<std::vector<std::string>>(
    const core::ContextPtr&, const std::string& command, const std::string& cwd,
    const std::vector<std::string>& request_env)>;

class Runner {
 public:
  explicit Runner(std::string workspace) : workspace_(std::move(workspace)) {}
  const std::string& workspace() const { return workspace_; }
  // Without one a command gets the request's variables as they are. Set
  // before the runner is shared.
  void SetCommandEnv(EnvFunc fn) { command_env_ = std::move(fn); }
  // Called once a program the runner started in the workspace (not in an
  // overlay) has ended, whoever ran it: what it did to the work tree is in
  // no file git's facts watch. Set before the runner is shared.
  void SetOnRan(std::function<void()> fn) { on_ran_ = std::move(fn); }

  // The Result is filled in every case, also next to an error, so callers can
  // show what was attempted. A non-zero exit is not an error.
  std::pair<Result, core::Status> Run(const core::ContextPtr& ctx, const Request& req) const;

 private:
  std::string workspace_;
  EnvFunc command_env_;
  std::function<void()> on_ran_;
};

inline Runner New(std::string workspace) { return Runner(std::move(workspace)); }

bool Allowed(std::string_view name);
std::vector<std::string> AllowedCommands();
// The one masking of what a run shows (output, arguments, the recorded
// command line): the values by secrets::Mask's rule (trimmed; 1 to 3 bytes
// left alone; under 8 bytes masked where they stand whole, longer ones
// wherever they appear) and the secret forms it knows (URL user-info,
// credential query parameters and headers, prefixed keys, and named values:
// NAME=value, NAME: value and JSON members whose name says secret).
std::string Redact(std::string_view text, const std::vector<std::string>& values);
// What Run refuses before it starts anything: no name, a name outside the
// allowlist when it is required, a name that is not a bare program name (a
// whole command line given as the name says that the program and its
// arguments go apart). Checked before anyone is asked to allow the command.
core::Status CheckRequest(const Request& req);
// The time limit a request asks for, clamped to the default and maximum.
std::chrono::seconds ClampTimeout(int64_t seconds);

}  // namespace commandrunner
