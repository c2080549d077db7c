#include "internal/models/registry.h"

#include <fmt/core.h>

#include <mutex>
#include <set>

#include "internal/shared/core/strings.h"
#include "internal/shared/core/unicase.h"

namespace models {
namespace {

using Clock = std::chrono::steady_clock;

class modelRegistry : public Registry {
 public:
  modelRegistry(std::vector<ProviderPtr> providers, RegistryConfig cfg)
      : cfg_(cfg), providers_(std::move(providers)) {}

  core::Result<ModelRelease> GetModel(const core::ContextPtr& ctx, const std::string& id) override {
    auto list = TRY(load(ctx, false));
    for (auto& m : list) {
      if (m.id == id) return std::move(m);
    }
    return core::Fail("model not found: " + core::GoQuote(id));
  }

  core::Result<std::vector<ModelRelease>> ListModels(const core::ContextPtr& ctx,
                                                     const ModelFilter& filter) override {
    auto list = TRY(load(ctx, false));
    return filterModels(list, filter);
  }

  core::Status Refresh(const core::ContextPtr& ctx) override {
    TRY(load(ctx, true));
    return {};
  }

 private:
  core::Result<std::vector<ModelRelease>> load(const core::ContextPtr& ctx, bool forced) {
    {
      std::shared_lock lock(mu_);
      // An empty list never counts as fresh, so it is fetched again.
      if (!forced && !cache_.empty() && Clock::now() - cached_at_ < cfg_.cache_ttl) return cache_;
    }
    auto fetched = fetchAll(ctx);
    if (!fetched) {
      std::shared_lock lock(mu_);
      if (!cache_.empty()) return cache_;  // stale data wins over an error
      return std::unexpected(fetched.error());
    }
    std::unique_lock lock(mu_);
    cache_ = std::move(*fetched);
    cached_at_ = Clock::now();
    return cache_;
  }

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
  std::shared_mutex mu_;
  std::vector<ModelRelease> cache_;
  Clock::time_point cached_at_{};
};

bool FoldEq(std::string_view a, std::string_view b) { return core::ToLower(a) == core::ToLower(b); }

}  // namespace

RegistryPtr NewRegistry(std::vector<ProviderPtr> providers, RegistryConfig cfg) {
  std::erase(providers, nullptr);
  return std::make_shared<modelRegistry>(std::move(providers), cfg);
}

std::vector<ModelRelease> filterModels(const std::vector<ModelRelease>& list,
                                       const ModelFilter& filter) {
  if (filter.source.empty() && filter.format.empty() && filter.search.empty() &&
      filter.family.empty()) {
    return list;
  }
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
      std::string hay = core::ToLower(m.display_name + " " + m.name + " " + m.filename + " " +
                                      core::Join(m.tags, " "));
      if (!core::Contains(hay, search)) continue;
    }
    out.push_back(m);
  }
  return out;
}

}  // namespace models
