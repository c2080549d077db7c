// TrevoxApp: the host's application object. Once GTK is ready it starts the
// control server, makes the browser handler and opens the primary window.
#pragma once

#include <memory>

#include "internal/shared/core/error.h"
#include "packages/trevox/engine/native/src/handler.h"
#include "packages/trevox/engine/native/src/host_config.h"

namespace trevoxhost {

class TrevoxApp {
 public:
  explicit TrevoxApp(TrevoxConfig config) : config_(std::move(config)) {}

  // On the UI thread, once the toolkit is ready: the control server, then
  // the primary window. An error when the host must not run (another
  // user's socket at the control socket's path).
  core::Status OnContextInitialized();
  // A quit request (SIGTERM, SIGINT, SIGHUP): closes every browser unless
  // the last one is already closing; the main loop ends with the last.
  void TryToTerminateApplication();

  TrevoxHandler* handler() const { return handler_.get(); }

 private:
  TrevoxConfig config_;
  std::unique_ptr<TrevoxHandler> handler_;
};

}  // namespace trevoxhost
