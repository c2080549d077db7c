// The workspace environment routes.
#include "internal/quendaldesktop/handlers_localenv.h"

#include "internal/quendaldesktop/app.h"
#include "internal/quendaldesktop/handler_bodies.h"
#include "internal/quendaldesktop/localenv/localenv.h"

namespace quendaldesktop {

namespace {

// Builds the success reply of these routes. "vars" and "waiting" are there even when empty, so the
// page can read both without a check; an empty "applied" or "kept" is left out, as are the members
// put with PutOmitEmpty.
jsonutil::Object varsObject(const std::vector<localenv::View>& vars, const localenv::Asking& asking,
                            std::string_view applied, const std::vector<std::string>& kept = {}) {
  jsonutil::Object o;  // members in byte order of their keys
  if (!applied.empty()) o.Put("applied", applied);
  o.PutOmitEmpty("askAtStart", asking.at_start).PutOmitEmpty("confirmKey", asking.key);
  if (!kept.empty()) o.Put("kept", kept);
  o.PutOmitEmpty("reasons", asking.reasons).Put("vars", vars).Put("waiting", asking.vars);
  return o;
}

// Saves the set, then answers the fresh list: what is not the user's word
// waits, and the page asks about it.
core::Result<Reply> saveAndList(const core::ContextPtr& ctx, localenv::Store& store,
                                const std::vector<localenv::Var>& vars) {
  // A refused save is not a plain error here: varsWriteFailed decides between 409 with the current
  // list and 400.
  if (auto st = store.Save(ctx, vars); !st) return varsWriteFailed(ctx, store, st.error());
  return varsReply(ctx, store);
}

}  // namespace

core::Result<Reply> varsReply(const core::ContextPtr& ctx, localenv::Store& store,
                              std::string_view applied) {
  auto list = TRY(WithStatus(500, store.List(ctx)));
  // The key and the reasons come from the same Waiting result as the variables they are about, so
  // the question the page shows matches its key.
  auto asking = TRY(WithStatus(500, store.Waiting(ctx)));
  return Reply(varsObject(list, asking, applied).Build());
}

core::Result<Reply> varsWriteFailed(const core::ContextPtr& ctx, localenv::Store& store,
                                    const core::Error& err) {
  // Only a changed question is worth asking again; other errors go back as 400 without the list.
  if (!err.Is(localenv::kErrAskedChanged)) return FailWith(400, err);
  // Read again after the refusal, so that the 409 carries the key of the question as it stands now
  // and the page can ask without another request.
  auto list = TRY(WithStatus(500, store.List(ctx)));
  auto asking = TRY(WithStatus(500, store.Waiting(ctx)));
  jsonutil::Object o;  // members in byte order of their keys
  o.PutOmitEmpty("askAtStart", asking.at_start).Put("code", "vars_changed");
  o.PutOmitEmpty("confirmKey", asking.key).Put("error", err.message());
  o.PutOmitEmpty("reasons", asking.reasons).Put("vars", list).Put("waiting", asking.vars);
  return Reply{409, std::move(o).Build()};
}

core::Result<Reply> App::handleGetLocalEnv(R& r, localenv::Store& store) {
  return varsReply(r.ctx(), store);
}

core::Result<Reply> App::handleSaveLocalEnv(R& r, localenv::Store& store,
                                            const SaveLocalEnvRequest& body) {
  // Without "loaded" there is no list to compare with, so the reply never has "kept".
  if (!body.loaded) return saveAndList(r.ctx(), store, body.vars);
  // From the panel: what was added to the files since it loaded them is
  // kept, and the reply names it ("kept").
  auto kept = store.Save(r.ctx(), body.vars, *body.loaded);
  if (!kept) return varsWriteFailed(r.ctx(), store, kept.error());
  auto list = TRY(WithStatus(500, store.List(r.ctx())));
  auto asking = TRY(WithStatus(500, store.Waiting(r.ctx())));
  // The empty string leaves "applied" out, and an empty *kept leaves out "kept".
  return Reply(varsObject(list, asking, "", *kept).Build());
}

// A preview only: the store is not used, so nothing is saved, and each variable goes through
// MaskedView before it is sent.
core::Result<App::Json> App::handleParseLocalEnv(R&, localenv::Store&, const EnvTextRequest& body) {
  std::vector<localenv::View> preview;
  for (const auto& v : localenv::ParseEnvText(body.text))
    preview.push_back(localenv::MaskedView(v));
  return jsonutil::Object().Put("vars", preview);
}

core::Result<Reply> App::handleImportLocalEnv(R& r, localenv::Store& store,
                                              const EnvTextRequest& body) {
  // Uses the parser of the preview, so the same text gives the same variables in both routes.
  return saveAndList(r.ctx(), store, localenv::ParseEnvText(body.text));
}

core::Result<App::Json> App::handleEffectiveLocalEnv(R& r, localenv::Store& store) {
  // Variables that still wait are not in this view: with four waiting and one typed by the user,
  // "count" is 1.
  auto env = TRY(WithStatus(500, store.EffectiveView(r.ctx())));
  return jsonutil::Object()  // members in byte order of their keys
      .Put("count", static_cast<int64_t>(env.size()))
      .Put("env", env);
}

core::Result<Reply> App::handleConfirmLocalEnv(R& r, localenv::Store& store,
                                               const ConfirmLocalEnvRequest& body) {
  // The key ties the yes to one question. A key such as "0123" that names another one confirms
  // nothing and is answered with 409 and the current key.
  if (auto st = store.Confirm(r.ctx(), body.confirm_key); !st) {
    return varsWriteFailed(r.ctx(), store, st.error());
  }
  return varsReply(r.ctx(), store);
}

}  // namespace quendaldesktop
