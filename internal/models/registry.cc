/*
 * Merges the model lists of several providers into one catalog and serves it from memory while it
 * is fresh. Reads go through load, which answers from the cache or calls fetchAndKeep; a refresh
 * calls fetchAndKeep directly. One shared mutex guards the cached list, its two times and the last
 * error. It is not held while the providers are asked, so a slow fetch does not block readers of a
 * fresh list. Filters work on the copy that load returns.
 */
#include "internal/models/registry.h"

#include <fmt/core.h>

#include <mutex>
#include <set>

#include "internal/shared/core/files.h"
#include "internal/shared/core/log.h"
#include "internal/shared/core/strings.h"
#include "internal/shared/core/timefmt.h"
#include "internal/shared/core/unicase.h"

namespace models {
namespace {

using Clock = std::chrono::steady_clock;

class modelRegistry : public Registry {
 public:
  // No lock is taken here, since no other thread can know the object yet. The members must be set
  // before the body runs, because loadCacheFile reads the path from cfg_.
  modelRegistry(std::vector<ProviderPtr> providers, RegistryConfig cfg)
      : cfg_(std::move(cfg)), providers_(std::move(providers)) {
    loadCacheFile();
  }

  core::Result<ModelRelease> GetModel(const core::ContextPtr& ctx, const std::string& id) override {
    auto list = TRY(load(ctx, false));
    for (auto& m : list) {
      // The list is this caller's own copy, so the match can be moved out without harm to the
      // cache.
      if (m.id == id) return std::move(m);
    }
    return core::Fail("model not found: " + core::GoQuote(id));
  }

  core::Result<std::vector<ModelRelease>> ListModels(const core::ContextPtr& ctx,
                                                     const ModelFilter& filter) override {
    auto list = TRY(load(ctx, false));
    return filterModels(list, filter);
  }

  // A forced fetch: its failure is the answer, also while the last good
  // list is still served to readers.
  core::Status Refresh(const core::ContextPtr& ctx) override {
    TRY(fetchAndKeep(ctx));
    return {};
  }

  CatalogStatus Status() const override {
    std::shared_lock lock(mu_);
    return {last_error_, fetched_at_};
  }

 private:
  core::Result<std::vector<ModelRelease>> load(const core::ContextPtr& ctx, bool forced) {
    {
      // The shared lock must end with this block: fetchAndKeep takes the same mutex exclusively,
      // and a thread that still held it shared would deadlock.
      std::shared_lock lock(mu_);
      // An empty list never counts as fresh, so it is fetched again.
      if (!forced && !cache_.empty() && cached_at_ && Clock::now() - *cached_at_ < cfg_.cache_ttl) {
        return cache_;
      }
    }
    auto fetched = fetchAndKeep(ctx);
    if (!fetched) {
      // Locked anew, because another thread may have stored a list while this fetch was failing.
      std::shared_lock lock(mu_);
      if (!cache_.empty()) return cache_;  // stale data wins over an error
      return std::unexpected(fetched.error());
    }
    return fetched;
  }

  // Fetches from every provider; a good list replaces the cache, a failure
  // is kept as the last error.
  core::Result<std::vector<ModelRelease>> fetchAndKeep(const core::ContextPtr& ctx) {
    auto fetched = fetchAll(ctx);
    // Two callers may fetch at the same time; the one that gets the lock last decides the list and
    // the error that stay.
    std::unique_lock lock(mu_);
    if (!fetched) {
      last_error_ = fetched.error().message();
      return std::unexpected(fetched.error());
    }
    cache_ = std::move(*fetched);
    cached_at_ = Clock::now();
    fetched_at_ = core::Now();
    last_error_.clear();
    saveCacheFileLocked();
    return cache_;
  }

  // The last good list of an earlier run, served (as stale) until a fetch
  // succeeds. A missing or broken file is no list.
  void loadCacheFile() {
    if (cfg_.cache_path.empty()) return;
    auto doc = jsonutil::ReadFile(cfg_.cache_path);
    if (!doc || !*doc) return;
    // Read into locals first, so that a document that fails halfway leaves the members untouched.
    std::vector<ModelRelease> list;
    std::string at;
    jsonutil::ObjectReader r(**doc);
    r("fetchedAt", at)("models", list);
    if (!r.status()) return;
    auto when = core::ParseRFC3339(at);
    if (!when) return;
    cache_ = std::move(list);
    fetched_at_ = *when;
  }

  // Call with mu_ held exclusively and fetched_at_ set, as it is dereferenced here. A failed write
  // is only logged, since the list in memory is good without the file.
  void saveCacheFileLocked() const {
    if (cfg_.cache_path.empty()) return;
    jsonutil::Json doc = jsonutil::Object()
                             .Put("fetchedAt", core::FormatRFC3339(*fetched_at_, true))
                             .Put("models", cache_);
    auto st = core::MkdirAll(core::DirName(cfg_.cache_path), 0755);
    if (st) st = jsonutil::WriteFile(cfg_.cache_path, doc, 0644);
    if (!st) {
      core::Logf("model catalog cache: {}", st.error().message());
    }
  }

  // The first entry with an id wins, in provider order: {x, y} and then {y, z} give x, y, z. One
  // failing provider fails the whole fetch, so a partial list never replaces the cache.
  core::Result<std::vector<ModelRelease>> fetchAll(const core::ContextPtr& ctx) {
    std::vector<ModelRelease> out;
    std::set<std::string> seen;
    for (const auto& p : providers_) {
      auto list = TRY(p->ListModels(ctx));
      for (auto& m : list) {
        if (!seen.insert(m.id).second) continue;
        out.push_back(std::move(m));
      }
    }
    return out;
  }

  RegistryConfig cfg_;
  std::vector<ProviderPtr> providers_;
  mutable std::shared_mutex mu_;
  std::vector<ModelRelease> cache_;
  // Steady time, so that a change of the wall clock cannot shorten or prolong freshness;
  // fetched_at_ is wall time because it is reported and written to the file.
  std::optional<Clock::time_point> cached_at_;  // none for a list read from the file: stale
  std::optional<core::SystemTime> fetched_at_;
  std::string last_error_;
};

bool FoldEq(std::string_view a, std::string_view b) { return core::ToLower(a) == core::ToLower(b); }

}  // namespace

RegistryPtr NewRegistry(std::vector<ProviderPtr> providers, RegistryConfig cfg) {
  // fetchAll calls each provider without a null check.
  std::erase(providers, nullptr);
  return std::make_shared<modelRegistry>(std::move(providers), cfg);
}

std::vector<ModelRelease> filterModels(const std::vector<ModelRelease>& list,
                                       const ModelFilter& filter) {
  if (filter.source.empty() && filter.format.empty() && filter.search.empty() &&
      filter.family.empty()) {
    return list;
  }
  // A search of only spaces gets past the early return above but becomes empty here, and so
  // excludes nothing.
  std::string search = core::ToLower(core::TrimSpace(filter.search));
  std::vector<ModelRelease> out;
  for (const auto& m : list) {
    if (!filter.source.empty() && !FoldEq(filter.source, m.source) &&
        !FoldEq(filter.source, m.provider)) {
      continue;
    }
    if (!filter.format.empty() && !FoldEq(filter.format, m.format)) continue;
    if (!filter.family.empty() && !FoldEq(filter.family, m.family)) continue;
    if (!search.empty()) {
      // The fields are joined by spaces, so a search phrase may span the end of one field and the
      // start of the next.
      std::string hay = core::ToLower(m.display_name + " " + m.name + " " + m.filename + " " +
                                      core::Join(m.tags, " "));
      if (!core::Contains(hay, search)) continue;
    }
    out.push_back(m);
  }
  return out;
}

}  // namespace models
