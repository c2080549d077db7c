/*
 * Keeps a local copy of the account's settings and moves sections between it, the account and the
 * config. Pull and PushSection load the config, build a client from it, and hand the account's
 * answer to remember, which writes the cache file and the sync marks. Neither puts the received
 * settings into effect: that takes a separate ApplyPull with the returned Cache. Status reads just
 * local state.
 */
#include "internal/quendaldesktop/sync/service.h"

#include <cerrno>
#include <cmath>

#include "internal/quendaldesktop/config/file_store.h"
#include "internal/quendaldesktop/managerlink/client.h"
#include "internal/shared/core/files.h"
#include "internal/shared/core/strings.h"
#include "internal/shared/core/timefmt.h"

namespace quendaldesktop::sync {
namespace {

const jsonutil::Json* objectMember(const jsonutil::Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(std::string(key));
  if (it == obj.end() || !it->is_object()) return nullptr;
  return &*it;
}

// Expects obj to be an object; the apply helpers get theirs through objectMember, which checks
// that.
const jsonutil::Json* member(const jsonutil::Json& obj, std::string_view key) {
  auto it = obj.find(std::string(key));
  return it == obj.end() ? nullptr : &*it;
}

void applyBool(const jsonutil::Json& section, std::string_view key, bool& out) {
  if (const auto* v = member(section, key); v && v->is_boolean()) out = v->get<bool>();
}

// A percentage from the account, truncated to a whole number; a value
// outside 1 to 100 (a huge or negative number, a typo on the manager) is
// ignored, as the local settings would never hold it.
void applyPercent(const jsonutil::Json& section, std::string_view key, int64_t& out) {
  const auto* v = member(section, key);
  if (!v || !v->is_number()) return;
  // 100.9 becomes 100 and is taken, 0.9 becomes 0 and is ignored. The range is checked before the
  // cast because converting a double that does not fit an int64_t is undefined.
  double d = std::trunc(v->get<double>());
  if (std::isfinite(d) && d >= 1 && d <= 100) out = static_cast<int64_t>(d);
}

// An empty text is ignored like a missing one, so the account can replace a local value but not
// clear it.
void applyText(const jsonutil::Json& section, std::string_view key, std::string& out) {
  const auto* v = member(section, key);
  if (v && v->is_string() && !v->get_ref<const std::string&>().empty()) {
    out = v->get<std::string>();
  }
}

// Takes over fewer values than the sections carry: the agent list and limits such as
// maxParallelLoops are not applied. An absent or mistyped value leaves the local one standing.
void applySections(const jsonutil::Json& settings, config::Config& cfg) {
  if (const auto* editor = objectMember(settings, "editor")) {
    applyBool(*editor, "inlineCompletions", cfg.editor.inline_completions);
    applyBool(*editor, "formatOnSave", cfg.editor.format_on_save);
  }
  if (const auto* res = objectMember(settings, "resources")) {
    applyPercent(*res, "maxCpuPercent", cfg.resources.max_cpu_percent);
    applyPercent(*res, "maxMemoryPercent", cfg.resources.max_memory_percent);
    applyText(*res, "profile", cfg.resources.profile);
  }
  if (const auto* agents = objectMember(settings, "agents")) {
    applyText(*agents, "defaultAgentId", cfg.default_agent_id);
  }
}

}  // namespace

jsonutil::Json ToJson(const Cache& c) {
  return jsonutil::Object()
      .Put("revision", c.revision)
      .Put("settings", c.settings)
      .Put("updatedAt", c.updated_at);
}

// Missing or null settings leave c.settings as it was. Reader errors come back only at the end, so
// c may be partly filled on failure.
core::Status FromJson(const jsonutil::Json& j, Cache& c) {
  if (!j.is_object()) return std::unexpected(jsonutil::TypeError(j, "sync.Cache"));
  jsonutil::ObjectReader rd(j);
  rd("revision", c.revision)("updatedAt", c.updated_at);
  if (const jsonutil::Json* s = jsonutil::Find(j, "settings")) {
    if (s->is_object()) {
      c.settings = *s;
    } else if (!s->is_null()) {
      return std::unexpected(jsonutil::TypeError(*s, "map[string]interface {}").Wrap("settings"));
    }
  }
  return rd.status();
}

// "2026-01-02T03:04:05.123Z" becomes "2026-01-02T03:04:05Z": the dot and its digits go, the zone
// stays. Text that does not parse gives "".
std::string secondsRFC3339(std::string_view text) {
  if (!core::ParseRFC3339(text)) return "";
  std::string out(text);
  size_t dot = out.find('.', out.find('T'));
  if (dot == std::string::npos) return out;
  size_t end = dot + 1;
  while (end < out.size() && out[end] >= '0' && out[end] <= '9') ++end;
  out.erase(dot, end - dot);
  return out;
}

Service::Service(std::shared_ptr<config::Store> cfg_store, const std::string& app_dir)
    : cfg_store_(std::move(cfg_store)), cache_path_(core::JoinPath(app_dir, kCacheFile)) {}

std::optional<managerlink::Client> Service::clientFromConfig(const config::Config& cfg) const {
  return managerlink::FromConfig(cfg);
}

core::Result<Cache> Service::LoadCache() const {
  auto data = core::ReadFile(cache_path_);
  if (!data) {
    if (data.error().Is(core::kNotExist)) return Cache{};
    return std::unexpected(data.error());
  }
  auto parsed = jsonutil::Parse(*data);
  Cache c;
  // A damaged cache counts as an empty one, and a fresh Cache is returned because c may be half
  // filled. Read errors other than a missing file are passed on above.
  if (!parsed || !FromJson(*parsed, c)) return Cache{};
  if (!c.settings.is_object()) c.settings = jsonutil::Json::object();
  return c;
}

core::Status Service::saveCache(const Cache& c) const {
  return jsonutil::WriteFile(cache_path_, ToJson(c), 0644);
}

// Both writes are best effort: their results are dropped, and the caller still gets the account's
// settings. The revision stored in the config is the one PushSection sends next time.
Cache Service::remember(const core::ContextPtr& ctx, int64_t revision,
                        const jsonutil::Json& settings, std::string_view updated_at) const {
  Cache next{revision, settings, secondsRFC3339(updated_at)};
  (void)saveCache(next);
  const std::string now = core::FormatRFC3339(core::Now(), /*utc=*/true);
  (void)cfg_store_->Update(ctx, [&](config::Config& cfg) -> core::Status {
    cfg.manager.sync_revision = revision;
    cfg.manager.last_sync_at = now;
    return {};
  });
  return next;
}

core::Result<Cache> Service::Pull(const core::ContextPtr& ctx) const {
  config::Config cfg = TRY(cfg_store_->Load(ctx));
  auto client = clientFromConfig(cfg);
  // Without a link the last cached copy is the answer, not an error; PushSection fails in that
  // case.
  if (!client) return LoadCache();
  auto remote = client->GetSettings(ctx);
  if (!remote) return std::unexpected(remote.error());
  return remember(ctx, remote->revision, remote->settings, remote->updated_at);
}

core::Result<Cache> Service::PushSection(const core::ContextPtr& ctx, std::string_view section,
                                         const jsonutil::Json& value) const {
  config::Config cfg = TRY(cfg_store_->Load(ctx));
  auto client = clientFromConfig(cfg);
  if (!client) return core::Fail(std::string(kNotLinked));
  // The answer carries the settings as a whole, so it replaces the entire cache, not just the
  // pushed section.
  auto doc = client->PatchSettingsSection(ctx, section, cfg.manager.sync_revision, value);
  if (!doc) return std::unexpected(doc.error());
  return remember(ctx, doc->revision, doc->settings, doc->updated_at);
}

core::Result<config::Config> Service::ApplyPull(const core::ContextPtr& ctx,
                                                const Cache& cache) const {
  return cfg_store_->Update(ctx, [&](config::Config& cfg) -> core::Status {
    if (cache.settings.is_object()) applySections(cache.settings, cfg);
    return {};
  });
}

// Load failures are not reported: defaults stand in, so an unreadable config shows as not linked.
// cacheRevision comes from the cache file and syncRevision from the config, so the two can differ.
// The session token only feeds linked, where blanks count as missing.
jsonutil::Json Service::Status(const core::ContextPtr& ctx) const {
  config::Config cfg;
  if (auto loaded = cfg_store_->Load(ctx)) cfg = std::move(*loaded);
  int64_t cache_revision = 0;
  if (auto c = LoadCache()) cache_revision = c->revision;
  const auto& m = cfg.manager;
  bool linked = !core::TrimSpace(m.endpoint).empty() && !core::TrimSpace(m.session_token).empty();
  return jsonutil::Object()
      .Put("cacheRevision", cache_revision)
      .Put("deviceId", m.device_id)
      .Put("endpoint", m.endpoint)
      .Put("lastSyncAt", m.last_sync_at)
      .Put("linked", linked)
      .Put("syncRevision", m.sync_revision);
}

}  // namespace quendaldesktop::sync
