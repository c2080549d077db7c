/*
 * Turns environment variables into provider settings, the settings into a registry, and registry
 * entries into the form the API shows. NewDefaultRegistry chains the first two steps, while
 * NewRegistryFor can be given settings directly. BackgroundRefresher runs registry refreshes on
 * tasks whose lifetime it owns, so they end no later than it does.
 */
#include "internal/quendaldesktop/modelcatalog/modelcatalog.h"

#include "internal/shared/core/environ.h"
#include "internal/shared/core/log.h"
#include "internal/shared/core/strings.h"
#include "internal/shared/env/env.h"

namespace modelcatalog {

// The extern declarations in the header give these constants external linkage; a namespace-scope
// const would otherwise be local to this source file.
const std::vector<std::string> defaultHFRepos = {
    "ggml-org/gemma-3n-E4B-it-GGUF",
    "unsloth/gemma-3-4b-it-GGUF",
    "unsloth/gemma-3-12b-it-GGUF",
};

const std::vector<std::string> defaultHFQuants = {"Q4_K_M", "Q4_0", "Q5_K_M", "Q8_0"};

// Items are trimmed and keep their case and order: " a/b ,, c/d " gives "a/b" and "c/d". Text with
// nothing but commas and blanks, such as " , ", yields no item and so falls through to the
// defaults.
std::vector<std::string> csvOrDefault(std::string_view text,
                                      const std::vector<std::string>& defaults) {
  std::string_view t = core::TrimSpace(text);
  if (!t.empty()) {
    std::vector<std::string> out;
    for (const auto& item : core::Split(t, ",")) {
      std::string_view v = core::TrimSpace(item);
      if (!v.empty()) out.emplace_back(v);
    }
    if (!out.empty()) return out;
  }
  return defaults;
}

Settings SettingsFromEnv() {
  Settings s;
  s.github.owner =
      core::TrimSpaceCopy(env::String("MODEL_REGISTRY_GITHUB_OWNER", std::string(kDefaultOwner)));
  s.github.repo =
      core::TrimSpaceCopy(env::String("MODEL_REGISTRY_GITHUB_REPO", std::string(kDefaultRepo)));
  std::string tag = core::TrimSpaceCopy(env::String("QUENDAL_MODEL_CATALOG_TAG", ""));
  // Trimming comes before this test, so a blank QUENDAL_MODEL_CATALOG_TAG does not hide
  // MODEL_REGISTRY_GITHUB_TAG.
  if (tag.empty()) {
    tag = core::TrimSpaceCopy(env::String("MODEL_REGISTRY_GITHUB_TAG", std::string(kDefaultTag)));
  }
  s.github.tag = tag;
  s.github.enabled = true;

  std::string hf_models = core::Getenv("MODEL_PROVIDER_HUGGINGFACE_MODELS");
  // Naming models is enough to switch the provider on, even when the enabled variable says false.
  // A value of " , " counts too, since it is not blank after trimming, and then selects the
  // default repositories.
  s.huggingface_wanted =
      env::Bool("MODEL_PROVIDER_HUGGINGFACE_ENABLED", false) || !core::TrimSpace(hf_models).empty();
  if (s.huggingface_wanted) {
    s.huggingface.enabled = true;
    s.huggingface.repos = csvOrDefault(hf_models, defaultHFRepos);
    s.huggingface.allowed_quants =
        csvOrDefault(core::Getenv("MODEL_PROVIDER_HUGGINGFACE_QUANTS"), defaultHFQuants);
    s.huggingface.token = core::TrimSpaceCopy(core::Getenv("HUGGINGFACE_TOKEN"));
  }
  return s;
}

models::RegistryPtr NewRegistryFor(const Settings& s, const std::string& cache_path) {
  std::vector<models::ProviderPtr> providers;
  providers.push_back(models::NewGitHubReleaseProvider(s.github));
  if (s.huggingface_wanted) providers.push_back(models::NewHuggingFaceProvider(s.huggingface));
  return models::NewRegistry(std::move(providers),
                             {.cache_ttl = kCacheTTL, .cache_path = cache_path});
}

models::RegistryPtr NewDefaultRegistry(const std::string& cache_path) {
  return NewRegistryFor(SettingsFromEnv(), cache_path);
}

quendaldesktop::models::Model ToCatalogModel(const models::ModelRelease& m) {
  quendaldesktop::models::Model out;
  out.id = m.id;
  out.name = m.display_name.empty() ? m.name : m.display_name;
  out.version = m.version;
  out.runtime = "llama.cpp";
  out.format = "gguf";
  out.source = m.source;
  out.url = m.download_url;
  out.asset = m.filename;
  out.sha256 = m.sha256;
  out.size_bytes = m.size_bytes;
  out.family = m.family;
  out.parameter_size = m.parameter_size;
  out.quantization = m.quantization;
  out.description = m.description;
  out.tags = m.tags;
  return out;
}

BackgroundRefresher::~BackgroundRefresher() { Shutdown(); }

void BackgroundRefresher::Schedule(models::RegistryPtr registry, std::chrono::nanoseconds limit) {
  if (!registry) return;
  // The task holds its own reference to the registry, so the caller may drop theirs. The deadline
  // is set inside the task and therefore counts from when it runs, not from the call. A failure is
  // only logged, as nobody waits for the result.
  tasks_.Go([registry, limit](const core::ContextPtr& parent) {
    core::ScopedContext ctx(core::WithTimeout(parent, limit));
    if (auto st = registry->Refresh(ctx.get()); !st) {
      core::Logf("background model catalog refresh: {}", st.error().message());
    }
  });
}

void BackgroundRefresher::Shutdown() {
  // Stop must come first: Wait alone would last until the running refreshes finish or reach their
  // own deadlines. The destructor calls this again after an explicit Shutdown, so repeating it has
  // to stay harmless.
  tasks_.Stop();
  tasks_.Wait();
}

}  // namespace modelcatalog
