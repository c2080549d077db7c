// The terminal panel's WebSocket: a shell in the workspace, one per
// connection (a login shell where git needs no guard, TerminalShell).
#include <charconv>

#include "internal/quendaldesktop/app.h"
#include "internal/quendaldesktop/localenv/localenv.h"
#include "internal/quendaldesktop/reply/reply.h"
#include "internal/quendaldesktop/terminal/session.h"
#include "internal/quendaldesktop/workspacescope/command_env.h"
#include "internal/quendaldesktop/workspacescope/scope.h"
#include "internal/shared/websocket/websocket.h"

namespace quendaldesktop {
namespace {

// The codec's same-host origin rule and its default read limit. The API
// guard in front of every route has already refused foreign Hosts and
// cross-origin upgrades.
const websocket::Upgrader terminalUpgrader{};

// A query value from 1 to 65535, else the default.
uint16_t sizeParam(const std::string& text, uint16_t def) {
  unsigned v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || p != text.data() + text.size() || v < 1 || v > 65535) {
    return def;
  }
  return static_cast<uint16_t>(v);
}

}  // namespace

void App::handleTerminalWS(W& w, R& r) {
  workspacescope::Scoped s = scope_->Get();
  if (s.workspace.empty()) return writeNoWorkspace(w);
  uint16_t cols = sizeParam(r.Query("cols"), terminal::kDefaultCols);
  uint16_t rows = sizeParam(r.Query("rows"), terminal::kDefaultRows);
  // Shell output is not masked: the user sees their own terminal.
  std::vector<std::string> vars;
  if (s.local_env) {
    if (auto pairs = s.local_env->EffectivePairs(r.ctx())) vars = std::move(*pairs);
  }
  // What the shell starts is started for the folder like any command.
  auto start = workspacescope::TerminalShell(r.ctx(), terminal::DefaultShell(), s.workspace, vars,
                                             s.repo_config_trusted);

  auto conn = terminalUpgrader.Upgrade(w, r);
  if (!conn) {
    // The codec answers a bad version, key or origin itself; a request that
    // is no upgrade at all gets its reason rather than an empty 200.
    if (!w.status_sent()) httpserver::TextError(w, 400, conn.error().message());
    return;
  }
  websocket::Conn& ws = **conn;

  auto session =
      start ? terminal::NewSession(s.workspace, start->env, cols, rows, start->args)
            : core::Result<std::unique_ptr<terminal::Session>>(std::unexpected(start.error()));
  if (!session) {
    (void)ws.WriteMessage(websocket::kTextMessage,
                          "failed to start shell: " + session.error().message());
    (void)ws.Close();
    return;
  }
  // What the guard does not reach, said before the shell says anything.
  if (!start->notice.empty()) {
    (void)ws.WriteMessage(websocket::kBinaryMessage, start->notice + "\r\n");
  }
  // Returns when the shell ends, the client goes or the request's context
  // ends (server shutdown); either way the shell is gone and the connection
  // closed.
  core::ScopedContext attach_ctx(core::WithCancel(r.ctx()));
  (void)(*session)->Attach(attach_ctx.get(), ws);
  attach_ctx.Cancel();
  (*session)->Close();
  (void)ws.Close();
}

}  // namespace quendaldesktop
