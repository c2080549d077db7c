// The local runtime routes: detection of llama-server, a manual start,
// the warm-up of the "auto" agent's model, stop and status.
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "internal/quendaldesktop/agents/agent.h"
#include "internal/quendaldesktop/app.h"
#include "internal/quendaldesktop/config/file_store.h"
#include "internal/quendaldesktop/handler_bodies.h"
#include "internal/quendaldesktop/llama/llama.h"
#include "internal/quendaldesktop/reply/reply.h"
#include "internal/quendaldesktop/runsetup/agents.h"
#include "internal/shared/core/files.h"
#include "internal/shared/core/strings.h"

namespace quendaldesktop {
namespace {

// Settings that fail to load count as default ones, so detection and a start still go on with what
// the request gives and the defaults fill in.
config::Config SettingsOrEmpty(config::FileStore& store, const core::ContextPtr& ctx) {
  auto cfg = store.Load(ctx);
  return cfg ? *cfg : config::Config{};
}

// The route runs only an absolute path to an executable file. A path that
// does not exist is left to Start, which reports the binary as not found.
core::Status CheckBinaryPath(const std::string& path) {
  // Having no path from either the request or the settings is not an error here; Start gets the
  // empty path and decides.
  if (path.empty()) return {};
  if (!core::IsAbsPath(path)) {
    return core::Fail("llama-server binary path must be absolute: " + path);
  }
  struct stat st;
  // stat follows links, so a link is judged by its target. A directory passes here too and is left
  // to Start, as is a path whose stat fails for another reason.
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return {};
  if (!S_ISREG(st.st_mode) || ::access(path.c_str(), X_OK) != 0) {
    return core::Fail("llama-server binary must be an executable file: " + path);
  }
  return {};
}

}  // namespace

void App::handleDetectLlama(W& w, R& r) {
  config::Config cfg = SettingsOrEmpty(*processStores().cfg_store, r.ctx());
  llama::BinaryInfo info = llama::DetectBinary(cfg.llama.binary_path);
  // Members in ascending key order.
  writeJSON(w, 200,
            jsonutil::Object()
                .Put("bundled", false)
                .Put("found", info.Found)
                .Put("path", info.Path)
                .Put("source", info.Source));
}

core::Result<App::Json> App::handleStartRuntime(R& r, const startRuntimeRequest& req) {
  config::Config cfg = SettingsOrEmpty(*processStores().cfg_store, r.ctx());
  llama::RuntimeConfig start;
  start.BinaryPath = core::TrimSpaceCopy(req.binaryPath);
  if (start.BinaryPath.empty()) start.BinaryPath = core::TrimSpaceCopy(cfg.llama.binary_path);
  const int64_t port = req.port != 0 ? req.port : cfg.llama.port;
  // Checked in 64 bits, before the cast to int: 4294975376 is 2^32 + 8080 and would otherwise wrap
  // to port 8080. A port still 0, set by neither request nor settings, passes and goes to Start as
  // it is.
  if (port < 0 || port > 65535) {
    return FailWith(400, fmt::format("port must be between 1 and 65535: {}", port));
  }
  start.Port = static_cast<int>(port);
  start.ContextSize = req.contextSize != 0 ? req.contextSize : cfg.llama.context_size;
  start.ModelPath = core::TrimSpaceCopy(req.modelPath);
  start.Threads = req.threads;
  // The path check comes first, so a refused path never reaches Start.
  TRY(WithStatus(400, CheckBinaryPath(start.BinaryPath)));
  TRY(WithStatus(400, processStores().runtime->Start(r.ctx(), start)));
  return llama::ToJson(processStores().runtime->Status(r.ctx()));
}

void App::handleWarmAutoRuntime(W& w, R& r) {
  core::Status warmed = agents_->WarmDefaultLocalRuntime(r.ctx());
  // Read after the warm-up, so both branches report the state the attempt left behind.
  llama::RuntimeStatus snapshot = processStores().runtime->Status(r.ctx());
  // Members in ascending key order.
  jsonutil::Json out = jsonutil::Json::object();
  if (warmed) {
    out["status"] = llama::ToJson(snapshot);
    // A success alone is not enough: a remote auto agent succeeds with nothing started, and then
    // this is false.
    out["warmed"] = snapshot.Reachable || snapshot.Status == llama::kStatusStarting;
  } else {
    const core::Error& err = warmed.error();
    // The match is on message text, so rewording those errors changes the reply: "model file not
    // found: /x" is skipped, while "no installed model matches ..." holds neither phrase and is
    // reported as an error.
    std::string lower = core::ToLowerASCII(core::TrimSpace(err.message()));
    bool nothing_to_warm = err.Is(agents::ErrNoAgents) ||
                           core::Contains(lower, "model path is required") ||
                           core::Contains(lower, "not found");
    if (!nothing_to_warm) out["error"] = err.message();
    if (nothing_to_warm) out["skipped"] = true;
    out["status"] = llama::ToJson(snapshot);
    out["warmed"] = false;
  }
  writeJSON(w, 200, out);
}

void App::handleStopRuntime(W& w, R& r) {
  processStores().runtime->Stop(r.ctx());
  writeJSON(w, 200, llama::ToJson(processStores().runtime->Status(r.ctx())));
}

void App::handleRuntimeStatus(W& w, R& r) {
  writeJSON(w, 200, llama::ToJson(processStores().runtime->Status(r.ctx())));
}

}  // namespace quendaldesktop
