#include <functional>
#include <string_view>

#include "internal/quendaldesktop/docs/new_thread.h"
#include "internal/quendaldesktop/leftovers/leftovers.h"
#include "internal/quendaldesktop/leftovers/temp_names.h"
#include "internal/quendaldesktop/testsite/testsite.h"
#include "internal/shared/core/files.h"
#include "internal/shared/core/log.h"
#include "internal/shared/core/removal.h"
#include "internal/shared/core/strings.h"

namespace leftovers {
namespace {

// The workspace's thread folders.
constexpr std::string_view kSessions = ".quendal/sessions";

// Sweeps `rel` below `base` (as named) with `sweep` when it is a root of
// ours that nobody else can write, reached without a link; says why not
// otherwise. A missing root has nothing to sweep.
size_t sweepRoot(const std::string& base, std::string_view rel,
                 const std::function<size_t(const core::OwnRoot&)>& sweep) {
  auto root = core::OwnRoot::Open(base, rel);
  if (!root) {
    if (!root.error().Is(core::kNotExist)) {
      core::Logf("leftovers: not sweeping: {}", root.error().message());
    }
    return 0;
  }
  return sweep(*root);
}

}  // namespace

std::string LockPathIn(const std::string& app_dir) { return core::JoinPath(app_dir, "sweep.lock"); }

std::vector<Kind> StartupKinds(const std::string& app_dir, const std::string& workspace) {
  const bool has_ws = !core::TrimSpace(workspace).empty();
  std::vector<Kind> kinds;
  // Also the folders restores and package installs stage in: the record
  // names them, never their names alone.
  kinds.push_back({"temporary file(s) and staging folder(s)", [=](const core::ContextPtr& ctx) {
                     return sweepRoot(app_dir, kTempNamesFolder, [&](const core::OwnRoot& r) {
                       return SweepTempNames(r, ctx);
                     });
                   }});
  kinds.push_back(
      {"verification folder(s)", [=](const core::ContextPtr& ctx) {
         size_t n = 0;
         for (const std::string& root : {testsite::RootIn(app_dir), testsite::DefaultRoot()}) {
           n += sweepRoot(core::DirName(root), core::BaseName(root),
                          [&](const core::OwnRoot& r) { return testsite::Sweep(r, ctx); });
         }
         return n;
       }});
  if (has_ws) {
    kinds.push_back({"unfinished thread folder(s)", [=](const core::ContextPtr& ctx) {
                       return sweepRoot(workspace, kSessions, [&](const core::OwnRoot& r) {
                         return docs::SweepNewThreads(r, ctx);
                       });
                     }});
  }
  return kinds;
}

}  // namespace leftovers
