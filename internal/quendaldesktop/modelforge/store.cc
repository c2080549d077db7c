/*
 * Keeps personalities, datasets and training jobs as JSON lists, one file per kind, in one folder.
 * Nothing is cached: each call takes mu_, loads the whole list, works on it and, for a change,
 * writes the whole list back. Lookups go through find and edits of an existing record through
 * mutate, while the create calls and DeletePersonality do their own load and save. The lock must
 * be held from load to save, or two changes at once could overwrite each other.
 */
#include "internal/quendaldesktop/modelforge/store.h"

#include "internal/quendaldesktop/modelforge/redact.h"
#include "internal/shared/core/files.h"
#include "internal/shared/core/strings.h"
#include "internal/shared/core/timefmt.h"
#include "internal/shared/core/uuid.h"

namespace modelforge {
namespace {

std::string nowTS() { return core::FormatRFC3339(core::Now()); }

bool blank(std::string_view s) { return core::TrimSpace(s).empty(); }

}  // namespace

std::shared_ptr<Store> New(std::string dir) { return std::make_shared<Store>(std::move(dir)); }

std::string Store::path(std::string_view file) const { return core::JoinPath(dir_, file); }

// A missing or empty file is an empty list; other failures are returned and
// the file is left as it is.
template <typename T>
core::Result<std::vector<T>> Store::load(std::string_view file) {
  // Takes no lock itself; the caller must hold mu_.
  std::vector<T> out;
  auto j = TRY(jsonutil::ReadFile(path(file)));
  if (j) TRY(jsonutil::Decode(*j, out));
  return out;
}

// Replaces the whole file with records, so the caller passes the full list and holds mu_ since
// loading it. The folder is created first, which lets the first save work in a new place.
template <typename T>
core::Status Store::save(std::string_view file, const std::vector<T>& records) {
  TRY(core::MkdirAll(dir_, 0755));
  return jsonutil::WriteFile(path(file), jsonutil::Encode(records), 0644);
}

template <typename T>
core::Result<T> Store::find(std::string_view file, std::string_view id, const char* not_found) {
  std::lock_guard lock(mu_);
  auto all = TRY(load<T>(file));
  for (auto& r : all) {
    // Returns the first match. Moving it out is fine because the loaded list is a local copy about
    // to be dropped.
    if (r.id == id) return std::move(r);
  }
  return core::Fail(not_found);
}

// Edits one record in a single load, change and save under the lock. change runs with mu_ held, so
// it should work on the record it is given and not call back into the store.
template <typename T, typename Fn>
core::Result<T> Store::mutate(std::string_view file, std::string_view id, const char* not_found,
                              Fn&& change) {
  std::lock_guard lock(mu_);
  auto all = TRY(load<T>(file));
  for (auto& r : all) {
    if (r.id != id) continue;
    // An error from change returns here, before the save, so the file and the timestamp stay as
    // they were.
    TRY(change(r));
    // Set after change, because UpdatePersonality replaces the whole record, including updated_at,
    // with the caller's values.
    r.updated_at = nowTS();
    TRY(save(file, all));
    return r;
  }
  return core::Fail(not_found);
}

// ---- Personalities ---------------------------------------------------------

core::Result<std::vector<Personality>> Store::ListPersonalities() {
  std::lock_guard lock(mu_);
  return load<Personality>(kPersonalitiesFile);
}

core::Result<Personality> Store::GetPersonality(std::string_view id) {
  return find<Personality>(kPersonalitiesFile, id, "personality not found");
}

core::Result<Personality> Store::CreatePersonality(const Personality& p) {
  // Checked before the lock and the file are touched.
  if (blank(p.name)) return core::Fail("personality name is required");
  std::lock_guard lock(mu_);
  auto all = TRY(load<Personality>(kPersonalitiesFile));
  Personality stored = p;
  // The id and both timestamps are replaced, whatever the caller put in them.
  stored.id = core::NewUUID();
  stored.created_at = stored.updated_at = nowTS();
  all.push_back(stored);
  TRY(save(kPersonalitiesFile, all));
  return stored;
}

// Replaces the record as a whole: a field left empty in p is cleared, not kept. The name is
// checked inside the change, so an unknown id is reported before a blank name.
core::Result<Personality> Store::UpdatePersonality(std::string_view id, const Personality& p) {
  return mutate<Personality>(kPersonalitiesFile, id, "personality not found",
                             [&](Personality& old) -> core::Status {
                               if (blank(p.name)) return core::Fail("personality name is required");
                               Personality stored = p;
                               // The id and creation time must be copied from old before the
                               // assignment below overwrites it.
                               stored.id = old.id;
                               stored.created_at = old.created_at;
                               old = std::move(stored);
                               return {};
                             });
}

core::Status Store::DeletePersonality(std::string_view id) {
  std::lock_guard lock(mu_);
  auto all = TRY(load<Personality>(kPersonalitiesFile));
  size_t removed = std::erase_if(all, [&](const Personality& p) { return p.id == id; });
  // Nothing matched, so the file is not rewritten.
  if (removed == 0) return core::Fail("personality not found");
  return save(kPersonalitiesFile, all);
}

// ---- Datasets --------------------------------------------------------------

core::Result<std::vector<DatasetView>> Store::ListDatasets() {
  std::lock_guard lock(mu_);
  auto all = TRY(load<Dataset>(kDatasetsFile));
  std::vector<DatasetView> out;
  out.reserve(all.size());
  for (const auto& d : all) out.push_back(view(d));
  return out;
}

core::Result<Dataset> Store::GetDataset(std::string_view id) {
  return find<Dataset>(kDatasetsFile, id, "dataset not found");
}

core::Result<Dataset> Store::CreateDataset(std::string_view name, std::string_view personality_id,
                                           const std::vector<std::string>& tags) {
  if (blank(name)) return core::Fail("dataset name is required");
  std::lock_guard lock(mu_);
  auto all = TRY(load<Dataset>(kDatasetsFile));
  Dataset d;
  d.id = core::NewUUID();
  d.name = name;
  // Stored as given, without looking the personality up.
  d.personality_id = personality_id;
  d.tags = tags;
  d.created_at = d.updated_at = nowTS();
  all.push_back(d);
  TRY(save(kDatasetsFile, all));
  return d;
}

core::Result<Dataset> Store::AddExample(std::string_view dataset_id,
                                        const DatasetExample& example) {
  // Refused before the dataset is looked up, so this error comes first even for an unknown id.
  if (example.messages.empty()) return core::Fail("example needs at least one message");
  return mutate<Dataset>(kDatasetsFile, dataset_id, "dataset not found",
                         [&](Dataset& d) -> core::Status {
                           DatasetExample e = example;
                           e.id = core::NewUUID();
                           // Masks before the example joins the dataset, so the masked text is
                           // what gets saved and returned. Roles are not checked here;
                           // ValidateDataset reports bad ones.
                           for (auto& m : e.messages) m.content = RedactSecrets(m.content);
                           d.examples.push_back(std::move(e));
                           return {};
                         });
}

core::Result<Dataset> Store::DeleteExample(std::string_view dataset_id,
                                           std::string_view example_id) {
  return mutate<Dataset>(
      kDatasetsFile, dataset_id, "dataset not found", [&](Dataset& d) -> core::Status {
        size_t removed =
            std::erase_if(d.examples, [&](const DatasetExample& e) { return e.id == example_id; });
        // Failing here keeps mutate from saving and from moving updated_at.
        if (removed == 0) return core::Fail("example not found");
        return {};
      });
}

// ---- Training jobs ---------------------------------------------------------

core::Result<std::vector<TrainingJob>> Store::ListJobs() {
  std::lock_guard lock(mu_);
  return load<TrainingJob>(kJobsFile);
}

core::Result<TrainingJob> Store::CreateJob(const TrainingJob& job) {
  if (blank(job.name)) return core::Fail("job name is required");
  if (!validMethod(job.method)) {
    return core::Fail("invalid training method: " + core::GoQuote(job.method));
  }
  std::lock_guard lock(mu_);
  auto all = TRY(load<TrainingJob>(kJobsFile));
  TrainingJob stored = job;
  stored.id = core::NewUUID();
  // A new job starts as a draft whatever status the caller sent; PrepareJob is what makes it
  // ready.
  stored.status = kJobDraft;
  stored.created_at = stored.updated_at = nowTS();
  all.push_back(stored);
  TRY(save(kJobsFile, all));
  return stored;
}

// The patch follows two rules. A blank name, an unknown method or an empty base model keeps the
// old value without an error. The personality, dataset and output path are overwritten even when
// empty, so a caller must send their current values to keep them. The patch's id, status and
// timestamps are ignored.
core::Result<TrainingJob> Store::UpdateJob(std::string_view id, const TrainingJob& patch) {
  return mutate<TrainingJob>(kJobsFile, id, "job not found", [&](TrainingJob& j) -> core::Status {
    if (!blank(patch.name)) j.name = patch.name;
    if (validMethod(patch.method)) j.method = patch.method;
    if (!patch.base_model.empty()) j.base_model = patch.base_model;
    j.personality_id = patch.personality_id;
    j.dataset_id = patch.dataset_id;
    j.output_path = patch.output_path;
    return {};
  });
}

core::Result<TrainingJob> Store::PrepareJob(std::string_view id) {
  return mutate<TrainingJob>(kJobsFile, id, "job not found", [](TrainingJob& j) -> core::Status {
    // Prompt-only jobs may go without a dataset. For the other methods a filled-in id is enough;
    // the dataset itself is not looked up.
    if (j.method != kMethodPromptOnly && blank(j.dataset_id)) {
      return core::Fail("a dataset is required for LoRA/QLoRA jobs");
    }
    if (blank(j.base_model)) return core::Fail("a base model is required");
    // Reached when the checks pass; a failed check leaves the stored status alone. Preparing a
    // ready job again succeeds and renews updated_at.
    j.status = kJobReady;
    return {};
  });
}

}  // namespace modelforge
