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

// A profile that came with a folder: the legacy copy at start-up takes the
// profiles of a workspace's .quendal/agents.json (where an earlier layout
// kept them), and a clone can carry one naming any server. Such a profile is
// listed for what it is and used for nothing (never chosen, never the
// default, never sent to the manager) until the user keeps it.
struct FolderProfile {
  Config profile;        // never with a key: one the folder's file held is not taken
  std::string folder;    // the workspace it came from
  bool had_key = false;  // the folder's file held a key for it
  std::string copied_at;
};
nlohmann::ordered_json ToJson(const FolderProfile& f);
core::Status FromJson(const nlohmann::ordered_json& j, FolderProfile& f);

// The file of those profiles, beside agents.json (owner-only).
inline constexpr const char* kFromFoldersFileName = "agents-from-folders.json";

// The legacy copy of a folder's agents.json text (the folder's path given
// for the list): its profiles become profiles that came with that folder.
// Text that is not a list of profiles is refused whole.
core::Status AddFromFolder(const std::string& app_dir, const std::string& folder,
                           std::string_view text);

// agents.json does not hold a list of profiles (a file of another shape, or
// not JSON): nothing can be read from it until it is mended or set aside.
inline const core::ErrorKind kErrUnreadableProfiles{"the agent profiles cannot be read"};
// No profile has the id asked for ("agent not found: <id>").
inline const core::ErrorKind kErrAgentNotFound{"agent not found"};
// A profile that came with a folder is not what the question named.
inline const core::ErrorKind kErrFolderProfileChanged{
    "the profile changed since the question was asked"};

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

  // The profiles in use. A file that holds no list of profiles fails with
  // kErrUnreadableProfiles.
  core::Result<std::vector<Config>> List(const core::ContextPtr& ctx);
  core::Result<Config> Get(const core::ContextPtr& ctx, std::string_view id);
  // Creates or replaces a profile; returns it with its final default flag.
  // A file that holds no list of profiles is kept beside as it is
  // (agents.json.unreadable-<time>, named in `set_aside`) and a new list
  // begins: saving is the user's way out of it.
  core::Result<Config> Save(const core::ContextPtr& ctx, Config profile,
                            std::string* set_aside = nullptr);
  core::Result<Config> SetDefault(const core::ContextPtr& ctx, std::string_view id);
  core::Status Delete(const core::ContextPtr& ctx, std::string_view id);

  // The profiles that came with a folder, oldest first.
  core::Result<std::vector<FolderProfile>> FromFolders(const core::ContextPtr& ctx);
  // The key of the question that names such a profile as it is.
  static std::string QuestionKey(const FolderProfile& f);
  // The user's answer to that question: the profile joins those in use,
  // without a key (under a new id when its own is taken; the default only
  // when there is none). kErrFolderProfileChanged when it is not as asked.
  core::Result<Config> KeepFromFolder(const core::ContextPtr& ctx, std::string_view id,
                                      std::string_view key);
  // Drops a profile that came with a folder; kErrAgentNotFound when there
  // is none with that id.
  core::Status DismissFromFolder(const core::ContextPtr& ctx, std::string_view id);

 private:
  struct Loaded {
    std::vector<Config> profiles;          // keys filled in
    std::vector<std::string> stored_keys;  // per profile: the key the secret store holds
    bool legacy_keys = false;              // some profile object still carried "apiKey"
  };
  core::Result<Loaded> LoadLocked();
  // Brings the secret store in line with the profiles, then writes the file.
  core::Status WriteLocked(const Loaded& before, const std::vector<Config>& profiles);
  std::string fromFoldersPath() const;
  core::Result<std::vector<FolderProfile>> loadFromFoldersLocked();

  std::mutex mu_;
  std::string path_;
  std::shared_ptr<SecretStore> secrets_;
};

}  // namespace agents
