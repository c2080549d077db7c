// The catalog of one release of a catalog repository on GitHub: every
// ".gguf" asset of the release is one entry, its metadata read from the file
// name.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "internal/models/catalog.h"
#include "internal/shared/httpclient/httpclient.h"

namespace models {

inline constexpr std::string_view kGitHubAPIRoot = "https://api.github.com";
inline constexpr std::chrono::seconds kProviderTimeout{30};

struct GitHubReleaseConfig {
  std::string owner;
  std::string repo;
  std::string tag;
  bool enabled = false;
  // The REST API root; blank means kGitHubAPIRoot.
  std::string api_base_url;
};

class GitHubReleaseProvider : public Provider {
 public:
  explicit GitHubReleaseProvider(GitHubReleaseConfig cfg);
  core::Result<std::vector<ModelRelease>> ListModels(const core::ContextPtr& ctx) override;
  std::string Name() const override { return "quendal"; }
  const GitHubReleaseConfig& config() const { return cfg_; }

 private:
  GitHubReleaseConfig cfg_;
};

// No provider when owner, repository or tag is blank.
std::shared_ptr<GitHubReleaseProvider> NewGitHubReleaseProvider(GitHubReleaseConfig cfg);

// "<status line>: <first 512 bytes of the body, trimmed>" for a failed call,
// the request's credentials and every secret form masked.
std::string StatusDetail(const httpclient::Request& req, const std::string& status_line,
                         const std::string& body);

}  // namespace models
