/*
 * Keeps the agent profiles in a JSON file and their API keys in a separate secret store, and joins
 * the two on loading. The Store's operations take mu_ and then call the Locked helpers; a change
 * edits a copy of the loaded list and hands both states to WriteLocked, which works out the key
 * changes from the difference. Profiles copied from a folder wait without keys in a second file,
 * filled by AddFromFolder, until KeepFromFolder moves one into the list or DismissFromFolder drops
 * it.
 */
#include "internal/quendaldesktop/agents/profile.h"

#include <fcntl.h>
#include <stdio.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <map>

#include "internal/quendaldesktop/agents/agent.h"
#include "internal/quendaldesktop/config/mask.h"
#include "internal/shared/core/files.h"
#include "internal/shared/core/hash.h"
#include "internal/shared/core/log.h"
#include "internal/shared/core/strings.h"
#include "internal/shared/core/timefmt.h"
#include "internal/shared/core/uuid.h"
#include "internal/shared/jsonutil/json.h"
#include "internal/shared/secrets/secrets.h"

namespace agents {
namespace {

// Carries a kind besides the text, so callers can tell an unknown id from other failures.
core::Error NotFound(std::string_view id) {
  return core::Error(fmt::format("agent not found: {}", id), &kErrAgentNotFound);
}

// Exactly one default: the first flagged profile keeps it, later ones lose
// it; with none flagged the first profile becomes the default.
void KeepOneDefault(std::vector<Config>& profiles) {
  // Flags of no, yes, yes come out as no, yes, no. An empty list is left alone.
  bool seen = false;
  for (auto& p : profiles) {
    if (p.is_default && !seen) {
      seen = true;
    } else {
      p.is_default = false;
    }
  }
  if (!seen && !profiles.empty()) profiles.front().is_default = true;
}

// Whether a stored key may follow a profile to its new base URL: only to the
// same host. URLs without a host compare whole.
bool SameKeyHost(std::string_view before, std::string_view after) {
  before = core::TrimSpace(before);
  after = core::TrimSpace(after);
  auto a = URLHostname(before), b = URLHostname(after);
  if (a && b && !a->empty() && !b->empty()) return *a == *b;
  return before == after;
}

}  // namespace

// Leaves the API key out, which is what keeps keys out of the file. QuestionKey hashes this output
// as part of a folder profile, so a field added or renamed here can change those hashes as well.
jsonutil::Json ToJson(const Config& c) {
  jsonutil::Object o;
  o.Put("id", c.id).Put("name", c.name).Put("kind", c.kind);
  o.PutOmitEmpty("provider", c.provider);
  o.Put("baseUrl", c.base_url).Put("model", c.model);
  o.PutOmitEmpty("default", c.is_default);
  o.Put("createdAt", c.created_at);
  o.PutOmitEmpty("contextTokens", c.context_tokens)
      .PutOmitEmpty("maxSteps", c.max_steps)
      .PutOmitEmpty("maxObservationChars", c.max_observation_chars)
      .PutOmitEmpty("maxHistorySteps", c.max_history_steps)
      .PutOmitEmpty("tokenEstimateFudge", c.token_estimate_fudge)
      .PutOmitEmpty("splitRatio", c.split_ratio)
      .PutOmitEmpty("warnRatio", c.warn_ratio)
      .PutOmitEmpty("continueOnLimit", c.continue_on_limit);
  return std::move(o).Build();
}

// Still accepts "apiKey", though ToJson does not write it: files of the older layout and a
// folder's profiles may carry one.
core::Status FromJson(const jsonutil::Json& j, Config& c) {
  jsonutil::ObjectReader r(j);
  r("id", c.id)("name", c.name)("kind", c.kind)("provider", c.provider)("baseUrl", c.base_url)(
      "model", c.model)("apiKey", c.api_key)("default", c.is_default)("createdAt", c.created_at)(
      "contextTokens", c.context_tokens)("maxSteps", c.max_steps)(
      "maxObservationChars", c.max_observation_chars)("maxHistorySteps", c.max_history_steps)(
      "tokenEstimateFudge", c.token_estimate_fudge)("splitRatio", c.split_ratio)(
      "warnRatio", c.warn_ratio)("continueOnLimit", c.continue_on_limit);
  return r.status();
}

bool HasKey(const Config& c) { return !core::TrimSpace(c.api_key).empty(); }

// The same mask as the settings' tokens: a short key is shown as the bullets
// alone, since its first 3 and last 4 bytes would be (nearly) all of it.
std::string MaskedKey(std::string_view key) { return config::MaskToken(key); }

Store::Store(std::string path, std::shared_ptr<SecretStore> secrets)
    : path_(std::move(path)), secrets_(std::move(secrets)) {}

// Needs mu_ held. In the result, api_key is the key in effect and stored_keys[i] what the secret
// store holds for profiles[i]; WriteLocked relies on that pairing by index.
core::Result<Store::Loaded> Store::LoadLocked() {
  Loaded loaded;
  auto text = core::ReadFile(path_);
  if (!text) {
    // No file yet means no profiles. Other read errors go back without the unreadable kind, so
    // Save does not move a file aside merely because reading it failed.
    if (text.error().Is(core::kNotExist)) return loaded;
    return std::unexpected(text.error());
  }
  if (text->empty()) return loaded;
  // Not JSON, or not a list of profiles: said as such, so that the list can
  // say what is wrong and a save can set the file aside.
  auto unreadable = [&](const core::Error& why) {
    return core::Error(fmt::format("{} holds no list of agent profiles: {}", path_, why.message()),
                       &kErrUnreadableProfiles);
  };
  auto doc = jsonutil::Parse(*text);
  if (!doc) return core::Fail(unreadable(doc.error()));
  if (auto st = jsonutil::Decode(*doc, loaded.profiles); !st) {
    return core::Fail(unreadable(st.error()));
  }
  loaded.stored_keys.resize(loaded.profiles.size());
  for (size_t i = 0; i < loaded.profiles.size(); ++i) {
    Config& p = loaded.profiles[i];
    auto stored = secrets_->Get(p.id);
    // The whole load fails here, so that trouble in the secret store does not pass for a profile
    // without a key.
    if (!stored) return std::unexpected(stored.error());
    loaded.stored_keys[i] = stored->value_or("");
    if (!core::TrimSpace(p.api_key).empty()) {
      // A key still in the file (an older layout) wins over the store.
      loaded.legacy_keys = true;
    } else {
      p.api_key = loaded.stored_keys[i];
    }
  }
  if (loaded.legacy_keys) {
    // Move the keys out of the file now rather than at the next change.
    auto st = WriteLocked(loaded, loaded.profiles);
    // The secret store now holds the keys in effect, and stored_keys must say so, because callers
    // pass this state to WriteLocked as the old one. If the move failed, the load still succeeds
    // with the keys in memory, and the next load tries again.
    if (st) {
      for (size_t i = 0; i < loaded.profiles.size(); ++i) {
        loaded.stored_keys[i] = loaded.profiles[i].api_key;
      }
      loaded.legacy_keys = false;
    } else {
      core::Logf("agents: moving API keys out of {}: {}", path_, st.error().message());
    }
  }
  // A key the program holds is masked wherever text leaves it.
  for (const auto& p : loaded.profiles) secrets::Hold(p.api_key);
  return loaded;
}

// Needs mu_ held, and a before that matches what the secret store holds now. Keys are compared by
// profile id: changed ones are set, blanked ones and those of removed profiles are deleted, and
// then the file is written.
core::Status Store::WriteLocked(const Loaded& before, const std::vector<Config>& profiles) {
  std::map<std::string, std::string> old_keys;
  for (size_t i = 0; i < before.profiles.size(); ++i) {
    old_keys.emplace(before.profiles[i].id, before.stored_keys[i]);
  }
  std::map<std::string, std::string> new_keys;
  for (const auto& p : profiles) {
    new_keys.emplace(p.id, p.api_key);
    secrets::Hold(p.api_key);
  }

  // Secrets first, so that a failing secret store leaves the file as it was;
  // what was changed is put back when a later step fails.
  std::vector<std::function<void()>> undo;
  // Runs newest first, so the steps are taken back in the opposite order.
  auto rollback = [&] {
    for (auto it = undo.rbegin(); it != undo.rend(); ++it) (*it)();
  };
  // The closure copies id and old, because it may run after the loop that made it has moved on. A
  // failed restore is just logged; the caller still gets the error that caused the rollback.
  auto restore = [this](const std::string& id, const std::string& old) {
    return [this, id, old] {
      auto st = old.empty() ? secrets_->Delete(id) : secrets_->Set(id, old);
      if (!st) core::Logf("agents: restoring the key of {}: {}", id, st.error().message());
    };
  };
  for (const auto& [id, key] : new_keys) {
    auto it = old_keys.find(id);
    std::string old = it == old_keys.end() ? "" : it->second;
    // An unchanged key costs no call to the secret store and needs no undo step.
    if (key == old) continue;
    auto st = key.empty() ? secrets_->Delete(id) : secrets_->Set(id, key);
    if (!st) {
      rollback();
      return st;
    }
    undo.push_back(restore(id, old));
  }
  // What remains are profiles that have gone from the list. Ids still present were dealt with
  // above, and an empty old key has nothing to delete.
  for (const auto& [id, old] : old_keys) {
    if (new_keys.contains(id) || old.empty()) continue;
    auto st = secrets_->Delete(id);
    if (!st) {
      rollback();
      return st;
    }
    undo.push_back(restore(id, old));
  }

  jsonutil::Json list = jsonutil::Json::array();
  for (const auto& p : profiles) list.push_back(ToJson(p));  // never holds a key
  auto st = core::MkdirAll(core::DirName(path_), 0755);
  // Skipped when the directory could not be made; either failure puts the keys back. Mode 0600
  // leaves the file to its owner.
  if (st) st = jsonutil::WriteFile(path_, list, 0600);
  if (!st) rollback();
  return st;
}

// The profiles come back with their keys filled in, so a caller that shows them has to mask the
// keys.
core::Result<std::vector<Config>> Store::List(const core::ContextPtr&) {
  std::lock_guard lock(mu_);
  Loaded loaded = TRY(LoadLocked());
  return std::move(loaded.profiles);
}

core::Result<Config> Store::Get(const core::ContextPtr&, std::string_view id) {
  std::lock_guard lock(mu_);
  Loaded loaded = TRY(LoadLocked());
  for (auto& p : loaded.profiles) {
    if (p.id == id) return std::move(p);
  }
  return core::Fail(NotFound(id));
}

// A blank id creates a profile, a known id replaces that profile, and an unknown id is added as
// given. The field checks come before the lock and the load, so a bad profile changes nothing on
// disk.
core::Result<Config> Store::Save(const core::ContextPtr&, Config profile, std::string* set_aside) {
  profile.name = core::TrimSpaceCopy(profile.name);
  if (profile.name.empty()) return core::Fail("agent name is required");
  if (profile.kind.empty()) profile.kind = kKindAPI;
  if (profile.kind != kKindAPI && profile.kind != kKindLocal) {
    return core::Fail("unknown agent kind: " + core::GoQuote(profile.kind));
  }
  // A local profile may leave the base URL blank, as it can be called at the runtime's address.
  if (profile.kind == kKindAPI && core::TrimSpace(profile.base_url).empty()) {
    return core::Fail("API agents require a base URL");
  }

  std::lock_guard lock(mu_);
  auto read = LoadLocked();
  // This is the one load error Save recovers from; others end the call at the TRY below.
  if (!read && read.error().Is(kErrUnreadableProfiles)) {
    // Kept beside as it is, under a name of its own: nothing of it is lost.
    const std::string aside =
        path_ + ".unreadable-" + core::FormatRFC3339(core::Now(), /*utc=*/true);
    // RENAME_NOREPLACE makes the rename fail if that name is taken, so a copy set aside earlier is
    // not overwritten. Saving stops if the file cannot be moved.
    if (::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) != 0) {
      return core::Fail(core::ErrnoError("set aside", path_, errno));
    }
    core::Logf("agents: {} held no list of profiles; kept as {}", path_, aside);
    if (set_aside) *set_aside = aside;
    read = Loaded{};
  }
  Loaded loaded = TRY(std::move(read));
  // Edits go to a copy, since WriteLocked needs the old ids in loaded to see what changed.
  std::vector<Config> profiles = loaded.profiles;
  const bool was_empty = profiles.empty();
  const std::string now = core::FormatRFC3339(core::Now(), /*utc=*/true);

  if (!core::TrimSpace(profile.id).empty()) {
    auto it = std::find_if(profiles.begin(), profiles.end(),
                           [&](const Config& p) { return p.id == profile.id; });
    if (it != profiles.end()) {
      if (profile.created_at.empty()) profile.created_at = it->created_at;
      if (core::TrimSpace(profile.api_key).empty()) {
        // A blank key keeps the stored one, but never sends it to another
        // host: a profile moved elsewhere needs its key saved again.
        profile.api_key = SameKeyHost(it->base_url, profile.base_url) ? it->api_key : "";
      }
      *it = profile;
    } else {
      if (profile.created_at.empty()) profile.created_at = now;
      profiles.push_back(profile);
    }
  } else {
    profile.id = core::NewUUID();
    profile.created_at = now;
    profiles.push_back(profile);
  }

  // The first profile becomes the default even if not flagged, and a newly flagged one takes the
  // flag from the others. Saving the only default without its flag leaves none, and KeepOneDefault
  // then gives it to the first in the list.
  if (was_empty || profile.is_default) {
    for (auto& p : profiles) p.is_default = p.id == profile.id;
  }
  KeepOneDefault(profiles);
  TRY(WriteLocked(loaded, profiles));

  // The flag may have changed in the list after profile was copied into it, so the result takes
  // over what was stored.
  for (const auto& p : profiles) {
    if (p.id == profile.id) {
      profile.is_default = p.is_default;
      break;
    }
  }
  return profile;
}

std::string Store::fromFoldersPath() const {
  return core::JoinPath(core::DirName(path_), kFromFoldersFileName);
}

// Needs mu_ held. An absent file means that no profiles are waiting.
core::Result<std::vector<FolderProfile>> Store::loadFromFoldersLocked() {
  std::vector<FolderProfile> out;
  auto doc = TRY(jsonutil::ReadFile(fromFoldersPath()));
  if (!doc) return out;
  TRY(jsonutil::Decode(*doc, out));
  for (auto& f : out) {
    // Used for nothing, so never anyone's default; and no key, whatever the
    // file says.
    f.profile.is_default = false;
    f.profile.api_key.clear();
  }
  return out;
}

core::Result<std::vector<FolderProfile>> Store::FromFolders(const core::ContextPtr&) {
  std::lock_guard lock(mu_);
  return loadFromFoldersLocked();
}

// Stands for the exact content of a waiting profile: a change to a field that is written gives
// another hash.
std::string Store::QuestionKey(const FolderProfile& f) {
  return core::SHA256Hex(jsonutil::Marshal(ToJson(f)));
}

core::Result<Config> Store::KeepFromFolder(const core::ContextPtr&, std::string_view id,
                                           std::string_view key) {
  std::lock_guard lock(mu_);
  std::vector<FolderProfile> from = TRY(loadFromFoldersLocked());
  auto it = std::find_if(from.begin(), from.end(),
                         [&](const FolderProfile& f) { return f.profile.id == id; });
  if (it == from.end()) return core::Fail(NotFound(id));
  // The caller's key was made from the profile as it was then. If the file has changed since, the
  // answer no longer fits the profile, and nothing is kept.
  if (QuestionKey(*it) != core::TrimSpace(key)) return core::Fail(kErrFolderProfileChanged);
  Loaded loaded = TRY(LoadLocked());
  std::vector<Config> profiles = loaded.profiles;
  Config kept = it->profile;
  kept.api_key.clear();
  kept.is_default = profiles.empty();
  // Keys are stored by profile id, so two profiles with one id would share a key. A clash
  // therefore gets a new id, as does a blank one.
  if (core::TrimSpace(kept.id).empty() ||
      std::ranges::any_of(profiles, [&](const Config& p) { return p.id == kept.id; })) {
    kept.id = core::NewUUID();
  }
  if (kept.created_at.empty()) kept.created_at = core::FormatRFC3339(core::Now(), /*utc=*/true);
  profiles.push_back(kept);
  KeepOneDefault(profiles);
  TRY(WriteLocked(loaded, profiles));
  // The waiting entry goes only after the profile is stored, so a failure in between cannot lose
  // it. If this write fails, the entry stays on offer, and keeping it again adds a second profile
  // under a new id.
  from.erase(it);
  if (auto st = jsonutil::WriteFile(fromFoldersPath(), jsonutil::Encode(from), 0600); !st) {
    core::Logf("agents: {}: {}", fromFoldersPath(), st.error().message());
  }
  for (const auto& p : profiles) {
    if (p.id == kept.id) return p;
  }
  return kept;
}

// Here the removal is the whole task, so a failed write is returned, unlike in KeepFromFolder,
// where it is logged.
core::Status Store::DismissFromFolder(const core::ContextPtr&, std::string_view id) {
  std::lock_guard lock(mu_);
  std::vector<FolderProfile> from = TRY(loadFromFoldersLocked());
  auto removed = std::erase_if(from, [&](const FolderProfile& f) { return f.profile.id == id; });
  if (removed == 0) return core::Fail(NotFound(id));
  return jsonutil::WriteFile(fromFoldersPath(), jsonutil::Encode(from), 0600);
}

// hadKey records that the folder's profile came with a key; the key itself is not written.
jsonutil::Json ToJson(const FolderProfile& f) {
  return jsonutil::Object()
      .Put("folder", f.folder)
      .PutOmitEmpty("hadKey", f.had_key)
      .Put("copiedAt", f.copied_at)
      .Put("profile", ToJson(f.profile));
}

core::Status FromJson(const jsonutil::Json& j, FolderProfile& f) {
  jsonutil::ObjectReader r(j);
  r("folder", f.folder)("hadKey", f.had_key)("copiedAt", f.copied_at)("profile", f.profile);
  return r.status();
}

// Text that does not parse or decode is refused before anything is written.
core::Status AddFromFolder(const std::string& app_dir, const std::string& folder,
                           std::string_view text) {
  auto doc = jsonutil::Parse(text);
  if (!doc) return core::Fail(doc.error().Wrap("the folder's agents.json"));
  std::vector<Config> profiles;
  TRY_WRAP(jsonutil::Decode(*doc, profiles), "the folder's agents.json");
  const std::string path = core::JoinPath(app_dir, kFromFoldersFileName);
  std::vector<FolderProfile> from;
  if (auto old = jsonutil::ReadFile(path); old && *old) {
    (void)jsonutil::Decode(**old, from);
  }
  const std::string now = core::FormatRFC3339(core::Now(), /*utc=*/true);
  for (auto& p : profiles) {
    FolderProfile f;
    // Has to be read before the next line clears the key.
    f.had_key = HasKey(p);
    p.api_key.clear();
    p.is_default = false;
    if (core::TrimSpace(p.id).empty()) p.id = core::NewUUID();
    f.profile = std::move(p);
    f.folder = folder;
    f.copied_at = now;
    // Copying the same folder again replaces its earlier entry for that id, while the same id from
    // another folder stays. The id is read from f because p has been moved from.
    std::erase_if(from, [&](const FolderProfile& o) {
      return o.folder == f.folder && o.profile.id == f.profile.id;
    });
    from.push_back(std::move(f));
  }
  TRY(core::MkdirAll(app_dir, 0755));
  return jsonutil::WriteFile(path, jsonutil::Encode(from), 0600);
}

// An unknown id clears the flags in the copy alone, as the function returns before writing. chosen
// points into profiles, so the vector must not grow or shrink until the return has copied the
// value.
core::Result<Config> Store::SetDefault(const core::ContextPtr&, std::string_view id) {
  std::lock_guard lock(mu_);
  Loaded loaded = TRY(LoadLocked());
  std::vector<Config> profiles = loaded.profiles;
  const Config* chosen = nullptr;
  for (auto& p : profiles) {
    p.is_default = p.id == id;
    if (p.is_default && !chosen) chosen = &p;
  }
  if (!chosen) return core::Fail(NotFound(id));
  TRY(WriteLocked(loaded, profiles));
  return *chosen;
}

// The profile's key goes with it, since WriteLocked deletes the keys of ids missing from the new
// list. If the default is removed, the first remaining profile takes over: from A (default) and B,
// deleting A makes B the default.
core::Status Store::Delete(const core::ContextPtr&, std::string_view id) {
  std::lock_guard lock(mu_);
  Loaded loaded = TRY(LoadLocked());
  std::vector<Config> profiles = loaded.profiles;
  auto removed = std::erase_if(profiles, [&](const Config& p) { return p.id == id; });
  if (removed == 0) return core::Fail(NotFound(id));
  KeepOneDefault(profiles);
  return WriteLocked(loaded, profiles);
}

}  // namespace agents
