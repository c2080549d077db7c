// The model forge routes: personalities, datasets and their examples,
// training jobs, publish targets, the Python check, and the forge package
// builders that install into the workspace.
#include "internal/quendaldesktop/app.h"
#include "internal/quendaldesktop/handler_bodies.h"
#include "internal/quendaldesktop/modelforge/publish.h"
#include "internal/quendaldesktop/modelforge/store.h"
#include "internal/quendaldesktop/packages/registry.h"
#include "internal/quendaldesktop/reply/reply.h"
#include "internal/quendaldesktop/workspacescope/scope.h"

namespace quendaldesktop {
namespace {

// A record, or its error with the given status.
template <typename T>
core::Result<jsonutil::Json> encoded(const core::Result<T>& result, int fail_status) {
  // The one status given here covers whatever error the store or registry returns, so a dataset
  // route that passes 404 answers 404 even when the failure has another cause.
  if (!result) return FailWith(fail_status, result.error());
  return jsonutil::Encode(*result);
}

}  // namespace

// Finding no interpreter is a normal answer here, not an error: both outcomes reply 200, and the
// client has to read "available" to tell them apart.
void App::handleModelForgePython(W& w, R&) {
  if (auto py = modelforge::DetectPython()) {
    return writeJSON(w, 200,
                     jsonutil::Object()
                         .Put("available", true)
                         .Put("command", py->command)
                         .Put("path", py->path));
  }
  writeJSON(
      w, 200,
      jsonutil::Object().Put("available", false).Put("message", modelforge::kPythonMissingMessage));
}

void App::handlePublishTargets(W& w, R&) {
  writeJSON(w, 200, jsonutil::Object().Put("targets", modelforge::PublishTargets()));
}

// ---- Personalities ---------------------------------------------------------

void App::handleListPersonalities(W& w, R&) {
  auto list = modelForge()->ListPersonalities();
  // Listing takes no input from the request, so a failure lies with the stored data and is a 500.
  // An unreadable personalities file ends up here.
  if (!list) return writeErr(w, 500, list.error());
  writeJSON(w, 200, jsonutil::Object().Put("personalities", *list));
}

core::Result<App::Json> App::handleCreatePersonality(R& r, const modelforge::Personality& body) {
  // An id in the body has no say: the store assigns its own, so a posted "x" comes back as
  // something else.
  return encoded(modelForge()->CreatePersonality(body), 400);
}

core::Result<App::Json> App::handleUpdatePersonality(R& r, const modelforge::Personality& body) {
  // The route's id picks the record and travels apart from the body. A body with another id or
  // "createdAt" leaves both of those as they were.
  return encoded(modelForge()->UpdatePersonality(httpserver::Param(r, "id"), body), 400);
}

void App::handleDeletePersonality(W& w, R& r) {
  // Deleting is not idempotent: a second call for the same id finds nothing and gets the 400.
  if (auto st = modelForge()->DeletePersonality(httpserver::Param(r, "id")); !st) {
    return writeErr(w, 400, st.error());
  }
  writeJSON(w, 200, jsonutil::Object().Put("ok", true));
}

// ---- Datasets --------------------------------------------------------------

void App::handleListDatasets(W& w, R&) {
  auto list = modelForge()->ListDatasets();
  if (!list) return writeErr(w, 500, list.error());
  writeJSON(w, 200, jsonutil::Object().Put("datasets", *list));
}

core::Result<App::Json> App::handleCreateDataset(R& r, const CreateDatasetRequest& body) {
  // Just these three fields reach the store; examples are added later, one at a time, through
  // handleAddExample.
  return encoded(modelForge()->CreateDataset(body.name, body.personality_id, body.tags), 400);
}

core::Result<App::Json> App::handleGetDataset(R& r) {
  return encoded(modelForge()->GetDataset(httpserver::Param(r, "id")), 404);
}

core::Result<App::Json> App::handleValidateDataset(R& r) {
  // The 404 is for a failed call, such as an unknown dataset. The findings themselves travel in
  // "ok" and "issues" of a 200 reply.
  return encoded(modelForge()->ValidateDataset(httpserver::Param(r, "id")), 404);
}

void App::handleExportDataset(W& w, R& r) {
  auto jsonl = modelForge()->ExportJSONL(httpserver::Param(r, "id"));
  if (!jsonl) return writeErr(w, 404, jsonl.error());
  // The JSONL text is sent as one string inside a JSON object, so its quotes and newlines are
  // escaped a second time. A client must decode the reply before saving it as a file.
  writeJSON(w, 200, jsonutil::Object().Put("jsonl", *jsonl));
}

core::Result<App::Json> App::handleAddExample(R& r, const modelforge::DatasetExample& body) {
  // The reply is the changed dataset with its examples, not the new example alone.
  return encoded(modelForge()->AddExample(httpserver::Param(r, "id"), body), 400);
}

core::Result<App::Json> App::handleDeleteExample(R& r) {
  // Dataset id first, example id second. Both are read from the route in the same way, so a swap
  // would compile and then look up the wrong records.
  return encoded(
      modelForge()->DeleteExample(httpserver::Param(r, "id"), httpserver::Param(r, "exampleId")),
      400);
}

// ---- Training jobs ---------------------------------------------------------

void App::handleListJobs(W& w, R&) {
  auto list = modelForge()->ListJobs();
  if (!list) return writeErr(w, 500, list.error());
  writeJSON(w, 200, jsonutil::Object().Put("jobs", *list));
}

core::Result<App::Json> App::handleCreateJob(R& r, const modelforge::TrainingJob& body) {
  return encoded(modelForge()->CreateJob(body), 400);
}

core::Result<App::Json> App::handleUpdateJob(R& r, const modelforge::TrainingJob& body) {
  return encoded(modelForge()->UpdateJob(httpserver::Param(r, "id"), body), 400);
}

core::Result<App::Json> App::handlePrepareJob(R& r) {
  // A refusal is a 400 because the client can mend it: a "lora" job without a dataset fails, and
  // passes once handleUpdateJob has set one.
  return encoded(modelForge()->PrepareJob(httpserver::Param(r, "id")), 400);
}

// ---- Forge packages into the workspace -------------------------------------

core::Result<App::Json> App::handleExportPersonalityPackage(R& r,
                                                            packages::LocalRegistry& registry) {
  // The package is built from the forge's records first, and the registry is touched only if that
  // worked, so an unknown id writes nothing to the workspace.
  auto pkg = modelForge()->PersonalityPackage(httpserver::Param(r, "id"));
  if (!pkg) return FailWith(400, pkg.error());
  return encoded(registry.WritePackage(r.ctx(), pkg->files, packages::kSourceLocal, pkg->manifest),
                 400);
}

core::Result<App::Json> App::handleExportDatasetPackage(R& r, packages::LocalRegistry& registry) {
  auto pkg = modelForge()->DatasetPackage(httpserver::Param(r, "id"));
  if (!pkg) return FailWith(400, pkg.error());
  // The reply is the registry's record of the installed package, with its id and path, rather than
  // the manifest that was passed in.
  return encoded(registry.WritePackage(r.ctx(), pkg->files, packages::kSourceLocal, pkg->manifest),
                 400);
}

}  // namespace quendaldesktop
