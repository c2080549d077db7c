#include "internal/quendaldesktop/models/manager.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "internal/shared/core/files.h"
#include "internal/shared/core/log.h"
#include "internal/shared/core/strings.h"
#include "internal/shared/core/timefmt.h"
#include "internal/shared/core/unicase.h"

namespace quendaldesktop::models {
namespace {

// Copies all bytes; the target is created or truncated (0666 before the
// umask). The close of the target is checked, the source's is not.
core::Status copyFile(const std::string& source, const std::string& target) {
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return core::Fail(core::ErrnoError("open", source, errno));
  int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out < 0) {
    int err = errno;
    ::close(in);
    return core::Fail(core::ErrnoError("open", target, err));
  }
  std::string buf(1 << 20, '\0');
  core::Status st;
  while (st) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      st = core::Fail(core::ErrnoError("read", source, errno));
      break;
    }
    if (n == 0) break;
    st = core::WriteAll(out, std::string_view(buf.data(), static_cast<size_t>(n)), target);
  }
  ::close(in);
  if (::close(out) != 0 && st) st = core::Fail(core::ErrnoError("close", target, errno));
  return st;
}

// Whether two regular files hold the same bytes.
bool SameContent(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  if (::stat(a.c_str(), &sa) != 0 || ::lstat(b.c_str(), &sb) != 0) return false;
  if (!S_ISREG(sa.st_mode) || !S_ISREG(sb.st_mode) || sa.st_size != sb.st_size) return false;
  int fa = ::open(a.c_str(), O_RDONLY | O_CLOEXEC);
  int fb = ::open(b.c_str(), O_RDONLY | O_CLOEXEC);
  bool same = fa >= 0 && fb >= 0;
  std::string ba(1 << 20, '\0'), bb(1 << 20, '\0');
  while (same) {
    ssize_t na = ::read(fa, ba.data(), ba.size());
    if (na < 0 && errno == EINTR) continue;
    if (na <= 0) {
      same = na == 0;
      break;
    }
    size_t got = 0;
    while (same && got < static_cast<size_t>(na)) {
      ssize_t nb = ::read(fb, bb.data() + got, static_cast<size_t>(na) - got);
      if (nb < 0 && errno == EINTR) continue;
      if (nb <= 0) same = false;
      if (nb > 0) got += static_cast<size_t>(nb);
    }
    same = same && std::memcmp(ba.data(), bb.data(), static_cast<size_t>(na)) == 0;
  }
  if (fa >= 0) ::close(fa);
  if (fb >= 0) ::close(fb);
  return same;
}

// Copies the file into the folder under its own name or, when another file
// already has that name, under the first free "<stem>-<n><ext>"; returns the
// path. A file there with the very same bytes is used as it is. A name is
// claimed by creating it exclusively, so no other file there is ever
// replaced, also when two copies run at once.
core::Result<std::string> copyUnderFreeName(const std::string& source, const std::string& dir,
                                            const std::string& base) {
  const std::string ext = core::Extension(base);
  const std::string stem = base.substr(0, base.size() - ext.size());
  for (int n = 0; n < 10000; ++n) {
    std::string target = core::JoinPath(dir, n == 0 ? base : stem + "-" + std::to_string(n) + ext);
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) {
      if (errno != EEXIST) return core::Fail(core::ErrnoError("create", target, errno));
      if (SameContent(source, target)) return target;
      continue;
    }
    ::close(fd);
    if (auto st = copyFile(source, target); !st) {
      ::unlink(target.c_str());
      return std::unexpected(st.error());
    }
    return target;
  }
  return core::Failf("no free file name for {} in {}", base, dir);
}

bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  if (::stat(a.c_str(), &sa) != 0 || ::lstat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// The path lies inside the folder (lexically).
bool Within(const std::string& path, const std::string& dir) {
  std::string d = core::CleanPath(dir);
  std::string p = core::CleanPath(path);
  if (d == "/") return p != "/";
  return p.starts_with(d + "/");
}

std::string Now() { return core::FormatRFC3339(core::Now()); }

}  // namespace

jsonutil::Json ToJson(const DownloadState& s) {
  return jsonutil::Object()
      .Put("id", s.id)
      .Put("name", s.name)
      .Put("status", s.status)
      .Put("bytesDownloaded", s.bytes_downloaded)
      .Put("bytesTotal", s.bytes_total)
      .PutOmitEmpty("error", s.error);
}

Manager::Manager(std::string dir, std::string registry_path)
    : dir_(std::move(dir)), registry_path_(std::move(registry_path)) {}

std::shared_ptr<Manager> NewManager(std::string dir, std::string registry_path) {
  auto m = std::make_shared<Manager>(std::move(dir), std::move(registry_path));
  for (const auto& name : m->CleanStalePartials()) {
    core::Logf("models: removed the unfinished download {}", name);
  }
  return m;
}

std::vector<std::string> Manager::CleanStalePartials() {
  const std::string dir = Dir();
  std::vector<std::string> removed;
  DIR* d = dir.empty() ? nullptr : ::opendir(dir.c_str());
  if (!d) return removed;
  while (const dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (!name.ends_with(kPartialSuffix) || name == kPartialSuffix) continue;
    const std::string path = core::JoinPath(dir, name);
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) continue;
    // A download that is still running holds its lock on the file.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::unlink(path.c_str()) == 0) {
      removed.push_back(name);
    }
    ::close(fd);
  }
  ::closedir(d);
  std::ranges::sort(removed);
  return removed;
}

std::string Manager::Dir() const {
  std::lock_guard lock(mu_);
  return dir_;
}

core::Status Manager::SetDir(const std::string& raw) {
  std::string dir(core::TrimSpace(raw));
  if (dir.empty()) return core::Fail("models directory is required");
  TRY(core::MkdirAll(dir, 0755));
  std::lock_guard lock(mu_);
  dir_ = dir;
  return {};
}

core::Result<std::vector<InstalledModel>> Manager::loadRegistryLocked() const {
  return ReadRegistryFile(registry_path_);
}

core::Status Manager::saveRegistryLocked(const std::vector<InstalledModel>& list) const {
  return WriteRegistryFile(registry_path_, list);
}

core::Status Manager::upsert(const InstalledModel& entry) {
  std::lock_guard lock(mu_);
  auto list = TRY(loadRegistryLocked());
  bool replaced = false;
  for (auto& m : list) {
    if (m.id == entry.id) {
      m = entry;
      replaced = true;
      break;
    }
  }
  if (!replaced) list.push_back(entry);
  return saveRegistryLocked(list);
}

core::Result<std::vector<InstalledModel>> Manager::ListInstalled(const core::ContextPtr&) {
  std::lock_guard lock(mu_);
  auto list = TRY(loadRegistryLocked());
  for (auto& m : list) m.available = core::PathExists(m.path) && !core::IsDir(m.path);
  return list;
}

core::Result<InstalledModel> Manager::RegisterLocal(const std::string& raw_name,
                                                    const std::string& raw_path, bool copy) {
  std::string path(core::TrimSpace(raw_path));
  if (path.empty()) return core::Fail("a model file path is required");
  // A relative path would be stored as given and mean another file for
  // every working folder.
  if (!core::IsAbsPath(path)) {
    return core::Failf("model file path must be absolute: {}", path);
  }
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return core::Failf("model file not found: {}", path);
  if (S_ISDIR(st.st_mode)) return core::Fail("model path is a folder, expected a .gguf file");
  if (!IsGGUF(path)) return core::Fail("expected a .gguf file (llama.cpp models are GGUF)");

  std::string base = core::BaseName(path);
  std::string name(core::TrimSpace(raw_name));

  std::string final_path = path;
  int64_t size = st.st_size;
  if (copy) {
    std::string dir = Dir();
    TRY(core::MkdirAll(dir, 0755));
    std::string target = core::JoinPath(dir, base);
    // A file already in the folder under its own name is used in place;
    // another file of that name there (a download, another copy) is kept
    // and the copy gets a free name.
    if (!SameFile(path, target)) target = TRY(copyUnderFreeName(path, dir, base));
    final_path = target;
    struct stat tst;
    if (::stat(target.c_str(), &tst) == 0) size = tst.st_size;
  }

  // Unnamed, a model is called after its file: after the copy's free name
  // when it got one, so that it does not replace the entry of the model
  // whose file had the name first.
  if (name.empty()) {
    std::string file = core::BaseName(final_path);
    name = file.substr(0, file.size() - core::Extension(file).size());
  }

  InstalledModel entry;
  entry.id = slug(name);
  if (entry.id.empty()) entry.id = "model";
  entry.name = name;
  entry.path = final_path;
  entry.runtime = "llama.cpp";
  entry.format = "gguf";
  entry.source = "local-path";
  entry.size_bytes = size;
  entry.copied = copy;
  entry.installed_at = Now();
  entry.available = true;
  TRY(upsert(entry));
  return entry;
}

core::Status Manager::Remove(const std::string& id) {
  std::lock_guard lock(mu_);
  auto list = TRY(loadRegistryLocked());
  std::optional<InstalledModel> dropped;
  std::vector<InstalledModel> kept;
  for (auto& m : list) {
    if (m.id == id) {
      dropped = m;
    } else {
      kept.push_back(std::move(m));
    }
  }
  if (!dropped) return core::Fail("installed model not found");
  TRY(saveRegistryLocked(kept));
  // Only files the program put into the models folder are deleted, and only
  // when no other entry still uses them.
  if (!dropped->copied || !Within(dropped->path, dir_)) return {};
  for (const auto& m : kept) {
    if (core::CleanPath(m.path) == core::CleanPath(dropped->path) ||
        SameFile(m.path, dropped->path)) {
      return {};
    }
  }
  (void)::unlink(dropped->path.c_str());
  return {};
}

core::Result<InstalledModel> Manager::ResolveForAgent(const std::string& agent_name,
                                                      const std::string& agent_model) {
  auto list = TRY(ListInstalled(core::Context::Background()));
  std::string model(core::TrimSpace(agent_model));
  std::string name(core::TrimSpace(agent_name));
  std::string bare(core::TrimSpace(core::TrimPrefix(name, "Local ")));

  std::set<std::string> tried;
  for (const std::string& cand : {model, bare}) {
    if (cand.empty() || !tried.insert(core::ToLower(cand)).second) continue;
    std::string lower = core::ToLower(cand);
    std::string cand_slug = slug(cand);
    for (const auto& m : list) {
      if (!m.available) continue;
      if (core::ToLower(m.name) == lower || core::ToLower(m.id) == core::ToLower(cand_slug)) {
        return m;
      }
    }
  }
  std::string label = model.empty() ? name : model;
  return core::Fail("no installed model matches " + core::GoQuote(label) +
                    " — download or register it on the Models page");
}

}  // namespace quendaldesktop::models
