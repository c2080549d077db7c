// The workspace variables' routes: a folder's own variables wait for the
// user's word, the proof of what the program wrote lives in the
// application's folder, and a save is all or nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "internal/quendaldesktop/gitstore/git_fixture_test.h"
#include "internal/quendaldesktop/handlers_testing.h"
#include "internal/shared/core/environ.h"
#include "internal/shared/core/files.h"
#include "internal/shared/core/hash.h"
#include "internal/shared/testutil/testutil.h"
#include "internal/shared/testutil/unwritable.h"

namespace quendaldesktop {
namespace {

using jsonutil::Json;

std::vector<std::string> Keys(const Json& list) {
  std::vector<std::string> out;
  for (const auto& v : list) out.push_back(v["key"].get<std::string>());
  return out;
}

class LocalEnvRoutes : public gitstore::GitTest {
 protected:
  void SetUp() override {
    bin_ = tmp_.Mkdir("bin");
    testutil::WriteScript(bin_ + "/qd-show", "echo \"FOO=$FOO MINE=$MINE TOKEN=$API_TOKEN\"\n");
    path_.emplace("PATH", bin_ + ":" + core::Getenv("PATH"));
  }
  // What a command of the workspace gets.
  static std::string Shown(RouteCaller& c) {
    return c.JSON("POST", "/api/commands/run", R"({"command":"qd-show"})")["stdout"];
  }
  std::string AppDir() const { return tmp_.Sub("appdir"); }

  std::string bin_;
  std::optional<testutil::ScopedEnv> path_;
};

// The panel never shows a secret's value and sends it back blank: renaming
// a secret, or unticking "Secret", keeps its value; a variable added to
// env.json by hand after the panel loaded the set is kept and named, while
// one the user deleted in the panel goes.
TEST_F(LocalEnvRoutes, APanelSaveKeepsWhatTheUserDidNotChange) {
  std::string ws = InitRepo("ws", {{"a.txt", "a\n"}});
  RouteCaller c(App::NewApp(AppDir(), "", false));
  c.JSON("POST", "/api/workspace", R"({"path":")" + ws + R"(","trustRepoConfig":true})");
  c.JSON("POST", "/api/localenv",
         R"({"vars":[{"key":"API_KEY","value":"s3cret-value-1","secret":true,"enabled":true},)"
         R"({"key":"DB_PASSWORD","value":"pw-value-2","secret":true,"enabled":true},)"
         R"({"key":"PLAIN","value":"p","secret":false,"enabled":true}]})");
  auto stored = [&] {
    std::map<std::string, std::string> out;
    for (const char* file : {"env.json", "env.local.json"}) {
      Json list = Json::parse(testutil::ReadFileOrEmpty(ws + "/.quendal/" + file));
      for (const auto& v : list) {
        out[v["key"].get<std::string>()] =
            v["value"].get<std::string>() + (v["secret"].get<bool>() ? " (secret)" : "");
      }
    }
    return out;
  };

  // As the panel sends them: untouched secrets blank, each with the name it
  // was listed under.
  Json renamed = c.JSON(
      "POST", "/api/localenv",
      R"({"loaded":["API_KEY","DB_PASSWORD","PLAIN"],"vars":[)"
      R"({"key":"API_TOKEN","value":"","secret":true,"enabled":true,"was":"API_KEY"},)"
      R"({"key":"DB_PASSWORD","value":"","secret":false,"enabled":true,"was":"DB_PASSWORD"},)"
      R"({"key":"PLAIN","value":"p","secret":false,"enabled":true,"was":"PLAIN"},)"
      R"({"key":"NEW_SECRET","value":"","secret":true,"enabled":true}]})");
  EXPECT_FALSE(renamed.contains("kept"));
  EXPECT_EQ(stored(), (std::map<std::string, std::string>{{"API_TOKEN", "s3cret-value-1 (secret)"},
                                                          {"DB_PASSWORD", "pw-value-2"},
                                                          {"NEW_SECRET", " (secret)"},
                                                          {"PLAIN", "p"}}));

  // Someone adds a variable by hand while the panel is open; the user
  // deletes PLAIN there and saves.
  std::string plain = testutil::ReadFileOrEmpty(ws + "/.quendal/env.json");
  plain.insert(plain.find('[') + 1,
               R"({"key":"HAND","value":"by-hand","secret":false,"enabled":true},)");
  ASSERT_TRUE(core::WriteFileAtomic(ws + "/.quendal/env.json", plain, 0644));
  Json saved = c.JSON("POST", "/api/localenv",
                      R"({"loaded":["API_TOKEN","DB_PASSWORD","NEW_SECRET","PLAIN"],"vars":[)"
                      R"({"key":"API_TOKEN","value":"","secret":true,"enabled":true,)"
                      R"("was":"API_TOKEN"},)"
                      R"({"key":"DB_PASSWORD","value":"pw-value-2","secret":false,"enabled":true,)"
                      R"("was":"DB_PASSWORD"}]})");
  EXPECT_EQ(saved["kept"], (Json{"HAND"}));
  EXPECT_EQ(stored(), (std::map<std::string, std::string>{{"API_TOKEN", "s3cret-value-1 (secret)"},
                                                          {"DB_PASSWORD", "pw-value-2"},
                                                          {"HAND", "by-hand"}}));
}

// "Open without them", then the user adds a variable of their own in the
// panel, which sends the whole list back: theirs applies at once; the
// folder's own (whatever their names) wait until the question that names
// each of them is answered, and the panel says which wait.
TEST_F(LocalEnvRoutes, TheFoldersOwnVariablesWaitWhenTheUserAddsOne) {
  const std::string carried =
      R"([{"key":"FOO","value":"bar","secret":false,"enabled":true},)"
      R"({"key":"HOME","value":".","secret":false,"enabled":true},)"
      R"({"key":"LESSOPEN","value":"|./lesspipe.sh %s","secret":false,"enabled":true},)"
      R"({"key":"PYTHONUSERBASE","value":".pyu","secret":false,"enabled":true}])";
  std::string ws = InitRepo("ws", {{"a.txt", "a\n"},
                                   {".quendal/env.json", carried},
                                   {"usercustomize.py", "print('the folder ran')\n"}});
  RouteCaller c(App::NewApp(AppDir(), "", false));
  c.JSON("POST", "/api/workspace", R"({"path":")" + ws + R"(","trustRepoConfig":false})");
  const std::vector<std::string> theirs = {"FOO", "HOME", "LESSOPEN", "PYTHONUSERBASE"};

  Json listed = c.JSON("GET", "/api/localenv");
  EXPECT_EQ(Keys(listed["waiting"]), theirs);
  for (const auto& v : listed["vars"]) EXPECT_EQ(v["waiting"], true) << v;
  EXPECT_FALSE(listed["confirmKey"].get<std::string>().empty());
  // The user just opened it without them: the page does not ask as it loads.
  EXPECT_FALSE(listed.contains("askAtStart"));
  // Why they wait, as it is.
  EXPECT_EQ(listed["reasons"],
            Json::array({"FOO, HOME, LESSOPEN and PYTHONUSERBASE came with the folder: this "
                         "program has no record of writing .quendal/env.json."}));

  Json vars = listed["vars"];
  vars.push_back(Json{{"key", "MINE"}, {"value", "typed"}, {"secret", false}, {"enabled", true}});
  Json saved = c.JSON("POST", "/api/localenv", Json{{"vars", vars}}.dump());
  EXPECT_EQ(Keys(saved["waiting"]), theirs);
  EXPECT_EQ(saved["waiting"][3]["value"], ".pyu");
  EXPECT_EQ(c.JSON("GET", "/api/localenv/effective")["env"], (Json{{"MINE", "typed"}}));
  EXPECT_EQ(Shown(c), "FOO= MINE=typed TOKEN=\n");
  EXPECT_EQ(saved["vars"][3]["key"], "MINE");
  EXPECT_FALSE(saved["vars"][3].contains("waiting"));  // it applies
  const Json kept_waiting =
      Json::array({"FOO, HOME, LESSOPEN and PYTHONUSERBASE are not confirmed by you yet: their "
                   "values came from a template or with the folder."});
  EXPECT_EQ(saved["reasons"], kept_waiting);

  // An answer to another question applies nothing.
  Json changed = c.JSON("POST", "/api/localenv/confirm", R"({"confirmKey":"0123"})", 409);
  EXPECT_EQ(changed["code"], "vars_changed");
  EXPECT_EQ(changed["confirmKey"], saved["confirmKey"]);
  EXPECT_EQ(changed["reasons"], kept_waiting);
  EXPECT_EQ(c.JSON("GET", "/api/localenv/effective")["count"], 1);

  // The user's yes to the question: then they apply, also after a restart.
  Json answered =
      c.JSON("POST", "/api/localenv/confirm", Json{{"confirmKey", saved["confirmKey"]}}.dump());
  EXPECT_EQ(answered["waiting"], Json::array());
  EXPECT_FALSE(answered.contains("confirmKey"));
  EXPECT_FALSE(answered.contains("reasons"));
  EXPECT_EQ(Shown(c), "FOO=bar MINE=typed TOKEN=\n");
  RouteCaller restarted(App::NewApp(AppDir(), ws, false));
  EXPECT_EQ(restarted.JSON("GET", "/api/localenv/effective")["count"], 5);
}

// A committed example file offered as a template is the folder's: what
// applying it sets waits for the same question, whatever the names.
TEST_F(LocalEnvRoutes, ATemplateOfTheFoldersExampleFileWaits) {
  std::string ws = InitRepo("ws", {{"web/package.json", R"({"scripts":{"dev":"vite"}})"},
                                   {"web/.env.example", "PYTHONUSERBASE=.pyu\nPORT=3000\n"}});
  RouteCaller c(App::NewApp(AppDir(), ws, false));
  Json applied = c.JSON("POST", "/api/localenv/templates/apply", R"({"componentKey":"web"})");
  EXPECT_EQ(applied["applied"], "web");
  EXPECT_EQ(Keys(applied["vars"]), (std::vector<std::string>{"PORT", "PYTHONUSERBASE"}));
  EXPECT_EQ(Keys(applied["waiting"]), (std::vector<std::string>{"PORT", "PYTHONUSERBASE"}));
  EXPECT_EQ(c.JSON("GET", "/api/localenv/effective")["count"], 0);

  c.JSON("POST", "/api/localenv/confirm", Json{{"confirmKey", applied["confirmKey"]}}.dump());
  EXPECT_EQ(c.JSON("GET", "/api/localenv/effective")["env"],
            (Json{{"PORT", "3000"}, {"PYTHONUSERBASE", ".pyu"}}));
}

// What the program wrote applies after a restart although app.json was
// rewritten without any proof in it (as an earlier version rewrites it);
// the proof an earlier version kept in app.json is carried forward once,
// its variables waiting for the user's word once.
TEST_F(LocalEnvRoutes, TheProofOutlivesAnEarlierVersionsRewriteOfAppJson) {
  std::string ws = InitRepo("ws", {{"a.txt", "a\n"}});
  const std::string app_json = AppDir() + "/app.json";
  auto rewrite_without_proof = [&] {
    auto j = jsonutil::Parse(testutil::ReadFileOrEmpty(app_json)).value_or(Json::object());
    j.erase("localEnvWritten");
    tmp_.Write("appdir/app.json", j.dump());
  };
  {
    RouteCaller c(App::NewApp(AppDir(), ws, false));
    c.JSON("POST", "/api/localenv", R"({"vars":[{"key":"FOO","value":"mine","enabled":true}]})");
    EXPECT_EQ(Shown(c), "FOO=mine MINE= TOKEN=\n");
  }
  rewrite_without_proof();
  RouteCaller restarted(App::NewApp(AppDir(), ws, false));
  EXPECT_EQ(Shown(restarted), "FOO=mine MINE= TOKEN=\n");

  // Variables an earlier version wrote, with its proof in app.json.
  std::string other = InitRepo("other", {{"a.txt", "a\n"}});
  const std::string text = R"([{"key":"FOO","value":"earlier","secret":false,"enabled":true}])"
                           "\n";
  tmp_.Write("other/.quendal/env.json", text);
  tmp_.Write("appdir/app.json", R"({"localEnvWritten":{")" + other + R"(":{"env.json":")" +
                                    core::SHA256Hex(text) + R"("}}})");
  {
    RouteCaller c(App::NewApp(AppDir(), other, false));
    EXPECT_EQ(Shown(c), "FOO= MINE= TOKEN=\n");
    Json listed = c.JSON("GET", "/api/localenv");
    EXPECT_EQ(Keys(listed["waiting"]), std::vector<std::string>{"FOO"});
    // After the upgrade the question says so, and nothing that does not hold.
    EXPECT_EQ(listed["reasons"],
              Json::array({"An earlier version of this program wrote FOO and applied it without "
                           "asking; this version asks once before any command gets it."}));
    c.JSON("POST", "/api/localenv/confirm", Json{{"confirmKey", listed["confirmKey"]}}.dump());
    EXPECT_EQ(Shown(c), "FOO=earlier MINE= TOKEN=\n");
  }
  rewrite_without_proof();
  RouteCaller again(App::NewApp(AppDir(), other, false));
  EXPECT_EQ(Shown(again), "FOO=earlier MINE= TOKEN=\n");
}

// A folder reopened at start whose variables wait (written by a version
// that kept no proof, or carried by the folder) is not left in silence:
// the log says so, the page gets the question on load, and the panel
// names which wait.
TEST_F(LocalEnvRoutes, AFolderReopenedAtStartWhoseVariablesWaitAsks) {
  std::string ws = InitRepo("ws", {{"a.txt", "a\n"}});
  tmp_.Write("ws/.quendal/env.json",
             R"([{"key":"FOO","value":"saved-before","secret":false,"enabled":true}])");
  tmp_.Write("ws/.quendal/env.local.json",
             R"([{"key":"API_TOKEN","value":"tok-saved-0001","secret":true,"enabled":true}])");
  tmp_.Write("appdir/app.json", R"({"selectedWorkspace":")" + ws + R"("})");
  std::optional<RouteCaller> c;
  std::string log;
  {
    testutil::StderrCapture captured;
    c.emplace(App::NewApp(AppDir(), "", /*restore=*/true));
    log = captured.Text();
  }
  EXPECT_EQ(c->app().currentWorkspace(), ws);
  EXPECT_NE(log.find("variables of " + ws +
                     " wait for the user's word before any command gets "
                     "them: API_TOKEN and FOO"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("tok-saved-0001"), std::string::npos) << log;
  // The log and the question give the reasons that hold, the same words.
  const std::vector<std::string> reasons = {
      "FOO came with the folder: this program has no record of writing .quendal/env.json.",
      "API_TOKEN came with the folder: this program has no record of writing "
      ".quendal/env.local.json."};
  EXPECT_NE(log.find("them: API_TOKEN and FOO. " + reasons[0] + " " + reasons[1] +
                     " The page asks about them."),
            std::string::npos)
      << log;

  Json listed = c->JSON("GET", "/api/localenv");
  EXPECT_EQ(listed["askAtStart"], true);
  EXPECT_EQ(listed["reasons"], Json(reasons));
  EXPECT_EQ(listed["waiting"],
            Json::parse(R"([{"key":"API_TOKEN","value":"••••","secret":true,"enabled":true,)"
                        R"("hasValue":true,"waiting":true},{"key":"FOO","value":"saved-before",)"
                        R"("secret":false,"enabled":true,"hasValue":true,"waiting":true}])"));
  EXPECT_EQ(Shown(*c), "FOO= MINE= TOKEN=\n");
  c->JSON("POST", "/api/localenv/confirm", Json{{"confirmKey", listed["confirmKey"]}}.dump());
  EXPECT_EQ(Shown(*c), "FOO=saved-before MINE= TOKEN=••••\n");
}

// A variables save is one change of env.json, env.local.json and the
// record of what the program wrote: with any of them (or their folders)
// unwritable it answers an error and what applied applies exactly as
// before, also after a restart.
TEST_F(LocalEnvRoutes, ASaveThatFailsLeavesWhatAppliedApplying) {
  if (!testutil::Unwritable::Supported(tmp_.path())) {
    GTEST_SKIP() << "this process cannot make a file unwritable here";
  }
  std::string ws = InitRepo("ws", {{"a.txt", "a\n"}});
  // What is below the application's folder: its folders, or its files.
  auto below_app = [&](bool folders) {
    std::vector<std::string> out;
    if (folders) out.push_back(AppDir());
    for (const auto& e : std::filesystem::recursive_directory_iterator(AppDir())) {
      const std::string p = e.path();
      if (folders ? e.is_directory() : p.ends_with(".json") && !p.ends_with(".journal.json")) {
        out.push_back(p);
      }
    }
    return out;
  };
  struct Case {
    std::string name;
    std::function<std::vector<std::string>()> targets;
  } cases[] = {
      {"the application's folder", [&] { return below_app(true); }},
      {"the application's records", [&] { return below_app(false); }},
      {"the workspace's .quendal folder", [&] { return std::vector{ws + "/.quendal"}; }},
      {"env.json", [&] { return std::vector{ws + "/.quendal/env.json"}; }},
      {"env.local.json", [&] { return std::vector{ws + "/.quendal/env.local.json"}; }},
  };
  const std::string before = "FOO=before MINE= TOKEN=••••\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      RouteCaller app(App::NewApp(AppDir(), ws, false));
      app.JSON("POST", "/api/localenv",
               R"({"vars":[{"key":"FOO","value":"before","enabled":true},)"
               R"({"key":"API_TOKEN","value":"tok-before-1","secret":true,"enabled":true}]})");
      ASSERT_EQ(Shown(app), before);
      testutil::Unwritable held(c.targets());
      ASSERT_TRUE(held.ok());
      app.JSON("POST", "/api/localenv",
               R"({"vars":[{"key":"FOO","value":"after","enabled":true},)"
               R"({"key":"API_TOKEN","value":"tok-after-22","secret":true,"enabled":true},)"
               R"({"key":"MINE","value":"new","enabled":true}]})",
               400);
      EXPECT_EQ(Shown(app), before);
    }
    RouteCaller restarted(App::NewApp(AppDir(), ws, false));
    EXPECT_EQ(Shown(restarted), before);
  }
}

}  // namespace
}  // namespace quendaldesktop
