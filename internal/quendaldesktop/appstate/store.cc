#include "internal/quendaldesktop/appstate/store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>

#include "internal/shared/core/files.h"
#include "internal/shared/core/filestamp.h"
#include "internal/shared/core/strings.h"
#include "internal/shared/jsonutil/json.h"

namespace appstate {
namespace {

std::string AbsoluteKey(const std::string& path) {
  if (core::IsAbsPath(path)) return core::CleanPath(path);
  char buf[4096];
  if (::getcwd(buf, sizeof buf) == nullptr) return core::CleanPath(path);
  return core::JoinPath(buf, path);
}

// One mutex per file for the life of the process.
std::shared_ptr<std::mutex> LockFor(const std::string& path) {
  static std::mutex registry_mu;
  static std::map<std::string, std::shared_ptr<std::mutex>> registry;
  std::lock_guard lock(registry_mu);
  auto& slot = registry[AbsoluteKey(path)];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

template <typename T>
void PushFrontUnique(std::vector<T>& list, const T& item, size_t max) {
  std::vector<T> out{item};
  for (const auto& e : list) {
    if (out.size() >= max) break;
    if (e != item) out.push_back(e);
  }
  list = std::move(out);
}

// Counts the writes of this process to any state file: a file's identity
// alone could repeat (a freed inode number reused within one clock tick).
std::atomic<uint64_t> g_writes{0};

// One version of a state file, as far as this process can tell.
struct FileIdentity {
  uint64_t writes;
  core::FileStamp stamp;
  bool operator==(const FileIdentity&) const = default;
};

}  // namespace

Store::Store(std::string path) : path_(std::move(path)), mu_(LockFor(path_)) {}

std::shared_ptr<Store> NewStore(std::string path) {
  return std::make_shared<Store>(std::move(path));
}

core::Result<State> Store::loadLocked() {
  auto j = jsonutil::ReadFile(path_);
  if (!j) return std::unexpected(j.error());
  State st;
  if (j->has_value()) {
    auto ok = FromJson(**j, st);
    if (!ok) return std::unexpected(ok.error().Wrap("decode " + path_));
  }
  return st;
}

core::Status Store::saveLocked(const State& st) {
  TRY(core::MkdirAll(core::DirName(path_), 0755));
  auto written = jsonutil::WriteFile(path_, ToJson(st), 0600);
  g_writes.fetch_add(1, std::memory_order_release);
  return written;
}

core::Result<State> Store::Load(const core::ContextPtr&) {
  // Every write replaces the file whole by a rename, so a read sees the old
  // or the new document without the lock; readers never queue on it.
  // GET /api/workspace reads the file on every call: each thread keeps the
  // state it last decoded together with the file's identity, and decodes
  // again when the file is another one (a write renames a new file in) or
  // was changed in place.
  uint64_t writes = g_writes.load(std::memory_order_acquire);
  struct stat st;
  if (::stat(path_.c_str(), &st) != 0) {
    if (errno == ENOENT) return State{};
    return loadLocked();  // reports the error
  }
  FileIdentity id{writes, core::StampOf(st)};
  struct Cached {
    FileIdentity id;
    State state;
  };
  thread_local std::map<std::string, Cached, std::less<>> cache;
  if (auto it = cache.find(path_); it != cache.end() && it->second.id == id) {
    return it->second.state;
  }
  State loaded = TRY(loadLocked());
  // A file replaced after the stat makes the next call decode again.
  cache.insert_or_assign(path_, Cached{id, loaded});
  return loaded;
}

core::Status Store::Save(const core::ContextPtr&, const State& st) {
  std::lock_guard lock(*mu_);
  return saveLocked(st);
}

core::Result<State> Store::Update(const core::ContextPtr&,
                                  const std::function<core::Status(State&)>& change) {
  std::lock_guard lock(*mu_);
  State st = TRY(loadLocked());
  TRY(change(st));
  TRY(saveLocked(st));
  return st;
}

core::Result<State> Store::Select(const core::ContextPtr& ctx, const std::string& path,
                                  bool confirmed) {
  return Update(ctx, [&](State& st) -> core::Status {
    st.selected_workspace = path;
    PushFrontUnique(st.recent_workspaces, path, kMaxRecentWorkspaces);
    if (confirmed && std::find(st.broad_confirmed.begin(), st.broad_confirmed.end(), path) ==
                         st.broad_confirmed.end()) {
      st.broad_confirmed.push_back(path);
    }
    return {};
  });
}

core::Result<State> Store::SetModelsDir(const core::ContextPtr& ctx, const std::string& dir) {
  return Update(ctx, [&](State& st) -> core::Status {
    st.models_dir = dir;
    return {};
  });
}

core::Result<State> Store::SetOpenWindows(const core::ContextPtr& ctx,
                                          const std::vector<std::string>& paths) {
  return Update(ctx, [&](State& st) -> core::Status {
    st.open_windows = paths;
    return {};
  });
}

core::Result<WorkspaceUIState> Store::WorkspaceUI(const core::ContextPtr&,
                                                  const std::string& workspace) {
  std::lock_guard lock(*mu_);
  State st = TRY(loadLocked());
  auto it = st.workspace_ui.find(workspace);
  if (it == st.workspace_ui.end()) return WorkspaceUIState{};
  return it->second;
}

core::Result<State> Store::SetWorkspaceUI(const core::ContextPtr& ctx, const std::string& workspace,
                                          const WorkspaceUIState& update) {
  if (workspace.empty()) {
    std::lock_guard lock(*mu_);
    return loadLocked();
  }
  return Update(ctx, [&](State& st) -> core::Status {
    auto& entry = st.workspace_ui[workspace];
    entry = MergeWorkspaceUI(std::move(entry), update);
    return {};
  });
}

core::Result<WorkspaceUIState> Store::TouchRecentFile(const core::ContextPtr& ctx,
                                                      const std::string& workspace,
                                                      const std::string& file) {
  if (workspace.empty() || file.empty()) {
    // Still a read, so a broken file reports its error like every operation.
    std::lock_guard lock(*mu_);
    TRY(loadLocked());
    return WorkspaceUIState{};
  }
  WorkspaceUIState entry;
  TRY(Update(ctx, [&](State& st) -> core::Status {
    auto& e = st.workspace_ui[workspace];
    std::vector<std::string> files = e.recent_files.value_or(std::vector<std::string>{});
    PushFrontUnique(files, file, kMaxRecentFiles);
    e.recent_files = std::move(files);
    entry = e;
    return {};
  }));
  return entry;
}

core::Result<State> Store::Clear(const core::ContextPtr& ctx) {
  return Update(ctx, [](State& st) -> core::Status {
    st.selected_workspace.clear();
    return {};
  });
}

core::Result<State> Store::TrustCommand(const core::ContextPtr& ctx, std::string_view fingerprint) {
  if (core::TrimSpace(fingerprint).empty()) {
    std::lock_guard lock(*mu_);
    return loadLocked();
  }
  return Update(ctx, [&](State& st) -> core::Status {
    st.trusted_commands = WithTrusted(st.trusted_commands, fingerprint);
    return {};
  });
}

}  // namespace appstate
