// The app-wide model forge store: personalities.json, datasets.json and
// jobs.json in one folder, each a JSON array in insertion order. Every
// operation rereads what it needs and rewrites a changed file whole under
// one mutex; records are handed out as copies.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/quendaldesktop/modelforge/records.h"
#include "internal/quendaldesktop/packages/manifest.h"
#include "internal/quendaldesktop/packages/registry.h"
#include "internal/shared/core/error.h"

namespace modelforge {

inline constexpr std::string_view kPersonalitiesFile = "personalities.json";
inline constexpr std::string_view kDatasetsFile = "datasets.json";
inline constexpr std::string_view kJobsFile = "jobs.json";

// The runtimes a forge package names.
inline constexpr std::string_view packageRuntimes[] = {"openai-compatible", "llama.cpp"};

// The files and manifest of a package built from a forge record.
struct Package {
  packages::Files files;
  packages::Manifest manifest;
};

class Store {
 public:
  // The folder is created on the first write.
  explicit Store(std::string dir) : dir_(std::move(dir)) {}
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const std::string& dir() const { return dir_; }

  core::Result<std::vector<Personality>> ListPersonalities();
  core::Result<Personality> GetPersonality(std::string_view id);
  core::Result<Personality> CreatePersonality(const Personality& p);
  core::Result<Personality> UpdatePersonality(std::string_view id, const Personality& p);
  core::Status DeletePersonality(std::string_view id);

  core::Result<std::vector<DatasetView>> ListDatasets();
  core::Result<Dataset> GetDataset(std::string_view id);
  core::Result<Dataset> CreateDataset(std::string_view name, std::string_view personality_id,
                                      const std::vector<std::string>& tags);
  // The example gets a new id and its contents pass RedactSecrets.
  core::Result<Dataset> AddExample(std::string_view dataset_id, const DatasetExample& example);
  core::Result<Dataset> DeleteExample(std::string_view dataset_id, std::string_view example_id);

  core::Result<std::vector<TrainingJob>> ListJobs();
  core::Result<TrainingJob> CreateJob(const TrainingJob& job);
  // Name, method and base model change only when given (a valid method);
  // personality, dataset and output path are always replaced.
  core::Result<TrainingJob> UpdateJob(std::string_view id, const TrainingJob& patch);
  // Marks a complete job "ready".
  core::Result<TrainingJob> PrepareJob(std::string_view id);

  // Exports.
  core::Result<ValidationResult> ValidateDataset(std::string_view id);
  // One compact JSON line per example; "" without examples.
  core::Result<std::string> ExportJSONL(std::string_view id);
  core::Result<Package> PersonalityPackage(std::string_view id);
  core::Result<Package> DatasetPackage(std::string_view id);

 private:
  std::string path(std::string_view file) const;
  template <typename T>
  core::Result<std::vector<T>> load(std::string_view file);
  template <typename T>
  core::Status save(std::string_view file, const std::vector<T>& records);
  // The first record with the id, or the not-found error.
  template <typename T>
  core::Result<T> find(std::string_view file, std::string_view id, const char* not_found);
  // Applies a change to the first record with the id, sets its update time
  // and rewrites the file; nothing is written when the change fails.
  template <typename T, typename Fn>
  core::Result<T> mutate(std::string_view file, std::string_view id, const char* not_found,
                         Fn&& change);

  std::string dir_;
  std::mutex mu_;
};

std::shared_ptr<Store> New(std::string dir);

// Lower-case ASCII letters and digits, other runs turned into one "-".
std::string slug(std::string_view text);
// The slug of the name, else of the id, else "package".
std::string packageID(std::string_view id, std::string_view name);

}  // namespace modelforge
