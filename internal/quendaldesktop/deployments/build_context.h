// The folder an image is built from: a copy of the application folder that
// never holds the program's folder (.quendal, at any level), so that no step
// of any Dockerfile (a COPY, or a RUN with the context bind-mounted, which
// no ignore file reaches) can see the variables' secret file, threads or
// records. The copy follows no link (links are copied as links), shares no
// data with the user's files (a write through a read-write bind mount of the
// context stays in the copy) and leaves out folders the user's ignore rules
// leave out for certain; the builder still applies those rules as they are.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/shared/core/context.h"
#include "internal/shared/core/error.h"
#include "internal/shared/core/files.h"

namespace quendaldesktop::deployments {

// The name of the program's folder, which no build context holds.
inline constexpr std::string_view kOwnFolder = ".quendal";

class BuildContext {
 public:
  // Copies the folder `source` (inside the workspace) into a fresh folder
  // of `dir`, the open build folder of a deployment that `shown` names. The
  // folder made is recorded in `dir` before anything is copied, so that a
  // start after a crash removes it (RemoveLeftovers). `ignore_rules` are the
  // user's (.containerignore or .dockerignore text).
  static core::Result<BuildContext> Make(const core::ContextPtr& ctx, int dir,
                                         const std::string& shown, const std::string& source,
                                         std::string_view ignore_rules);

  BuildContext(BuildContext&& o) noexcept;
  BuildContext& operator=(BuildContext&&) = delete;
  // Removes the copy while its name still leads to the folder made.
  ~BuildContext();

  const std::string& path() const { return path_; }

 private:
  BuildContext(core::Fd dir, std::string name, std::string path, core::Fd made);

  core::Fd dir_;
  std::string name_;
  std::string path_;
  core::Fd made_;
};

// Removes the copies a stopped or killed program left in the open build
// folder `dir`: only the folders its record names that are still the ones
// made.
void RemoveLeftoverContexts(int dir);

// The folders that the ignore rules leave out whatever else they say, as
// paths from the context's top: rules without any exception ("!"), each a
// plain path (its folder, never a pattern) or "**/" and a plain name (that
// name at any depth, given as "**/name"). Empty when any rule is an
// exception.
std::vector<std::string> CertainlyIgnoredFolders(std::string_view ignore_rules);

}  // namespace quendaldesktop::deployments
