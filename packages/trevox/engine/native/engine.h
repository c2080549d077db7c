// The native engine behind trevox::Runtime: finds trevox-host, starts it as a
// child process configured only through TREVOX_ environment variables, waits
// for it and kills it on request. Linking this library whole registers the
// engine while the program starts (see CMakeLists.txt).
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/shared/core/error.h"
#include "packages/trevox/hostclient.h"
#include "packages/trevox/runtime.h"

namespace nativeengine {

// Folders tried from the working folder upwards, the working folder included.
inline int kMaxSearchLevels = 10;

class nativeHost : public trevox::Runtime {
 public:
  nativeHost(trevox::Config cfg, std::string host_bin, std::string vendor_dir);
  ~nativeHost() override;

  core::Status Destroy() override;
  // Through the control socket; "trevox: control socket not configured"
  // without one.
  core::Status OpenWindow(const std::string& url, const std::string& title) override;
  core::Status Run() override;
  core::Status SetWindowTitle(const std::string& title, const std::string& subtitle) override;
  core::Status Terminate() override;
  core::Status Signal(int sig) override;
  int ExitCode() const override;

  const std::string& hostBin() const { return hostBin_; }
  const std::string& vendorDir() const { return vendorDir_; }

 private:
  trevox::Config cfg_;
  std::string hostBin_;
  std::string vendorDir_;
  std::shared_ptr<trevox::HostClient> client_;

  mutable std::mutex mu_;   // guards the fields below
  pid_t cmd_ = -1;          // the child once started
  bool exited_ = false;     // it has ended (not yet reaped or reaped)
  int pending_signal_ = 0;  // asked for before the child existed
  int exit_code_ = -1;
};

// The last lines the host wrote on its standard error before it failed are
// its reason; at most this many bytes are kept.
inline size_t kHostReasonBytes = 4096;

core::Result<std::unique_ptr<trevox::Runtime>> newNativeHost(const trevox::Config& config);

// KEY=value entries for trevox-host, in a fixed order.
std::vector<std::string> HostEnv(const std::string& vendor_dir, const trevox::Config& config);

// TREVOX_HOST_BIN; else trevox-host beside this program's own executable,
// or where the build puts it when this program runs from the build tree;
// else the search from the working folder upwards.
core::Result<std::string> ResolveHostBin();
// The same for a given executable path (tests).
core::Result<std::string> ResolveHostBinFor(const std::string& self_executable);
// The optional engine-data folder (see engine.cc); "" when there is none.
core::Result<std::string> ResolveVendorDir();

bool fileExists(const std::string& path);
bool dirExists(const std::string& path);

}  // namespace nativeengine
