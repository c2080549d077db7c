// Where a verification's test command runs: the workspace plus a thread's
// pending changes, at the workspace's own path. Where the kernel allows it
// the command runs in namespaces of its own in which the workspace's path
// shows an overlay (the workspace below, the pending changes and everything
// the tests write in a throwaway layer above), so absolute paths, configured
// build trees, links and ignored folders of any size behave exactly as in the
// workspace, which is never written. Elsewhere it runs in a scratch copy
// (workcopy), which says what it linked or left out.
//
// The layers and copies live in a folder of their own outside the workspace,
// one locked folder per verification, so that what a killed server left
// behind is found and removed once the next one serves (leftovers::Sweeper).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/quendaldesktop/runner/runner.h"
#include "internal/quendaldesktop/workcopy/workcopy.h"
#include "internal/shared/core/context.h"
#include "internal/shared/core/error.h"
#include "internal/shared/core/removal.h"

namespace testsite {

// "copy" here makes every verification use the scratch copy (kernels that
// refuse the overlay in ways not caught, and tests of the copy).
inline constexpr std::string_view kModeEnv = "QUENDAL_DESKTOP_TEST_ISOLATION";

struct Options {
  std::string workspace;  // absolute
  // Where layers and copies go; blank, or a folder inside the workspace:
  // DefaultRoot().
  std::string root;
  std::vector<workcopy::PendingFile> pending;
  workcopy::Options
      copy;  // tuning of the scratch copy (its workspace, parent and pending are set here)
};

class Site {
 public:
  ~Site();  // removes the layers or the copy
  Site(const Site&) = delete;
  Site& operator=(const Site&) = delete;

  bool overlay() const { return overlay_ != nullptr; }
  // The folder to run the command in, and the overlay it runs in (if any).
  runner::Site where() const;
  // What the test record says: "Ran in an overlay of the workspace with N
  // pending changes applied." or the copy's description.
  std::string Describe() const;
  // Removes the layers or the copy now; later calls do nothing.
  core::Status Remove();

 private:
  friend core::Result<std::unique_ptr<Site>> PrepareOverlay(const core::ContextPtr&,
                                                            const Options&);
  friend core::Result<std::unique_ptr<Site>> PrepareCopy(const core::ContextPtr&, const Options&,
                                                         std::string_view);
  Site() = default;
  core::Status makeDir(const std::string& root);

  std::unique_ptr<core::OwnRoot> root_;  // held from the making to the removal
  std::string name_;                     // this verification's folder in it
  std::string dir_;                      // and its path
  int lock_fd_ = -1;
  std::string folder_;
  std::shared_ptr<const process::Overlay> overlay_;
  std::unique_ptr<workcopy::Copy> copy_;
  int applied_ = 0;
  std::string why_copy_;
};

// Whether the environment asks for the scratch copy.
bool CopyForced();

// The overlay: the pending paths resolved as keeping them would (links
// followed while they stay in the workspace; one that leads out is refused),
// the layers made. Whether the kernel takes the overlay shows only when the
// command starts (process::kErrOverlayUnavailable).
core::Result<std::unique_ptr<Site>> PrepareOverlay(const core::ContextPtr& ctx,
                                                   const Options& opts);
// The scratch copy; `why` (why not the overlay) joins its description.
core::Result<std::unique_ptr<Site>> PrepareCopy(const core::ContextPtr& ctx, const Options& opts,
                                                std::string_view why);

// The verifications' folder in the application directory.
std::string RootIn(const std::string& app_dir);
// A per-user folder in the system temp folder.
std::string DefaultRoot();
// Removes what earlier verifications left in `root` (a killed server): every
// verification folder whose lock no living process holds, and what an
// earlier sweep did not finish. Gives how many folders went; stops when the
// context ends.
size_t Sweep(const core::OwnRoot& root, const core::ContextPtr& ctx = core::Context::Background());

}  // namespace testsite
