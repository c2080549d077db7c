// Pending change routes: list a thread's change sets and keep, undo or
// discard them by set, for all sets, or by path. Each handler takes the
// workspace's store, calls one operation and answers with JSON.
#include <optional>

#include "internal/quendaldesktop/app.h"
#include "internal/quendaldesktop/changes/store.h"
#include "internal/quendaldesktop/docs/names.h"
#include "internal/quendaldesktop/reply/reply.h"
#include "internal/quendaldesktop/workspacescope/scope.h"
#include "internal/shared/core/strings.h"
#include "internal/shared/httpserver/router.h"
#include "internal/shared/jsonutil/json.h"

namespace quendaldesktop {
namespace {

struct changePathRequest {
  std::string path;
};
core::Status FromJson(const jsonutil::Json& j, changePathRequest& v) {
  jsonutil::ObjectReader rd(j);
  rd("path", v.path);
  return rd.status();
}

// The trimmed thread id of the route, or the 400 answer sent and nullopt.
std::optional<std::string> changesThreadID(App::W& w, App::R& r) {
  std::string id = core::TrimSpaceCopy(httpserver::Param(r, "id"));
  if (auto st = docs::ValidateSessionID(id); !st) {
    writeErr(w, 400, st.error());
    return std::nullopt;
  }
  return id;
}

jsonutil::Json ChangesReply(const std::vector<changes::PendingChangeSet>& list) {
  return jsonutil::Object().Put("changes", list);
}

}  // namespace

void App::handleListChanges(W& w, R& r) {
  auto store = scope_->ChangesOr(w);
  if (!store) return;
  auto id = changesThreadID(w, r);
  if (!id) return;
  auto list = store->List(r.ctx(), *id);
  if (!list) return writeErr(w, 500, list.error());
  writeJSON(w, 200, ChangesReply(*list));
}

namespace {

using SetOp = core::Result<changes::PendingChangeSet> (changes::Store::*)(const core::ContextPtr&,
                                                                          std::string_view,
                                                                          std::string_view);

// The routes on one set named by {changeId}; `fail` is the route's status
// for a store failure.
void RunSetOp(App::W& w, App::R& r, changes::Store& store, SetOp op, int fail) {
  auto id = changesThreadID(w, r);
  if (!id) return;
  auto set = (store.*op)(r.ctx(), *id, httpserver::Param(r, "changeId"));
  if (!set) return writeErr(w, fail, set.error());
  writeJSON(w, 200, jsonutil::Encode(*set));
}

}  // namespace

void App::handleReadChange(W& w, R& r) {
  if (auto store = scope_->ChangesOr(w)) RunSetOp(w, r, *store, &changes::Store::Get, 404);
}
void App::handleKeepChange(W& w, R& r) {
  if (auto store = scope_->ChangesOr(w)) RunSetOp(w, r, *store, &changes::Store::Keep, 400);
}
void App::handleUndoChange(W& w, R& r) {
  if (auto store = scope_->ChangesOr(w)) RunSetOp(w, r, *store, &changes::Store::Undo, 400);
}

namespace {

using Sets = std::vector<changes::PendingChangeSet>;
using ListOp = core::Result<Sets> (changes::Store::*)(const core::ContextPtr&, std::string_view);
using PathOp = core::Result<Sets> (changes::Store::*)(const core::ContextPtr&, std::string_view,
                                                      std::string_view);

// The routes that work on all sets of a thread: 400 on any failure.
void RunListOp(App::W& w, App::R& r, changes::Store& store, ListOp op) {
  auto id = changesThreadID(w, r);
  if (!id) return;
  auto list = (store.*op)(r.ctx(), *id);
  if (!list) return writeErr(w, 400, list.error());
  writeJSON(w, 200, ChangesReply(*list));
}

// The routes that work on one path, named by the body {"path"}.
void RunPathOp(App::W& w, App::R& r, changes::Store& store, PathOp op) {
  changePathRequest body;
  if (auto st = readJSON(r, body); !st) return writeErr(w, 400, st.error());
  auto id = changesThreadID(w, r);
  if (!id) return;
  auto list = (store.*op)(r.ctx(), *id, body.path);
  if (!list) return writeErr(w, 400, list.error());
  writeJSON(w, 200, ChangesReply(*list));
}

}  // namespace

void App::handleKeepAll(W& w, R& r) {
  if (auto store = scope_->ChangesOr(w)) RunListOp(w, r, *store, &changes::Store::KeepAll);
}
void App::handleUndoAll(W& w, R& r) {
  if (auto store = scope_->ChangesOr(w)) RunListOp(w, r, *store, &changes::Store::UndoAll);
}
void App::handleDiscardAll(W& w, R& r) {
  if (auto store = scope_->ChangesOr(w)) RunListOp(w, r, *store, &changes::Store::DiscardAll);
}
void App::handleKeepPath(W& w, R& r) {
  if (auto store = scope_->ChangesOr(w)) RunPathOp(w, r, *store, &changes::Store::KeepPath);
}
void App::handleDiscardPath(W& w, R& r) {
  if (auto store = scope_->ChangesOr(w)) RunPathOp(w, r, *store, &changes::Store::DiscardPath);
}
void App::handleUndoPath(W& w, R& r) {
  if (auto store = scope_->ChangesOr(w)) RunPathOp(w, r, *store, &changes::Store::UndoPath);
}

}  // namespace quendaldesktop
