// Supervision of the local llama.cpp HTTP server (`llama-server`): finding the
// executable, starting it on a model file bound to 127.0.0.1, collecting its
// output into a small log ring, deciding when it is ready, reporting its
// state, reclaiming the port from orphaned servers of ours, and stopping it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "internal/quendaldesktop/llama/record.h"
#include "internal/shared/core/context.h"
#include "internal/shared/core/error.h"

namespace llama {

inline constexpr int defaultPort = 8080;
inline constexpr int64_t kDefaultContextSize = 8192;
inline constexpr size_t maxLogLines = 200;
// Longest output line kept whole; longer ones are cut into pieces this size.
inline constexpr size_t kMaxLineBytes = 64 * 1024;

inline constexpr std::string_view kStatusStopped = "stopped";
inline constexpr std::string_view kStatusStarting = "starting";
inline constexpr std::string_view kStatusRunning = "running";
inline constexpr std::string_view kStatusError = "error";

// Every time limit and poll interval of the supervisor; tests shorten them.
struct Timings {
  std::chrono::milliseconds health_poll_interval{1000};  // readiness poller
  std::chrono::milliseconds startup_timeout{90000};      // start to ready
  std::chrono::milliseconds probe_timeout{2000};         // one readiness request
  std::chrono::milliseconds wait_poll_interval{500};     // WaitUntilReady
  std::chrono::milliseconds reclaim_term_wait{3000};     // port free after SIGTERM
  std::chrono::milliseconds reclaim_kill_wait{2000};     // port free after SIGKILL
  std::chrono::milliseconds port_dial_timeout{150};      // one "is it free" dial
  std::chrono::milliseconds port_dial_pause{150};        // between dials
  std::chrono::milliseconds stop_grace{3000};            // SIGTERM to SIGKILL on Stop
  std::chrono::milliseconds replaced_exit_wait{2000};    // a replaced child's end
};

// The argument of Start.
struct RuntimeConfig {
  std::string BinaryPath;  // blank: "llama-server" on the search path
  std::string ModelPath;
  int Port = 0;             // 0 or less: defaultPort
  int64_t ContextSize = 0;  // 0 or less: 8192
  int64_t Threads = 0;      // 0 or less: no "-t"
};

struct BinaryInfo {
  std::string Path;
  std::string Source;  // "configured", "path" or ""
  bool Found = false;
};

// The configured path alone decides when it is not blank (found when it
// exists and is not a folder); otherwise "llama-server" on PATH.
BinaryInfo DetectBinary(std::string_view configured);

// The snapshot of the runtime's state that Status returns and the runtime
// routes send.
struct RuntimeStatus {
  std::string Status{kStatusStopped};  // "status"
  std::string BaseURL;                 // "baseUrl", omitted when empty
  std::string ModelPath;               // "modelPath", omitted when empty
  int Port = defaultPort;              // "port"
  int64_t PID = 0;                     // "pid", omitted when 0
  bool Reachable = false;              // "reachable"
  std::string BinaryPath;              // "binaryPath", omitted when empty
  std::string BinarySource;            // "binarySource", omitted when empty
  std::string LastError;               // "lastError", omitted when empty
  std::vector<std::string> Logs;       // "logs", omitted when empty
};
nlohmann::ordered_json ToJson(const RuntimeStatus& s);

// "http://127.0.0.1:%d"; a port that is not above 0 counts as defaultPort.
std::string BaseURLForPort(int port);

struct ReadyResult {
  RuntimeStatus status;
  core::Status err;  // none when ready
};

struct Options {
  Timings timings;
  // Where the running runtime is recorded (the application directory's
  // "runtime" folder), so that the next start ends one an earlier process
  // left running; "" records nothing.
  std::string record_dir;
  // The binary path from the settings ("" when none), consulted when the
  // manager looks for a server of ours on its port before any start.
  std::function<std::string()> configured_binary;
};

// One supervised runtime. All state sits behind one mutex; Start and Stop
// hold it for their whole run. Every task a start adds (two output readers,
// the exit waiter and the readiness poller) belongs to the manager and is
// joined by the next Start, by Stop and by the destructor. The runtime's
// whole process tree has an owner of ours and ends with it (a replacing
// start, a stop, a start time-out, or its own exit), also when the server is
// killed.
class Manager {
 public:
  explicit Manager(Options options = {});
  ~Manager();  // stops the runtime and joins every task
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Starts llama-server (or does nothing when it already starts or runs
  // with the same model and port). The context is not used: the child
  // outlives the request that asked for it.
  core::Status Start(const core::ContextPtr& ctx, const RuntimeConfig& cfg);
  // SIGTERM to the child's process group; after the grace time its whole
  // tree (also what left the group or session) is killed; status "stopped".
  // Returns once all of it has ended, whatever holds its output. Never
  // fails; the context is not used.
  void Stop(const core::ContextPtr& ctx);
  // Never fails; the context bounds the readiness probe.
  RuntimeStatus Status(const core::ContextPtr& ctx);
  // Polls Status until reachable and "running", "error" or "stopped", the
  // limit or the end of the context.
  ReadyResult WaitUntilReady(const core::ContextPtr& ctx, std::chrono::nanoseconds limit);

  const Timings& timings() const { return options_.timings; }

  struct Run;

 private:
  void appendLog(std::string_view line);          // mu_ held
  bool logsContain(std::string_view text) const;  // mu_ held
  void streamPipe(std::shared_ptr<Run> run, const char* label, int fd);
  void waitForExit(std::shared_ptr<Run> run);
  void pollHealth(std::shared_ptr<Run> run);
  // The port of the live runtime when a server answers there, else 0.
  int answeringPort(const core::ContextPtr& ctx);
  // Whether `run` is the newest start and still recorded; mu_ held.
  bool isCurrent(const Run& run) const;
  // Ends the recorded child for a replacing start; mu_ held.
  void dropCurrentForReplace();
  // Stops the tasks of runs that are over and joins them; mu_ not held.
  void joinRetired();
  // The runtime binaries whose listeners count as ours; mu_ held.
  std::vector<std::string> ownBinariesLocked() const;

  Options options_;
  RuntimeRecords records_;
  mutable std::mutex mu_;
  std::shared_ptr<Run> current_;  // the recorded child
  uint64_t latest_run_ = 0;       // id of the newest start
  std::string status_{kStatusStopped};
  int port_ = 0;
  std::string model_path_, binary_path_, binary_source_;
  std::string last_error_;
  std::deque<std::string> logs_;
  std::vector<std::shared_ptr<Run>> retired_;
  std::mutex join_mu_;  // one joiner at a time
};

}  // namespace llama
