// What start-up and the window hosts need of a window's App: its routes,
// its shutdown and the workspace it shows. The App itself (app.h) is for
// its handlers and their tests.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "internal/shared/core/error.h"
#include "internal/shared/httpserver/router.h"

namespace quendaldesktop {
namespace processservices {
class ProcessServices;
}

class AppWindow {
 public:
  virtual ~AppWindow() = default;

  // The route table (the front-end handler failing to build is the only
  // error).
  virtual core::Result<httpserver::Router> Router() = 0;
  // The host the server listens on (accepted in Host headers besides the
  // loopback names); set before Router.
  virtual void SetListenHost(std::string host) = 0;
  // Orderly shutdown of the window's tasks and children; the process's
  // services are stopped by their owner afterwards.
  virtual void Shutdown() = 0;

  virtual void SetOnTitleChange(std::function<void(const std::string&)> fn) = 0;
  virtual void SetPersistOpenWindows(std::function<void()> fn) = 0;
  virtual std::string currentWorkspace() const = 0;
  // Reads the workspace's git facts and brings its repo gist up to date on a
  // task of its own: start-up calls it once the server listens.
  virtual void warmWorkspaceGit() = 0;
};

// A ready window over the process's services (App::NewApp); without
// `process` the window gets a set of its own.
std::shared_ptr<AppWindow> NewAppWindow(
    const std::string& app_dir, const std::string& workspace, bool restore,
    std::shared_ptr<processservices::ProcessServices> process = nullptr);

}  // namespace quendaldesktop
