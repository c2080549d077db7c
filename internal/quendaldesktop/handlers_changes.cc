// Pending change routes: list a thread's change sets and keep, undo or
// discard them by set, for all sets, or by path. Each handler takes the
// workspace's store, calls one operation and answers with JSON.
#include <optional>
#include <set>

#include "internal/quendaldesktop/app.h"
#include "internal/quendaldesktop/changes/store.h"
#include "internal/quendaldesktop/docs/names.h"
#include "internal/quendaldesktop/handler_bodies.h"
#include "internal/quendaldesktop/reply/reply.h"
#include "internal/quendaldesktop/workspacescope/scope.h"
#include "internal/shared/core/strings.h"
#include "internal/shared/httpserver/router.h"
#include "internal/shared/jsonutil/json.h"

namespace quendaldesktop {
namespace {

// The trimmed thread id of the route, or 400.
core::Result<std::string> changesThreadID(App::R& r) {
  std::string id = core::TrimSpaceCopy(httpserver::Param(r, "id"));
  if (auto st = docs::ValidateSessionID(id); !st) return FailWith(400, st.error());
  return id;
}

// The thread's sets; after an undo also the files it left as they were
// (changed since they were kept), with why; with the list, the keeps and
// undos that were cut short and wait for the user, and those a start
// rolled back.
jsonutil::Json ChangesReply(const std::vector<changes::PendingChangeSet>& list,
                            const std::vector<changes::LeftFile>& left = {},
                            const changes::ChangesNotes& notes = {}) {
  return jsonutil::Object()
      .Put("changes", list)
      .PutOmitEmpty("left", left)
      .PutOmitEmpty("interrupted", notes.interrupted)
      .PutOmitEmpty("recovered", notes.recovered);
}

}  // namespace

core::Result<App::Json> App::handleListChanges(R& r, changes::Store& store) {
  auto id = TRY(changesThreadID(r));
  changes::ChangesNotes notes;
  auto list = TRY(WithStatus(500, store.List(r.ctx(), id, &notes)));
  return ChangesReply(list, {}, notes);
}

namespace {

using SetOp = core::Result<changes::PendingChangeSet> (changes::Store::*)(const core::ContextPtr&,
                                                                          std::string_view,
                                                                          std::string_view);

// The routes on one set named by {changeId}; `fail` is the route's status
// for a store failure.
core::Result<jsonutil::Json> RunSetOp(App::R& r, changes::Store& store, SetOp op, int fail) {
  auto id = TRY(changesThreadID(r));
  auto set = TRY(WithStatus(fail, (store.*op)(r.ctx(), id, httpserver::Param(r, "changeId"))));
  return jsonutil::Encode(set);
}

}  // namespace

core::Result<App::Json> App::handleReadChange(R& r, changes::Store& store) {
  return RunSetOp(r, store, &changes::Store::Get, 404);
}
core::Result<App::Json> App::handleKeepChange(R& r, changes::Store& store) {
  return RunSetOp(r, store, &changes::Store::Keep, 400);
}
core::Result<App::Json> App::handleUndoChange(R& r, changes::Store& store) {
  auto id = TRY(changesThreadID(r));
  std::vector<changes::LeftFile> left;
  auto set = TRY(WithStatus(400, store.Undo(r.ctx(), id, httpserver::Param(r, "changeId"), &left)));
  jsonutil::Json out = jsonutil::Encode(set);
  if (!left.empty()) out["left"] = jsonutil::Encode(left);
  return out;
}

namespace {

using Sets = std::vector<changes::PendingChangeSet>;
using ListOp = core::Result<Sets> (changes::Store::*)(const core::ContextPtr&, std::string_view);
using PathOp = core::Result<Sets> (changes::Store::*)(const core::ContextPtr&, std::string_view,
                                                      std::string_view);

// The routes that work on all sets of a thread: 400 on any failure.
core::Result<jsonutil::Json> RunListOp(App::R& r, changes::Store& store, ListOp op) {
  auto id = TRY(changesThreadID(r));
  auto list = TRY(WithStatus(400, (store.*op)(r.ctx(), id)));
  return ChangesReply(list);
}

// The routes that work on one path, named by the body {"path"}.
core::Result<jsonutil::Json> RunPathOp(App::R& r, changes::Store& store, PathOp op,
                                       const PathRequest& body) {
  auto id = TRY(changesThreadID(r));
  auto list = TRY(WithStatus(400, (store.*op)(r.ctx(), id, body.path)));
  return ChangesReply(list);
}

}  // namespace

core::Result<App::Json> App::handleKeepAll(R& r, changes::Store& store) {
  return RunListOp(r, store, &changes::Store::KeepAll);
}
core::Result<App::Json> App::handleUndoAll(R& r, changes::Store& store) {
  auto id = TRY(changesThreadID(r));
  std::vector<changes::LeftFile> left;
  auto list = TRY(WithStatus(400, store.UndoAll(r.ctx(), id, &left)));
  return ChangesReply(list, left);
}
// What Undo all would do, file by file, for its question: each file it
// writes back or removes says whether it holds work committed to git (the
// file as it is now is what HEAD holds), which the undo would revert in the
// working tree; and the files it leaves, with why.
core::Result<App::Json> App::handlePreviewUndoAll(R& r, changes::Store& store) {
  auto id = TRY(changesThreadID(r));
  auto steps = TRY(WithStatus(400, store.PreviewUndoAll(r.ctx(), id)));
  std::set<std::string> committed;
  if (auto git = scope_->GitForRepo(""); git && git->Available(r.ctx())) {
    // A file git reports nothing of is tracked and as HEAD holds it, unless
    // git ignores it.
    std::vector<std::string> quiet;
    for (const auto& step : steps) {
      if (step.action == "left") continue;
      auto status = git->Status(r.ctx(), step.rel);
      if (status && core::TrimSpace(*status).empty()) quiet.push_back(step.rel);
    }
    const std::set<std::string> ignored = git->IgnoredPaths(r.ctx(), quiet);
    for (const auto& rel : quiet) {
      if (!ignored.contains(rel)) committed.insert(rel);
    }
  }
  jsonutil::Json files = jsonutil::Json::array();
  for (const auto& step : steps) {
    files.push_back(jsonutil::Object()
                        .Put("path", step.path)
                        .Put("action", step.action)
                        .PutOmitEmpty("reason", step.reason)
                        .Put("committed", step.action != "left" && committed.contains(step.rel))
                        .Build());
  }
  return jsonutil::Object().Put("files", std::move(files));
}

core::Result<App::Json> App::handleDiscardAll(R& r, changes::Store& store) {
  return RunListOp(r, store, &changes::Store::DiscardAll);
}
core::Result<App::Json> App::handleKeepPath(R& r, changes::Store& store, const PathRequest& body) {
  return RunPathOp(r, store, &changes::Store::KeepPath, body);
}
core::Result<App::Json> App::handleDiscardPath(R& r, changes::Store& store,
                                               const PathRequest& body) {
  return RunPathOp(r, store, &changes::Store::DiscardPath, body);
}
core::Result<App::Json> App::handleUndoPath(R& r, changes::Store& store, const PathRequest& body) {
  auto id = TRY(changesThreadID(r));
  std::vector<changes::LeftFile> left;
  auto list = TRY(WithStatus(400, store.UndoPath(r.ctx(), id, body.path, &left)));
  return ChangesReply(list, left);
}

// What putting back the originals of a thread's interrupted keep or undo
// (?journal=<its id>) would write, file by file, as the question shows it.
core::Result<App::Json> App::handlePreviewRestore(R& r, changes::Store& store) {
  auto id = TRY(changesThreadID(r));
  const std::string journal = core::TrimSpaceCopy(r.Query("journal"));
  if (journal.empty()) return FailWith(400, "journal is required");
  auto preview = TRY(WithStatus(400, store.PreviewRestore(r.ctx(), id, journal)));
  return changes::ToJson(preview);
}

core::Result<App::Json> App::handleRestoreInterrupted(R& r, changes::Store& store,
                                                      const RestoreInterruptedRequest& body) {
  auto id = TRY(changesThreadID(r));
  std::vector<changes::LeftFile> left;
  TRY(WithStatus(400, store.RestoreInterrupted(r.ctx(), id, body.journal, &left)));
  changes::ChangesNotes notes;
  auto list = TRY(WithStatus(500, store.List(r.ctx(), id, &notes)));
  return ChangesReply(list, left, notes);
}

}  // namespace quendaldesktop
