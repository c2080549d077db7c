/*
 * Drives the forge and package routes through a RouteCaller and checks status codes, exact JSON
 * bodies and the files left on disk. Each test starts from fresh temporary folders, so records
 * never carry over between tests, but within a test the steps build on each other: ids returned by
 * one call go into the next. ForgeRoutesTest covers the routes that need no workspace and the
 * refusals of those that do. PackageRoutesTest adds a second app that has a workspace, where
 * packages are built, exported, removed and installed again.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/quendaldesktop/app.h"
#include "internal/quendaldesktop/handlers_testing.h"
#include "internal/quendaldesktop/modelforge/store.h"
#include "internal/shared/testutil/testutil.h"

namespace quendaldesktop {
namespace {

// The members depend on their order: dir_ must exist before appdir_ is derived from it, and
// appdir_ before the app is made. Destruction runs the other way, so the app is gone before its
// folder.
class ForgeRoutesTest : public ::testing::Test {
 protected:
  testutil::TempDir dir_;
  std::string appdir_ = dir_.Sub("app");
  RouteCaller api_{App::NewApp(appdir_, "", false)};

  // The error reply of a failing call.
  std::string Error(const std::string& method, const std::string& target, const std::string& body,
                    int want_code) {
    auto j = api_.JSON(method, target, body, want_code);
    // A reply without "error" is returned whole as text, so a failed comparison shows what came
    // back instead of throwing on the missing field.
    return j.contains("error") ? j["error"].get<std::string>() : jsonutil::Marshal(j);
  }
};

TEST_F(ForgeRoutesTest, Personalities) {
  // Comparing the raw body pins down details that parsed JSON would hide or blur: an empty list is
  // [] and not null, and the body ends in a newline.
  EXPECT_EQ(api_.Call("GET", "/api/modelforge/personalities").body(), "{\"personalities\":[]}\n");
  // An empty body counts as an empty record and gets as far as the name check, while the malformed
  // "{oops" below is stopped at parsing.
  EXPECT_EQ(Error("POST", "/api/modelforge/personalities", "", 400),
            "personality name is required");
  EXPECT_EQ(Error("POST", "/api/modelforge/personalities", "{oops", 400), "invalid json body");
  auto p = api_.JSON("POST", "/api/modelforge/personalities",
                     R"({"id":"x","name":"Guide","role":"a guide","tone":"calm"})");
  const std::string id = p["id"];
  EXPECT_NE(id, "x");
  // Reads the record from the store behind the routes, to show that the posted fields were saved:
  // role "a guide" and tone "calm" become the two sentences of the prompt.
  EXPECT_EQ(api_.app().modelForge()->GetPersonality(id)->EffectiveSystemPrompt(),
            "You are a guide. Your tone is calm.");

  // The body tries to change "id" and "createdAt"; both must keep the values from creation.
  auto up = api_.JSON("POST", "/api/modelforge/personalities/" + id,
                      R"({"id":"y","name":"Guide 2","createdAt":"old"})");
  EXPECT_EQ(up["id"], id);
  EXPECT_EQ(up["createdAt"], p["createdAt"]);
  EXPECT_EQ(Error("POST", "/api/modelforge/personalities/nope", R"({"name":"n"})", 400),
            "personality not found");
  EXPECT_EQ(api_.JSON("GET", "/api/modelforge/personalities")["personalities"].size(), 1u);
  EXPECT_EQ(api_.Call("DELETE", "/api/modelforge/personalities/" + id).body(), "{\"ok\":true}\n");
  EXPECT_EQ(Error("DELETE", "/api/modelforge/personalities/" + id, "", 400),
            "personality not found");

  // A broken file fails the list with 500.
  dir_.Write("app/model-forge/personalities.json", "nope");
  // The file was replaced while the app was running, so the 500 also shows that the list is read
  // from disk again and not served from memory.
  api_.JSON("GET", "/api/modelforge/personalities", "", 500);
}

TEST_F(ForgeRoutesTest, DatasetsExamplesAndExports) {
  // The three reads answer 404 for an unknown id, whereas a rejected write, as in the creation
  // below, is a 400.
  EXPECT_EQ(Error("GET", "/api/modelforge/datasets/nope/validate", "", 404), "dataset not found");
  EXPECT_EQ(Error("GET", "/api/modelforge/datasets/nope", "", 404), "dataset not found");
  EXPECT_EQ(Error("GET", "/api/modelforge/datasets/nope/export", "", 404), "dataset not found");
  EXPECT_EQ(Error("POST", "/api/modelforge/datasets", "{}", 400), "dataset name is required");

  auto d = api_.JSON("POST", "/api/modelforge/datasets",
                     R"({"name":"Chats","personalityId":"p","tags":["a"]})");
  const std::string id = d["id"];
  // A new dataset carries an empty array, not null, so clients can loop over it without a check.
  EXPECT_EQ(d["examples"], jsonutil::Json::array());
  EXPECT_EQ(
      Error("POST", "/api/modelforge/datasets/" + id + "/examples", R"({"messages":[]})", 400),
      "example needs at least one message");
  auto changed = api_.JSON(
      "POST", "/api/modelforge/datasets/" + id + "/examples",
      R"({"id":"mine","messages":[{"role":"user","content":"token=abc"},{"role":"assistant","content":"<ok>"}]})");
  const std::string ex = changed["examples"][0]["id"];
  EXPECT_NE(ex, "mine");
  // The secret is masked when the example is added: "abc" after "token=" becomes a space and four
  // dots, and the export below has the same masked text.
  EXPECT_EQ(changed["examples"][0]["messages"][0]["content"], "token= ••••");

  EXPECT_EQ(api_.Call("GET", "/api/modelforge/datasets/" + id + "/export").body(),
            R"({"jsonl":"{\"messages\":[{\"role\":\"user\",\"content\":\"token= ••••\"},)"
            R"({\"role\":\"assistant\",\"content\":\"\\u003cok\\u003e\"}],)"
            R"(\"metadata\":{\"personalityId\":\"p\",\"tags\":null}}\n"})"
            "\n");
  EXPECT_EQ(api_.Call("GET", "/api/modelforge/datasets/" + id + "/validate").body(),
            "{\"ok\":true,\"examplesCount\":1,\"issues\":[]}\n");
  auto list = api_.JSON("GET", "/api/modelforge/datasets");
  // The list gives a count in place of the examples, which are sent only when a single dataset is
  // fetched.
  EXPECT_EQ(list["datasets"][0]["examplesCount"], 1);
  EXPECT_FALSE(list["datasets"][0].contains("examples"));
  EXPECT_EQ(api_.JSON("GET", "/api/modelforge/datasets/" + id)["examples"].size(), 1u);

  EXPECT_EQ(Error("DELETE", "/api/modelforge/datasets/" + id + "/examples/nope", "", 400),
            "example not found");
  // Needs the id the store assigned, not the posted "mine". Removing the last example leaves an
  // empty array.
  auto after = api_.JSON("DELETE", "/api/modelforge/datasets/" + id + "/examples/" + ex);
  EXPECT_EQ(after["examples"], jsonutil::Json::array());
}

TEST_F(ForgeRoutesTest, Jobs) {
  // Method names are case-sensitive: "LoRA" is refused and "lora" accepted, although the message
  // further down spells it "LoRA".
  EXPECT_EQ(Error("POST", "/api/modelforge/jobs", R"({"name":"J","method":"LoRA"})", 400),
            R"(invalid training method: "LoRA")");
  auto job = api_.JSON("POST", "/api/modelforge/jobs", R"({"name":"J","method":"lora"})");
  const std::string id = job["id"];
  EXPECT_EQ(job["status"], "draft");
  EXPECT_EQ(Error("POST", "/api/modelforge/jobs/" + id + "/prepare", "", 400),
            "a dataset is required for LoRA/QLoRA jobs");
  // The update leaves out the name and method and is still accepted. With the dataset set, the
  // same prepare call that just failed moves the job to "ready".
  auto up = api_.JSON("POST", "/api/modelforge/jobs/" + id, R"({"datasetId":"d","baseModel":"m"})");
  EXPECT_EQ(up["datasetId"], "d");
  EXPECT_EQ(api_.JSON("POST", "/api/modelforge/jobs/" + id + "/prepare")["status"], "ready");
  EXPECT_EQ(Error("POST", "/api/modelforge/jobs/nope", "{}", 400), "job not found");
  EXPECT_EQ(api_.JSON("GET", "/api/modelforge/jobs")["jobs"].size(), 1u);
}

TEST_F(ForgeRoutesTest, PublishTargetsAndPython) {
  // Fixes the order of the targets as well as their fields. "hint" is left out altogether where a
  // target has none, as for "s3".
  EXPECT_EQ(api_.Call("GET", "/api/modelforge/publish/targets").body(),
            R"({"targets":[{"id":"local","label":"Local folder","implemented":true,)"
            R"("hint":"Export JSONL / job spec to a folder you choose."},)"
            R"({"id":"github","label":"GitHub Release","implemented":false,)"
            R"("hint":"Default public catalog: quendal/quendal-models."},)"
            R"({"id":"s3","label":"S3 bucket","implemented":false},)"
            R"({"id":"huggingface","label":"Hugging Face","implemented":false},)"
            R"({"id":"custom","label":"Custom URL","implemented":false}]})"
            "\n");

  std::string only_python = dir_.Mkdir("bin1");
  testutil::WriteScript(only_python + "/python", "exit 0");
  std::string both = dir_.Mkdir("bin2");
  testutil::WriteScript(both + "/python", "exit 0");
  testutil::WriteScript(both + "/python3", "exit 0");
  // Without the execute bit this python3 must be passed over, so the search on bin3 ends with
  // nothing found.
  dir_.Write("bin3/python3", "not executable", 0644);
  struct Case {
    std::string path, want;
  } cases[] = {
      {only_python,
       R"({"available":true,"command":"python","path":")" + only_python + "/python\"}"},
      {both + ":" + only_python,
       R"({"available":true,"command":"python3","path":")" + both + "/python3\"}"},
      {dir_.Sub("bin3"),
       R"({"available":false,"message":"Python training environment not configured. You can )"
       R"(still create personalities, datasets, and export JSONL."})"},
  };
  for (const auto& c : cases) {
    // Replaces PATH for one round of the loop, so a Python installed on the machine cannot affect
    // the result. In the second case bin2 holds both names and python3 wins over python.
    testutil::ScopedEnv path("PATH", c.path);
    EXPECT_EQ(api_.Call("GET", "/api/modelforge/python").body(), c.want + "\n");
  }
}

TEST_F(ForgeRoutesTest, PackageRoutesWithoutAWorkspace) {
  for (auto [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/api/packages"},
           {"GET", "/api/packages/x"},
           {"DELETE", "/api/packages/x"},
           {"POST", "/api/packages/install-local"},
           {"POST", "/api/packages/x/export"},
           {"POST", "/api/modelforge/datasets/x/package"},
           {"POST", "/api/modelforge/personalities/x/package"},
       }) {
    // The body is broken and the ids are unknown on purpose. Getting "no_workspace" shows that the
    // workspace is checked before the body is parsed or a package looked up.
    auto j = api_.JSON(method, target, "{not json", 400);
    EXPECT_EQ(j["code"], "no_workspace") << method << " " << target;
  }
  // The list of sources is fixed data and must work without a workspace.
  EXPECT_EQ(api_.Call("GET", "/api/packages/sources").body(),
            R"({"sources":[{"id":"local","label":"Local folder","implemented":true},)"
            R"({"id":"github-release","label":"GitHub Release","implemented":false},)"
            R"({"id":"hugging-face","label":"Hugging Face","implemented":false},)"
            R"({"id":"s3","label":"S3 bucket","implemented":false},)"
            R"({"id":"custom-url","label":"Custom URL","implemented":false},)"
            R"x({"id":"zorvak-registry","label":"Zorvak Registry (future)","implemented":false}]})x"
            "\n");
}

// Keeps the base fixture's app but sends its requests through ws_api_, which has its own app
// folder, so the two apps share no records. ws_ has to be declared before ws_api_, which takes it.
class PackageRoutesTest : public ForgeRoutesTest {
 protected:
  std::string ws_ = dir_.Mkdir("ws");
  RouteCaller ws_api_{App::NewApp(dir_.Sub("app2"), ws_, false)};
};

TEST_F(PackageRoutesTest, ForgePackagesInstallListExportAndRemove) {
  EXPECT_EQ(ws_api_.Call("GET", "/api/packages").body(),
            R"({"packages":[],"trustNote":"This package contains data only. Zorvak will not run )"
            R"(code from packages."})"
            "\n");
  EXPECT_EQ(ws_api_.JSON("POST", "/api/modelforge/datasets/nope/package", "", 400)["error"],
            "dataset not found");
  auto d = ws_api_.JSON("POST", "/api/modelforge/datasets", R"({"name":"My Data"})");
  ws_api_.JSON("POST", "/api/modelforge/datasets/" + d["id"].get<std::string>() + "/examples",
               R"({"messages":[{"role":"user","content":"hi"}]})");
  auto s =
      ws_api_.JSON("POST", "/api/modelforge/datasets/" + d["id"].get<std::string>() + "/package");
  // The package id is made from the dataset's name: "My Data" becomes "my-data", which is also its
  // folder name under .quendal/packages.
  EXPECT_EQ(s["id"], "my-data");
  EXPECT_EQ(s["path"], ws_ + "/.quendal/packages/my-data");
  EXPECT_EQ(
      testutil::ReadFileOrEmpty(ws_ + "/.quendal/packages/my-data/dataset.jsonl"),
      R"({"messages":[{"role":"user","content":"hi"}],"metadata":{"personalityId":"","tags":null}})"
      "\n");
  auto p = ws_api_.JSON("POST", "/api/modelforge/personalities", R"({"name":"Guide"})");
  auto ps = ws_api_.JSON(
      "POST", "/api/modelforge/personalities/" + p["id"].get<std::string>() + "/package");
  EXPECT_EQ(ps["type"], "personality");

  auto list = ws_api_.JSON("GET", "/api/packages");
  ASSERT_EQ(list["packages"].size(), 2u);
  // Guide was packaged second but is listed first, so the order is not that of installation.
  EXPECT_EQ(list["packages"][0]["name"], "Guide");
  auto manifest = ws_api_.JSON("GET", "/api/packages/my-data");
  EXPECT_EQ(manifest["description"], "1 training example(s)");
  auto missing = ws_api_.JSON("GET", "/api/packages/nope", "", 404);
  // Only the end of the message is compared, which leaves the text in front of the system's
  // wording open.
  EXPECT_TRUE(missing["error"].get<std::string>().ends_with("no such file or directory"));

  // Export, remove, and install the archive again.
  std::string out = dir_.Mkdir("out");
  EXPECT_EQ(
      ws_api_.Call("POST", "/api/packages/my-data/export", R"({"dest":")" + out + R"("})").body(),
      "{\"ok\":true}\n");
  // The destination was a folder, so the archive's name is made from the package id and version:
  // my-data-0.1.0.zip.
  EXPECT_TRUE(std::filesystem::exists(out + "/my-data-0.1.0.zip"));
  EXPECT_EQ(ws_api_.JSON("POST", "/api/packages/my-data/export", R"({"dest":""})", 400)["error"],
            "a destination is required");
  // The archive is there now: replacing it takes "overwrite"; the workspace's
  // own records are never a destination.
  EXPECT_EQ(ws_api_.JSON("POST", "/api/packages/my-data/export", R"({"dest":")" + out + R"("})",
                         409)["error"],
            out +
                "/my-data-0.1.0.zip already exists; export again with \"overwrite\": true to "
                "replace it");
  EXPECT_EQ(ws_api_
                .Call("POST", "/api/packages/my-data/export",
                      R"({"dest":")" + out + R"(","overwrite":true})")
                .body(),
            "{\"ok\":true}\n");
  // "overwrite" does not lift this ban. The message shows the relative destination resolved
  // against the workspace before the check.
  EXPECT_EQ(ws_api_.JSON("POST", "/api/packages/my-data/export",
                         R"({"dest":".quendal/deployments/deployments.json","overwrite":true})",
                         400)["error"],
            "refusing to export into the workspace's .quendal folder: " + ws_ +
                "/.quendal/deployments/deployments.json");
  EXPECT_EQ(ws_api_.Call("DELETE", "/api/packages/my-data").body(), "{\"ok\":true}\n");
  EXPECT_EQ(ws_api_.JSON("DELETE", "/api/packages/my-data", "", 400)["error"], "package not found");
  // The export does not depend on the installed package: after the removal the archive alone
  // restores it, under the same id.
  auto again = ws_api_.JSON("POST", "/api/packages/install-local",
                            R"({"path":")" + out + R"(/my-data-0.1.0.zip"})");
  EXPECT_EQ(again["id"], "my-data");
  EXPECT_EQ(again["source"], "local");
  // A path of blanks counts as missing.
  EXPECT_EQ(ws_api_.JSON("POST", "/api/packages/install-local", R"({"path":" "})", 400)["error"],
            "a package folder path is required");
  // "[1]" is valid JSON but not an object, and gets the same message as malformed text.
  EXPECT_EQ(ws_api_.JSON("POST", "/api/packages/install-local", "[1]", 400)["error"],
            "invalid json body");
}

TEST_F(PackageRoutesTest, RelativeExportDestinationsStayInTheWorkspace) {
  auto d = ws_api_.JSON("POST", "/api/modelforge/datasets", R"({"name":"Rel"})");
  // A dataset without examples can be packaged too; its id "rel" is used in the export calls
  // below.
  ws_api_.JSON("POST", "/api/modelforge/datasets/" + d["id"].get<std::string>() + "/package");
  // The process works in another folder; a relative destination must not
  // land there.
  const std::string elsewhere = dir_.Mkdir("cwd");
  // The working folder belongs to the whole process, so it must be put back even if the test stops
  // early. The old path is read when restore is created, which has to come before the switch. As a
  // local, restore is also destroyed before the fixture removes the temporary folder.
  struct Cwd {
    std::filesystem::path old = std::filesystem::current_path();
    ~Cwd() { std::filesystem::current_path(old); }
  } restore;
  std::filesystem::current_path(elsewhere);
  struct Case {
    std::string dest, want_file, want_error;
  } cases[] = {
      {"exports/rel.zip", ws_ + "/exports/rel.zip", ""},
      {" ./ ", ws_ + "/rel-0.1.0.zip", ""},
      {"../outside.zip", "", R"(path escapes the workspace: "../outside.zip")"},
  };
  // Blanks are trimmed, so " ./ " means the workspace folder itself and gets the default name
  // rel-0.1.0.zip. The "exports" folder is not made by the test; the export has to create it.
  for (const auto& c : cases) {
    auto rec = ws_api_.Call("POST", "/api/packages/rel/export", R"({"dest":")" + c.dest + R"("})");
    if (c.want_error.empty()) {
      EXPECT_EQ(rec.body(), "{\"ok\":true}\n") << c.dest;
      EXPECT_TRUE(std::filesystem::exists(c.want_file)) << c.dest;
    } else {
      EXPECT_EQ(rec.code(), 400) << c.dest;
      // The message contains quotes, which are escaped in the raw body, so it is parsed before
      // comparing.
      EXPECT_EQ((*jsonutil::Parse(rec.body()))["error"], c.want_error) << c.dest;
    }
  }
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
  // Seen from ws_, "../outside.zip" would land directly in the temporary folder; the refusal must
  // leave no file there.
  EXPECT_FALSE(std::filesystem::exists(dir_.Sub("outside.zip")));
}

}  // namespace
}  // namespace quendaldesktop
