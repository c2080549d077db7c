// The workspace environment routes.
#include "internal/quendaldesktop/app.h"
#include "internal/quendaldesktop/handler_bodies.h"
#include "internal/quendaldesktop/localenv/localenv.h"
#include "internal/quendaldesktop/reply/reply.h"

namespace quendaldesktop {

namespace {

// Saves the set, then answers the fresh list.
core::Result<jsonutil::Json> saveAndList(const core::ContextPtr& ctx, localenv::Store& store,
                                         const std::vector<localenv::Var>& vars) {
  TRY(WithStatus(400, store.Save(ctx, vars)));
  auto list = TRY(WithStatus(500, store.List(ctx)));
  return jsonutil::Object().Put("vars", list);
}

}  // namespace

core::Result<App::Json> App::handleGetLocalEnv(R& r, localenv::Store& store) {
  auto list = TRY(WithStatus(500, store.List(r.ctx())));
  return jsonutil::Object().Put("vars", list);
}

core::Result<App::Json> App::handleSaveLocalEnv(R& r, localenv::Store& store,
                                                const SaveLocalEnvRequest& body) {
  return saveAndList(r.ctx(), store, body.vars);
}

core::Result<App::Json> App::handleParseLocalEnv(R&, localenv::Store&, const EnvTextRequest& body) {
  std::vector<localenv::View> preview;
  for (const auto& v : localenv::ParseEnvText(body.text))
    preview.push_back(localenv::MaskedView(v));
  return jsonutil::Object().Put("vars", preview);
}

core::Result<App::Json> App::handleImportLocalEnv(R& r, localenv::Store& store,
                                                  const EnvTextRequest& body) {
  return saveAndList(r.ctx(), store, localenv::ParseEnvText(body.text));
}

core::Result<App::Json> App::handleEffectiveLocalEnv(R& r, localenv::Store& store) {
  auto env = TRY(WithStatus(500, store.EffectiveView(r.ctx())));
  return jsonutil::Object()  // members in byte order of their keys
      .Put("count", static_cast<int64_t>(env.size()))
      .Put("env", env);
}

}  // namespace quendaldesktop
