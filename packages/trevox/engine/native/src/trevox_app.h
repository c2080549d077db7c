// TrevoxApp: the host's application object. Once GTK is ready it makes the
// browser handler, opens the primary window and starts the control server.
#pragma once

#include <memory>

#include "packages/trevox/engine/native/src/handler.h"
#include "packages/trevox/engine/native/src/host_config.h"

namespace trevoxhost {

class TrevoxApp {
 public:
  explicit TrevoxApp(TrevoxConfig config) : config_(std::move(config)) {}

  // On the UI thread, once the toolkit is ready.
  void OnContextInitialized();
  // A quit request (SIGTERM, SIGINT, SIGHUP): closes every browser unless
  // the last one is already closing; the main loop ends with the last.
  void TryToTerminateApplication();

  TrevoxHandler* handler() const { return handler_.get(); }

 private:
  TrevoxConfig config_;
  std::unique_ptr<TrevoxHandler> handler_;
};

}  // namespace trevoxhost
