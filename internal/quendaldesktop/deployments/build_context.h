// The folder an image is built from: a copy of the application folder,
// made in the application's own folder (never in the workspace), that never
// holds the program's folder (.quendal, at any level), so that no step of
// any Dockerfile (a COPY, or a RUN with the context bind-mounted, which no
// ignore file reaches) can see the variables' secret file, threads or
// records. The user's ignore rules (.containerignore or .dockerignore:
// globs, "**" and "!" exceptions, as the builders read them) are applied
// before copying, so what they leave out is neither copied nor sent. The
// copy follows no link and gives the builder none that resolves outside
// the copy: such a link is left out and named (dropped_links). It shares no
// data with the user's files (a write through a read-write bind mount of
// the context stays in the copy).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/shared/core/context.h"
#include "internal/shared/core/error.h"
#include "internal/shared/core/files.h"

namespace safepath {
class FolderReader;
}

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
  // The same from the application's folder as its reader reaches it: what
  // the reader would not hand on (a link into the program's folder, a git
  // folder or a secret file, a git folder itself, a pipe, a socket or a
  // device) is left out and named (left_out).
  static core::Result<BuildContext> Make(const core::ContextPtr& ctx, int dir,
                                         const std::string& shown,
                                         const safepath::FolderReader& source,
                                         std::string_view ignore_rules);

  BuildContext(BuildContext&& o) noexcept;
  BuildContext& operator=(BuildContext&&) = delete;
  // Removes the copy while its name still leads to the folder made.
  ~BuildContext();

  const std::string& path() const { return path_; }
  // The links left out because they resolve outside the copy, each as
  // "path -> target" from the copy's top.
  const std::vector<std::string>& dropped_links() const { return dropped_; }
  // What else was left out, each as a sentence that names it.
  const std::vector<std::string>& left_out() const { return left_out_; }

 private:
  BuildContext(core::Fd dir, std::string name, std::string path, core::Fd made);

  core::Fd dir_;
  std::string name_;
  std::string path_;
  core::Fd made_;
  std::vector<std::string> dropped_;
  std::vector<std::string> left_out_;
};

// Removes the copies a stopped or killed program left in the open build
// folder `dir`: only the folders its record names that are still the ones
// made.
void RemoveLeftoverContexts(int dir);

// Whether the ignore rules leave `rel` (a path from the context's top,
// "/"-separated) out of the context, as the builders judge it: lines are
// trimmed, "#" starts a comment, a leading "/" and "./" go, "*" and "?" stay
// within one level, "**" spans levels, "!" brings back what it matches, the
// last rule that matches decides, and a rule that matches a folder covers
// what it holds. A rule that cannot be read fails.
core::Result<bool> IgnoredByRules(std::string_view ignore_rules, std::string_view rel);

// Whether the copy walks the folder `rel`, which the rules leave out, for
// what a "!" rule may bring back: only when one could match it or
// something below it.
core::Result<bool> WalkedForExceptions(std::string_view ignore_rules, std::string_view rel);

}  // namespace quendaldesktop::deployments
