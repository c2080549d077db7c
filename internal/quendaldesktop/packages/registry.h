// The packages installed in one workspace: one folder per package under
// <workspace>/.quendal/packages, holding the manifest, the install record
// and the data files. Nothing is ever run from a package. The folder is the
// only truth: the registry keeps no state and no lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/quendaldesktop/packages/manifest.h"
#include "internal/shared/core/context.h"
#include "internal/shared/core/error.h"
#include "internal/shared/core/removal.h"
#include "internal/shared/jsonutil/json.h"

namespace packages {

inline constexpr std::string_view kInstallFile = ".install.json";
inline constexpr std::string_view kTrustNote =
    "This package contains data only. Zorvak will not run code from packages.";

// The install record (".install.json", 0600).
struct installMeta {
  Source source;
  std::string installed_at;  // local RFC 3339, whole seconds
  bool trusted = true;
  TrustLevel trust_level;
};
jsonutil::Json ToJson(const installMeta& m);
core::Status FromJson(const jsonutil::Json& j, installMeta& m);

// One installed package as lists show it.
struct Summary {
  std::string id;
  std::string name;
  std::string version;
  Type type;
  std::string description;
  Source source;
  std::string installed_at;
  bool trusted = true;
  TrustLevel trust_level;
  std::string path;  // the package folder
};
jsonutil::Json ToJson(const Summary& s);

// A package source the UI offers; only "local" works.
struct PackageSource {
  std::string id;
  std::string label;
  bool implemented = false;
};
jsonutil::Json ToJson(const PackageSource& s);
const std::vector<PackageSource>& Sources();

// Relative file name → bytes.
using Files = std::map<std::string, std::string>;

// The trimmed id when it can name a folder: one plain path element without
// "..", separators, NUL or control characters.
core::Result<std::string> safeID(std::string_view id);
// The lexically cleaned artifact path, refused when it could leave the
// package folder ("unsafe artifact path %q").
core::Result<std::string> cleanArtifactPath(std::string_view rel);

// An export would replace a file the request did not say to overwrite.
inline const core::ErrorKind kErrExportTargetExists{"export destination exists"};

// Installing from an archive reads at most this much file data.
inline constexpr int64_t kMaxArchiveBytes = int64_t{512} << 20;

class LocalRegistry {
 public:
  // `workspace` is where a relative export destination lies; without one a
  // relative destination is refused.
  explicit LocalRegistry(std::string root, std::string workspace = "")
      : root_(std::move(root)), workspace_(std::move(workspace)) {}

  const std::string& root() const { return root_; }

  // Valid packages sorted by name; broken folders are left out. A missing
  // root is an empty list.
  core::Result<std::vector<Summary>> ListInstalled(const core::ContextPtr& ctx) const;
  core::Result<Manifest> ReadManifest(const core::ContextPtr& ctx, std::string_view id) const;
  // Writes the files, then the manifest and a fresh install record. Files of
  // an earlier install that the new one lacks stay. The new version is
  // written whole beside the installed one and takes its place in one step:
  // a failure (or a crash) midway leaves the installed version as it was.
  core::Result<Summary> WritePackage(const core::ContextPtr& ctx, const Files& files,
                                     std::string_view source, const Manifest& manifest) const;
  // Installs from a folder holding zorvak.package.json, or from a .zip or
  // .tar(.gz) archive of such a folder (as ExportPackage makes it).
  core::Result<Summary> InstallLocal(const core::ContextPtr& ctx, std::string_view path) const;
  core::Status Uninstall(const core::ContextPtr& ctx, std::string_view id) const;
  // A zip archive (Deflate, no entry times) of the package's manifest,
  // artifacts, README.md and LICENSE. A destination that is an existing
  // folder gets <id>-<version>.zip in it. A relative destination lies inside
  // the workspace (never the process's working folder) and may not leave it.
  // An existing file is replaced only with `overwrite` (else
  // kErrExportTargetExists), and nothing is ever written into the
  // workspace's own .quendal folder.
  core::Status ExportPackage(const core::ContextPtr& ctx, std::string_view id,
                             std::string_view dest, bool overwrite = false) const;

 private:
  std::string dir(std::string_view id) const;
  // The packages folder as the writes and removals reach it: from the
  // workspace without a link when it lies there.
  core::PathBelow below() const;
  // The folder of the package `id`, below the workspace.
  core::PathBelow below(std::string_view id) const;
  core::Result<Summary> summaryOf(const std::string& folder, const Manifest& m) const;

  std::string root_;
  std::string workspace_;
};

std::shared_ptr<LocalRegistry> NewLocal(std::string root, std::string workspace = "");

}  // namespace packages
