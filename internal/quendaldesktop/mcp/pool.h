// The account's MCP servers of one workspace: each enabled server runs as a
// child process that stays up across chat turns. A turn never starts a
// server itself and never waits on one that hangs: the pool starts servers
// in parallel on tasks it owns, each within the handshake limit, and a turn
// takes the tools of the servers that are connected. A server that dies is
// started again at the next turn; one that fails to start is tried again
// after a pause. Shutdown stops every server and joins every task.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/quendaldesktop/mcp/stdio_client.h"
#include "internal/shared/core/context.h"
#include "internal/shared/core/error.h"
#include "internal/shared/jsonutil/json.h"

namespace agentloop {
class Registry;
}
namespace managerlink {
struct MCPServer;
}

namespace mcp {

// What a server is doing, as the settings show it.
inline constexpr std::string_view kStateIdle = "idle";  // not started yet
inline constexpr std::string_view kStateWaitingApproval = "waiting_approval";
inline constexpr std::string_view kStateStarting = "starting";
inline constexpr std::string_view kStateConnected = "connected";
inline constexpr std::string_view kStateFailed = "failed";

// One server as the pool reports it.
struct ServerState {
  std::string id;
  std::string name;
  std::string command;
  std::vector<std::string> args;
  bool enabled = false;
  bool connected = false;
  int64_t tool_count = 0;  // "toolCount"
  std::string state;       // one of the kState texts
  std::string reason;      // why it is not connected; omitted when empty
};
jsonutil::Json ToJson(const ServerState& s);

// The user refused a server's command: it is not asked again while the pool
// lives.
inline const core::ErrorKind kErrRejected{"command rejected by user"};

// Time limits; zero or negative values fall back to the defaults.
struct Limits {
  std::chrono::milliseconds handshake{10'000};  // start, initialize and tools/list
  std::chrono::milliseconds call{60'000};       // one tool call
  // A server that failed to start is tried again after this pause (one that
  // died after it was connected is started again at once).
  std::chrono::milliseconds retry_failed{120'000};
};
Limits WithDefaults(Limits l);

// How a server's command passes the command approval rules. Both run on the
// task of the caller of StartDue.
struct Gate {
  // Allowed without asking (settings or a command trusted before).
  std::function<bool(const std::string& command, const std::vector<std::string>& args)> allowed;
  // Asks the user and waits for the answer. kErrRejected marks a refusal;
  // any other error (nobody to ask, the chat ended) leaves the server to be
  // asked again later.
  std::function<core::Status(const std::string& command, const std::vector<std::string>& args)> ask;
};

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  static std::shared_ptr<Pool> New(Limits limits = {});
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  void SetLimits(Limits limits);
  Limits limits() const;

  // Takes the account's list: enabled servers with a command, in order. A
  // server that left the list, or whose command, arguments or name changed,
  // is stopped; the others keep running.
  void SetServers(const std::vector<managerlink::MCPServer>& listed);
  // When SetServers last ran (the epoch before the first time).
  std::chrono::steady_clock::time_point ListedAt() const;

  // Starts each server that should run and does not. Those the gate allows
  // without asking start at once; then the others are asked one after the
  // other, each starting as soon as the user allows it. A command is asked
  // for once per fingerprint while the pool lives. Returns when every
  // question is answered; the starts go on in the background.
  void StartDue(const Gate& gate);
  // Waits until no server is starting or the context ends. Every start ends
  // within the handshake limit.
  void WaitStarted(const core::ContextPtr& ctx);
  // "mcp_<server>_<tool>" for every tool of every connected server; each
  // call has the call limit. Servers that are not connected add nothing.
  void RegisterTools(agentloop::Registry* tools);
  // The states as they are now; never waits for a server.
  std::vector<ServerState> List();

  // Runs fn on a task of the pool unless one such task is still running;
  // false when it did not start one.
  bool RunInBackground(std::function<void(const core::ContextPtr&)> fn);
  bool BackgroundRunning() const;

  // Stops every server, ends and joins every task, and refuses later starts.
  // Safe to call twice.
  void Shutdown();

 private:
  explicit Pool(Limits limits);

  struct Entry {
    std::string id;
    std::string name;
    std::string command;
    std::vector<std::string> args;
    std::string fingerprint;
    std::string state{kStateIdle};
    std::string reason;
    std::shared_ptr<StdioClient> client;
    std::vector<ToolDef> tools;
    uint64_t generation = 0;  // which start a result belongs to
    std::chrono::steady_clock::time_point retry_at{};
  };
  struct Task {
    std::thread thread;
    std::shared_ptr<bool> done;  // under mu_
  };

  Entry* findLocked(const std::string& id, uint64_t generation);
  // Marks connected servers whose child has ended as failed; their clients
  // go to `closing` for the caller to close outside the lock.
  void noteDeadLocked(std::vector<std::shared_ptr<StdioClient>>& closing);
  void launchLocked(Entry& e);
  void goLocked(std::function<void()> fn);
  void connect(const std::string& id, uint64_t generation, const std::string& command,
               const std::vector<std::string>& args, Limits limits);
  // A connected server stopped answering: marked failed and stopped.
  void serverLost(const std::string& id, uint64_t generation, std::string reason);
  static void closeAll(std::vector<std::shared_ptr<StdioClient>>& clients);

  core::ContextPtr life_;
  core::CancelFunc stop_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  Limits limits_;
  bool stopping_ = false;
  std::vector<Entry> entries_;
  std::chrono::steady_clock::time_point listed_at_{};
  uint64_t next_generation_ = 0;
  std::set<std::string> approved_;  // fingerprints the user allowed
  std::set<std::string> rejected_;  // fingerprints the user refused
  std::set<std::string> asking_;    // fingerprints being asked now
  bool background_running_ = false;
  std::list<Task> tasks_;
};

// Trimmed, lower-cased, blanks and "-" as "_"; "" becomes "server".
std::string sanitizeName(std::string_view text);

}  // namespace mcp
