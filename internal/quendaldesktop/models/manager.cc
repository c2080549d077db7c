/*
 * Keeps the registry of installed GGUF files and, when asked, copies a file into the models folder
 * before recording it. A registry change loads, edits and saves the whole list under mu_; whatever
 * places, records or deletes model files takes files_mu_ first, never the other way round. A copy
 * is written to a partial file with neither lock held, then named and recorded in one step under
 * files_mu_. A second record beside the registry tells which files the program placed and is
 * consulted before one is deleted.
 */
#include "internal/quendaldesktop/models/manager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "internal/quendaldesktop/models/placement.h"
#include "internal/shared/core/files.h"
#include "internal/shared/core/filestamp.h"
#include "internal/shared/core/hash.h"
#include "internal/shared/core/log.h"
#include "internal/shared/core/removal.h"
#include "internal/shared/core/strings.h"
#include "internal/shared/core/timefmt.h"
#include "internal/shared/core/unicase.h"
#include "internal/shared/core/uuid.h"
#include "internal/shared/jsonutil/origin.h"

namespace quendaldesktop::models {
namespace {

// Copies all bytes of the source into the open file.
core::Status copyInto(const std::string& source, int out, const std::string& target) {
  // O_NONBLOCK keeps the open from hanging if the path has become a FIFO since the caller looked
  // at it; the check below then judges the opened file, not the path.
  int in = ::open(source.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (in < 0) return core::Fail(core::ErrnoError("open", source, errno));
  struct stat opened;
  // The result is kept in st instead of returned, so that a refused file skips the loop but still
  // reaches the close.
  core::Status st = ::fstat(in, &opened) == 0
                        ? core::OnlyRegularFile(opened, source)
                        : core::Status(core::Fail(core::ErrnoError("stat", source, errno)));
  std::string buf(1 << 20, '\0');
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
  return st;
}

std::string Now() { return core::FormatRFC3339(core::Now()); }

// Beside the registry: the origin of every file the program placed.
constexpr std::string_view kPlacedFile = "model-files.json";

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
  // Runs before anyone else holds the manager, so none of its own downloads can be under way yet.
  for (const auto& name : m->CleanStalePartials()) {
    core::Logf("models: removed the unfinished download {}", name);
  }
  return m;
}

std::vector<std::string> Manager::CleanStalePartials() {
  return RemoveStalePartials(partialsDir());
}

std::string Manager::partialsDir() const {
  // Derived from the registry path, which never changes, so the records are still found after
  // SetDir picks another models folder.
  return core::JoinPath(core::DirName(registry_path_), "model-partials");
}

std::string Manager::Dir() const {
  std::lock_guard lock(mu_);
  return dir_;
}

core::Status Manager::SetDir(const std::string& raw) {
  std::string dir(core::TrimSpace(raw));
  if (dir.empty()) return core::Fail("models directory is required");
  // The folder is created before dir_ changes: on failure the old folder stays in force.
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

core::Result<std::vector<InstalledModel>> Manager::ListInstalled(const core::ContextPtr&) {
  std::lock_guard lock(mu_);
  auto list = TRY(loadRegistryLocked());
  // The stored flag is overwritten by what the disk shows now; a folder that has taken the path
  // counts as not available.
  for (auto& m : list) m.available = core::PathExists(m.path) && !core::IsDir(m.path);
  return list;
}

void Manager::SetHooksForTest(Hooks hooks) {
  std::lock_guard lock(mu_);
  hooks_ = std::move(hooks);
}

jsonutil::Json ToJson(const PlacedFile& p) {
  jsonutil::Json j = core::ToJson(p.origin);
  // An absent value is left out instead of written as 0, so that a reader can tell "not recorded"
  // from a real size.
  if (p.size) j["size"] = *p.size;
  if (p.modified_ns) j["modifiedNs"] = *p.modified_ns;
  return j;
}

core::Status FromJson(const jsonutil::Json& j, PlacedFile& p) {
  TRY(core::FromJson(j, p.origin));
  jsonutil::ObjectReader in(j);
  in("size", p.size)("modifiedNs", p.modified_ns);
  return in.status();
}

std::map<std::string, PlacedFile> Manager::placedLocked() const {
  std::map<std::string, PlacedFile> placed;
  auto doc = jsonutil::ReadFile(core::JoinPath(core::DirName(registry_path_), kPlacedFile));
  // Unreadable: nothing counts as placed by the program.
  if (doc && *doc) (void)jsonutil::Decode(**doc, placed);
  return placed;
}

// A failed write is ignored: both callers run after the registry has been saved, so their change
// stands either way.
void Manager::savePlacedLocked(const std::map<std::string, PlacedFile>& placed) const {
  (void)jsonutil::WriteFile(core::JoinPath(core::DirName(registry_path_), kPlacedFile),
                            jsonutil::Encode(placed), 0600);
}

// Called once the registry is saved without the entry, so an interruption leaves a spare file and
// not an entry whose file is gone. Each check that fails simply returns and leaves the file where
// it is.
void Manager::deleteIfUnusedLocked(const InstalledModel& dropped,
                                   const std::vector<InstalledModel>& kept) {
  // Only files the program placed are deleted, from the folder they were
  // placed in.
  if (!dropped.copied || !core::IsAbsPath(dropped.path)) return;
  for (const auto& m : kept) {
    if (core::CleanPath(m.path) == core::CleanPath(dropped.path) ||
        SameFile(m.path, dropped.path)) {
      return;
    }
  }
  const std::string path = core::CleanPath(dropped.path);
  auto placed = placedLocked();
  auto recorded = placed.find(path);
  // Stays empty for a file with no record; the origin and stamp checks below are then skipped, and
  // the copied flag and the path decide.
  std::optional<PlacedFile> was;
  if (recorded != placed.end()) {
    was = recorded->second;
    // Whatever happens below, the file placed there is not listed any more.
    placed.erase(recorded);
    savePlacedLocked(placed);
  }
  // The file is opened, checked and removed relative to this one folder handle, so renaming a
  // parent folder meanwhile cannot point the removal somewhere else.
  auto dir = core::OpenDirBelow(core::DirName(path));
  if (!dir) return;
  const std::string name = core::BaseName(path);
  // A regular file: a link or folder that took the name is not what was
  // placed there.
  core::Fd fd(::openat(dir->get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  mode_t mode = 0;
  const std::optional<core::FileOrigin> origin =
      fd ? core::OriginOf(fd.get(), &mode) : std::nullopt;
  if (!origin || !S_ISREG(mode)) return;
  // Nor is a file put in its place since, whatever its bytes.
  if (was && was->origin != *origin) return;
  // Nor one the user wrote over in place (`cp` onto it keeps the inode).
  if (was && was->size && was->modified_ns) {
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return;
    const core::FileStamp now = core::StampOf(st);
    if (now.size != *was->size || now.mtime_ns != *was->modified_ns) return;
  }
  core::RemoveIfStill(dir->get(), name, fd.get());
}

// Takes mu_ itself, so the caller must hold files_mu_ but not mu_. The returned entry carries the
// id and name as stored, which may differ from those passed in.
core::Result<InstalledModel> Manager::upsertLocked(InstalledModel entry, bool free_id) {
  std::lock_guard lock(mu_);
  auto list = TRY(loadRegistryLocked());
  auto of_this_file = [&](const InstalledModel& m) {
    return core::CleanPath(m.path) == core::CleanPath(entry.path) || SameFile(m.path, entry.path);
  };
  auto with_id = [&](const std::string& id) {
    return std::ranges::find(list, id, &InstalledModel::id);
  };
  if (free_id) {
    const std::string id = entry.id, name = entry.name;
    // With "m" and "m-1" held by other files, the first pass sets "m-1", the second "m-2", and the
    // loop ends. Suffixes go on the saved original, so "m-1-2" cannot arise. An id held by an
    // entry of this same file also ends the loop, and that entry is replaced below.
    for (int n = 1; with_id(entry.id) != list.end() && !of_this_file(*with_id(entry.id)); ++n) {
      entry.id = id + "-" + std::to_string(n);
      entry.name = name + "-" + std::to_string(n);
    }
  }
  std::optional<InstalledModel> replaced;
  // The old entry is copied out before it is overwritten, since its file is judged later. The new
  // one takes its position, so the list keeps its order.
  if (auto it = with_id(entry.id); it != list.end()) {
    replaced = *it;
    *it = entry;
  } else {
    list.push_back(entry);
  }
  // Saving comes before deleting: if it fails, the old entry is still on disk and so is its file.
  TRY(saveRegistryLocked(list));
  if (replaced) deleteIfUnusedLocked(*replaced, list);
  return entry;
}

// Ends in an entry, nullopt or an error. files_mu_ is held from reading the registry until the
// entry is recorded; upsertLocked and Remove run under it too, so the list that the name check
// uses cannot go stale.
core::Result<std::optional<InstalledModel>> Manager::placeAndRecord(
    const std::string& dir, const std::string& base, const std::string& bytes, Partial* incoming,
    const EntryFor& entry_for, bool free_id) {
  std::lock_guard files(files_mu_);
  auto drop_incoming = [&] {
    if (incoming) incoming->Discard();
  };
  core::Result<std::vector<InstalledModel>> list;
  {
    // mu_ is released again before the file work, so that Dir and ListInstalled need not wait for
    // it.
    std::lock_guard lock(mu_);
    list = loadRegistryLocked();
  }
  if (!list) {
    drop_incoming();
    return std::unexpected(list.error());
  }
  // A name an entry still holds (its file gone for now) is not free either.
  auto taken = [&](const std::string& path) {
    return std::ranges::any_of(*list, [&](const InstalledModel& m) {
      return core::CleanPath(m.path) == core::CleanPath(path);
    });
  };
  auto placed = PlaceFile(dir, base, bytes, incoming ? incoming->path() : "", taken);
  // Also discarded when an existing file already holds these bytes, as the incoming one is then
  // redundant.
  if (!placed || !*placed || (*placed)->reused) drop_incoming();
  if (!placed) return std::unexpected(placed.error());
  if (!*placed) return std::nullopt;
  const Placement& at = **placed;
  // Told of the new path before recording, so that a discard after a failed upsert removes the
  // file under its final name.
  if (!at.reused && incoming) incoming->MovedTo(at.path);
  InstalledModel entry = entry_for(at.path);
  // A file found there is the program's only when a copied entry has it.
  if (at.reused) {
    // If the user's own file in the folder happens to hold the same bytes, the entry gets copied =
    // false, and removing the entry later leaves that file alone.
    entry.copied = entry.copied && std::ranges::any_of(*list, [&](const InstalledModel& m) {
                     return m.copied && (core::CleanPath(m.path) == core::CleanPath(at.path) ||
                                         SameFile(m.path, at.path));
                   });
  }
  auto recorded = upsertLocked(std::move(entry), free_id);
  if (!recorded) {
    drop_incoming();
    return std::unexpected(recorded.error());
  }
  if (incoming && !at.reused) {
    // Which file was placed, and what it held, so that only that one, as
    // placed, is ever deleted.
    struct stat st;
    auto origin = core::OriginOf(incoming->fd());
    if (origin && ::fstat(incoming->fd(), &st) == 0) {
      const core::FileStamp stamp = core::StampOf(st);
      auto placed = placedLocked();
      // Keyed by the cleaned path because deleteIfUnusedLocked looks it up that way.
      placed[core::CleanPath(at.path)] = PlacedFile{*origin, stamp.size, stamp.mtime_ns};
      savePlacedLocked(placed);
    }
    incoming->Keep();
  }
  return *recorded;
}

core::Result<InstalledModel> Manager::copyAndRecord(const std::string& source,
                                                    const std::string& dir,
                                                    const EntryFor& entry_for, bool free_id) {
  const std::string base = core::BaseName(source);
  // A file there with these bytes (the source itself, or an earlier copy)
  // is used without copying.
  if (auto reused = TRY(placeAndRecord(dir, base, source, nullptr, entry_for, free_id))) {
    return *reused;
  }
  // The copy is made under a name of its own, recorded and locked like a
  // download's partial file, and named by the rule only once complete.
  Partial temp = TRY(Partial::Make(
      partialsDir(), dir,
      [&](int) {
        // For "same.gguf" this gives "same.gguf.copy-", 12 hex digits from the 6 random bytes,
        // then ".partial". Each call draws new bytes, so the attempt number is not needed.
        return base + ".copy-" + core::HexEncode(core::RandomBytes(6)) +
               std::string(kPartialSuffix);
      },
      100));
  Hooks hooks;
  {
    std::lock_guard lock(mu_);
    // Copied under the lock but called without it, so a hook may call back into the manager.
    hooks = hooks_;
  }
  if (hooks.copy_started) hooks.copy_started();
  TRY(copyInto(source, temp.fd(), temp.path()));
  // The rule is applied afresh here, since the folder may have changed during the copy; a file
  // with the same bytes that appeared meanwhile is used instead.
  auto placed = TRY(placeAndRecord(dir, base, temp.path(), &temp, entry_for, free_id));
  if (!placed) return core::Fail("the copy could not be placed");  // never: it had a file
  return *placed;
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
  // Follows links, so the size and the device and inode used below are those of the target file.
  if (::stat(path.c_str(), &st) != 0) return core::Failf("model file not found: {}", path);
  if (S_ISDIR(st.st_mode)) return core::Fail("model path is a folder, expected a .gguf file");
  if (!IsGGUF(path)) return core::Fail("expected a .gguf file (llama.cpp models are GGUF)");

  const std::string given_name(core::TrimSpace(raw_name));
  // Unnamed, a model is called after its file: after the copy's name when
  // it got another one, and it never takes the id of another file's entry.
  const bool free_id = given_name.empty();
  auto entry_for = [&](const std::string& final_path) {
    InstalledModel entry;
    entry.name = given_name;
    if (entry.name.empty()) {
      std::string file = core::BaseName(final_path);
      entry.name = file.substr(0, file.size() - core::Extension(file).size());
    }
    entry.id = slug(entry.name);
    if (entry.id.empty()) entry.id = "model";
    entry.path = final_path;
    entry.runtime = "llama.cpp";
    entry.format = "gguf";
    entry.source = "local-path";
    struct stat fst;
    // Falls back to the size of the source when the final file cannot be read.
    entry.size_bytes = ::stat(final_path.c_str(), &fst) == 0 ? fst.st_size : st.st_size;
    entry.copied = copy;
    entry.installed_at = Now();
    entry.available = true;
    return entry;
  };
  if (!copy) {
    std::lock_guard files(files_mu_);
    return upsertLocked(entry_for(path), free_id);
  }

  // Read once, so this copy stays with one folder even if SetDir runs meanwhile.
  std::string dir = Dir();
  TRY(core::MkdirAll(dir, 0755));
  // One copy of a file at a time: a second registration of the same file
  // waits, then finds the first one's copy and uses it.
  const std::pair<dev_t, ino_t> key{st.st_dev, st.st_ino};
  {
    std::unique_lock lock(mu_);
    // The hook runs with mu_ released. The wait below tests copying_ again, so a copy that
    // finished in between is noticed.
    if (copying_.contains(key) && hooks_.copy_waits) {
      auto waits = hooks_.copy_waits;
      lock.unlock();
      waits();
      lock.lock();
    }
    copy_done_.wait(lock, [&] { return !copying_.contains(key); });
    copying_.insert(key);
  }
  // Kept instead of returned at once, so that the key is erased after a failure too; otherwise
  // later registrations of this file would wait forever.
  auto result = copyAndRecord(path, dir, entry_for, free_id);
  {
    std::lock_guard lock(mu_);
    copying_.erase(key);
  }
  // Waiters for different files share this condition variable, so waking just one could pick a
  // waiter whose file is still being copied.
  copy_done_.notify_all();
  return result;
}

core::Status Manager::Remove(const std::string& id) {
  std::lock_guard files(files_mu_);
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
  // An unknown id fails before anything is written.
  if (!dropped) return core::Fail("installed model not found");
  TRY(saveRegistryLocked(kept));
  deleteIfUnusedLocked(*dropped, kept);
  return {};
}

core::Result<InstalledModel> Manager::ResolveForAgent(const std::string& agent_name,
                                                      const std::string& agent_model) {
  auto list = TRY(ListInstalled(core::Context::Background()));
  std::string model(core::TrimSpace(agent_model));
  std::string name(core::TrimSpace(agent_name));
  // An agent named "Local Qwen" is looked up as "Qwen".
  std::string bare(core::TrimSpace(core::TrimPrefix(name, "Local ")));

  std::set<std::string> tried;
  // The profile's model goes first; the agent's name counts only when no available entry matches
  // the model.
  for (const std::string& cand : {model, bare}) {
    // Repeats are found without regard to case: after "Qwen", "qwen" is not searched again.
    if (cand.empty() || !tried.insert(core::ToLower(cand)).second) continue;
    std::string lower = core::ToLower(cand);
    std::string cand_slug = slug(cand);
    for (const auto& m : list) {
      if (!m.available) continue;
      // The first match in registry order wins, by name or by the id that the slug of the
      // candidate would give.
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
