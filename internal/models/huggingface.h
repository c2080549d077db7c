// The catalog of a list of Hugging Face repositories, read from the Hub's
// model API: every allowed ".gguf" file of a repository is one entry.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/models/catalog.h"
#include "internal/shared/jsonutil/json.h"

namespace models {

inline constexpr std::string_view kHuggingFaceHubRoot = "https://huggingface.co";

struct HuggingFaceConfig {
  bool enabled = false;
  std::vector<std::string> repos;           // "owner/name"
  std::vector<std::string> allowed_quants;  // empty allows every file
  std::string token;                        // optional bearer token
  std::string base_url;                     // blank: kHuggingFaceHubRoot
};

class HuggingFaceProvider : public Provider {
 public:
  // Takes a configuration normalised by NewHuggingFaceProvider.
  explicit HuggingFaceProvider(HuggingFaceConfig cfg);
  core::Result<std::vector<ModelRelease>> ListModels(const core::ContextPtr& ctx) override;
  std::string Name() const override { return "huggingface"; }
  const HuggingFaceConfig& config() const { return cfg_; }

 private:
  core::Result<std::vector<ModelRelease>> listRepo(const core::ContextPtr& ctx,
                                                   const std::string& repo);
  HuggingFaceConfig cfg_;
};

// No provider when disabled or when no repository remains.
std::shared_ptr<HuggingFaceProvider> NewHuggingFaceProvider(HuggingFaceConfig cfg);

// Helpers, exposed for tests.
std::vector<std::string> normalizeHFRepos(const std::vector<std::string>& list);
std::vector<std::string> normalizeHFQuants(const std::vector<std::string>& list);
bool hfAllowedQuant(std::string_view filename, const std::vector<std::string>& allowed);
bool hfModelGated(const jsonutil::Json& value);
// Go's url.PathEscape: one path segment, "/" escaped too.
std::string pathEscape(std::string_view segment);
std::string repoPath(std::string_view repo);
std::string hfDownloadURL(std::string_view base_url, std::string_view repo,
                          std::string_view filename);
std::vector<std::string> sanitizeTags(const std::vector<std::string>& list);
std::vector<std::string> uniqueStrings(const std::vector<std::string>& list);
std::string humanizeHFRepo(std::string_view repo);
std::string inferParameterSize(std::string_view repo, std::string_view filename);
std::string hfDescription(std::string_view label, std::string_view base_model,
                          int64_t context_length);
std::string firstNonEmpty(const std::vector<std::string>& values);

}  // namespace models
