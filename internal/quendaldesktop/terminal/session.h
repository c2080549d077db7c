// The terminal panel's shell: a login shell on a pseudo-terminal in the
// workspace folder, bridged to one WebSocket connection by two copy threads
// (terminal output to binary messages, binary messages to terminal input,
// text messages as window-size changes).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/shared/core/context.h"
#include "internal/shared/core/error.h"
#include "internal/shared/process/process.h"

namespace websocket {
class Conn;
}

namespace terminal {

// Terminal output is sent in messages of at most this many bytes, cut
// wherever a read ends.
inline constexpr size_t kOutputChunk = 32768;
inline constexpr uint16_t kDefaultCols = 80;
inline constexpr uint16_t kDefaultRows = 24;
// How long Attach waits for a shell whose output has ended to exit before
// Close kills it.
inline constexpr std::chrono::milliseconds kShellExitGrace{5000};

// The one text message a client sends: {"type":"resize","cols":..,"rows":..}.
struct ResizeMsg {
  std::string type;
  uint16_t cols = 0;
  uint16_t rows = 0;
};

// A text message as a resize that applies: valid JSON, type exactly
// "resize", both sizes from 1 to 65535. Anything else is nullopt.
std::optional<ResizeMsg> ParseResize(std::string_view text);

// $SHELL when set and not empty, else the user's shell from the password
// database, else /bin/bash, else /bin/sh.
std::string DefaultShell();

class Session {
 public:
  // Closes the session and joins its threads.
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Copies in both directions until one direction ends or ctx ends, then
  // closes the session and the connection and joins both copy threads.
  // Returns no error when the shell's output simply ended (the shell exited),
  // ctx's error when ctx ended, else the first direction's failure. A
  // session is attached at most once.
  core::Status Attach(const core::ContextPtr& ctx, websocket::Conn& ws);

  // Wakes the copy threads, hangs up every process group of the shell's
  // session, kills the shell with SIGKILL and reaps it. Idempotent; safe from
  // any thread.
  void Close();

  // The shell's process id.
  pid_t pid() const { return pid_; }

 private:
  friend core::Result<std::unique_ptr<Session>> NewSession(
      const std::string& workspace, const std::vector<std::string>& extra_env, uint16_t cols,
      uint16_t rows, const std::vector<std::string>& args);
  struct Results;
  Session() = default;
  void CopyOutput(websocket::Conn& ws, Results& results);
  void CopyInput(websocket::Conn& ws, Results& results);
  core::Status WriteInput(std::string_view data);
  // Waits up to kShellExitGrace for the shell to exit.
  void AwaitShellExit();
  void JoinAndRelease();

  pid_t pid_ = -1;
  int pty_ = -1;      // the controlling side, non-blocking
  int wake_ = -1;     // eventfd: readable once the session is closed
  int pidfd_ = -1;    // readable once the shell has exited; -1 when unsupported
  std::mutex mu_;     // serialises the output messages
  std::mutex guard_;  // guards closed_, attached_, shell_ and the descriptors
  bool closed_ = false;
  bool attached_ = false;
  process::Child shell_;
  std::thread output_;
  std::thread input_;
};

// Starts DefaultShell() with `args` (a login shell, "-l", by default) in
// `workspace` on a new pseudo-terminal of cols x rows (0 means 80 and 24),
// as leader of a new session with the terminal as its controlling terminal.
// Its environment is the server's, then `extra_env`, then
// TERM=xterm-256color; of a repeated key the later entry wins.
core::Result<std::unique_ptr<Session>> NewSession(const std::string& workspace,
                                                  const std::vector<std::string>& extra_env,
                                                  uint16_t cols, uint16_t rows,
                                                  const std::vector<std::string>& args = {"-l"});

}  // namespace terminal
