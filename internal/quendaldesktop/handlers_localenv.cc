// The workspace environment routes.
#include "internal/quendaldesktop/app.h"
#include "internal/quendaldesktop/localenv/localenv.h"
#include "internal/quendaldesktop/reply/reply.h"
#include "internal/quendaldesktop/workspacescope/scope.h"

namespace quendaldesktop {
namespace {

struct saveLocalEnvRequest {
  std::vector<localenv::Var> vars;
};

core::Status FromJson(const jsonutil::Json& j, saveLocalEnvRequest& r) {
  jsonutil::ObjectReader rd(j);
  rd("vars", r.vars);
  return rd.status();
}

struct envTextRequest {
  std::string text;
};

core::Status FromJson(const jsonutil::Json& j, envTextRequest& r) {
  jsonutil::ObjectReader rd(j);
  rd("text", r.text);
  return rd.status();
}

// Saves the set, then answers the fresh list.
void saveAndList(App::W& w, const core::ContextPtr& ctx, localenv::Store& store,
                 const std::vector<localenv::Var>& vars) {
  if (auto st = store.Save(ctx, vars); !st) return writeErr(w, 400, st.error());
  auto list = store.List(ctx);
  if (!list) return writeErr(w, 500, list.error());
  writeJSON(w, 200, jsonutil::Object().Put("vars", *list));
}

}  // namespace

void App::handleGetLocalEnv(W& w, R& r) {
  auto store = scope_->LocalEnvOr(w);
  if (!store) return;
  auto list = store->List(r.ctx());
  if (!list) return writeErr(w, 500, list.error());
  writeJSON(w, 200, jsonutil::Object().Put("vars", *list));
}

void App::handleSaveLocalEnv(W& w, R& r) {
  auto store = scope_->LocalEnvOr(w);
  if (!store) return;
  saveLocalEnvRequest body;
  if (auto st = readJSON(r, body); !st) return writeErr(w, 400, st.error());
  saveAndList(w, r.ctx(), *store, body.vars);
}

void App::handleParseLocalEnv(W& w, R& r) {
  auto store = scope_->LocalEnvOr(w);
  if (!store) return;
  envTextRequest body;
  if (auto st = readJSON(r, body); !st) return writeErr(w, 400, st.error());
  std::vector<localenv::View> preview;
  for (const auto& v : localenv::ParseEnvText(body.text))
    preview.push_back(localenv::MaskedView(v));
  writeJSON(w, 200, jsonutil::Object().Put("vars", preview));
}

void App::handleImportLocalEnv(W& w, R& r) {
  auto store = scope_->LocalEnvOr(w);
  if (!store) return;
  envTextRequest body;
  if (auto st = readJSON(r, body); !st) return writeErr(w, 400, st.error());
  saveAndList(w, r.ctx(), *store, localenv::ParseEnvText(body.text));
}

void App::handleEffectiveLocalEnv(W& w, R& r) {
  auto store = scope_->LocalEnvOr(w);
  if (!store) return;
  auto env = store->EffectiveView(r.ctx());
  if (!env) return writeErr(w, 500, env.error());
  writeJSON(w, 200,
            jsonutil::Object()  // members in byte order of their keys
                .Put("count", static_cast<int64_t>(env->size()))
                .Put("env", *env));
}

}  // namespace quendaldesktop
