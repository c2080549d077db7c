/*
 * Keeps the settings in a JSON file with a copy in memory, both guarded by mu_. The first
 * successful load fills the copy and later loads return it without reading the file again. Methods
 * ending in Locked expect the caller to hold mu_.
 */
#include "internal/quendaldesktop/config/file_store.h"

#include "internal/shared/core/files.h"
#include "internal/shared/jsonutil/json.h"
#include "internal/shared/secrets/secrets.h"

namespace config {

std::shared_ptr<FileStore> NewFileStore(std::string path) {
  return std::make_shared<FileStore>(std::move(path));
}

namespace {

// One counter serves all stores in the process, so no two loads or saves share a number.
uint64_t NextGeneration() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

// The tokens the settings keep are masked wherever text leaves the program.
void HoldTokens(const Config& cfg) {
  secrets::Hold(cfg.node_token);
  secrets::Hold(cfg.manager.session_token);
}

}  // namespace

core::Result<Config> FileStore::LoadLocked() {
  if (loaded_) return cached_;
  auto j = jsonutil::ReadFile(path_);
  if (!j) return std::unexpected(j.error());
  Config cfg = Default();
  // Without a document to decode, the plain defaults are cached.
  if (j->has_value()) {
    auto st = FromJson(**j, cfg);
    if (!st) return std::unexpected(st.error().Wrap("decode " + path_));
  }
  HoldTokens(cfg);
  cached_ = cfg;
  loaded_ = true;
  generation_.store(NextGeneration(), std::memory_order_release);
  return cfg;
}

core::Status FileStore::SaveLocked(const Config& cfg) {
  TRY(core::MkdirAll(core::DirName(path_), 0755));
  // The cache changes only after the write succeeds, so a failed save leaves the earlier settings
  // in use.
  TRY(jsonutil::WriteFile(path_, ToJson(cfg), 0600));
  HoldTokens(cfg);
  cached_ = cfg;
  loaded_ = true;
  generation_.store(NextGeneration(), std::memory_order_release);
  return {};
}

core::Result<Config> FileStore::Load(const core::ContextPtr&) {
  std::lock_guard lock(mu_);
  return LoadLocked();
}

core::Status FileStore::Save(const core::ContextPtr&, const Config& cfg) {
  std::lock_guard lock(mu_);
  return SaveLocked(cfg);
}

core::Result<Config> Store::Update(const core::ContextPtr& ctx,
                                   const std::function<core::Status(Config&)>& change) {
  Config cfg = TRY(Load(ctx));
  TRY(change(cfg));
  TRY(Save(ctx, cfg));
  return cfg;
}

// Holds mu_ from load to save, so no other change slips between. If change fails, file and cache
// stay untouched, as it edits a copy.
core::Result<Config> FileStore::Update(const core::ContextPtr&,
                                       const std::function<core::Status(Config&)>& change) {
  std::lock_guard lock(mu_);
  Config cfg = TRY(LoadLocked());
  TRY(change(cfg));
  TRY(SaveLocked(cfg));
  return cfg;
}

}  // namespace config
