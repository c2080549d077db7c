/*
 * Checks the catalog from the environment up to background refreshing. Settings are read under a
 * controlled set of variables, and a registry is run against two local fake hosts whose hit counts
 * show whether the cache was used. The conversion is compared as a whole JSON text, and the
 * refresher is driven with a registry that counts calls and can block until its context ends.
 */
#include "internal/quendaldesktop/modelcatalog/modelcatalog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>

#include "internal/models/fakecatalog/fakecatalog.h"
#include "internal/shared/testutil/testutil.h"

namespace modelcatalog {
namespace {

using Strings = std::vector<std::string>;
using Env = std::map<std::string, std::optional<std::string>>;

// Holds each variable SettingsFromEnv reads. One missing here would let the value of the machine
// running the tests leak into the results, and SettingsWith would ignore it when a case sets it.
const char* kVars[] = {"MODEL_REGISTRY_GITHUB_OWNER",        "MODEL_REGISTRY_GITHUB_REPO",
                       "MODEL_REGISTRY_GITHUB_TAG",          "QUENDAL_MODEL_CATALOG_TAG",
                       "MODEL_PROVIDER_HUGGINGFACE_ENABLED", "MODEL_PROVIDER_HUGGINGFACE_MODELS",
                       "MODEL_PROVIDER_HUGGINGFACE_QUANTS",  "HUGGINGFACE_TOKEN"};

// Goes through kVars rather than env, so variables a case does not mention are handed over as
// nullopt instead of being left as they are. The guards sit in a vector that lives until the
// return value has been computed, so the settings are read while they are all in place.
Settings SettingsWith(const Env& env) {
  std::vector<std::unique_ptr<testutil::ScopedEnv>> scoped;
  for (const char* k : kVars) {
    auto it = env.find(k);
    scoped.push_back(
        std::make_unique<testutil::ScopedEnv>(k, it == env.end() ? std::nullopt : it->second));
  }
  return SettingsFromEnv();
}

TEST(ModelCatalog, SettingsFromEnvironment) {
  Settings def = SettingsWith({});
  EXPECT_EQ(def.github.owner, kDefaultOwner);
  EXPECT_EQ(def.github.repo, "quendal-models");
  EXPECT_EQ(def.github.tag, "v0.0.1");
  EXPECT_TRUE(def.github.enabled);
  EXPECT_FALSE(def.huggingface_wanted);

  // Cases that expect no Hugging Face stop after hf; the remaining members are then empty and are
  // not compared. The padded values, such as " v2 " and " YES ", show that surrounding blanks do
  // not matter, and "maybe" shows that an unknown word leaves the provider off.
  struct Case {
    std::string name;
    Env env;
    std::string owner, repo, tag;
    bool hf;
    Strings repos, quants;
    std::string token;
  } cases[] = {
      {"overrides",
       {{"MODEL_REGISTRY_GITHUB_OWNER", " me "},
        {"MODEL_REGISTRY_GITHUB_REPO", " cat "},
        {"MODEL_REGISTRY_GITHUB_TAG", " v1 "}},
       "me",
       "cat",
       "v1",
       false},
      {"blank values take defaults",
       {{"MODEL_REGISTRY_GITHUB_OWNER", "  "}, {"MODEL_REGISTRY_GITHUB_TAG", " "}},
       std::string(kDefaultOwner),
       "quendal-models",
       "v0.0.1",
       false},
      {"catalog tag wins",
       {{"MODEL_REGISTRY_GITHUB_TAG", "v1"}, {"QUENDAL_MODEL_CATALOG_TAG", " v2 "}},
       std::string(kDefaultOwner),
       "quendal-models",
       "v2",
       false},
      {"blank catalog tag does not",
       {{"MODEL_REGISTRY_GITHUB_TAG", "v1"}, {"QUENDAL_MODEL_CATALOG_TAG", "  "}},
       std::string(kDefaultOwner),
       "quendal-models",
       "v1",
       false},
      {"enabled",
       {{"MODEL_PROVIDER_HUGGINGFACE_ENABLED", " YES "}, {"HUGGINGFACE_TOKEN", " t "}},
       std::string(kDefaultOwner),
       "quendal-models",
       "v0.0.1",
       true,
       defaultHFRepos,
       defaultHFQuants,
       "t"},
      {"not enabled",
       {{"MODEL_PROVIDER_HUGGINGFACE_ENABLED", "maybe"}},
       std::string(kDefaultOwner),
       "quendal-models",
       "v0.0.1",
       false},
      {"models switch it on",
       {{"MODEL_PROVIDER_HUGGINGFACE_ENABLED", "false"},
        {"MODEL_PROVIDER_HUGGINGFACE_MODELS", " a/b ,, c/d "},
        {"MODEL_PROVIDER_HUGGINGFACE_QUANTS", "q8_0, "}},
       std::string(kDefaultOwner),
       "quendal-models",
       "v0.0.1",
       true,
       {"a/b", "c/d"},
       {"q8_0"},
       ""},
      {"a list of blanks is not blank",
       {{"MODEL_PROVIDER_HUGGINGFACE_MODELS", " , "}},
       std::string(kDefaultOwner),
       "quendal-models",
       "v0.0.1",
       true,
       defaultHFRepos,
       defaultHFQuants,
       ""},
  };
  for (const auto& c : cases) {
    Settings s = SettingsWith(c.env);
    EXPECT_EQ(s.github.owner, c.owner) << c.name;
    EXPECT_EQ(s.github.repo, c.repo) << c.name;
    EXPECT_EQ(s.github.tag, c.tag) << c.name;
    EXPECT_EQ(s.huggingface_wanted, c.hf) << c.name;
    // When the provider is not wanted, SettingsFromEnv leaves its settings untouched, so there is
    // nothing from the environment to compare.
    if (c.hf) {
      EXPECT_TRUE(s.huggingface.enabled) << c.name;
      EXPECT_EQ(s.huggingface.repos, c.repos) << c.name;
      EXPECT_EQ(s.huggingface.allowed_quants, c.quants) << c.name;
      EXPECT_EQ(s.huggingface.token, c.token) << c.name;
      EXPECT_EQ(s.huggingface.base_url, "") << c.name;
    }
  }
  EXPECT_EQ(defaultHFRepos.size(), 3u);
  // Calls the list parser directly for the two outcomes: empty text takes the given defaults,
  // while a blank item between two others is dropped without bringing the defaults in.
  EXPECT_EQ(csvOrDefault("", {"d"}), Strings{"d"});
  EXPECT_EQ(csvOrDefault(" x, ,y ", {"d"}), (Strings{"x", "y"}));
}

TEST(ModelCatalog, RegistryOverFakeHosts) {
  // Each provider gets a host of its own, so hits can be counted separately.
  fakecatalog::Server gh, hf;
  gh.Set("/repos/o/r/releases/tags/v1",
         {.body = R"({"tag_name":"v1","assets":[{"name":"gemma-3-4b-it-Q4_K_M.gguf","size":5,
                     "browser_download_url":"https://dl/g.gguf"}]})"});
  hf.Set("/api/models/a/b", {.body = R"({"siblings":[{"rfilename":"x-Q8_0.gguf"}]})"});
  Settings s;
  s.github = {.owner = "o", .repo = "r", .tag = "v1", .enabled = true, .api_base_url = gh.url()};
  s.huggingface_wanted = true;
  s.huggingface = {.enabled = true, .repos = {"a/b"}, .base_url = hf.url()};
  // Built without a cache path, so no list from an earlier run can stand in for the hosts.
  auto reg = NewRegistryFor(s);
  auto list = reg->ListModels(core::Context::Background(), {.format = "gguf"});
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 2u);
  // The order follows NewRegistryFor, which adds the GitHub provider before the Hugging Face one.
  EXPECT_EQ((*list)[0].provider, "quendal");
  EXPECT_EQ((*list)[1].provider, "huggingface");
  // Cached: a second read does not reach the hosts.
  ASSERT_TRUE(reg->ListModels(core::Context::Background(), {}));
  // The second read used another filter than the first, so one hit per host also shows that the
  // cached list serves differing filters. The counts are checked before the next registry is
  // built, because that one has its own empty cache and asks the Hugging Face host again.
  EXPECT_EQ(gh.Hits("/repos/o/r/releases/tags/v1"), 1);
  EXPECT_EQ(hf.Hits("/api/models/a/b"), 1);

  // A blank tag leaves the GitHub provider out.
  s.github.tag = "";
  list = NewRegistryFor(s)->ListModels(core::Context::Background(), {});
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].provider, "huggingface");
}

TEST(ModelCatalog, ToCatalogModel) {
  models::ModelRelease r;
  r.id = "i";
  r.name = "N";
  r.version = "v";
  r.source = "hugging-face";
  r.provider = "huggingface";
  // Differs from "gguf" on purpose: the expected JSON shows that the entry's own format is not
  // carried over.
  r.format = "ggml";
  r.download_url = "u";
  r.filename = "f.gguf";
  r.sha256 = "s";
  r.size_bytes = 9;
  r.family = "fam";
  r.parameter_size = "7B";
  r.quantization = "Q";
  r.description = "d";
  r.tags = {"t"};
  auto m = ToCatalogModel(r);
  // With no display name set, the name falls back to "N". The provider has no counterpart in the
  // output, and "installed" is false because the conversion does not set it.
  EXPECT_EQ(jsonutil::Marshal(ToJson(m)),
            R"({"id":"i","name":"N","version":"v","runtime":"llama.cpp","format":"gguf",)"
            R"("source":"hugging-face","url":"u","asset":"f.gguf","sha256":"s","sizeBytes":9,)"
            R"("family":"fam","parameterSize":"7B","quantization":"Q","description":"d",)"
            R"("tags":["t"],"installed":false})");
  r.display_name = "Shown";
  EXPECT_EQ(ToCatalogModel(r).name, "Shown");
}

// Stands in for a real registry where only Refresh matters. The counter is atomic because
// refreshes run on several tasks at once; block is a plain bool and so must be set before the
// registry is scheduled.
class CountingRegistry : public models::Registry {
 public:
  core::Result<models::ModelRelease> GetModel(const core::ContextPtr&,
                                              const std::string&) override {
    return core::Fail("none");
  }
  core::Result<std::vector<models::ModelRelease>> ListModels(const core::ContextPtr&,
                                                             const models::ModelFilter&) override {
    return std::vector<models::ModelRelease>{};
  }
  core::Status Refresh(const core::ContextPtr& ctx) override {
    // Counted before ctx is looked at, so a refresh that begins after cancellation still adds to
    // the total. The test needs this, as it calls Shutdown right after scheduling.
    refreshes++;
    if (block) ctx->Wait();  // until the deadline or Shutdown
    // Reports the ended context as a failure, which takes the blocked refresh through the logging
    // branch of Schedule.
    if (auto err = ctx->Err()) return core::Fail(*err);
    return {};
  }
  std::atomic<int> refreshes{0};
  bool block = false;
};

TEST(ModelCatalog, BackgroundRefresher) {
  auto quick = std::make_shared<CountingRegistry>();
  auto stuck = std::make_shared<CountingRegistry>();
  stuck->block = true;
  {
    BackgroundRefresher r;
    for (int i = 0; i < 5; ++i) r.Schedule(quick);  // not de-duplicated
    r.Schedule(stuck);
    r.Schedule(nullptr);
    // The counts are stable from here on because the tasks have been joined; reading them earlier
    // would race with refreshes still to run. Without the cancellation, the stuck one would hold
    // the test until its 45-second limit.
    r.Shutdown();  // ends the stuck refresh and joins every task
    EXPECT_EQ(quick->refreshes, 5);
    EXPECT_EQ(stuck->refreshes, 1);
    // The check right after can only catch a refresh that has already run. The end of the scope
    // then calls Shutdown a second time through the destructor.
    r.Schedule(quick);  // after Shutdown nothing starts
    EXPECT_EQ(quick->refreshes, 5);
  }
}

}  // namespace
}  // namespace modelcatalog
