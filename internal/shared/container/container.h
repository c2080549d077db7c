// The container tool of the machine (podman, else docker): found on the PATH,
// run with an argument list (never a shell) under a time limit, and a free
// local port for a container to publish.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "internal/shared/core/context.h"
#include "internal/shared/core/error.h"

namespace container {

inline constexpr std::string_view kNoRuntimeMessage =
    "no container runtime found (install Docker or Podman)";
// The longest one run of the tool may take.
inline constexpr std::chrono::minutes kRunTimeout{10};

struct Runtime {
  std::string name;  // "podman" or "docker"
  std::string path;  // where its executable was found
};

// The most of each stream one run keeps: its last bytes (a build's error is
// at its end), as commands keep theirs bounded.
inline constexpr size_t kMaxOutput = 256 * 1024;
// What stands before a kept tail whose start was dropped.
inline constexpr std::string_view kCutMarker = "… (earlier output cut)\n";

struct CommandResult {
  std::string stdout_text;  // untrimmed; the tail when cut (kCutMarker first)
  std::string stderr_text;
};

struct RunOptions {
  std::chrono::nanoseconds timeout = kRunTimeout;
  // Of each stream, the last this many bytes are kept.
  size_t max_output = kMaxOutput;
  // NAME=VALUE entries over the server's environment.
  std::vector<std::string> env;
  // Values (such as secret environment values on the command line) masked
  // by secrets::Mask, with the secret forms it knows, wherever the arguments
  // or the output appear in an error.
  std::vector<std::string> redact;
};

// "podman", then "docker" on the PATH; detected afresh on every call.
core::Result<Runtime> Detect();

// One run of the tool. Fails with "<name> <args> timed out" when the time
// limit passed, or "<name> <args>: <why>" (trimmed stderr, else trimmed
// stdout, else the failure itself) when it could not start, was stopped or
// exited non-zero. The output is kept in `out` also on failure.
core::Status Run(const core::ContextPtr& ctx, const Runtime& rt,
                 const std::vector<std::string>& args, CommandResult& out,
                 const RunOptions& opts = {});

// The tool's version as it tells it ("4.3.1"; docker's engine, which
// builds), asked afresh; an error when it cannot tell.
core::Result<std::string> Version(const core::ContextPtr& ctx, const Runtime& rt);

// Whether the tool's builds resolve every mount's source inside what it is
// mounted from (the build context, a stage, an image), so that no link a
// build step makes or an image holds can carry a mount out to the host:
// podman from 5.0.1, docker's engine from 25.0.2. An unknown version is
// taken for one that does not.
bool MountSourcesConfined(const Runtime& rt, std::string_view version);

// A port the system calls free on 127.0.0.1 at this moment (not reserved).
core::Result<int> FreePort();

}  // namespace container
