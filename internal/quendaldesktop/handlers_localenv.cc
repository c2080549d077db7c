// The workspace environment routes.
#include "internal/quendaldesktop/app.h"
#include "internal/quendaldesktop/handler_bodies.h"
#include "internal/quendaldesktop/localenv/localenv.h"
#include "internal/quendaldesktop/reply/reply.h"

namespace quendaldesktop {

namespace {

// Saves the set, then answers the fresh list. A set that would make the
// folder's own variables apply which change every command gets the
// question the page asks before it sends "confirm".
core::Result<Reply> saveAndList(const core::ContextPtr& ctx, localenv::Store& store,
                                const std::vector<localenv::Var>& vars, bool confirm) {
  std::vector<std::string> asked;
  if (auto st = store.Save(ctx, vars, confirm, &asked); !st) {
    return App::varsWriteFailed(st.error(), asked);
  }
  auto list = TRY(WithStatus(500, store.List(ctx)));
  return jsonutil::Object().Put("vars", list).Build();
}

}  // namespace

core::Result<Reply> App::varsWriteFailed(const core::Error& err,
                                         const std::vector<std::string>& asked) {
  if (!err.Is(localenv::kErrConfirmVars)) return FailWith(400, err);
  return Reply{409, jsonutil::Object()
                        .Put("code", "confirm_vars")
                        .Put("error", err.message())
                        .Put("vars", asked)
                        .Build()};
}

core::Result<App::Json> App::handleGetLocalEnv(R& r, localenv::Store& store) {
  auto list = TRY(WithStatus(500, store.List(r.ctx())));
  return jsonutil::Object().Put("vars", list);
}

core::Result<Reply> App::handleSaveLocalEnv(R& r, localenv::Store& store,
                                            const SaveLocalEnvRequest& body) {
  return saveAndList(r.ctx(), store, body.vars, body.confirm);
}

core::Result<App::Json> App::handleParseLocalEnv(R&, localenv::Store&, const EnvTextRequest& body) {
  std::vector<localenv::View> preview;
  for (const auto& v : localenv::ParseEnvText(body.text))
    preview.push_back(localenv::MaskedView(v));
  return jsonutil::Object().Put("vars", preview);
}

core::Result<Reply> App::handleImportLocalEnv(R& r, localenv::Store& store,
                                              const EnvTextRequest& body) {
  return saveAndList(r.ctx(), store, localenv::ParseEnvText(body.text), body.confirm);
}

core::Result<App::Json> App::handleEffectiveLocalEnv(R& r, localenv::Store& store) {
  auto env = TRY(WithStatus(500, store.EffectiveView(r.ctx())));
  return jsonutil::Object()  // members in byte order of their keys
      .Put("count", static_cast<int64_t>(env.size()))
      .Put("env", env);
}

}  // namespace quendaldesktop
