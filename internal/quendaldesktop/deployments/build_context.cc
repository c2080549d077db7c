#include "internal/quendaldesktop/deployments/build_context.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <set>
#include <utility>

#include "internal/shared/core/filestamp.h"
#include "internal/shared/core/log.h"
#include "internal/shared/core/removal.h"
#include "internal/shared/core/strings.h"
#include "internal/shared/jsonutil/json.h"
#include "internal/shared/jsonutil/origin.h"

namespace quendaldesktop::deployments {
namespace {

// The record of the copies made in a build folder, by name.
constexpr std::string_view kRecord = "contexts.json";
constexpr std::string_view kPrefix = "context-";
// Deeper trees than this are not copied (each level holds two descriptors).
constexpr int kMaxDepth = 256;

// What the link `name` of `dir` holds, as written.
std::optional<std::string> linkText(int dir, const std::string& name, off_t size_hint) {
  std::string buf(static_cast<size_t>(std::max<off_t>(size_hint, 64)) + 1, '\0');
  for (;;) {
    ssize_t n = ::readlinkat(dir, name.c_str(), buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    if (static_cast<size_t>(n) < buf.size()) return buf.substr(0, static_cast<size_t>(n));
    if (buf.size() > 65536) return std::nullopt;
    buf.resize(buf.size() * 2);
  }
}

struct Copier {
  const core::ContextPtr& ctx;
  std::set<std::string> ignored_paths;  // folders from the top
  std::set<std::string> ignored_names;  // folder names at any depth
  bool clone = true;                    // the file system took a clone so far

  core::Status data(int in, int out, const std::string& shown) {
    // A clone shares nothing the copy's writes could reach: they make new
    // blocks, as every other copy does.
    if (clone) {
      if (::ioctl(out, FICLONE, in) == 0) return {};
      clone = false;
    }
    return core::CopyData(in, out, shown);
  }

  core::Status file(int src, int dst, const std::string& name, const std::string& shown) {
    core::Fd in(::openat(src, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    // Unreadable, or gone meanwhile: left out (the build says what it misses).
    if (!in) return {};
    struct stat st;
    if (::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
    core::Fd out(
        ::openat(dst, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out) return core::Fail(core::ErrnoError("create", shown, errno));
    TRY(data(in.get(), out.get(), shown));
    ::fchmod(out.get(), st.st_mode & 07777);
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    ::futimens(out.get(), times);
    return {};
  }

  core::Status tree(int src, int dst, const std::string& rel, const std::string& shown, int depth) {
    if (depth > kMaxDepth) return core::Fail("build context: folders nested too deep at " + rel);
    for (const std::string& name : core::EntryNames(src)) {
      if (auto err = ctx->Err()) return core::Fail(*err);
      const std::string child = rel.empty() ? name : rel + "/" + name;
      const std::string to = core::JoinPath(shown, child);
      struct stat st;
      if (::fstatat(src, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        // The program's folder never; folders the rules leave out for
        // certain are not worth copying.
        if (name == kOwnFolder || ignored_paths.contains(child) || ignored_names.contains(name)) {
          continue;
        }
        core::Fd in(::openat(src, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!in) continue;  // unreadable: skipped, as tree walks do
        if (::mkdirat(dst, name.c_str(), 0700) != 0) {
          return core::Fail(core::ErrnoError("mkdir", to, errno));
        }
        core::Fd out(::openat(dst, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!out) return core::Fail(core::ErrnoError("open", to, errno));
        TRY(tree(in.get(), out.get(), child, shown, depth + 1));
        ::fchmod(out.get(), (st.st_mode & 07777) | S_IRWXU);
        const struct timespec times[2] = {st.st_atim, st.st_mtim};
        ::futimens(out.get(), times);
      } else if (S_ISREG(st.st_mode)) {
        TRY(file(src, dst, name, to));
      } else if (S_ISLNK(st.st_mode)) {
        // A link is copied as it is, never followed: the builder judges it
        // inside the context, as it would in the folder.
        auto target = linkText(src, name, st.st_size);
        if (!target) continue;
        if (::symlinkat(target->c_str(), dst, name.c_str()) != 0) {
          return core::Fail(core::ErrnoError("symlink", to, errno));
        }
        const struct timespec times[2] = {st.st_atim, st.st_mtim};
        ::utimensat(dst, name.c_str(), times, AT_SYMLINK_NOFOLLOW);
      }
      // Sockets, pipes and devices are no part of a build context.
    }
    return {};
  }
};

jsonutil::Origins readRecord(int dir) {
  jsonutil::Origins made;
  if (auto text = core::ReadFileBelowAt(dir, kRecord, kRecord)) {
    if (auto doc = jsonutil::Parse(*text)) (void)jsonutil::Decode(*doc, made);
  }
  return made;
}

core::Status writeRecord(int dir, const jsonutil::Origins& made) {
  return core::WriteFileAt(dir, kRecord, jsonutil::MarshalFile(jsonutil::Encode(made)), 0600,
                           nullptr, kRecord);
}

// Removes the folder `name` of `dir` while it is the one recorded as made,
// then forgets it.
void removeMade(int dir, const std::string& name, const core::FileOrigin& origin) {
  core::Fd fd(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd) {
    auto now = core::OriginOf(fd.get());
    if (now && *now == origin) {
      if (auto st = core::RemoveAt(dir, name); !st) {
        core::Logf("deployments: the build context {} was not removed: {}", name,
                   st.error().message());
        return;
      }
    } else {
      core::Logf("deployments: {} is no longer the build context made, so it stays", name);
    }
  }
  jsonutil::Origins made = readRecord(dir);
  made.erase(name);
  (void)writeRecord(dir, made);
}

}  // namespace

std::vector<std::string> CertainlyIgnoredFolders(std::string_view ignore_rules) {
  std::vector<std::string> out;
  for (const auto& raw : core::Split(ignore_rules, "\n")) {
    std::string_view line = core::TrimSpace(raw);
    if (line.empty() || line.starts_with("#")) continue;
    // An exception may bring back anything below any folder.
    if (line.starts_with("!")) return {};
    bool any_depth = false;
    if (line.starts_with("**/")) {
      any_depth = true;
      line.remove_prefix(3);
    }
    if (line.find_first_of("*?[\\") != std::string_view::npos) continue;
    std::string path = core::CleanPath(line);
    while (path.starts_with("/")) path.erase(0, 1);
    if (path.empty() || path == "." || path == ".." || path.starts_with("../")) continue;
    if (any_depth) {
      if (path.find('/') == std::string::npos) out.push_back("**/" + path);
      continue;
    }
    out.push_back(path);
  }
  return out;
}

core::Result<BuildContext> BuildContext::Make(const core::ContextPtr& ctx, int dir,
                                              const std::string& shown, const std::string& source,
                                              std::string_view ignore_rules) {
  core::Fd src(::open(source.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!src) return core::Fail(core::ErrnoError("open", source, errno));
  core::Fd own(::dup(dir));
  if (!own) return core::Fail(core::ErrnoError("dup", shown, errno));
  const std::string name = TRY(core::MakeFreshDirAt(dir, kPrefix, 0700, shown));
  const std::string path = core::JoinPath(shown, name);
  core::Fd made(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  auto origin = made ? core::OriginOf(made.get()) : std::nullopt;
  if (!origin) {
    const int err = errno;
    ::unlinkat(dir, name.c_str(), AT_REMOVEDIR);
    return core::Fail(core::ErrnoError("open", path, err));
  }
  // Recorded before the first file: a crash midway leaves a copy that the
  // next start knows as made.
  jsonutil::Origins record = readRecord(dir);
  record[name] = *origin;
  if (auto st = writeRecord(dir, record); !st) {
    ::unlinkat(dir, name.c_str(), AT_REMOVEDIR);
    return std::unexpected(st.error());
  }
  BuildContext out(std::move(own), name, path, std::move(made));
  Copier copier{ctx};
  for (auto& p : CertainlyIgnoredFolders(ignore_rules)) {
    if (p.starts_with("**/")) {
      copier.ignored_names.insert(p.substr(3));
    } else {
      copier.ignored_paths.insert(std::move(p));
    }
  }
  TRY_WRAP(copier.tree(src.get(), out.made_.get(), "", path, 0), "build context");
  return out;
}

BuildContext::BuildContext(core::Fd dir, std::string name, std::string path, core::Fd made)
    : dir_(std::move(dir)),
      name_(std::move(name)),
      path_(std::move(path)),
      made_(std::move(made)) {}

BuildContext::BuildContext(BuildContext&& o) noexcept
    : dir_(std::move(o.dir_)),
      name_(std::exchange(o.name_, "")),
      path_(std::exchange(o.path_, "")),
      made_(std::move(o.made_)) {}

BuildContext::~BuildContext() {
  if (!dir_ || !made_ || name_.empty()) return;
  if (auto origin = core::OriginOf(made_.get())) removeMade(dir_.get(), name_, *origin);
}

void RemoveLeftoverContexts(int dir) {
  for (const auto& [name, origin] : readRecord(dir)) {
    // Only a name of the form made: the record is ours, but a name from it
    // is still no path.
    if (!name.starts_with(kPrefix) || name.find('/') != std::string::npos) continue;
    removeMade(dir, name, origin);
  }
}

}  // namespace quendaldesktop::deployments
