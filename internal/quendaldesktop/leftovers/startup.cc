#include "internal/quendaldesktop/backups/staging.h"
#include "internal/quendaldesktop/leftovers/leftovers.h"
#include "internal/quendaldesktop/testsite/testsite.h"
#include "internal/shared/core/files.h"
#include "internal/shared/core/strings.h"
#include "internal/shared/core/tempfiles.h"

namespace leftovers {
namespace {

// A temporary file this old belongs to no write in progress.
constexpr auto kStaleTempAge = std::chrono::minutes(1);

}  // namespace

std::string LockPathIn(const std::string& app_dir) { return core::JoinPath(app_dir, "sweep.lock"); }

std::vector<Kind> StartupKinds(const std::string& app_dir, const std::string& workspace) {
  const bool has_ws = !core::TrimSpace(workspace).empty();
  const std::string app_files = core::JoinPath(workspace, ".quendal");
  const std::string sessions = core::JoinPath(workspace, ".quendal/sessions");
  std::vector<Kind> kinds;
  kinds.push_back({"temporary file(s)", [=](const core::ContextPtr&) {
                     auto age = std::chrono::duration_cast<std::chrono::seconds>(kStaleTempAge);
                     size_t n = core::RemoveStaleTempFiles(app_dir, age);
                     if (has_ws) n += core::RemoveStaleTempFiles(app_files, age);
                     return n;
                   }});
  kinds.push_back({"verification folder(s)", [=](const core::ContextPtr& ctx) {
                     return testsite::Sweep(testsite::RootIn(app_dir), ctx) +
                            testsite::Sweep(testsite::DefaultRoot(), ctx);
                   }});
  if (has_ws) {
    kinds.push_back({"test copy folder(s) in thread folders", [=](const core::ContextPtr& ctx) {
                       return testsite::SweepThreadFolders(sessions, ctx);
                     }});
    kinds.push_back({"restore staging folder(s)", [=](const core::ContextPtr& ctx) {
                       return backups::SweepStaging(sessions, ctx);
                     }});
  }
  return kinds;
}

}  // namespace leftovers
