/*
 * Keeps one set of MCP clients that SyncFromManager rebuilds as a whole: it fetches the account's
 * list, closes the old clients, then connects the enabled servers one after the other on the
 * caller's thread. A server that is refused or fails stays in the list as not connected. List and
 * RegisterTools read the result under a shared lock; the registered handlers hold only weak
 * references, so a later sync can drop the clients under them.
 */
#include "internal/quendaldesktop/mcp/registry.h"

#include <fmt/core.h>

#include "internal/quendaldesktop/managerlink/client.h"
#include "internal/shared/agentloop/registry.h"
#include "internal/shared/core/strings.h"
#include "internal/shared/core/unicase.h"

namespace mcp {

jsonutil::Json ToJson(const ServerState& s) {
  return jsonutil::Object()
      .Put("id", s.id)
      .Put("name", s.name)
      .Put("command", s.command)
      .Put("args", s.args)
      .Put("enabled", s.enabled)
      .Put("connected", s.connected)
      .Put("toolCount", s.tool_count);
}

std::string sanitizeName(std::string_view text) {
  std::string s = core::ToLower(core::TrimSpace(text));
  // Replacing single bytes is fine in UTF-8, because the bytes of a longer character are never
  // equal to a blank or "-".
  for (char& c : s) {
    if (c == ' ' || c == '-') c = '_';
  }
  return s.empty() ? "server" : s;
}

std::unique_ptr<Registry> NewRegistry(CommandGate gate) {
  return std::make_unique<Registry>(std::move(gate));
}

Registry::~Registry() { closeAll(); }

// Changes clients_ without locking, so the caller must hold mu_ exclusively or, as in the
// destructor, be the last user.
void Registry::closeAll() {
  // Kill first: a tool call in progress holds its client's lock until its
  // read ends.
  for (auto& [id, c] : clients_) c->Abort();
  for (auto& [id, c] : clients_) (void)c->Close();
  clients_.clear();
}

core::Status Registry::SyncFromManager(const core::ContextPtr& ctx,
                                       const managerlink::Client* client) {
  if (!client) return core::Fail("manager client required");
  // Fetched before the lock is taken and before anything is closed: a failed listing leaves the
  // current servers running.
  auto listed = client->ListMCPServers(ctx);
  if (!listed) return std::unexpected(listed.error());

  // Held until the new list is in place, through the gate's answers and the handshakes, so readers
  // see either the old list or the complete new one.
  std::unique_lock lock(mu_);
  closeAll();
  std::vector<connectedServer> servers;
  for (const auto& s : listed->value_or(std::vector<managerlink::MCPServer>{})) {
    if (!s.enabled || core::TrimSpace(s.command).empty()) continue;
    connectedServer cs;
    cs.state = ServerState{s.id, s.name, s.command, s.args, true, false, 0};
    // Without a gate nothing is started, and the server is listed as not connected.
    if (gate_) {
      if (gate_(ctx, core::TrimSpaceCopy(s.command), s.args)) {
        auto conn = ConnectStdio(ctx, s.command, s.args);
        if (conn) {
          std::shared_ptr<StdioClient> c = std::move(*conn);
          auto tools = c->ListTools(ctx);
          // A server counts as connected only once it has listed its tools; otherwise its client
          // is closed and not stored.
          if (tools) {
            cs.state.connected = true;
            cs.state.tool_count = static_cast<int64_t>(tools->size());
            cs.tools = std::move(*tools);
            clients_[s.id] = std::move(c);
          } else {
            (void)c->Close();
          }
        }
      }
    }
    servers.push_back(std::move(cs));
  }
  servers_ = std::move(servers);
  return {};
}

std::vector<ServerState> Registry::List() const {
  std::shared_lock lock(mu_);
  std::vector<ServerState> out;
  for (const auto& s : servers_) out.push_back(s.state);
  return out;
}

void Registry::RegisterTools(agentloop::Registry* tools) const {
  if (!tools) return;
  std::shared_lock lock(mu_);
  for (const auto& s : servers_) {
    const std::string server = sanitizeName(s.state.name);
    const std::string name = s.state.name;
    if (s.state.connected && !s.tools.empty()) {
      // The handler must not keep a client alive. After closeAll has dropped it, lock gives null
      // and the call returns an error instead of reaching a closed server.
      std::weak_ptr<StdioClient> weak;
      if (auto it = clients_.find(s.state.id); it != clients_.end()) weak = it->second;
      for (const auto& t : s.tools) {
        tools->Add(
            "mcp_" + server + "_" + sanitizeName(t.name),
            fmt::format("MCP ({}): {}", name, t.description), R"({"arguments":{}})",
            [weak, name, tool = t.name](const core::ContextPtr& ctx,
                                        const agentloop::Args& args) -> core::Result<std::string> {
              auto client = weak.lock();
              if (!client) return core::Failf("mcp server {} not connected", core::GoQuote(name));
              jsonutil::Json arguments = jsonutil::Json::object();
              auto inner = args.find("arguments");
              // Both shapes of input are accepted: {"arguments":{"path":"a"}} and {"path":"a"}
              // each send {"path":"a"}.
              if (inner != args.end() && inner->second.is_object()) {
                arguments = inner->second;
              } else {
                for (const auto& [k, v] : args) arguments[k] = v;
              }
              return client->CallTool(ctx, tool, arguments);
            });
      }
      continue;
    }
    // Also reached by a connected server with an empty tool list. The placeholder answers with a
    // text and not an error, so the model can read why nothing happened.
    tools->Add(
        "mcp_" + server,
        fmt::format("MCP server {} is configured but offline.", core::GoQuote(name)),
        R"({"query":"string"})",
        [name](const core::ContextPtr&, const agentloop::Args& args) -> core::Result<std::string> {
          std::string query;
          if (auto q = args.find("query"); q != args.end() && q->second.is_string()) {
            query = core::TrimSpaceCopy(q->second.get_ref<const std::string&>());
          }
          return fmt::format("MCP server {} is offline. Query: {}", core::GoQuote(name), query);
        });
  }
}

}  // namespace mcp
