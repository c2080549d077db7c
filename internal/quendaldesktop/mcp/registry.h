// The account's MCP servers for one request: each enabled server started as
// a child process, initialised and asked for its tools, which then join an
// agent's tool registry. The registry owns the children: destroying it (or
// the end of the context they were started with) kills and reaps them.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "internal/quendaldesktop/mcp/stdio_client.h"
#include "internal/shared/core/context.h"
#include "internal/shared/core/error.h"
#include "internal/shared/jsonutil/json.h"

namespace agentloop {
class Registry;
}
namespace managerlink {
class Client;
}

namespace mcp {

// One server as the registry reports it.
struct ServerState {
  std::string id;
  std::string name;
  std::string command;
  std::vector<std::string> args;
  bool enabled = false;
  bool connected = false;
  int64_t tool_count = 0;  // "toolCount"
};
jsonutil::Json ToJson(const ServerState& s);

// Asked before a server's command is started; an error keeps the server from
// starting (it is then listed as not connected).
using CommandGate = std::function<core::Status(const core::ContextPtr&, const std::string& command,
                                               const std::vector<std::string>& args)>;

class Registry {
 public:
  // Without a gate no server is started: the commands come from a remote
  // account and run only once the user has allowed them.
  explicit Registry(CommandGate gate = nullptr) : gate_(std::move(gate)) {}
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Replaces the registry's servers with the account's enabled ones; single
  // servers that fail are kept as not connected. Only the listing's failure
  // is returned (the registry then stays as it was).
  core::Status SyncFromManager(const core::ContextPtr& ctx, const managerlink::Client* client);
  std::vector<ServerState> List() const;
  // Adds "mcp_<server>_<tool>" per tool of each connected server, and a
  // placeholder "mcp_<server>" for a server that is offline or has no tools.
  void RegisterTools(agentloop::Registry* tools) const;

 private:
  struct connectedServer {
    ServerState state;
    std::vector<ToolDef> tools;
  };
  void closeAll();

  CommandGate gate_;
  mutable std::shared_mutex mu_;
  std::vector<connectedServer> servers_;
  std::map<std::string, std::shared_ptr<StdioClient>> clients_;
};

std::unique_ptr<Registry> NewRegistry(CommandGate gate = nullptr);

// Trimmed, lower-cased, blanks and "-" as "_"; "" becomes "server".
std::string sanitizeName(std::string_view text);

}  // namespace mcp
