// One MCP server spoken to over its standard input and output: JSON-RPC 2.0,
// one compact JSON object per line. The server runs as our child process,
// started without a shell and killed, with everything it started, when the
// context it was connected with ends, or when the client is closed or
// destroyed; what it starts ends with it too.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/shared/core/context.h"
#include "internal/shared/core/error.h"
#include "internal/shared/jsonutil/json.h"
#include "internal/shared/process/process.h"

namespace mcp {

inline constexpr std::string_view kProtocolVersion = "2024-11-05";
// The buffered reader's chunk size.
inline constexpr size_t kReadChunk = 4096;

// The server's output ended or its input closed: it is gone (or useless).
inline const core::ErrorKind kErrConnectionLost{"mcp server connection lost"};

struct ToolDef {
  std::string name;         // trimmed
  std::string description;  // trimmed
  jsonutil::Json input_schema;
};

class StdioClient {
 public:
  ~StdioClient();
  StdioClient(const StdioClient&) = delete;
  StdioClient& operator=(const StdioClient&) = delete;

  // The handshake: "initialize", then the "notifications/initialized"
  // notification; the client is ready after it.
  core::Status initialize(const core::ContextPtr& ctx);
  // Writes one notification line ("params" only when given).
  core::Status notify(std::string_view method, const std::optional<jsonutil::Json>& params);
  // One request and its answer (lines of other ids and notifications are
  // skipped). An "error" answer fails with "mcp <method>: <message>"; a
  // broken pipe or the end of the output carries kErrConnectionLost.
  core::Result<jsonutil::Json> call(const core::ContextPtr& ctx, std::string_view method,
                                    const jsonutil::Json& params);

  core::Result<std::vector<ToolDef>> ListTools(const core::ContextPtr& ctx);
  // The joined texts of the reply's content; a tool's own failure is an
  // answer too ("mcp tool error" when it has no text).
  core::Result<std::string> CallTool(const core::ContextPtr& ctx, std::string_view name,
                                     const jsonutil::Json& arguments);
  // Closes the child's input, kills and reaps it. Always succeeds.
  core::Status Close();
  // Kills the child without waiting for an exchange in progress (which then
  // ends with a read error); Close still reaps it.
  void Abort();
  // The child has not ended (it is not reaped by asking).
  bool Alive() const;
  // How the child ended, such as "exited with status 1"; "" while it runs.
  std::string ExitText() const;
  // Waits up to `limit` for the child (and what it started) to end; true
  // when it has.
  bool WaitEnded(std::chrono::milliseconds limit) const;

  pid_t pid() const { return pid_; }

 private:
  friend core::Result<std::unique_ptr<StdioClient>> ConnectStdio(
      const core::ContextPtr& life, const core::ContextPtr& handshake, std::string_view command,
      const std::vector<std::string>& args);
  StdioClient() = default;

  struct Lifetime;  // the child, shared with the context hook that kills it
  core::Status writeLine(const jsonutil::Json& msg);
  core::Result<std::string> readLine(const core::ContextPtr& ctx);

  std::shared_ptr<Lifetime> life_;
  core::ContextPtr bound_ctx_;
  uint64_t bound_hook_ = 0;
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  std::string buffered_;  // read but not yet taken
  // One whole exchange at a time: `busy_` under `turn_mu_` marks the one in
  // progress, and a call waits for its turn only until its context ends.
  class Turn;
  std::mutex turn_mu_;
  std::condition_variable turn_cv_;
  bool busy_ = false;
  std::atomic<uint64_t> next_id_{0};
  std::atomic<bool> ready_{false};
};

// Starts the command (looked up on the PATH when it has no "/") with the
// arguments and runs the handshake; a failed handshake closes the child.
// The child is killed when `life` ends; the handshake gives up when
// `handshake` ends (a time limit that must not end the running server).
core::Result<std::unique_ptr<StdioClient>> ConnectStdio(const core::ContextPtr& life,
                                                        const core::ContextPtr& handshake,
                                                        std::string_view command,
                                                        const std::vector<std::string>& args);
// The same with one context for both.
core::Result<std::unique_ptr<StdioClient>> ConnectStdio(const core::ContextPtr& ctx,
                                                        std::string_view command,
                                                        const std::vector<std::string>& args);

}  // namespace mcp
