// The model forge routes: personalities, datasets and their examples,
// training jobs, publish targets, the Python check, and the forge package
// builders that install into the workspace.
#include "internal/quendaldesktop/app.h"
#include "internal/quendaldesktop/modelforge/publish.h"
#include "internal/quendaldesktop/modelforge/store.h"
#include "internal/quendaldesktop/packages/registry.h"
#include "internal/quendaldesktop/reply/reply.h"
#include "internal/quendaldesktop/workspacescope/scope.h"

namespace quendaldesktop {
namespace {

struct createDatasetRequest {
  std::string name;
  std::string personality_id;
  std::vector<std::string> tags;
};

core::Status FromJson(const jsonutil::Json& j, createDatasetRequest& r) {
  jsonutil::ObjectReader rd(j);
  rd("name", r.name)("personalityId", r.personality_id)("tags", r.tags);
  return rd.status();
}

// Decodes the body into a record and answers 400 when that fails.
template <typename T>
bool decodeBody(App::W& w, App::R& r, T& out) {
  if (auto st = readJSON(r, out); !st) {
    writeErr(w, 400, st.error());
    return false;
  }
  return true;
}

// A record or its error with the given status.
template <typename T>
void reply(App::W& w, const core::Result<T>& result, int fail_status) {
  if (!result) return writeErr(w, fail_status, result.error());
  writeJSON(w, 200, jsonutil::Encode(*result));
}

}  // namespace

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
  if (!list) return writeErr(w, 500, list.error());
  writeJSON(w, 200, jsonutil::Object().Put("personalities", *list));
}

void App::handleCreatePersonality(W& w, R& r) {
  modelforge::Personality body;
  if (!decodeBody(w, r, body)) return;
  reply(w, modelForge()->CreatePersonality(body), 400);
}

void App::handleUpdatePersonality(W& w, R& r) {
  modelforge::Personality body;
  if (!decodeBody(w, r, body)) return;
  reply(w, modelForge()->UpdatePersonality(httpserver::Param(r, "id"), body), 400);
}

void App::handleDeletePersonality(W& w, R& r) {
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

void App::handleCreateDataset(W& w, R& r) {
  createDatasetRequest body;
  if (!decodeBody(w, r, body)) return;
  reply(w, modelForge()->CreateDataset(body.name, body.personality_id, body.tags), 400);
}

void App::handleGetDataset(W& w, R& r) {
  reply(w, modelForge()->GetDataset(httpserver::Param(r, "id")), 404);
}

void App::handleValidateDataset(W& w, R& r) {
  reply(w, modelForge()->ValidateDataset(httpserver::Param(r, "id")), 404);
}

void App::handleExportDataset(W& w, R& r) {
  auto jsonl = modelForge()->ExportJSONL(httpserver::Param(r, "id"));
  if (!jsonl) return writeErr(w, 404, jsonl.error());
  writeJSON(w, 200, jsonutil::Object().Put("jsonl", *jsonl));
}

void App::handleAddExample(W& w, R& r) {
  modelforge::DatasetExample body;
  if (!decodeBody(w, r, body)) return;
  reply(w, modelForge()->AddExample(httpserver::Param(r, "id"), body), 400);
}

void App::handleDeleteExample(W& w, R& r) {
  reply(w,
        modelForge()->DeleteExample(httpserver::Param(r, "id"), httpserver::Param(r, "exampleId")),
        400);
}

// ---- Training jobs ---------------------------------------------------------

void App::handleListJobs(W& w, R&) {
  auto list = modelForge()->ListJobs();
  if (!list) return writeErr(w, 500, list.error());
  writeJSON(w, 200, jsonutil::Object().Put("jobs", *list));
}

void App::handleCreateJob(W& w, R& r) {
  modelforge::TrainingJob body;
  if (!decodeBody(w, r, body)) return;
  reply(w, modelForge()->CreateJob(body), 400);
}

void App::handleUpdateJob(W& w, R& r) {
  modelforge::TrainingJob body;
  if (!decodeBody(w, r, body)) return;
  reply(w, modelForge()->UpdateJob(httpserver::Param(r, "id"), body), 400);
}

void App::handlePrepareJob(W& w, R& r) {
  reply(w, modelForge()->PrepareJob(httpserver::Param(r, "id")), 400);
}

// ---- Forge packages into the workspace -------------------------------------

void App::handleExportPersonalityPackage(W& w, R& r) {
  auto registry = scope_->PackagesOr(w);
  if (!registry) return;
  auto pkg = modelForge()->PersonalityPackage(httpserver::Param(r, "id"));
  if (!pkg) return writeErr(w, 400, pkg.error());
  reply(w, registry->WritePackage(r.ctx(), pkg->files, packages::kSourceLocal, pkg->manifest), 400);
}

void App::handleExportDatasetPackage(W& w, R& r) {
  auto registry = scope_->PackagesOr(w);
  if (!registry) return;
  auto pkg = modelForge()->DatasetPackage(httpserver::Param(r, "id"));
  if (!pkg) return writeErr(w, 400, pkg.error());
  reply(w, registry->WritePackage(r.ctx(), pkg->files, packages::kSourceLocal, pkg->manifest), 400);
}

}  // namespace quendaldesktop
