/*
 * Drives the model routes end to end: each test builds an App in a temporary folder, calls it
 * through RouteCaller and compares the replies. The catalog comes from a registry that reads a
 * release from a fake host, which can fail, hold back a reply and count requests; with no registry
 * the catalog is empty. AppWithCatalog, ReleaseRegistry and ReleaseJSON set this up, and
 * WaitDownload polls the page because downloads run in the background. Where saved data matters, a
 * second App over the same folder stands for the next start of the program.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "internal/models/fakecatalog/fakecatalog.h"
#include "internal/models/registry.h"
#include "internal/quendaldesktop/agents/profile.h"
#include "internal/quendaldesktop/app_options.h"
#include "internal/quendaldesktop/config/file_store.h"
#include "internal/quendaldesktop/handlers_testing.h"
#include "internal/quendaldesktop/llama/llama.h"
#include "internal/quendaldesktop/llama/testsupport.h"
#include "internal/quendaldesktop/modelcatalog/modelcatalog.h"
#include "internal/quendaldesktop/models/manager.h"
#include "internal/quendaldesktop/models/sha256.h"
#include "internal/quendaldesktop/runtime_testing.h"
#include "internal/shared/core/files.h"
#include "internal/shared/testutil/testutil.h"

namespace quendaldesktop {
namespace {

// Keys come in the order in which the reply holds them, so comparing the result checks the order
// as well as which optional keys are missing.
std::vector<std::string> Keys(const jsonutil::Json& j) {
  std::vector<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}

std::string HexSha(std::string_view data) {
  models::Sha256 h;
  h.Update(data);
  return h.HexDigest();
}

// An App whose catalog registry is the given one (none: no registry).
std::shared_ptr<App> AppWithCatalog(const std::string& appdir,
                                    std::shared_ptr<::models::Registry> registry,
                                    ModelCatalogTimings timings = {
                                        .registry_read = std::chrono::seconds(30),
                                        .background_refresh = std::chrono::seconds(30)}) {
  processservices::ProcessStores stores;
  stores.model_catalog = std::move(registry);
  AppOptions opts;
  opts.catalog_timings = timings;
  return App::NewApp(appdir, "", false, processservices::ProcessServices::New(appdir, &stores),
                     opts);
}

// A catalog of one GitHub release on the fake host.
std::shared_ptr<::models::Registry> ReleaseRegistry(const fakecatalog::Server& gh,
                                                    const std::string& cache_path = "") {
  // Owner, repo and tag have to spell kReleasePath, and the base address sends the request to the
  // fake host and not to the public API.
  modelcatalog::Settings s;
  s.github = {
      .owner = "o", .repo = "r", .tag = "v0.0.1", .enabled = true, .api_base_url = gh.url()};
  return modelcatalog::NewRegistryFor(s, cache_path);
}

// The fake host serves and counts by this path, so Hits(kReleasePath) is the number of catalog
// fetches.
const std::string kReleasePath = "/repos/o/r/releases/tags/v0.0.1";

// Three assets for three outcomes. The first has the caller's digest; the second points to the
// same file, but its digest "00" can match no content; the third has no address and is dropped
// from the catalog, which therefore has two entries.
std::string ReleaseJSON(const fakecatalog::Server& files, const std::string& digest) {
  return R"({"tag_name":"v0.0.1","assets":[
    {"name":"tiny-Q4_K_M.gguf","size":0,"browser_download_url":")" +
         files.url() + R"(/tiny.gguf","digest":"sha256:)" + digest + R"("},
    {"name":"bad-sum.gguf","size":3,"browser_download_url":")" +
         files.url() + R"(/tiny.gguf","digest":"sha256:00"},
    {"name":"nourl.gguf","size":1,"browser_download_url":""}]})";
}

// The id the catalog makes from the asset name and the tag: tiny-Q4_K_M.gguf loses its extension
// and becomes tiny-q4-k-m, and v0.0.1 becomes 0.0.1. A change to that scheme breaks the tests that
// download by id.
const std::string kTiny = "quendal_tiny-q4-k-m_0.0.1";

// Waits until a download has left "downloading" and returns its state.
jsonutil::Json WaitDownload(RouteCaller& c, const std::string& id) {
  // The limit only keeps a hung download from blocking the run; a normal one is noticed at the
  // first poll after its end, about 10 ms later.
  auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (std::chrono::steady_clock::now() < until) {
    auto page = c.JSON("GET", "/api/models");
    for (const auto& d : page["downloads"]) {
      if (d["id"] == id && d["status"] != "downloading") return d;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // ADD_FAILURE and not a fatal assertion, since those work only in functions that return void.
  // The caller goes on with a null value.
  ADD_FAILURE() << "download " << id
                << " did not end: " << jsonutil::Marshal(c.JSON("GET", "/api/models")["downloads"]);
  return {};
}

TEST(ModelHandlers, WithoutRegistry) {
  testutil::TempDir dir;
  RouteCaller c(AppWithCatalog(dir.path(), nullptr));
  auto j = c.JSON("GET", "/api/models");
  EXPECT_EQ(Keys(j), (std::vector<std::string>{"catalog", "downloads", "installed", "modelsDir",
                                               "releaseUrl"}));
  EXPECT_EQ(jsonutil::Marshal(j["catalog"]), "[]");
  EXPECT_EQ(jsonutil::Marshal(j["downloads"]), "[]");
  EXPECT_EQ(jsonutil::Marshal(j["installed"]), "[]");
  EXPECT_EQ(j["modelsDir"], dir.Sub("models"));
  EXPECT_EQ(j["releaseUrl"], "https://github.com/quendal/quendal-models/releases/tag/v2.0.0");

  auto refresh = c.Call("POST", "/api/models/catalog/refresh");
  EXPECT_EQ(refresh.code(), 503);
  EXPECT_EQ(refresh.body(), "{\"error\":\"model catalog unavailable\"}\n");
  auto dl = c.Call("POST", "/api/models/download", R"({"id":"x"})");
  EXPECT_EQ(dl.code(), 404);
  EXPECT_EQ(dl.body(), "{\"error\":\"model not found in catalog\"}\n");
  // The broken body is refused before the catalog is searched, or the code would be 404 as above.
  EXPECT_EQ(c.Call("POST", "/api/models/download", "{bad").code(), 400);
}

TEST(ModelHandlers, Release) {
  testutil::TempDir dir;
  RouteCaller c(AppWithCatalog(dir.path(), nullptr));
  auto rec = c.Call("GET", "/api/release");
  EXPECT_EQ(rec.code(), 200);
  const std::string base = "https://github.com/quendal/quendal-models/releases";
  // Compared as raw text, which also fixes the key order and the final line break. The empty
  // sha256 is kept, because for a build the handler leaves out only an empty name or downloadUrl.
  EXPECT_EQ(
      rec.body(),
      R"({"desktop":{"macos":{"amd64":{"name":"Zorvak Tidewell macOS Intel",)"
      R"("asset":"zorvak-tidewell-darwin-amd64.zip","sha256":"","downloadUrl":")" +
          base +
          R"(/download/v2.0.0/zorvak-tidewell-darwin-amd64.zip"},"arm64":{"name":)"
          R"("Zorvak Tidewell macOS Apple Silicon","asset":"zorvak-tidewell-darwin-arm64.zip",)"
          R"("sha256":"","downloadUrl":")" +
          base + R"(/download/v2.0.0/zorvak-tidewell-darwin-arm64.zip"}}},"metadataUrl":")" + base +
          R"(/download/v2.0.0/release.json","models":[],"releaseUrl":")" + base +
          R"(/tag/v2.0.0","repo":"quendal/quendal-models","tag":"v2.0.0","version":"2.0.0"})"
          "\n");
}

TEST(ModelHandlers, CatalogFromRegistry) {
  fakecatalog::Server gh;
  gh.Set(kReleasePath, {.body = ReleaseJSON(gh, "ab")});
  testutil::TempDir dir;
  auto app = AppWithCatalog(dir.path(), ReleaseRegistry(gh));
  RouteCaller c(app);

  // An installed model whose id is in the catalog marks it installed, even
  // when its file is gone.
  ASSERT_TRUE(models::WriteRegistryFile(
      dir.Sub("installed-models.json"),
      {{.id = kTiny, .name = "T", .path = dir.Sub("gone.gguf")}, {.id = "other", .path = "/x"}}));

  // The list on disk was written after the App was built, so this passes only if the manager reads
  // it no earlier than this request.
  auto catalog = c.JSON("GET", "/api/models")["catalog"];
  ASSERT_EQ(catalog.size(), 2u);  // the entry without a URL is not offered
  EXPECT_EQ(catalog[0]["id"], kTiny);
  EXPECT_EQ(catalog[0]["runtime"], "llama.cpp");
  EXPECT_EQ(catalog[0]["format"], "gguf");
  EXPECT_EQ(catalog[0]["source"], "quendal");
  EXPECT_EQ(catalog[0]["asset"], "tiny-Q4_K_M.gguf");
  EXPECT_EQ(catalog[0]["url"], gh.url() + "/tiny.gguf");
  EXPECT_EQ(catalog[0]["sha256"], "ab");
  EXPECT_EQ(catalog[0]["installed"], true);
  EXPECT_EQ(catalog[0]["installedPath"], dir.Sub("gone.gguf"));
  EXPECT_EQ(catalog[0]["installStatus"], "installed");
  // No installed record has this id, and the record "other" matches no catalog entry, so the
  // second entry stays uninstalled and has no path.
  EXPECT_EQ(catalog[1]["installed"], false);
  EXPECT_EQ(catalog[1]["installStatus"], "not-installed");
  EXPECT_FALSE(catalog[1].contains("installedPath"));
  EXPECT_EQ(gh.Hits(kReleasePath), 1);

  // The cache answers the next page; an explicit refresh fetches.
  c.JSON("GET", "/api/models");
  EXPECT_EQ(gh.Hits(kReleasePath), 1);
  EXPECT_EQ(jsonutil::Marshal(c.JSON("POST", "/api/models/catalog/refresh")),
            R"({"status":"refreshed"})");
  EXPECT_EQ(gh.Hits(kReleasePath), 2);
}

TEST(ModelHandlers, FailingAndSlowRegistries) {
  fakecatalog::Server gh;
  gh.Set(kReleasePath, {.status = 500, .body = "broken"});
  testutil::TempDir dir;
  {
    RouteCaller c(AppWithCatalog(dir.path(), ReleaseRegistry(gh)));
    // The page still answers, with the embedded items only, and a
    // background refresh follows each failed read.
    EXPECT_EQ(jsonutil::Marshal(c.JSON("GET", "/api/models")["catalog"]), "[]");
    auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    // The page read makes the first request and the background refresh the second. The wait comes
    // before the explicit refresh, which would add a request of its own and hide a missing
    // background one.
    while (gh.Hits(kReleasePath) < 2 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_GE(gh.Hits(kReleasePath), 2);
    auto refresh = c.Call("POST", "/api/models/catalog/refresh");
    EXPECT_EQ(refresh.code(), 502);
    EXPECT_EQ(refresh.body(),
              "{\"error\":\"github release API: 500 Internal Server Error: broken\"}\n");
  }

  // A registry that does not answer in time is given up on.
  fakecatalog::Server slow;
  // With hold_after 0 the reply is held from the start, so the read can only end by its time
  // limit.
  slow.Set(kReleasePath, {.body = ReleaseJSON(slow, "ab"), .hold_after = 0});
  // The page gives the registry 50 ms, while the background refresh may take 30 s and so is still
  // waiting when the page has answered.
  auto app = AppWithCatalog(dir.path(), ReleaseRegistry(slow),
                            {.registry_read = std::chrono::milliseconds(50),
                             .background_refresh = std::chrono::seconds(30)});
  RouteCaller c(app);
  EXPECT_EQ(jsonutil::Marshal(c.JSON("GET", "/api/models")["catalog"]), "[]");
  app->Shutdown();
  app->processServices()->Shutdown();  // ends the background refresh that still waits
}

TEST(ModelHandlers, OfflineCatalogSaysWhyAndKeepsTheLastGoodList) {
  fakecatalog::Server gh;
  gh.Set(kReleasePath, {.body = ReleaseJSON(gh, "ab")});
  testutil::TempDir dir;
  const std::string cache = dir.Sub("app/model-catalog.json");
  {
    // The first start fetches the list and writes it to the cache; the block ends before the host
    // is made to fail.
    RouteCaller c(AppWithCatalog(dir.Sub("app"), ReleaseRegistry(gh, cache)));
    auto page = c.JSON("GET", "/api/models");
    ASSERT_EQ(page["catalog"].size(), 2u);
    EXPECT_FALSE(page.contains("catalogError"));
    EXPECT_TRUE(page.contains("catalogUpdatedAt"));
  }
  // The next start finds the catalog host failing.
  gh.Set(kReleasePath, {.status = 500, .body = "broken"});
  RouteCaller c(AppWithCatalog(dir.Sub("app"), ReleaseRegistry(gh, cache)));
  auto page = c.JSON("GET", "/api/models");
  EXPECT_EQ(page["catalogError"],
            "last refresh failed: github release API: 500 Internal Server Error: broken");
  // The host now gives only errors, so these two entries can come only from the cache file.
  ASSERT_EQ(page["catalog"].size(), 2u) << jsonutil::Marshal(page);
  EXPECT_EQ(page["catalog"][0]["id"], kTiny);
  EXPECT_TRUE(page.contains("catalogUpdatedAt"));
  EXPECT_EQ(Keys(page),
            (std::vector<std::string>{"catalog", "catalogError", "catalogUpdatedAt", "downloads",
                                      "installed", "modelsDir", "releaseUrl"}));
  // Asked to refresh, it says that it could not, while the last good list
  // stays on the page.
  auto refresh = c.Call("POST", "/api/models/catalog/refresh");
  EXPECT_EQ(refresh.code(), 502);
  EXPECT_EQ(refresh.body(),
            "{\"error\":\"github release API: 500 Internal Server Error: broken\"}\n");
  EXPECT_EQ(c.JSON("GET", "/api/models")["catalog"].size(), 2u);
  // Without any good list the reason is still given.
  testutil::TempDir fresh;
  // A new folder and no cache file: there is nothing to fall back on, and no time to show since no
  // fetch has worked.
  RouteCaller none(AppWithCatalog(fresh.path(), ReleaseRegistry(gh)));
  auto empty = none.JSON("GET", "/api/models");
  EXPECT_EQ(jsonutil::Marshal(empty["catalog"]), "[]");
  EXPECT_EQ(empty["catalogError"],
            "last refresh failed: github release API: 500 Internal Server Error: broken");
  EXPECT_FALSE(empty.contains("catalogUpdatedAt"));
}

TEST(ModelHandlers, DownloadCancelAndRemove) {
  // 96 KiB, three times the 32 KiB after which the host holds the reply, so the download stops
  // with a part received and cannot end by itself.
  const std::string body(96 * 1024, 'w');
  fakecatalog::Server gh;
  gh.Set(kReleasePath, {.body = ReleaseJSON(gh, HexSha(body))});
  gh.Set("/tiny.gguf", {.body = body, .hold_after = 32 * 1024});
  testutil::TempDir dir;
  RouteCaller c(AppWithCatalog(dir.path(), ReleaseRegistry(gh)));

  auto started = c.JSON("POST", "/api/models/download", "{\"id\":\"" + kTiny + "\"}");
  EXPECT_EQ(jsonutil::Marshal(started), R"({"id":")" + kTiny +
                                            R"(","name":"Tiny Q4_K_M","status":"downloading",)"
                                            R"("bytesDownloaded":0,"bytesTotal":0})");
  // From here the transfer is known to be running and stuck, so the second start is certain to
  // meet it.
  ASSERT_TRUE(gh.WaitHeld());
  auto again = c.Call("POST", "/api/models/download", "{\"id\":\"" + kTiny + "\"}");
  EXPECT_EQ(again.code(), 400);
  EXPECT_EQ(again.body(), "{\"error\":\"a download for this model is already running\"}\n");

  EXPECT_EQ(jsonutil::Marshal(
                c.JSON("POST", "/api/models/download/cancel", "{\"id\":\"" + kTiny + "\"}")),
            R"({"ok":true})");
  auto cancelled = WaitDownload(c, kTiny);
  EXPECT_EQ(cancelled["status"], "cancelled");
  EXPECT_FALSE(cancelled.contains("error"));
  auto unknown = c.Call("POST", "/api/models/download/cancel", R"({"id":"never"})");
  EXPECT_EQ(unknown.code(), 400);
  EXPECT_EQ(unknown.body(), "{\"error\":\"no active download for that model\"}\n");

  // Again, to the end this time.
  gh.ReleaseHeld();
  // The host has to let go first, or this transfer would stop at 32 KiB again.
  c.JSON("POST", "/api/models/download", "{\"id\":\"" + kTiny + "\"}");
  // The new start must have replaced the cancelled state by now, or the wait would return that one
  // at once.
  auto done = WaitDownload(c, kTiny);
  EXPECT_EQ(done["status"], "installed");
  EXPECT_EQ(done["bytesDownloaded"], body.size());
  // The release gives the size as 0, so the total of 98304 bytes comes from the transfer.
  EXPECT_EQ(done["bytesTotal"], body.size());
  // The file is named after the asset, not after tiny.gguf, the last part of its address.
  std::string path = dir.Sub("models/tiny-Q4_K_M.gguf");
  EXPECT_EQ(testutil::ReadFileOrEmpty(path), body);
  auto page = c.JSON("GET", "/api/models");
  EXPECT_EQ(page["catalog"][0]["installedPath"], path);
  EXPECT_EQ(page["installed"][0]["source"], "quendal");
  EXPECT_EQ(page["installed"][0]["sha256"], HexSha(body));
  // Cancelling a finished download is fine.
  EXPECT_EQ(c.Call("POST", "/api/models/download/cancel", "{\"id\":\"" + kTiny + "\"}").code(),
            200);

  // The wrong digest leaves nothing behind.
  c.JSON("POST", "/api/models/download", R"({"id":"quendal_bad-sum_0.0.1"})");
  // The host sends the same 98304 bytes as for the first model, so the transfer itself succeeds
  // and only the digest check fails.
  auto bad = WaitDownload(c, "quendal_bad-sum_0.0.1");
  EXPECT_EQ(bad["status"], "failed");
  EXPECT_EQ(bad["error"], "sha256 mismatch — download discarded");
  EXPECT_FALSE(core::PathExists(dir.Sub("models/bad-sum.gguf")));
  EXPECT_FALSE(core::PathExists(dir.Sub("models/bad-sum.gguf.partial")));
  EXPECT_EQ(c.JSON("GET", "/api/models/installed")["installed"].size(), 1u);

  EXPECT_EQ(c.Call("POST", "/api/models/download", R"({"id":"quendal_nourl_0.0.1"})").code(), 404);

  EXPECT_EQ(jsonutil::Marshal(c.JSON("DELETE", "/api/models/installed/" + kTiny)),
            R"({"ok":true})");
  EXPECT_FALSE(core::PathExists(path));
  auto gone = c.Call("DELETE", "/api/models/installed/" + kTiny);
  EXPECT_EQ(gone.code(), 400);
  EXPECT_EQ(gone.body(), "{\"error\":\"installed model not found\"}\n");
}

TEST(ModelHandlers, InstalledFolderAndFiles) {
  testutil::TempDir dir;
  std::string appdir = dir.Mkdir("app");
  RouteCaller c(AppWithCatalog(appdir, nullptr));
  std::string file = dir.Write("m/Local Gemma.gguf", "g");

  // The cases share one App and run in order. An empty body counts as one with no fields, so the
  // path is missed; a copy that is not a boolean is a JSON error; the last one gets its id from
  // the file name, Local Gemma.gguf giving local-gemma.
  struct Case {
    std::string body;
    int want_code;
    std::string want;  // the error, or the id
  } cases[] = {
      {"", 400, "a model file path is required"},
      {R"({"path":")" + dir.Sub("m/x.bin") + R"("})", 400,
       "model file not found: " + dir.Sub("m/x.bin")},
      {R"({"path":")" + file + R"(","copy":"yes"})", 400, "invalid json body"},
      {R"({"name":"","path":")" + file + R"(","copy":true})", 200, "local-gemma"},
  };
  for (const auto& cs : cases) {
    auto j = c.JSON("POST", "/api/models/register-local", cs.body, cs.want_code);
    EXPECT_EQ(cs.want_code == 200 ? j["id"] : j["error"], cs.want) << cs.body;
  }
  auto installed = c.JSON("GET", "/api/models/installed")["installed"];
  // One entry also shows that the three refused cases recorded nothing.
  ASSERT_EQ(installed.size(), 1u);
  EXPECT_EQ(installed[0]["path"], appdir + "/models/Local Gemma.gguf");
  EXPECT_EQ(installed[0]["copied"], true);
  EXPECT_EQ(installed[0]["available"], true);

  // The models folder: a blank one is refused and changes nothing; a new one
  // is used at once and recorded for the next start.
  EXPECT_EQ(c.JSON("GET", "/api/models/dir")["dir"], appdir + "/models");
  auto blank = c.Call("POST", "/api/models/dir", R"({"dir":"  "})");
  EXPECT_EQ(blank.code(), 400);
  EXPECT_EQ(blank.body(), "{\"error\":\"models directory is required\"}\n");
  std::string other = dir.Sub("elsewhere");
  // The blanks around the path are trimmed. The test does not create the folder, so IsDir below
  // shows that setting it does.
  EXPECT_EQ(c.JSON("POST", "/api/models/dir", R"({"dir":" )" + other + R"( "})")["dir"], other);
  EXPECT_EQ(c.JSON("GET", "/api/models")["modelsDir"], other);
  EXPECT_TRUE(core::IsDir(other));
  // A new App over the same appdir stands for the next start and gets the folder from the saved
  // state.
  RouteCaller next(App::NewApp(appdir, "", false));
  EXPECT_EQ(next.JSON("GET", "/api/models/dir")["dir"], other);

  // Reveal checks the path before asking the file manager.
  auto reveal = c.Call("POST", "/api/models/reveal", R"({"path":" "})");
  EXPECT_EQ(reveal.code(), 400);
  EXPECT_EQ(reveal.body(), "{\"error\":\"path is required\"}\n");
  reveal = c.Call("POST", "/api/models/reveal", R"({"path":"/no/such.gguf"})");
  EXPECT_EQ(reveal.body(), "{\"error\":\"path not found: /no/such.gguf\"}\n");
}

TEST(ModelHandlers, ChooseFile) {
  testutil::TempDir dir;
  RouteCaller c(AppWithCatalog(dir.path(), nullptr));
  // The only folder on PATH, so that the script written below is the zenity that is found and no
  // real dialog can open.
  std::string bin = dir.Mkdir("bin");
  testutil::ScopedEnv path("PATH", bin);
  testutil::ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
  struct Case {
    std::optional<std::string> display;
    std::string script;
    std::string want;
  } cases[] = {
      {std::nullopt, "echo /never", R"({"path":"","supported":false})"},
      {":9", "exit 1", R"({"path":"","supported":true})"},  // dismissed
      {":9", "echo ' /m/a.gguf '", R"({"path":"/m/a.gguf","supported":true})"},
  };
  // Without a display the script is not run, or /never would show up as the path. A failing exit
  // is a dismissal with supported still true, and the blanks around the chosen path are trimmed.
  for (const auto& cs : cases) {
    testutil::ScopedEnv display("DISPLAY", cs.display);
    testutil::WriteScript(bin + "/zenity", cs.script);
    // The body is no JSON on purpose: this handler does not read it.
    EXPECT_EQ(jsonutil::Marshal(c.JSON("POST", "/api/models/choose-file", "ignored")), cs.want);
  }
}

// A local agent profile finds the model registered on the Models page, and
// the runtime starts on that file.
TEST(ModelHandlers, LocalAgentUsesAnInstalledModel) {
  testutil::TempDir dir;
  std::string appdir = dir.Mkdir("app");
  llama::Options opts;
  opts.timings = llama::testing::FastTimings();
  auto app = App::NewApp(appdir, "", false, TestRuntimeProcess(appdir, opts));
  RouteCaller c(app);
  auto bg = core::Context::Background();
  // The runtime starts the fake server in place of the real one, on a port that is free on this
  // machine.
  ASSERT_TRUE(app->cfgStore()->Update(bg, [&](config::Config& cfg) -> core::Status {
    cfg.llama.binary_path = llama::testing::FakeServerPath();
    cfg.llama.port = llama::testing::FreeLoopbackPort();
    return {};
  }));
  // The test sets no model here, and the error below shows that the profile's name is what is
  // matched.
  agents::Config profile;
  profile.name = "Local Gemma";
  profile.kind = "local";
  ASSERT_TRUE(app->agentStore()->Save(bg, profile));

  auto warm = c.JSON("POST", "/api/runtime/warm-auto");
  EXPECT_EQ(warm["error"],
            "no installed model matches \"Local Gemma\" — download or register it on the Models "
            "page");

  std::string file = dir.Write("m/gemma.gguf", "{}");  // the fake server's default behaviour
  // Registered without copy, so the runtime must get this very path and not one in the models
  // folder.
  c.JSON("POST", "/api/models/register-local", R"({"path":")" + file + R"("})");
  warm = c.JSON("POST", "/api/runtime/warm-auto");
  EXPECT_EQ(warm["warmed"], true) << warm;
  EXPECT_EQ(warm["status"]["modelPath"], file);
  // Ends the fake server before the temporary folder is removed.
  app->runtime()->Stop(bg);
}

}  // namespace
}  // namespace quendaldesktop
