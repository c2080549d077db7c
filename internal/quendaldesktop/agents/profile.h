// Agent profiles and their store, agents.json in the application directory.
// API keys never enter that file: they live in a SecretStore, one item per
// profile id.
#pragma once

#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/quendaldesktop/agents/secrets.h"
#include "internal/shared/core/context.h"
#include "internal/shared/core/error.h"

namespace agents {

inline constexpr std::string_view kKindAPI = "api";
inline constexpr std::string_view kKindLocal = "local";

// One agent profile.
struct Config {
  std::string id;        // a version-4 UUID given at creation, or the caller's own
  std::string name;      // stored trimmed; required
  std::string kind;      // "api" or "local"
  std::string provider;  // a free label, never interpreted
  std::string base_url;  // required for kind "api"
  std::string model;     // blank means "local-model"
  std::string api_key;   // a secret: kept in the SecretStore, never in the file
  bool is_default = false;
  std::string created_at;  // RFC 3339 in UTC
  // Overrides read by the context budget; 0 or less (or absent) means none.
  int64_t context_tokens = 0;
  int64_t max_steps = 0;
  int64_t max_observation_chars = 0;
  int64_t max_history_steps = 0;
  double token_estimate_fudge = 0;
  double split_ratio = 0;
  double warn_ratio = 0;
  std::optional<bool> continue_on_limit;

  bool operator==(const Config&) const = default;
};

// The profile object of agents.json and of the save request. ToJson never
// writes "apiKey" (a key must not reach a file or a reply in the clear);
// FromJson reads it.
nlohmann::ordered_json ToJson(const Config& c);
core::Status FromJson(const nlohmann::ordered_json& j, Config& c);

// The key, trimmed, is not empty.
bool HasKey(const Config& c);
// The key trimmed: first 3 bytes, "••••", last 4 bytes; "••••" alone for a
// key shorter than 12 bytes; "" for none.
std::string MaskedKey(std::string_view key);

class Store {
 public:
  Store(std::string path, std::shared_ptr<SecretStore> secrets);

  const std::string& path() const { return path_; }
  // "secret-service" or "file": where the keys are kept.
  std::string SecretStoreKind() const { return secrets_->Kind(); }
  // The file that holds the keys; "" in the Secret Service.
  std::string SecretStorePath() const { return secrets_->Path(); }

  core::Result<std::vector<Config>> List(const core::ContextPtr& ctx);
  core::Result<Config> Get(const core::ContextPtr& ctx, std::string_view id);
  // Creates or replaces a profile; returns it with its final default flag.
  core::Result<Config> Save(const core::ContextPtr& ctx, Config profile);
  core::Result<Config> SetDefault(const core::ContextPtr& ctx, std::string_view id);
  core::Status Delete(const core::ContextPtr& ctx, std::string_view id);

 private:
  struct Loaded {
    std::vector<Config> profiles;          // keys filled in
    std::vector<std::string> stored_keys;  // per profile: the key the secret store holds
    bool legacy_keys = false;              // some profile object still carried "apiKey"
  };
  core::Result<Loaded> LoadLocked();
  // Brings the secret store in line with the profiles, then writes the file.
  core::Status WriteLocked(const Loaded& before, const std::vector<Config>& profiles);

  std::mutex mu_;
  std::string path_;
  std::shared_ptr<SecretStore> secrets_;
};

}  // namespace agents
