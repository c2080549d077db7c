// The agent profile routes: list, save, default, test and delete. Replies
// show each profile as a masked view; no route ever returns a key.
#include "internal/quendaldesktop/accountlink/account_link.h"
#include "internal/quendaldesktop/agents/agent.h"
#include "internal/quendaldesktop/agents/profile.h"
#include "internal/quendaldesktop/app.h"
#include "internal/quendaldesktop/config/file_store.h"
#include "internal/quendaldesktop/handler_bodies.h"
#include "internal/quendaldesktop/reply/reply.h"
#include "internal/quendaldesktop/runsetup/agents.h"
#include "internal/quendaldesktop/sync/sections.h"
#include "internal/shared/core/log.h"
#include "internal/shared/jsonutil/json.h"

namespace quendaldesktop {
namespace {

// The profile as every route shows it: no key, no loop-budget overrides.
struct agentView {
  std::string id;
  std::string name;
  std::string kind;
  std::string provider;
  std::string base_url;
  std::string model;
  bool has_key = false;
  bool has_api_key = false;
  std::string masked_api_key;
  bool is_default = false;
  std::string created_at;
};

jsonutil::Json ToJson(const agentView& v) {
  jsonutil::Object o;
  o.Put("id", v.id).Put("name", v.name).Put("kind", v.kind);
  o.PutOmitEmpty("provider", v.provider);
  o.Put("baseUrl", v.base_url).Put("model", v.model);
  o.Put("hasKey", v.has_key).Put("hasAPIKey", v.has_api_key);
  o.PutOmitEmpty("maskedAPIKey", v.masked_api_key);
  o.Put("isDefault", v.is_default).Put("createdAt", v.created_at);
  return std::move(o).Build();
}

agentView toAgentView(const agents::Config& p) {
  return agentView{.id = p.id,
                   .name = p.name,
                   .kind = p.kind,
                   .provider = p.provider,
                   .base_url = p.base_url,
                   .model = p.model,
                   .has_key = agents::HasKey(p),
                   .has_api_key = agents::HasKey(p),
                   .masked_api_key = agents::MaskedKey(p.api_key),
                   .is_default = p.is_default,
                   .created_at = p.created_at};
}

// The profiles that came with a folder, each as the question about it
// names it: the profile, where it came from, and the question's key.
jsonutil::Json fromFoldersJSON(const std::vector<agents::FolderProfile>& from) {
  jsonutil::Json out = jsonutil::Json::array();
  for (const auto& f : from) {
    jsonutil::Json v = ToJson(toAgentView(f.profile));
    v["folder"] = f.folder;
    v["hadKey"] = f.had_key;
    v["confirmKey"] = agents::Store::QuestionKey(f);
    out.push_back(std::move(v));
  }
  return out;
}

}  // namespace

void App::handleListAgents(W& w, R& r) {
  auto& store = processStores().agent_store;
  jsonutil::Json views = jsonutil::Json::array();
  std::string unreadable;
  if (auto list = store->List(r.ctx())) {
    for (const auto& p : *list) views.push_back(ToJson(toAgentView(p)));
  } else if (list.error().Is(agents::kErrUnreadableProfiles)) {
    // Said in the list, where the page shows it, rather than as a failure
    // of the whole section: a save sets the file aside.
    unreadable = list.error().message();
  } else {
    return writeErr(w, 500, list.error());
  }
  std::vector<agents::FolderProfile> from;
  if (auto got = store->FromFolders(r.ctx())) {
    from = std::move(*got);
  } else {
    core::Logf("agents: the profiles that came with a folder: {}", got.error().message());
  }
  jsonutil::Object reply;
  reply.Put("agents", views);
  if (!from.empty()) reply.Put("fromFolders", fromFoldersJSON(from));
  reply.PutOmitEmpty("unreadable", unreadable);
  writeJSON(w, 200, std::move(reply).Build());
}

core::Result<App::Json> App::handleSaveAgent(R& r, agents::Config profile) {
  const bool key_given = !core::TrimSpace(profile.api_key).empty();
  auto& store = processStores().agent_store;
  std::string set_aside;
  auto saved = store->Save(r.ctx(), std::move(profile), &set_aside);
  if (!saved) return FailWith(400, saved.error());
  account_->PushAgents(r.ctx());
  jsonutil::Json out = ToJson(toAgentView(*saved));
  if (!set_aside.empty()) out["setAside"] = set_aside;
  // Where a key given with this save went: the Secret Service, or (without
  // one) a file only this user can read, so the page can say which.
  if (key_given) {
    out["keyStore"] = jsonutil::Object()
                          .Put("kind", store->SecretStoreKind())
                          .PutOmitEmpty("path", store->SecretStorePath())
                          .Build();
  }
  return out;
}

void App::handleGetDefaultAgent(W& w, R& r) {
  // What "auto" selects, without starting the local runtime.
  auto profile = agents_->AutoProfile(r.ctx());
  if (!profile) {
    if (profile.error().Is(agents::ErrNoAgents)) {
      return writeJSON(w, 200, jsonutil::Object().Put("agent", jsonutil::Json(nullptr)));
    }
    return writeErr(w, 500, profile.error());
  }
  writeJSON(w, 200, jsonutil::Object().Put("agent", ToJson(toAgentView(*profile))));
}

void App::handleSetDefaultAgent(W& w, R& r) {
  auto profile = processStores().agent_store->SetDefault(r.ctx(), httpserver::Param(r, "id"));
  if (!profile) return writeErr(w, 400, profile.error());
  account_->PushAgents(r.ctx());
  writeJSON(w, 200, ToJson(toAgentView(*profile)));
}

void App::handleTestAgent(W& w, R& r) {
  // "auto" in any letter case selects; a local profile may start the runtime.
  auto agent = agents_->Resolve(r.ctx(), httpserver::Param(r, "id"));
  if (!agent) return writeErr(w, 400, agent.error());
  agents::ChatRequest ping;
  ping.messages.push_back(agents::Message{.role = "user", .content = "ping", .images = {}});
  // A failing model is a successful test request: the reply says why.
  auto reply = (*agent)->Chat(r.ctx(), ping);
  if (!reply) {
    return writeJSON(w, 200,
                     jsonutil::Object().Put("ok", false).Put("error", reply.error().message()));
  }
  writeJSON(w, 200, jsonutil::Object().Put("ok", true));
}

void App::handleDeleteAgent(W& w, R& r) {
  // The manager hears of a deletion with the next save or default change.
  auto& store = processStores().agent_store;
  const std::string id = httpserver::Param(r, "id");
  if (auto st = store->Delete(r.ctx(), id); !st) {
    // Or a profile that came with a folder, which the user drops.
    if (!st.error().Is(agents::kErrAgentNotFound) || !store->DismissFromFolder(r.ctx(), id)) {
      return writeErr(w, 400, st.error());
    }
  }
  writeJSON(w, 200, jsonutil::Object().Put("ok", true));
}

// The user's answer to the question about a profile that came with a
// folder ("Use this agent?", naming where it sends what): it joins the
// profiles in use. 409 "profile_changed" with those profiles as they are now
// when it is not what the question named. A profile that is the user's own
// already (kept from another window, or never a folder's) is answered as
// kept, and nothing changes.
core::Result<Reply> App::handleKeepAgent(R& r, const ConfirmKeyRequest& body) {
  auto& store = processStores().agent_store;
  const std::string id = httpserver::Param(r, "id");
  auto kept = store->KeepFromFolder(r.ctx(), id, body.confirm_key);
  if (!kept && kept.error().Is(agents::kErrAgentNotFound)) {
    if (auto own = store->Get(r.ctx(), id)) return Reply{200, ToJson(toAgentView(*own))};
  }
  if (!kept) {
    if (kept.error().Is(agents::kErrFolderProfileChanged)) {
      auto from = store->FromFolders(r.ctx());
      return Reply{409,
                   jsonutil::Object()
                       .Put("code", "profile_changed")
                       .Put("error", kept.error().message())
                       .Put("fromFolders",
                            fromFoldersJSON(from.value_or(std::vector<agents::FolderProfile>{})))};
    }
    if (kept.error().Is(agents::kErrAgentNotFound)) return FailWith(404, kept.error());
    return FailWith(400, kept.error());
  }
  account_->PushAgents(r.ctx());
  return Reply{200, ToJson(toAgentView(*kept))};
}

}  // namespace quendaldesktop
