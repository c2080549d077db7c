/*
 * Fetches one release by its tag from the GitHub REST API and turns its model files into catalog
 * entries. NewGitHubReleaseProvider refuses a blank configuration, so ListModels can build its
 * address without checking the parts again. One call makes one request, and a transport error, a
 * status other than 200, a broken body or bad JSON each end it with an error. StatusDetail, which
 * words the failed status, also serves the Hugging Face provider.
 */
#include "internal/models/github.h"

#include <fmt/core.h>

#include "internal/models/metadata.h"
#include "internal/shared/core/strings.h"
#include "internal/shared/httpclient/httpclient.h"
#include "internal/shared/secrets/secrets.h"

namespace models {
namespace {

constexpr size_t kErrorBodyBytes = 512;

struct Asset {
  std::string name;
  int64_t size = 0;
  std::string browser_download_url;
  std::string digest;
};

core::Status FromJson(const jsonutil::Json& j, Asset& a) {
  jsonutil::ObjectReader r(j);
  r("name", a.name)("size", a.size)("browser_download_url", a.browser_download_url)("digest",
                                                                                    a.digest);
  return r.status();
}

struct Release {
  std::string tag_name;
  std::vector<Asset> assets;
};

core::Status FromJson(const jsonutil::Json& j, Release& rel) {
  jsonutil::ObjectReader r(j);
  r("tag_name", rel.tag_name)("assets", rel.assets);
  return r.status();
}

}  // namespace

std::string StatusDetail(const httpclient::Request& req, const std::string& status_line,
                         const std::string& body) {
  // Masked a little past the cut, so a secret the cut would split is seen
  // whole first.
  constexpr size_t kMaskMargin = 1024;
  // The order is mask, cut, trim. Of a 5000-byte body the first 1536 bytes are masked, and at most
  // 512 bytes of that result are kept; cutting to 512 first could leave the start of a secret that
  // no longer matches.
  std::string masked =
      secrets::Mask(std::string_view(body).substr(0, kErrorBodyBytes + kMaskMargin),
                    httpclient::RequestSecrets(req));
  std::string_view head(masked);
  if (head.size() > kErrorBodyBytes) head = head.substr(0, kErrorBodyBytes);
  return status_line + ": " + std::string(core::TrimSpace(head));
}

GitHubReleaseProvider::GitHubReleaseProvider(GitHubReleaseConfig cfg) : cfg_(std::move(cfg)) {}

std::shared_ptr<GitHubReleaseProvider> NewGitHubReleaseProvider(GitHubReleaseConfig cfg) {
  // The enabled flag is not looked at here; a caller that gets a provider has to heed it itself.
  if (core::TrimSpace(cfg.owner).empty() || core::TrimSpace(cfg.repo).empty() ||
      core::TrimSpace(cfg.tag).empty()) {
    return nullptr;
  }
  return std::make_shared<GitHubReleaseProvider>(std::move(cfg));
}

core::Result<std::vector<ModelRelease>> GitHubReleaseProvider::ListModels(
    const core::ContextPtr& ctx) {
  // Trailing slashes go, since the format below adds its own after the root.
  std::string root(core::TrimRightChars(
      core::TrimSpace(cfg_.api_base_url).empty() ? kGitHubAPIRoot : cfg_.api_base_url, "/"));
  httpclient::Request req;
  req.url = fmt::format("{}/repos/{}/{}/releases/tags/{}", root, cfg_.owner, cfg_.repo, cfg_.tag);
  req.headers = {"Accept: application/vnd.github+json", "User-Agent: zorvak-manager"};
  req.timeout = kProviderTimeout;
  auto reply = TRY(httpclient::Do(ctx, req));
  if (reply.status != 200) {
    return core::Fail("github release API: " + StatusDetail(req, reply.status_line, reply.body));
  }
  // A reply can have status 200 and still fail while its body is read. Checked before parsing, so
  // the read error is reported rather than a JSON error about a partial text.
  if (reply.body_error) return core::Fail(*reply.body_error);

  Release rel;
  TRY(jsonutil::Unmarshal(reply.body, rel));
  // The tag the API reports wins; the configured one fills in when the reply has none.
  std::string version = rel.tag_name.empty() ? cfg_.tag : rel.tag_name;
  std::vector<ModelRelease> out;
  for (const auto& a : rel.assets) {
    // A release may carry other files too, which are passed over without an error.
    if (!isModelAsset(a.name)) continue;
    out.push_back(
        modelFromFilename(a.name, version, a.browser_download_url, a.size, parseDigest(a.digest)));
  }
  return out;
}

}  // namespace models
