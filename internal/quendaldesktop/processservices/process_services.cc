#include "internal/quendaldesktop/processservices/process_services.h"

#include "internal/quendaldesktop/agents/profile.h"
#include "internal/quendaldesktop/agents/secrets.h"
#include "internal/quendaldesktop/appstate/store.h"
#include "internal/quendaldesktop/auth/service.h"
#include "internal/quendaldesktop/config/file_store.h"
#include "internal/quendaldesktop/jobdrain/job_runners.h"
#include "internal/quendaldesktop/llama/llama.h"
#include "internal/quendaldesktop/localenv/records.h"
#include "internal/quendaldesktop/modelcatalog/modelcatalog.h"
#include "internal/quendaldesktop/modelforge/store.h"
#include "internal/quendaldesktop/models/manager.h"
#include "internal/quendaldesktop/provenance/provenance.h"
#include "internal/quendaldesktop/telemetry/telemetry.h"
#include "internal/quendaldesktop/tokenusage/store.h"
#include "internal/shared/core/files.h"
#include "internal/shared/core/log.h"
#include "internal/shared/core/strings.h"

namespace quendaldesktop::processservices {

void HandoffSlot::Put(Handoff h) {
  std::lock_guard lock(mu_);
  pending_ = std::move(h);
}

std::optional<Handoff> HandoffSlot::Take() {
  std::optional<Handoff> taken;
  std::lock_guard lock(mu_);
  taken.swap(pending_);
  return taken;
}

void HandoffSlot::Clear() {
  std::lock_guard lock(mu_);
  pending_.reset();
}

std::shared_ptr<ProcessServices> ProcessServices::New(const std::string& app_dir,
                                                      const ProcessStores* given) {
  std::shared_ptr<ProcessServices> p(new ProcessServices());
  if (given) p->stores_ = *given;
  ProcessStores& stores = p->stores_;
  auto ctx = core::Context::Background();
  if (!stores.cfg_store) {
    stores.cfg_store = config::NewFileStore(core::JoinPath(app_dir, "config.json"));
  }
  if (!stores.app_state) {
    stores.app_state = appstate::NewStore(core::JoinPath(app_dir, "app.json"));
  }
  if (!stores.env_records) {
    stores.env_records = std::make_shared<localenv::Records>(core::JoinPath(app_dir, "localenv"));
    // Before anything rewrites app.json, which no longer keeps it.
    if (auto st = stores.env_records->CarryForward(stores.app_state->Path()); !st) {
      core::Logf("quendal: variables: {}", st.error().message());
    }
  }
  if (!stores.proof_key) {
    auto key = provenance::Key::Load(app_dir);
    if (key) {
      stores.proof_key = *key;
    } else {
      // What this process proves then holds only while it runs: after a
      // restart its own queued jobs wait for the user's word, as those that
      // came with a folder do.
      core::Logf(
          "quendal: the key of the program's own records: {}; what is proved now holds "
          "only until the program ends",
          key.error().message());
      stores.proof_key = provenance::Key::Ephemeral();
    }
  }
  // Agent profiles and the local runtime.
  if (!stores.agent_store) {
    stores.agent_store = std::make_shared<agents::Store>(
        core::JoinPath(app_dir, "agents.json"), agents::OpenSecretStoreOnFirstUse(app_dir));
  }
  if (!stores.runtime) {
    llama::Options opts;
    opts.record_dir = core::JoinPath(app_dir, "runtime");
    opts.configured_binary = [cfg = stores.cfg_store] {
      auto c = cfg->Load(core::Context::Background());
      return c ? c->llama.binary_path : std::string();
    };
    stores.runtime = std::make_shared<llama::Manager>(std::move(opts));
  }
  // Daily token usage.
  if (!stores.token_usage) {
    stores.token_usage =
        std::make_shared<tokenusage::Store>(core::JoinPath(app_dir, tokenusage::kFileName));
  }
  // Model forge.
  if (!stores.model_forge) {
    stores.model_forge = modelforge::New(core::JoinPath(app_dir, "model-forge"));
  }

  // Sign-in with its session.json, and telemetry when the product service
  // and sign-in are configured.
  if (!stores.auth_service) {
    auth::Config auth_cfg = auth::LoadConfig();
    stores.auth_service = auth::NewService(app_dir, auth_cfg);
    // Asked for but unable to complete: said once here, and the page says it
    // before any sign-in starts.
    if (std::string why = stores.auth_service->NotConfiguredReason();
        !why.empty() && (auth_cfg.required || auth_cfg.preview || !auth_cfg.project_id.empty())) {
      core::Logf("sign-in is not configured on this machine: {}", why);
    }
    if (!auth_cfg.ventrel_url.empty() && stores.auth_service->Configured()) {
      std::string visitor = "desktop-anonymous";
      if (auto s = stores.auth_service->LoadSession(ctx); s && *s) visitor = (*s)->user_id;
      stores.telemetry_client = telemetry::NewClient(
          auth_cfg.ventrel_url,
          [svc = stores.auth_service](const core::ContextPtr& c) { return svc->BearerToken(c); },
          visitor);
    }
  }

  // Models: the installed-models manager in the folder the app state names,
  // and the catalog.
  if (!given) {
    stores.model_catalog =
        modelcatalog::NewDefaultRegistry(core::JoinPath(app_dir, "model-catalog.json"));
  }
  if (!stores.models) {
    std::string models_dir;
    if (auto st = stores.app_state->Load(ctx); st && !core::TrimSpace(st->models_dir).empty()) {
      models_dir = st->models_dir;
    }
    if (models_dir.empty()) models_dir = core::JoinPath(app_dir, "models");
    stores.models =
        models::NewManager(models_dir, core::JoinPath(app_dir, "installed-models.json"));
  }
  // Every key the program keeps is held by the masker before anything is
  // served (each store holds its keys as it loads): the first command's
  // output, and the thread it is kept in, never show one in the clear.
  (void)stores.cfg_store->Load(ctx);
  (void)stores.auth_service->LoadSession(ctx);
  if (auto st = stores.agent_store->List(ctx); !st) {
    core::Logf("agents: loading the profiles: {}", st.error().message());
  }
  agents::HoldFileKeys(app_dir);
  p->catalog_refresher_ = std::make_unique<modelcatalog::BackgroundRefresher>();
  p->job_runners_ = std::make_shared<jobdrain::JobRunners>();
  return p;
}

ProcessServices::~ProcessServices() {
  if (catalog_refresher_) catalog_refresher_->Shutdown();
  if (stores_.telemetry_client) stores_.telemetry_client->Shutdown();
}

void ProcessServices::Shutdown() {
  stores_.runtime->Stop(core::Context::Background());
  catalog_refresher_->Shutdown();
  if (stores_.models) stores_.models->Shutdown();
  if (stores_.telemetry_client) stores_.telemetry_client->Shutdown();
}

}  // namespace quendaldesktop::processservices
