#include "internal/quendaldesktop/packages/registry.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <optional>
#include <set>
#include <utility>

#include "internal/quendaldesktop/packages/archive.h"
#include "internal/quendaldesktop/safepath/beneath.h"
#include "internal/quendaldesktop/safepath/safepath.h"
#include "internal/shared/core/files.h"
#include "internal/shared/core/removal.h"
#include "internal/shared/core/strings.h"
#include "internal/shared/core/tempfiles.h"
#include "internal/shared/core/timefmt.h"
#include "internal/shared/core/uuid.h"

namespace packages {
namespace {

constexpr std::string_view kReadme = "README.md";
constexpr std::string_view kLicense = "LICENSE";

std::string ReservedTypeMessage(std::string_view type) {
  return fmt::format("package type {} is reserved for the future and cannot be installed",
                     core::GoQuote(type));
}

core::Error UnsafeArtifact(std::string_view rel) {
  return core::Error("unsafe artifact path " + core::GoQuote(rel));
}

// Writes one data file inside the package folder, creating its folders: a
// link in the package folder or above it, up to the workspace, never
// carries the write elsewhere.
core::Status writeArtifact(const core::PathBelow& pkg_dir, std::string_view rel,
                           std::string_view bytes) {
  std::string clean = TRY(cleanArtifactPath(rel));
  if (!safepath::Resolve(core::JoinPath(pkg_dir.base, pkg_dir.rel), clean)) {
    return core::Fail(UnsafeArtifact(rel));
  }
  return core::WriteFileBelow(pkg_dir.base, pkg_dir.Sub(clean), bytes, 0644);
}

// The install record over its defaults; an empty time becomes the folder's
// modification time. The package's files are read below the workspace
// without following a link, as they were written.
installMeta readInstallMeta(const core::PathBelow& folder) {
  installMeta meta{std::string(kSourceLocal), "", true, std::string(kTrustDataOnly)};
  if (auto j = jsonutil::ReadFileBelow(folder.base, folder.Sub(kInstallFile)); j && *j) {
    installMeta read = meta;
    if (FromJson(**j, read)) meta = read;
  }
  if (meta.trust_level.empty()) meta.trust_level = kTrustDataOnly;
  if (meta.source.empty()) meta.source = kSourceLocal;
  if (meta.installed_at.empty()) {
    struct stat st;
    if (auto dir = core::OpenDirBelowToRead(folder.base, folder.rel);
        dir && ::fstat(dir->get(), &st) == 0) {
      meta.installed_at = core::FormatRFC3339(std::chrono::system_clock::from_time_t(st.st_mtime));
    }
  }
  return meta;
}

core::Result<Manifest> readValidManifest(const core::PathBelow& folder) {
  std::string text = TRY(core::ReadFileBelow(folder.base, folder.Sub(kManifestFile)));
  Manifest m = TRY(ParseManifest(text));
  TRY(m.Validate());
  return m;
}

// The path with its deepest existing ancestor's links resolved.
std::string resolvedPath(const std::string& path) {
  std::string probe = core::CleanPath(path);
  std::string rest;
  while (true) {
    if (auto real = core::RealPath(probe))
      return rest.empty() ? *real : core::JoinPath(*real, rest);
    if (probe == "/" || probe == ".") return core::CleanPath(path);
    rest = rest.empty() ? core::BaseName(probe) : core::JoinPath(core::BaseName(probe), rest);
    probe = core::DirName(probe);
  }
}

// The path is the folder or lies below it (lexically).
bool within(const std::string& folder, const std::string& path) {
  std::string f = core::CleanPath(folder);
  std::string p = core::CleanPath(path);
  return p == f || p.starts_with(f == "/" ? f : f + "/");
}

core::Error existsError(const std::string& target) {
  return core::Error(
      target + " already exists; export again with \"overwrite\": true to replace it",
      &kErrExportTargetExists);
}

// Where InstallLocal reads from: a folder or an unpacked archive. Paths are
// clean and relative.
struct InstallSource {
  std::string shown;  // the path the user gave
  std::function<core::Result<std::string>(const std::string&)> read;
};

InstallSource folderSource(const std::string& folder) {
  return {folder, [folder](const std::string& rel) -> core::Result<std::string> {
            // A link must not bring a file from outside the chosen folder.
            auto abs = safepath::Resolve(folder, rel);
            if (!abs) return core::Fail("path escapes the package folder: " + core::GoQuote(rel));
            return core::ReadFile(*abs);
          }};
}

// The two kinds of folder an install makes beside the packages, each under
// its prefix and six hex digits (core::MakeFreshDirAt's), held locked for as
// long as the install runs.
constexpr std::string_view kUnpackPrefix = ".package-unpack-";
constexpr std::string_view kStagePrefix = ".package-stage-";
// Tries at making a staging folder that a sweep took away meanwhile.
constexpr int kMakeAttempts = 5;

// The folder `name` of `dir`, opened without following a link and locked;
// an empty Fd when it is gone or another holds it.
core::Fd lockFolder(int dir, const std::string& name) {
  core::Fd fd(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return core::Fd();
  return fd;
}

// A fresh folder `prefix`XXXXXX in the open folder `dir`, locked (the
// descriptor holds the lock) and recorded in the process's record of the
// names it made (core::TempNameRecorder; the token, 0 without one): killed
// midway, the install leaves a folder that record names, which the sweep at
// start removes while it is still the folder made. A folder is never
// removed for its name.
struct MadeFolder {
  std::string name;
  core::Fd lock;
  uint64_t recorded = 0;
};

core::Result<MadeFolder> makeLockedFolder(int dir, std::string_view prefix, mode_t mode,
                                          const std::string& shown) {
  for (int attempt = 0; attempt < kMakeAttempts; ++attempt) {
    std::string name = TRY(core::MakeFreshDirAt(dir, prefix, mode, shown));
    core::Fd fd = lockFolder(dir, name);
    if (fd && core::StillNamedAt(fd.get(), dir, name)) {
      uint64_t recorded = 0;
      if (auto* rec = core::CurrentTempNameRecorder()) recorded = rec->Naming(dir, fd.get(), name);
      return MadeFolder{std::move(name), std::move(fd), recorded};
    }
    // Taken between its making and its locking.
  }
  return core::Fail(core::ErrnoError("lock staging folder", shown, EWOULDBLOCK));
}

// The folder's name is gone from the record once the folder is.
void forgetMade(uint64_t recorded) {
  if (recorded == 0) return;
  if (auto* rec = core::CurrentTempNameRecorder()) rec->Done(recorded);
}

// A folder made for unpacking an archive, removed with everything in it
// when the install ends, through the folder it was made in (held open).
class StagingDir {
 public:
  static core::Result<StagingDir> Make(const core::PathBelow& parent) {
    core::Fd dir = TRY(core::MakeDirBelow(parent.base, parent.rel));
    const std::string shown = core::JoinPath(parent.base, parent.rel);
    MadeFolder made = TRY(makeLockedFolder(dir.get(), kUnpackPrefix, 0700, shown));
    std::string path = core::JoinPath(shown, made.name);
    StagingDir out(std::move(dir), std::move(made.name), std::move(path), std::move(made.lock));
    out.recorded_ = made.recorded;
    return out;
  }
  StagingDir(StagingDir&& o) noexcept
      : dir_(std::move(o.dir_)),
        name_(std::exchange(o.name_, "")),
        path_(o.path_),
        lock_(std::move(o.lock_)),
        recorded_(std::exchange(o.recorded_, 0)) {}
  StagingDir(const StagingDir&) = delete;
  ~StagingDir() {
    if (dir_ && !name_.empty()) (void)core::RemoveAt(dir_.get(), name_);
    forgetMade(recorded_);
  }
  const std::string& path() const { return path_; }

 private:
  StagingDir(core::Fd dir, std::string name, std::string path, core::Fd lock)
      : dir_(std::move(dir)),
        name_(std::move(name)),
        path_(std::move(path)),
        lock_(std::move(lock)) {}
  core::Fd dir_;
  std::string name_;
  std::string path_;
  core::Fd lock_;  // let go after the removal
  uint64_t recorded_ = 0;
};

// A package version written beside the packages folder, in a folder of
// its own made in the folder it shares with them (held open), until it
// takes the installed one's place; whatever is left under its name (the
// staged version after a failure, the old one after the swap) goes with it.
class StagedPackage {
 public:
  static core::Result<StagedPackage> Make(const core::PathBelow& parent) {
    core::Fd dir = TRY(core::OpenDirBelow(parent.base, parent.rel));
    MadeFolder made = TRY(
        makeLockedFolder(dir.get(), kStagePrefix, 0755, core::JoinPath(parent.base, parent.rel)));
    StagedPackage out(parent, std::move(dir), std::move(made.name), std::move(made.lock));
    out.recorded_ = made.recorded;
    return out;
  }
  StagedPackage(StagedPackage&& o) noexcept
      : parent_(o.parent_),
        dir_(std::move(o.dir_)),
        name_(std::exchange(o.name_, "")),
        lock_(std::move(o.lock_)),
        recorded_(std::exchange(o.recorded_, 0)) {}
  StagedPackage(const StagedPackage&) = delete;
  ~StagedPackage() {
    if (dir_ && !name_.empty()) (void)core::RemoveAt(dir_.get(), name_);
    forgetMade(recorded_);
  }

  core::Fd Open() const {
    return core::Fd(
        ::openat(dir_.get(), name_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  // Where its files are written, below the workspace without a link.
  core::PathBelow below() const { return {parent_.base, parent_.Sub(name_)}; }

  // Puts the staged folder in the place of `id` in the open packages folder:
  // exchanged with the installed version in one step, which then goes with
  // this object. A file system without exchange moves the installed version
  // aside first, and back when the new one cannot take its place.
  core::Status SwapInto(int packages, const std::string& id, bool installed,
                        const std::string& shown) const {
    const int dir = dir_.get();
    if (!installed) {
      int moved = ::renameat2(dir, name_.c_str(), packages, id.c_str(), RENAME_NOREPLACE);
      if (moved != 0 && errno == EINVAL)
        moved = ::renameat(dir, name_.c_str(), packages, id.c_str());
      if (moved != 0) return core::Fail(core::ErrnoError("rename", shown, errno));
      return {};
    }
    if (::renameat2(dir, name_.c_str(), packages, id.c_str(), RENAME_EXCHANGE) == 0) return {};
    if (errno != EINVAL) return core::Fail(core::ErrnoError("rename", shown, errno));
    const std::string aside = name_ + ".old";
    if (::renameat(packages, id.c_str(), dir, aside.c_str()) != 0) {
      return core::Fail(core::ErrnoError("rename", shown, errno));
    }
    if (::renameat(dir, name_.c_str(), packages, id.c_str()) != 0) {
      int e = errno;
      ::renameat(dir, aside.c_str(), packages, id.c_str());
      return core::Fail(core::ErrnoError("rename", shown, e));
    }
    if (::renameat(dir, aside.c_str(), dir, name_.c_str()) != 0) (void)core::RemoveAt(dir, aside);
    return {};
  }

 private:
  StagedPackage(core::PathBelow parent, core::Fd dir, std::string name, core::Fd lock)
      : parent_(std::move(parent)),
        dir_(std::move(dir)),
        name_(std::move(name)),
        lock_(std::move(lock)) {}
  core::PathBelow parent_;
  core::Fd dir_;
  std::string name_;
  core::Fd lock_;  // the staged folder, locked while the install runs
  uint64_t recorded_ = 0;
};

// Puts every entry of the installed package folder `from` that the new
// version does not write (`written`, relative to the package folder) into
// the staged folder `into`: a hard link where the file system can, else a
// copy; links are carried as links, never followed.
core::Status carryOver(int from, int into, const std::string& prefix,
                       const std::set<std::string>& written, const std::string& shown) {
  for (const auto& name : core::EntryNames(from)) {
    const std::string rel = prefix.empty() ? name : prefix + "/" + name;
    const std::string at = core::JoinPath(shown, rel);
    struct stat st;
    if (::fstatat(from, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      if (::mkdirat(into, name.c_str(), 0755) != 0 && errno != EEXIST) {
        return core::Fail(core::ErrnoError("mkdir", at, errno));
      }
      core::Fd sub_from(
          ::openat(from, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      core::Fd sub_into(
          ::openat(into, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!sub_from || !sub_into) return core::Fail(core::ErrnoError("open", at, errno));
      TRY(carryOver(sub_from.get(), sub_into.get(), rel, written, shown));
      continue;
    }
    if (written.contains(rel)) continue;
    if (::linkat(from, name.c_str(), into, name.c_str(), 0) == 0) continue;
    if (S_ISLNK(st.st_mode)) {
      std::string target(PATH_MAX, '\0');
      ssize_t n = ::readlinkat(from, name.c_str(), target.data(), target.size());
      if (n < 0) return core::Fail(core::ErrnoError("readlink", at, errno));
      target.resize(static_cast<size_t>(n));
      if (::symlinkat(target.c_str(), into, name.c_str()) != 0) {
        return core::Fail(core::ErrnoError("symlink", at, errno));
      }
    } else if (S_ISREG(st.st_mode)) {
      core::Fd in(::openat(from, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      if (!in) return core::Fail(core::ErrnoError("open", at, errno));
      // Still the regular file it was a moment ago: a pipe put there since
      // is not read.
      struct stat opened;
      if (::fstat(in.get(), &opened) != 0) return core::Fail(core::ErrnoError("stat", at, errno));
      TRY(core::OnlyRegularFile(opened, at));
      std::string bytes;
      char buf[65536];
      for (ssize_t n; (n = ::read(in.get(), buf, sizeof buf)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return core::Fail(core::ErrnoError("read", at, errno));
        bytes.append(buf, static_cast<size_t>(n));
      }
      TRY(core::WriteFileAt(into, name, bytes, st.st_mode & 07777, nullptr, at));
    }
  }
  return {};
}

}  // namespace

jsonutil::Json ToJson(const installMeta& m) {
  return jsonutil::Object()
      .Put("source", m.source)
      .Put("installedAt", m.installed_at)
      .Put("trusted", m.trusted)
      .Put("trustLevel", m.trust_level);
}

core::Status FromJson(const jsonutil::Json& j, installMeta& m) {
  jsonutil::ObjectReader rd(j);
  rd("source", m.source)("installedAt", m.installed_at)("trusted", m.trusted)("trustLevel",
                                                                              m.trust_level);
  return rd.status();
}

jsonutil::Json ToJson(const Summary& s) {
  return jsonutil::Object()
      .Put("id", s.id)
      .Put("name", s.name)
      .Put("version", s.version)
      .Put("type", s.type)
      .PutOmitEmpty("description", s.description)
      .Put("source", s.source)
      .Put("installedAt", s.installed_at)
      .Put("trusted", s.trusted)
      .Put("trustLevel", s.trust_level)
      .Put("path", s.path);
}

jsonutil::Json ToJson(const PackageSource& s) {
  return jsonutil::Object().Put("id", s.id).Put("label", s.label).Put("implemented", s.implemented);
}

const std::vector<PackageSource>& Sources() {
  static const auto* sources = new std::vector<PackageSource>{
      {"local", "Local folder", true},
      {"github-release", "GitHub Release", false},
      {"hugging-face", "Hugging Face", false},
      {"s3", "S3 bucket", false},
      {"custom-url", "Custom URL", false},
      {"zorvak-registry", "Zorvak Registry (future)", false},
  };
  return *sources;
}

core::Result<std::string> safeID(std::string_view id) {
  std::string_view t = core::TrimSpace(id);
  if (t.empty()) return core::Fail("package id is required");
  bool unsafe = t == "." || t == ".." || t.find("..") != std::string_view::npos ||
                t.find_first_of("/\\") != std::string_view::npos;
  for (unsigned char c : t) {
    if (c < 0x20 || c == 0x7f) unsafe = true;
  }
  if (unsafe) return core::Fail("unsafe package id " + core::GoQuote(t));
  return std::string(t);
}

core::Result<std::string> cleanArtifactPath(std::string_view rel) {
  std::string clean = core::CleanPath(rel);
  if (clean.starts_with("..") || clean.starts_with("/") || clean.find("../") != std::string::npos ||
      rel.find('\0') != std::string_view::npos) {
    return core::Fail(UnsafeArtifact(rel));
  }
  return clean;
}

std::string LocalRegistry::dir(std::string_view id) const { return core::JoinPath(root_, id); }

core::PathBelow LocalRegistry::below() const { return core::SplitBelow(workspace_, root_); }

core::PathBelow LocalRegistry::below(std::string_view id) const {
  const core::PathBelow root = below();
  return {root.base, root.Sub(id)};
}

core::Result<Summary> LocalRegistry::summaryOf(const std::string& folder, const Manifest& m) const {
  installMeta meta = readInstallMeta(below(folder));
  return Summary{m.id,
                 m.name,
                 m.version,
                 m.type,
                 m.description,
                 meta.source,
                 meta.installed_at,
                 meta.trusted,
                 meta.trust_level,
                 dir(folder)};
}

core::Result<std::vector<Summary>> LocalRegistry::ListInstalled(const core::ContextPtr&) const {
  std::vector<Summary> out;
  const core::PathBelow root = below();
  auto packages = core::OpenDirBelowToRead(root.base, root.rel);
  if (!packages) {
    if (packages.error().Is(core::kNotExist)) return out;
    return core::Fail(packages.error());
  }
  std::vector<std::string> names = core::EntryNames(packages->get());
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    struct stat st;
    // Folders only; a link to a folder is not a package folder.
    if (::fstatat(packages->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISDIR(st.st_mode)) {
      continue;
    }
    auto m = readValidManifest(below(name));
    if (!m) continue;
    if (auto s = summaryOf(name, *m)) out.push_back(std::move(*s));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const Summary& a, const Summary& b) { return a.name < b.name; });
  return out;
}

core::Result<Manifest> LocalRegistry::ReadManifest(const core::ContextPtr&,
                                                   std::string_view id) const {
  std::string safe = TRY(safeID(id));
  return readValidManifest(below(safe));
}

core::Result<Summary> LocalRegistry::WritePackage(const core::ContextPtr&, const Files& files,
                                                  std::string_view source,
                                                  const Manifest& manifest) const {
  TRY(manifest.Validate());
  if (IsReservedType(manifest.type)) return core::Fail(ReservedTypeMessage(manifest.type));
  std::string id = TRY(safeID(manifest.id));
  std::set<std::string> written{std::string(kManifestFile), std::string(kInstallFile)};
  for (const auto& [rel, bytes] : files) written.insert(TRY(cleanArtifactPath(rel)));

  // The new version is written whole beside the packages (never inside
  // their folder, which lists every folder) and then takes the installed
  // one's place in one step: a failure or a crash before that leaves the
  // installed version as it was.
  const core::PathBelow root = below();
  core::Fd packages = TRY(core::MakeDirBelow(root.base, root.rel));
  const std::string shown_root = core::JoinPath(root.base, root.rel);
  const std::string shown = core::JoinPath(shown_root, id);
  struct stat st;
  const bool installed = ::fstatat(packages.get(), id.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (installed && !S_ISDIR(st.st_mode)) {
    return core::Fail(core::ErrnoError("open", shown, S_ISLNK(st.st_mode) ? ELOOP : ENOTDIR));
  }
  StagedPackage staged =
      TRY(StagedPackage::Make(core::SplitBelow(workspace_, core::DirName(root_))));
  // Files of the installed version that the new one lacks stay.
  if (installed) {
    core::Fd old(
        ::openat(packages.get(), id.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!old) return core::Fail(core::ErrnoError("open", shown, errno));
    core::Fd into = staged.Open();
    if (!into) return core::Fail(core::ErrnoError("open", shown, errno));
    TRY(carryOver(old.get(), into.get(), "", written, shown));
  }
  const core::PathBelow folder = staged.below();
  for (const auto& [rel, bytes] : files) TRY(writeArtifact(folder, rel, bytes));
  TRY(core::WriteFileBelow(folder.base, folder.Sub(kManifestFile), IndentedManifest(manifest),
                           0644));
  installMeta meta{std::string(source), core::FormatRFC3339(core::Now()), true,
                   std::string(kTrustDataOnly)};
  TRY(core::WriteFileBelow(folder.base, folder.Sub(kInstallFile),
                           jsonutil::MarshalFile(ToJson(meta)), 0600));
  TRY(staged.SwapInto(packages.get(), id, installed, shown));
  return summaryOf(id, manifest);
}

core::Result<Summary> LocalRegistry::InstallLocal(const core::ContextPtr& ctx,
                                                  std::string_view path) const {
  std::string from(core::TrimSpace(path));
  if (from.empty()) return core::Fail("a package folder path is required");
  struct stat st;
  if (::stat(from.c_str(), &st) != 0) return core::Fail(core::ErrnoError("stat", from, errno));
  InstallSource src;
  std::optional<StagingDir> unpacked;
  if (S_ISDIR(st.st_mode)) {
    src = folderSource(from);
  } else if (S_ISREG(st.st_mode) && IsArchiveName(from)) {
    // Unpacked on disk beside the packages (never inside their folder, which
    // lists every folder), entry by entry under the size cap.
    unpacked.emplace(TRY(StagingDir::Make(core::SplitBelow(workspace_, core::DirName(root_)))));
    TRY(ExtractArchive(from, unpacked->path(), kMaxArchiveBytes));
    src = folderSource(unpacked->path());
    src.shown = from;
  } else {
    return core::Fail("install source must be a folder containing zorvak.package.json");
  }

  auto text = src.read(std::string(kManifestFile));
  if (!text) return core::Failf("no {} in {}", kManifestFile, src.shown);
  auto manifest = ParseManifest(*text);
  if (!manifest) return core::Fail(manifest.error().Wrap("invalid manifest"));
  TRY(manifest->Validate());
  if (IsReservedType(manifest->type)) return core::Fail(ReservedTypeMessage(manifest->type));

  Files files;
  for (const auto& a : manifest->artifacts) {
    std::string clean = TRY(cleanArtifactPath(a.path));
    auto bytes = src.read(clean);
    if (!bytes) return core::Fail(bytes.error().Wrap("artifact " + a.path));
    files[a.path] = std::move(*bytes);
  }
  for (std::string_view extra : {kReadme, kLicense}) {
    if (auto bytes = src.read(std::string(extra))) files[std::string(extra)] = std::move(*bytes);
  }
  return WritePackage(ctx, files, kSourceLocal, *manifest);
}

core::Status LocalRegistry::Uninstall(const core::ContextPtr&, std::string_view id) const {
  std::string safe = TRY(safeID(id));
  std::string folder = dir(safe);
  struct stat st;
  if (::lstat(folder.c_str(), &st) != 0) return core::Fail("package not found");
  // Reached from the workspace without a link on the way; a link as the
  // package folder goes itself, without following it.
  const core::PathBelow root = below();
  return core::RemoveBelow(root.base, root.Sub(safe));
}

core::Status LocalRegistry::ExportPackage(const core::ContextPtr&, std::string_view id,
                                          std::string_view dest, bool overwrite) const {
  std::string safe = TRY(safeID(id));
  const core::PathBelow folder = below(safe);
  Manifest m = TRY(readValidManifest(folder));
  std::string target(core::TrimSpace(dest));
  if (target.empty()) return core::Fail("a destination is required");
  if (!target.starts_with("/")) {
    if (core::TrimSpace(workspace_).empty()) {
      return core::Fail("a relative destination needs an open workspace: " + core::GoQuote(target));
    }
    target = TRY(safepath::Resolve(workspace_, target));
  }
  if (core::IsDir(target)) {
    std::string file = safe + "-" + m.version + ".zip";
    if (file.find('/') != std::string::npos || file.find('\0') != std::string::npos) {
      return core::Fail("unsafe export file name " + core::GoQuote(file));
    }
    target = core::JoinPath(target, file);
  }
  // The workspace's own records (deployments, threads, settings, these
  // packages) are never an export destination.
  const std::string app_folder = core::DirName(root_);
  if (within(resolvedPath(app_folder), resolvedPath(target)) || within(app_folder, target)) {
    return core::Fail("refusing to export into the workspace's .quendal folder: " + target);
  }
  // A destination in the workspace is written as every write there is
  // (safepath::Root: links only while they stay inside, never in a git
  // folder); one elsewhere is where the user pointed.
  std::optional<safepath::Root> in_workspace;
  std::string rel;
  if (!core::TrimSpace(workspace_).empty()) {
    const std::string ws = core::CleanPath(workspace_);
    for (const std::string& base : {ws, core::RealOrCleanPath(ws)}) {
      if (target != base && within(base, target)) {
        rel = target.substr(base == "/" ? 1 : base.size() + 1);
        break;
      }
    }
  }
  core::Fd dir;
  std::string name = core::BaseName(target);
  if (!rel.empty()) {
    in_workspace = TRY(safepath::Root::Open(workspace_));
    if (const std::string up = core::DirName(rel); up != ".") TRY(in_workspace->MakeFolders(up));
    safepath::Place at = TRY(in_workspace->Target(rel, false));
    dir = std::move(at.dir);
    name = std::move(at.name);
  } else {
    TRY(core::MkdirAll(core::DirName(target), 0755));
    dir = core::Fd(::open(core::DirName(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return core::Fail(core::ErrnoError("open", core::DirName(target), errno));
  }
  struct stat existing;
  if (!overwrite && ::fstatat(dir.get(), name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
    return core::Fail(existsError(target));
  }

  // Names in archive order, each once; every artifact path is checked
  // before anything is read.
  std::vector<std::string> names{std::string(kManifestFile)};
  for (const auto& a : m.artifacts) {
    TRY(cleanArtifactPath(a.path));
    names.push_back(a.path);
  }
  names.emplace_back(kReadme);
  names.emplace_back(kLicense);

  // Written beside the destination and renamed over it when complete.
  const std::string tmp_name = "." + name + ".tmp-" + core::NewUUID().substr(0, 8);
  const std::string tmp = core::JoinPath(core::DirName(target), tmp_name);
  int fd = ::openat(dir.get(), tmp_name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                    0644);
  if (fd < 0) return core::Fail(core::ErrnoError("create", tmp, errno));
  auto fail = [&](core::Error err) -> core::Status {
    ::close(fd);
    ::unlinkat(dir.get(), tmp_name.c_str(), 0);
    return core::Fail(std::move(err));
  };
  {
    auto zip = ZipWriter::Open(fd);
    if (!zip) return fail(zip.error());
    std::vector<std::string> seen;
    for (const auto& entry : names) {
      if (std::ranges::find(seen, entry) != seen.end()) continue;
      seen.push_back(entry);
      auto bytes = core::ReadFileBelow(folder.base, folder.Sub(core::CleanPath(entry)));
      if (!bytes) continue;  // absent README.md or LICENSE, unreadable file, a link
      if (auto st = (*zip)->Add(entry, *bytes); !st) return fail(st.error());
    }
    if (auto st = (*zip)->Close(); !st) return fail(st.error());
  }
  if (auto st = ZeroZipTimes(fd); !st) return fail(st.error());
  if (::fchmod(fd, 0644) != 0 || ::fsync(fd) != 0) {
    return fail(core::ErrnoError("write", tmp, errno));
  }
  if (::close(fd) != 0) {
    int e = errno;
    ::unlinkat(dir.get(), tmp_name.c_str(), 0);
    return core::Fail(core::ErrnoError("close", tmp, e));
  }
  // Without overwrite, a file made there meanwhile is not replaced either.
  int moved = overwrite ? ::renameat(dir.get(), tmp_name.c_str(), dir.get(), name.c_str())
                        : ::renameat2(dir.get(), tmp_name.c_str(), dir.get(), name.c_str(),
                                      RENAME_NOREPLACE);
  if (moved != 0 && !overwrite && errno == EINVAL) {  // a file system without the flag
    if (::fstatat(dir.get(), name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
      ::unlinkat(dir.get(), tmp_name.c_str(), 0);
      return core::Fail(existsError(target));
    }
    moved = ::renameat(dir.get(), tmp_name.c_str(), dir.get(), name.c_str());
  }
  if (moved != 0) {
    int e = errno;
    ::unlinkat(dir.get(), tmp_name.c_str(), 0);
    if (e == EEXIST) return core::Fail(existsError(target));
    return core::Fail(core::ErrnoError("rename", target, e));
  }
  return {};
}

std::shared_ptr<LocalRegistry> NewLocal(std::string root, std::string workspace) {
  return std::make_shared<LocalRegistry>(std::move(root), std::move(workspace));
}

}  // namespace packages
