#include <gtest/gtest.h>
#include <unistd.h>

#include <iostream>
#include <memory>
#include <thread>

#include "internal/quendaldesktop/config/config.h"
#include "internal/quendaldesktop/gitstore/git_fixture_test.h"
#include "internal/quendaldesktop/handlers_testing.h"
#include "internal/quendaldesktop/provenance/provenance.h"
#include "internal/quendaldesktop/window.h"
#include "internal/quendaldesktop/workspace/gitignore.h"
#include "internal/shared/core/environ.h"
#include "internal/shared/core/files.h"
#include "internal/shared/core/hash.h"
#include "internal/shared/core/strings.h"
#include "internal/shared/testutil/nobirth.h"
#include "internal/shared/testutil/testutil.h"

namespace quendaldesktop {
namespace {

// This test program is the "own executable" of every App built here: a new
// window request would start it again. Start a harmless program instead.
class HarmlessWindowProcess : public ::testing::Environment {
 public:
  void SetUp() override { SetSelfExecutableForTesting("/bin/true"); }
};
const auto* const kHarmlessWindows = ::testing::AddGlobalTestEnvironment(new HarmlessWindowProcess);

std::string Marshal(const jsonutil::Json& j) { return jsonutil::Marshal(j); }

jsonutil::Json ReadJSONFile(const std::string& path) {
  auto j = jsonutil::Parse(testutil::ReadFileOrEmpty(path));
  EXPECT_TRUE(j) << path;
  return j ? *j : jsonutil::Json();
}

class HandlersTest : public ::testing::Test {
 protected:
  std::string AppDir() const { return dir_.Sub("appdir"); }
  RouteCaller NewCaller() { return RouteCaller(App::NewApp(AppDir(), "", false)); }
  testutil::TempDir dir_;
};

TEST_F(HandlersTest, ConfigRoundTripMasksTokens) {
  RouteCaller c = NewCaller();
  std::string cfg_path = AppDir() + "/config.json";
  // No file: the defaults, and nothing is created.
  EXPECT_EQ(Marshal(c.JSON("GET", "/api/config")), Marshal(config::ToJson(config::Default())));
  EXPECT_FALSE(core::PathExists(cfg_path));

  const std::string token = "0123456789abcdef0123456789abcdefWXYZ";  // 36 characters
  const std::string masked = "012••••WXYZ";
  auto saved = c.JSON(
      "POST", "/api/config",
      R"({"nodeToken":")" + token +
          R"(","manager":{"endpoint":"http://127.0.0.1:1","sessionToken":"session-secret-value"},)"
          R"("ui":{"explorer":{"treePollMs":5000}}})");
  EXPECT_EQ(saved["nodeToken"], masked);
  EXPECT_EQ(saved["manager"]["sessionToken"], "ses••••alue");
  EXPECT_EQ(saved["ui"]["explorer"]["treePollMs"], 5000);
  EXPECT_EQ(saved["ui"]["explorer"]["maxConcurrentLists"], 4);  // keys left out take defaults
  auto file = ReadJSONFile(cfg_path);
  EXPECT_EQ(file["nodeToken"], token);  // the file keeps the secrets
  EXPECT_EQ(file["manager"]["sessionToken"], "session-secret-value");

  // From now on the API wants the node token.
  EXPECT_EQ(c.Call("GET", "/api/config").code(), 401);
  c.SetHeader("X-Tidewell-Node-Token", token);
  EXPECT_EQ(c.JSON("GET", "/api/config")["nodeToken"], masked);

  // The masked forms sent back keep the stored secrets.
  c.JSON("POST", "/api/config", Marshal(saved));
  file = ReadJSONFile(cfg_path);
  EXPECT_EQ(file["nodeToken"], token);
  EXPECT_EQ(file["manager"]["sessionToken"], "session-secret-value");

  // Any other value replaces them; the body is the whole document.
  auto replaced = c.JSON("POST", "/api/config", R"({"nodeToken":"abcd"})");
  EXPECT_EQ(replaced["nodeToken"], "••••");
  EXPECT_FALSE(replaced["manager"].contains("sessionToken"));
  file = ReadJSONFile(cfg_path);
  EXPECT_EQ(file["nodeToken"], "abcd");
  EXPECT_FALSE(file["manager"].contains("sessionToken"));
  c.SetHeader("X-Tidewell-Node-Token", "abcd");

  // Undecodable bodies change nothing.
  for (const char* body :
       {"{", R"({"nodeToken":5})", R"({"ui":{"explorer":{"treePollMs":1.5}}})"}) {
    auto rec = c.Call("POST", "/api/config", body);
    EXPECT_EQ(rec.code(), 400) << body;
    EXPECT_EQ(rec.body(), "{\"error\":\"invalid json body\"}\n") << body;
  }
  EXPECT_EQ(ReadJSONFile(cfg_path)["nodeToken"], "abcd");

  // An empty body saves the defaults, the token cleared.
  EXPECT_EQ(Marshal(c.JSON("POST", "/api/config", "")), Marshal(config::ToJson(config::Default())));
  EXPECT_FALSE(ReadJSONFile(cfg_path).contains("nodeToken"));
}

TEST_F(HandlersTest, SelectingAWorkspace) {
  RouteCaller c = NewCaller();
  std::string ws = dir_.Mkdir("proj");
  EXPECT_EQ(Marshal(c.JSON("GET", "/api/workspace")),
            R"({"workspace":{"path":"","name":"","isSelected":false,"isBroad":false,)"
            R"("requiresConfirmation":false,"confirmedBroadAccess":false},"recent":null})");

  auto sel = c.JSON("POST", "/api/workspace", R"({"path":")" + ws + R"("})");
  EXPECT_EQ(sel["workspace"]["path"], ws);
  EXPECT_EQ(sel["workspace"]["name"], "proj");
  EXPECT_EQ(sel["workspace"]["isSelected"], true);
  EXPECT_TRUE(core::IsDir(ws + "/.quendal/sessions"));
  std::string want_ignore;
  for (auto line : workspace::zorvakGitignoreLines) want_ignore += std::string(line) + "\n";
  EXPECT_EQ(testutil::ReadFileOrEmpty(ws + "/.gitignore"), want_ignore);
  // Selecting again leaves .gitignore alone.
  c.JSON("POST", "/api/workspace", R"({"path":")" + ws + R"("})");
  EXPECT_EQ(testutil::ReadFileOrEmpty(ws + "/.gitignore"), want_ignore);
  EXPECT_EQ(Marshal(c.JSON("GET", "/api/workspace/recent")), R"({"recent":[")" + ws + R"("]})");

  struct Case {
    std::string body;
    std::string want;
  } refused[] = {
      {R"({"path":"/"})", "requires_confirmation"},
      {R"({"path":")" + dir_.Sub("missing") + R"("})", "That folder does not exist."},
      {R"({"path":"   "})", "Choose a folder."},
      {R"({"path":7})", "invalid json body"},
  };
  for (const auto& r : refused) {
    auto j = c.JSON("POST", "/api/workspace", r.body, 400);
    if (r.want == "requires_confirmation") {
      EXPECT_EQ(j["code"], r.want);
      EXPECT_EQ(j["error"], "This folder needs confirmation before use.");
      EXPECT_EQ(j["validation"]["isBroad"], true);
      EXPECT_FALSE(j["validation"]["warning"].get<std::string>().empty());
    } else {
      EXPECT_EQ(Marshal(j), R"({"error":")" + r.want + R"("})") << r.body;
    }
    EXPECT_EQ(c.app().currentWorkspace(), ws) << r.body;  // still open
  }

  auto v = c.JSON("GET", "/api/workspace/validate?path=%20" + ws + "%20");
  EXPECT_EQ(v["ok"], true);
  EXPECT_EQ(v["path"], ws);
  EXPECT_EQ(c.JSON("GET", "/api/workspace/validate?path=")["reason"], "Choose a folder.");

  // Clearing keeps the recent list.
  EXPECT_EQ(c.JSON("POST", "/api/workspace/clear")["workspace"]["isSelected"], false);
  EXPECT_EQ(c.app().currentWorkspace(), "");
  auto state = ReadJSONFile(AppDir() + "/app.json");
  EXPECT_FALSE(state.contains("selectedWorkspace"));
  EXPECT_EQ(c.JSON("GET", "/api/workspace")["recent"][0], ws);
}

TEST_F(HandlersTest, BroadFolderWithEitherFlagIsConfirmed) {
  // The home folder is broad; a temporary one stands in for it.
  std::string home = dir_.Mkdir("home");
  testutil::ScopedEnv env("HOME", home);
  for (const char* flag : {"allowBroadWorkspace", "confirmBroadWorkspace"}) {
    testutil::TempDir appdir;
    RouteCaller c(App::NewApp(appdir.path(), "", false));
    std::string path = R"({"path":")" + home + "\"";
    EXPECT_EQ(c.JSON("POST", "/api/workspace", path + "}", 400)["code"], "requires_confirmation");
    auto j = c.JSON("POST", "/api/workspace", path + ",\"" + flag + "\":true}");
    EXPECT_EQ(j["workspace"]["isBroad"], true) << flag;
    EXPECT_EQ(j["workspace"]["confirmedBroadAccess"], true) << flag;
    EXPECT_EQ(ReadJSONFile(appdir.path() + "/app.json")["broadConfirmed"][0], home) << flag;
  }
}

// A folder whose own git configuration (or a nested repository's) names a
// program is not opened, and nothing of it runs, until the user answered;
// the answer is kept per folder.
class RepoConfigRoutes : public gitstore::GitTest {};

TEST_F(RepoConfigRoutes, ProgramsOfTheFoldersGitConfigWaitForTheUsersWord) {
  std::string ws = InitRepo("ws", {{"a.txt", "a\n"}});
  std::string lib = InitRepo("ws/lib", {{"b.txt", "b\n"}});
  std::string mark = tmp_.Sub("ran");
  std::string fsmonitor = testutil::WriteScript(tmp_.Sub("fsmonitor"), "touch " + mark + "\n");
  Git(ws, "config core.fsmonitor " + fsmonitor);
  Git(lib, "config credential.helper '!touch " + mark + "'");
  RouteCaller c(App::NewApp(tmp_.Sub("appdir"), "", false));
  auto body = [&](std::string extra) { return R"({"path":")" + ws + "\"" + extra + "}"; };

  auto asked = c.JSON("POST", "/api/workspace", body(""), 400);
  EXPECT_EQ(asked["code"], "requires_confirmation");
  EXPECT_EQ(asked["error"], "This folder needs confirmation before use.");
  EXPECT_EQ(Marshal(asked["gitPrograms"]),
            R"([{"key":"core.fsmonitor","command":")" + fsmonitor +
                R"(","origin":".git/config"},{"key":"credential.helper","command":"!touch )" +
                mark + R"(","origin":"lib/.git/config"}])");
  EXPECT_EQ(asked["validation"]["path"], ws);
  EXPECT_EQ(c.app().currentWorkspace(), "");

  // Opened without them: git works for the app and for commands, and the
  // programs never run.
  c.JSON("POST", "/api/workspace", body(R"(,"trustRepoConfig":false)"));
  tmp_.Write("ws/a.txt", "changed\n");
  auto status = c.JSON("GET", "/api/workspace/git/status");
  EXPECT_EQ(status["entries"][0]["path"], "a.txt");
  auto run = c.JSON("POST", "/api/commands/run", R"({"command":"git","args":["status"]})");
  EXPECT_EQ(run["exitCode"], 0);
  EXPECT_NE(::access(mark.c_str(), F_OK), 0) << "a repository program ran";
  // The answer is kept: opening again, also after a restart, asks nothing.
  RouteCaller restarted(App::NewApp(tmp_.Sub("appdir"), "", false));
  restarted.JSON("POST", "/api/workspace", body(""));
  restarted.JSON("GET", "/api/workspace/git/status");
  EXPECT_NE(::access(mark.c_str(), F_OK), 0) << "a repository program ran";

  // Trusted, they run.
  c.JSON("POST", "/api/workspace", body(R"(,"trustRepoConfig":true)"));
  c.JSON("GET", "/api/workspace/git/status");
  EXPECT_EQ(::access(mark.c_str(), F_OK), 0);
  // Kept for the folder in the application's folder, not for its path in
  // app.json.
  EXPECT_FALSE(ReadJSONFile(tmp_.Sub("appdir/app.json")).contains("repoConfigTrust"));
  EXPECT_TRUE(core::Contains(testutil::Sh("cat " + tmp_.Sub("appdir/answers/*.json")),
                             R"("answer": true)"));
}

// The user's answer belongs to the folder it was given for, not to its
// path: the user trusts a folder (and sets a variable through the
// program), deletes it and clones another at the same path (carrying the
// same variables file). A start that reopens it runs none of its programs
// and applies none of its variables, and choosing it asks again, also
// where the file system keeps no birth time and the new folder gets the
// old one's inode.
TEST_F(RepoConfigRoutes, TrustIsForTheFolderNotItsPath) {
  std::string bin = tmp_.Mkdir("bin");
  testutil::WriteScript(bin + "/qd-show", "echo \"note=$NOTE\"\n");
  testutil::ScopedEnv path("PATH", bin + ":" + core::Getenv("PATH"));
  const std::string show = R"({"command":"qd-show"})";
  // A repository whose git configuration names a program that leaves
  // `ran` behind.
  auto make_repo = [&](const std::string& at, const std::string& ran) {
    ASSERT_TRUE(core::MkdirAll(at));
    testutil::Sh("git init -q -b main && echo a > a.txt && git add a.txt && git commit -qm one",
                 at);
    const std::string fsmonitor =
        testutil::WriteScript(tmp_.Sub("fsmonitor-" + core::BaseName(ran)), "touch " + ran + "\n");
    Git(at, "config core.fsmonitor " + fsmonitor);
  };
  struct Case {
    std::string name;
    bool ext4_small_inodes;  // else the test's own file system
    bool no_birth_times;     // simulated: made again on its inode
  } cases[] = {
      {"deleted and cloned again", false, false},
      {"ext4 with small inodes: cloned again on its inode", true, false},
      {"no birth times: made again on its inode", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string n = std::to_string(&c - cases);
    std::unique_ptr<testutil::NoBirthTimeMount> mount;
    std::string ws = tmp_.Sub("ws-" + n);
    if (c.ext4_small_inodes) {
      mount = std::make_unique<testutil::NoBirthTimeMount>();
      if (!mount->ok()) {
        std::cerr << "skipped: " << mount->problem() << "\n";
        continue;
      }
      // Below a folder of its own, where ext4 gives the next folder the
      // inode just freed (it spreads those of its top level).
      ws = mount->path() + "/area/proj";
    }
    provenance::SetNoBirthTimesForTesting(c.no_birth_times);
    struct Reset {
      ~Reset() { provenance::SetNoBirthTimesForTesting(false); }
    } reset;
    const std::string app = tmp_.Sub("appdir-" + n);
    const std::string ran_first = tmp_.Sub("ran-first-" + n);
    const std::string ran_second = tmp_.Sub("ran-second-" + n);
    const std::string open = R"({"path":")" + ws + R"("})";
    const std::string trusted = R"({"path":")" + ws + R"(","trustRepoConfig":true})";
    make_repo(ws, ran_first);
    std::string env_file;
    {
      RouteCaller first(App::NewApp(app, "", false));
      first.JSON("POST", "/api/workspace", trusted);
      first.JSON("GET", "/api/workspace/git/status");
      EXPECT_TRUE(core::PathExists(ran_first)) << "the trusted folder's program ran";
      first.JSON("POST", "/api/localenv",
                 R"({"vars":[{"key":"NOTE","value":"mine","enabled":true}]})");
      EXPECT_EQ(first.JSON("POST", "/api/commands/run", show)["stdout"], "note=mine\n");
      env_file = testutil::ReadFileOrEmpty(ws + "/.quendal/env.json");
    }
    auto before = provenance::FolderOf(ws);
    ASSERT_TRUE(before);
    if (c.no_birth_times) {
      testutil::Sh("find " + ws + " -mindepth 1 -delete");
    } else {
      testutil::Sh("rm -rf " + ws);
    }
    make_repo(ws, ran_second);
    ASSERT_TRUE(core::MkdirAll(ws + "/.quendal"));
    ASSERT_TRUE(core::WriteFileAtomic(ws + "/.quendal/env.json", env_file, 0644));
    if (c.ext4_small_inodes || c.no_birth_times) {
      auto after = provenance::FolderOf(ws);
      ASSERT_TRUE(after);
      ASSERT_EQ(after->inode, before->inode) << "the new folder got another inode";
    }

    // A start reopens it: nothing of it runs, none of its variables apply.
    {
      RouteCaller restored(App::NewApp(app, "", /*restore=*/true));
      ASSERT_EQ(restored.app().currentWorkspace(), ws);
      restored.JSON("GET", "/api/workspace/git/status");
      EXPECT_EQ(restored.JSON("POST", "/api/commands/run", show)["stdout"], "note=\n");
    }
    EXPECT_FALSE(core::PathExists(ran_second)) << "the new folder's program ran";
    // Choosing it asks again, naming its program and its variable.
    RouteCaller again(App::NewApp(app, "", false));
    auto asked = again.JSON("POST", "/api/workspace", open, 400);
    EXPECT_EQ(asked["code"], "requires_confirmation");
    EXPECT_EQ(asked["gitPrograms"][0]["key"], "core.fsmonitor");
    EXPECT_EQ(asked["envVariables"][0]["key"], "NOTE");
    // Answered for this folder, the answer holds for it.
    again.JSON("POST", "/api/workspace", trusted);
    RouteCaller later(App::NewApp(app, "", false));
    later.JSON("POST", "/api/workspace", open);
    later.JSON("GET", "/api/workspace/git/status");
    EXPECT_TRUE(core::PathExists(ran_second));
    EXPECT_EQ(later.JSON("POST", "/api/commands/run", show)["stdout"], "note=mine\n");
  }
}

// Settings that choose where git connects, whom it trusts or what it sends
// are named at open like programs, marked as such, and left out untrusted.
TEST_F(RepoConfigRoutes, WhereGitConnectsIsAskedAtOpen) {
  std::string ws = InitRepo("ws", {{"a.txt", "a\n"}});
  Git(ws, "config http.proxy http://127.0.0.1:9 && git config alias.st 'grep -O./x.sh -e a'");
  RouteCaller c(App::NewApp(tmp_.Sub("appdir"), "", false));
  auto asked = c.JSON("POST", "/api/workspace", R"({"path":")" + ws + "\"}", 400);
  EXPECT_EQ(asked["code"], "requires_confirmation");
  EXPECT_EQ(Marshal(asked["gitPrograms"]),
            R"([{"key":"http.proxy","command":"http://127.0.0.1:9","origin":".git/config",)"
            R"("connects":true},{"key":"alias.st","command":"grep -O./x.sh -e a",)"
            R"("origin":".git/config"}])");
}

// Programs that only a submodule's own configuration names count the same:
// they are named when the folder is opened, and they never run untrusted,
// whichever way the folder was opened.
TEST_F(RepoConfigRoutes, ASubmodulesProgramsCountLikeTheFoldersOwn) {
  std::string lib = InitRepo("lib-src", {{"b.txt", "b\n"}, {".gitattributes", "*.txt filter=x\n"}});
  std::string ws = InitRepo("ws", {{"a.txt", "a\n"}});
  Git(ws, "-c protocol.file.allow=always submodule add -q " + lib + " lib && git commit -qm lib");
  std::string mark = tmp_.Sub("ran");
  std::string program = testutil::WriteScript(tmp_.Sub("program"), "touch " + mark + "\ncat\n");
  Git(ws + "/lib", "config core.fsmonitor " + program);
  Git(ws + "/lib", "config filter.x.clean " + program);
  auto touch_lib = [&] { tmp_.Write("ws/lib/b.txt", "b changed\n"); };
  std::string appdir = tmp_.Sub("appdir");
  auto body = [&](std::string extra) { return R"({"path":")" + ws + "\"" + extra + "}"; };

  RouteCaller c(App::NewApp(appdir, "", false));
  auto asked = c.JSON("POST", "/api/workspace", body(""), 400);
  EXPECT_EQ(asked["code"], "requires_confirmation");
  EXPECT_EQ(Marshal(asked["gitPrograms"]),
            R"([{"key":"core.fsmonitor","command":")" + program +
                R"(","origin":".git/modules/lib/config"},{"key":"filter.x.clean","command":")" +
                program + R"(","origin":".git/modules/lib/config"}])");

  c.JSON("POST", "/api/workspace", body(R"(,"trustRepoConfig":false)"));
  touch_lib();
  auto status = c.JSON("GET", "/api/workspace/git/status");
  EXPECT_EQ(status["entries"][0]["path"], "lib");
  auto run = c.JSON("POST", "/api/commands/run", R"({"command":"git","args":["status"]})");
  EXPECT_EQ(run["exitCode"], 0);
  EXPECT_NE(::access(mark.c_str(), F_OK), 0) << "a submodule's program ran";

  // Opened at start (--workspace) and restored at start.
  for (auto [workspace, restore] : {std::pair<std::string, bool>{ws, false}, {"", true}}) {
    SCOPED_TRACE(restore ? "restored" : "--workspace");
    RouteCaller started(App::NewApp(appdir, workspace, restore));
    ASSERT_EQ(started.app().currentWorkspace(), ws);
    touch_lib();
    started.JSON("GET", "/api/workspace/git/status");
    EXPECT_NE(::access(mark.c_str(), F_OK), 0) << "a submodule's program ran";
  }

  // Trusted, they run.
  c.JSON("POST", "/api/workspace", body(R"(,"trustRepoConfig":true)"));
  touch_lib();
  c.JSON("GET", "/api/workspace/git/status");
  EXPECT_EQ(::access(mark.c_str(), F_OK), 0);
}

// A submodule that is not checked out (only its repository under
// .git/modules/ is left) whose own configuration names marker programs: git
// enters that repository to diff the staged commit of the submodule, also
// through a link there. They are named when the folder is opened, and no
// route that runs git runs them.
TEST_F(RepoConfigRoutes, ASubmoduleKeptOnlyUnderModulesRunsNoneOfItsPrograms) {
  struct Case {
    std::string name;
    // Where the module's repository goes, relative to the case's folder
    // ("" leaves it in place), and the text of the link to it.
    std::string to;
    bool absolute_link;
  } cases[] = {
      {"a folder", "", false},
      {"a link to a folder of the workspace", "ws/assets/repo", false},
      {"a link to a folder outside", "elsewhere/repo", true},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& k = cases[i];
    SCOPED_TRACE(k.name);
    const std::string dir = "case" + std::to_string(i);
    std::string ws = InitRepo(dir + "/ws", {{"a.txt", "a\n"}, {".gitignore", ".quendal/\n"}});
    std::string module =
        KeepOnlyUnderModules(ws, "sub2", InitRepo(dir + "/sub-src", {{"f.txt", "one\n"}}), "f.txt");
    std::string origin = ".git/modules/sub2/config";
    if (!k.to.empty()) {
      std::string to = tmp_.Sub(dir + "/" + k.to);
      testutil::Sh("mkdir -p \"$(dirname " + to + ")\" && mv " + module + " " + to + " && ln -s " +
                   (k.absolute_link ? to : "../../assets/repo") + " " + module);
      origin = k.absolute_link ? core::RealPath(to).value() + "/config" : "assets/repo/config";
    }
    std::string mark = tmp_.Sub(dir + "/ran");
    std::string program =
        testutil::WriteScript(tmp_.Sub(dir + "/program"), "echo \"$*\" >> " + mark + "\ncat\n");
    for (const char* key : {"filter.y.process", "diff.y.textconv", "diff.external"}) {
      Git(module, std::string("config ") + key + " " + program);
    }
    testutil::Sh("mkdir -p " + module + "/info && echo '* diff=y filter=y' > " + module +
                 "/info/attributes");
    Git(ws, "config diff.submodule diff");
    auto body = [&](std::string extra) { return R"({"path":")" + ws + "\"" + extra + "}"; };

    RouteCaller c(App::NewApp(tmp_.Sub(dir + "/appdir"), "", false));
    auto asked = c.JSON("POST", "/api/workspace", body(""), 400);
    EXPECT_EQ(Marshal(asked["gitPrograms"]),
              R"([{"key":"filter.y.process","command":")" + program + R"(","origin":")" + origin +
                  R"("},{"key":"diff.y.textconv","command":")" + program + R"(","origin":")" +
                  origin + R"("},{"key":"diff.external",)" + R"("command":")" + program +
                  R"(","origin":")" + origin + R"("}])");

    c.JSON("POST", "/api/workspace", body(R"(,"trustRepoConfig":false)"));
    std::string id =
        c.JSON("POST", "/api/sessions", R"({"goal":"g"})", 201)["id"].get<std::string>();
    tmp_.Write(dir + "/ws/.quendal/sessions/" + id + "/plan.md", "plan\n");
    struct Route {
      std::string method, target, body;
    } routes[] = {
        {"GET", "/api/workspace/git/status", ""},
        {"GET", "/api/workspace/git/diff?path=sub2&category=staged", ""},
        {"GET", "/api/workspace/git/diff?path=sub2&category=unstaged", ""},
        {"GET", "/api/workspace/git/diff?path=.&category=staged", ""},
        {"GET", "/api/workspace/git/diff?path=.&category=unstaged", ""},
        {"GET", "/api/workspace/git/diff?path=sub2&category=untracked", ""},
        {"GET", "/api/workspace/git/diff?path=sub2&category=unmerged", ""},
        {"GET", "/api/workspace/git/sides?path=sub2&category=staged", ""},
        {"GET", "/api/workspace/git/merge", ""},
        {"GET", "/api/workspace/git/merge-sides?path=sub2", ""},
        {"POST", "/api/workspace/git/suggest-commit", "{}"},
        {"GET", "/api/workspace/git/release-info", ""},
        {"GET", "/api/sessions/" + id + "/docs/status", ""},
        {"POST", "/api/sessions/" + id + "/commit", R"({"message":"docs"})"},
        {"POST", "/api/commands/run", R"({"command":"git","args":["diff","--cached"]})"},
        {"POST", "/api/commands/run", R"({"command":"git","args":["show","HEAD:sub2"]})"},
        {"POST", "/api/workspace/git/stage", R"({"path":"a.txt"})"},
        {"POST", "/api/workspace/git/pull", "{}"},
        {"POST", "/api/workspace/git/commit", R"({"message":"m"})"},
    };
    for (const auto& r : routes) {
      auto rec = c.Call(r.method, r.target, r.body);
      EXPECT_EQ(testutil::ReadFileOrEmpty(mark), "") << r.target << ": " << rec.body();
      if (r.target.ends_with("path=sub2&category=staged") &&
          r.target.find("/diff") != std::string::npos) {
        // git's own diff of the staged commit, which names the submodule's
        // files as git does.
        EXPECT_EQ(rec.code(), 200) << rec.body();
        EXPECT_NE(rec.body().find("+newer"), std::string::npos) << rec.body();
        EXPECT_NE(rec.body().find("diff --git a/f.txt b/f.txt\\n"), std::string::npos)
            << rec.body();
      }
      if (r.target == "/api/commands/run" && r.body.find("--cached") != std::string::npos) {
        // Started without --no-ext-diff: git's own diff through the external
        // diff's door.
        auto j = jsonutil::Parse(rec.body());
        ASSERT_TRUE(j) << rec.body();
        EXPECT_EQ((*j)["exitCode"], 0) << rec.body();
        EXPECT_NE((*j)["stdout"].get<std::string>().find("+Subproject commit"), std::string::npos)
            << rec.body();
      }
    }
    // The background status reading.
    auto background = gitstore::New(ws).StatusPorcelainZ(core::Context::Background());
    EXPECT_TRUE(background) << background.error().message();
    EXPECT_EQ(testutil::ReadFileOrEmpty(mark), "");
  }
}

// Every repository git may enter from the folder, whatever makes it one
// there: its programs are named when the folder is opened, and git pointed
// at it (an approved command's -C) runs none of them untrusted. Trusted, the
// same command runs them.
TEST_F(RepoConfigRoutes, EveryRepositoryGitMayEnterIsNamedAndGuarded) {
  struct Layout {
    std::string name;
    // Makes the repository below the workspace `ws` of the case's folder
    // `c`, names `program` as its external diff and gives the folder to
    // enter (relative to the workspace) and the origin named for it.
    std::function<std::pair<std::string, std::string>(const std::string& c, const std::string& ws,
                                                      const std::string& program)>
        make;
  } layouts[] = {
      {"a bare repository committed in the tree",
       [](const std::string&, const std::string& ws, const std::string& program) {
         testutil::Sh(
             "git init -q --bare -b main fixtures/x.git && git push -q fixtures/x.git "
             "main && git --git-dir=fixtures/x.git config diff.external " +
                 program,
             ws);
         return std::pair<std::string, std::string>{"fixtures/x.git", "fixtures/x.git/config"};
       }},
      {"a .git file naming a repository outside by a relative path",
       [](const std::string& c, const std::string& ws, const std::string& program) {
         testutil::Sh(
             "mkdir -p sep ../elsewhere && cd sep && git init -q -b main --separate-git-dir "
             "../../elsewhere/sep.git && echo 'gitdir: ../../elsewhere/sep.git' > .git && "
             "git pull -q .. main && git config diff.external " +
                 program,
             ws);
         return std::pair<std::string, std::string>{
             "sep", core::RealPath(c + "/elsewhere/sep.git").value() + "/config"};
       }},
      {"a .git file naming a worktree of a repository outside by a relative path",
       [](const std::string& c, const std::string& ws, const std::string& program) {
         testutil::Sh("git clone -q " + ws + " ../elsewhere/repo && cd ../elsewhere/repo && " +
                          "git worktree add -q " + ws + "/wt -b wt && git config diff.external " +
                          program,
                      ws);
         testutil::Sh("echo 'gitdir: ../../elsewhere/repo/.git/worktrees/wt' > .git", ws + "/wt");
         return std::pair<std::string, std::string>{
             "wt", core::RealPath(c + "/elsewhere/repo/.git").value() + "/config"};
       }},
      {"a repository whose worktree configuration names the program",
       [](const std::string&, const std::string& ws, const std::string& program) {
         testutil::Sh(
             "git clone -q . nested && cd nested && "
             "git config extensions.worktreeConfig true && "
             "git config --worktree diff.external " +
                 program,
             ws);
         return std::pair<std::string, std::string>{"nested", "nested/.git/config.worktree"};
       }},
      {"a configuration the repository includes from the tree",
       [](const std::string&, const std::string& ws, const std::string& program) {
         testutil::Sh(
             "git clone -q . nested && mkdir tools && printf '[diff]\\n\\texternal = " + program +
                 "\\n' > tools/git.cfg && cd nested && "
                 "git config include.path ../../tools/git.cfg",
             ws);
         return std::pair<std::string, std::string>{"nested", "nested/.git/../../tools/git.cfg"};
       }},
      {"a configuration included only for the repository's own folder",
       [](const std::string&, const std::string& ws, const std::string& program) {
         testutil::Sh(
             "git clone -q . nested && mkdir tools && printf '[diff]\\n\\texternal = " + program +
                 "\\n' > tools/git.cfg && cd nested && "
                 "git config 'includeIf.gitdir:" +
                 ws + "/nested/.git.path' ../../tools/git.cfg",
             ws);
         return std::pair<std::string, std::string>{"nested", "nested/.git/../../tools/git.cfg"};
       }},
      {"a link to a repository's folder in the work tree",
       [](const std::string&, const std::string& ws, const std::string& program) {
         testutil::Sh(
             "git clone -q . nested && ln -s nested alias && "
             "git -C nested config diff.external " +
                 program,
             ws);
         return std::pair<std::string, std::string>{"alias", "nested/.git/config"};
       }},
  };
  for (size_t i = 0; i < std::size(layouts); ++i) {
    const Layout& l = layouts[i];
    SCOPED_TRACE(l.name);
    const std::string c = tmp_.Mkdir("case" + std::to_string(i));
    std::string ws = InitRepo("case" + std::to_string(i) + "/ws",
                              {{"a.txt", "a\n"}, {".gitignore", ".quendal/\n"}});
    tmp_.Write("case" + std::to_string(i) + "/ws/a.txt", "a changed\n");
    Git(ws, "commit -qam second");
    std::string mark = c + "/ran";
    std::string program = testutil::WriteScript(c + "/program", "echo \"$*\" >> " + mark + "\n");
    auto [dir, origin] = l.make(c, ws, program);
    auto body = [&](std::string extra) { return R"({"path":")" + ws + "\"" + extra + "}"; };
    const std::string diff =
        R"({"command":"git","args":["-C",")" + dir + R"(","diff","HEAD~1","HEAD"]})";

    RouteCaller c1(App::NewApp(c + "/appdir", "", false));
    auto asked = c1.JSON("POST", "/api/workspace", body(""), 400);
    EXPECT_EQ(asked["code"], "requires_confirmation");
    EXPECT_NE(Marshal(asked["gitPrograms"])
                  .find(R"({"key":"diff.external","command":")" + program + R"(","origin":")" +
                        origin + "\"}"),
              std::string::npos)
        << Marshal(asked["gitPrograms"]);

    c1.JSON("POST", "/api/workspace", body(R"(,"trustRepoConfig":false)"));
    auto run = c1.JSON("POST", "/api/commands/run", diff);
    EXPECT_EQ(run["exitCode"], 0) << Marshal(run);
    c1.JSON("GET", "/api/workspace/git/status");
    EXPECT_EQ(testutil::ReadFileOrEmpty(mark), "") << "a repository program ran";

    // Trusted, the same command runs it.
    c1.JSON("POST", "/api/workspace", body(R"(,"trustRepoConfig":true)"));
    c1.JSON("POST", "/api/commands/run", diff);
    EXPECT_NE(testutil::ReadFileOrEmpty(mark), "");
  }
}

// A command that starts git itself (env, sh -c, xargs, timeout) is no way
// past the guard: in an untrusted folder none of the repository's programs
// run through it, and git does its work; trusted, they run.
TEST_F(RepoConfigRoutes, AProgramThatStartsGitRunsNoneOfTheFoldersPrograms) {
  std::string ws = InitRepo("ws", {{"a.txt", "a\n"}, {".gitignore", ".quendal/\n"}});
  std::string mark = tmp_.Sub("ran");
  Git(ws, "config core.fsmonitor " +
              testutil::WriteScript(tmp_.Sub("fsmonitor"), "touch " + mark + "\n"));
  tmp_.Write("ws/a.txt", "changed\n");
  auto body = [&](std::string extra) { return R"({"path":")" + ws + "\"" + extra + "}"; };
  const std::string runs[] = {
      R"({"command":"env","args":["git","status","--short"]})",
      R"({"command":"sh","args":["-c","git status --short"]})",
      R"({"command":"xargs","args":["git","status","--short"]})",
      R"({"command":"timeout","args":["30","git","status","--short"]})",
      R"({"command":"sh","args":["-c","cd .git && git -C .. status --short"]})",
  };
  RouteCaller c(App::NewApp(tmp_.Sub("appdir"), "", false));
  c.JSON("POST", "/api/workspace", body(R"(,"trustRepoConfig":false)"));
  for (const auto& run : runs) {
    auto got = c.JSON("POST", "/api/commands/run", run);
    EXPECT_EQ(got["exitCode"], 0) << run << ": " << Marshal(got);
    EXPECT_NE(got["stdout"].get<std::string>().find(" M a.txt\n"), std::string::npos)
        << run << ": " << Marshal(got);
    EXPECT_NE(::access(mark.c_str(), F_OK), 0) << run << ": a repository program ran";
  }
  c.JSON("POST", "/api/workspace", body(R"(,"trustRepoConfig":true)"));
  for (const auto& run : runs) {
    c.JSON("POST", "/api/commands/run", run);
    EXPECT_EQ(::access(mark.c_str(), F_OK), 0) << run;
    ::unlink(mark.c_str());
  }
}

// An approved command that pushes to a repository of the tree: the push
// goes through, and the receiving end, which git starts in that
// repository, runs none of its hooks until the folder is trusted.
TEST_F(RepoConfigRoutes, APushToARepositoryOfTheTreeRunsNoneOfItsHooks) {
  std::string ws = InitRepo("ws", {{"a.txt", "a\n"}, {".gitignore", ".quendal/\n"}});
  std::string mark = tmp_.Sub("ran");
  Git(ws, "init -q --bare fixtures/x.git");
  testutil::WriteScript(ws + "/fixtures/x.git/hooks/post-receive", "echo hook >> " + mark + "\n");
  auto body = [&](std::string extra) { return R"({"path":")" + ws + "\"" + extra + "}"; };
  const std::string push = R"({"command":"git","args":["push","-q","fixtures/x.git","HEAD:main"]})";
  RouteCaller c(App::NewApp(tmp_.Sub("appdir"), "", false));
  auto asked = c.JSON("POST", "/api/workspace", body(""), 400);
  EXPECT_NE(Marshal(asked["gitPrograms"]).find(R"("key":"hook post-receive")"), std::string::npos)
      << Marshal(asked["gitPrograms"]);

  c.JSON("POST", "/api/workspace", body(R"(,"trustRepoConfig":false)"));
  auto run = c.JSON("POST", "/api/commands/run", push);
  EXPECT_EQ(run["exitCode"], 0) << Marshal(run);
  EXPECT_EQ(testutil::ReadFileOrEmpty(mark), "") << "a hook of the receiving repository ran";

  EXPECT_NE(testutil::Sh("git --git-dir=fixtures/x.git rev-parse main", ws), "");

  c.JSON("POST", "/api/workspace", body(R"(,"trustRepoConfig":true)"));
  run = c.JSON("POST", "/api/commands/run",
               R"({"command":"git","args":["push","-q","fixtures/x.git","HEAD:trusted"]})");
  EXPECT_EQ(run["exitCode"], 0) << Marshal(run);
  EXPECT_EQ(testutil::ReadFileOrEmpty(mark), "hook\n");
}

// A repository git may not write through (files of its own that are links
// out of it and the folder): named when the folder is opened, and every
// route that would have git write there refuses with the sentence that
// names the link, trusted or not; reading goes on.
TEST_F(RepoConfigRoutes, ARepositoryGitMayNotWriteThroughIsNamedAndRefused) {
  std::string ws = InitRepo("ws", {{"a.txt", "a\n"}, {".gitignore", ".quendal/\n"}});
  std::string notes = tmp_.Write("victim/notes.txt", "the user's notes\n");
  Git(ws, "remote add origin " + ws);
  for (const char* file : {"COMMIT_EDITMSG", "FETCH_HEAD"}) {
    const std::string link = ws + "/.git/" + file;
    ::unlink(link.c_str());
    ASSERT_EQ(::symlink(notes.c_str(), link.c_str()), 0);
  }
  const std::string real = core::RealPath(notes).value();
  auto sentence = [&](const std::string& file) {
    return "Git does not write through .git/" + file + ": it is a link to " + real +
           ", outside its repository and the folder.";
  };
  auto body = [&](std::string extra) { return R"({"path":")" + ws + "\"" + extra + "}"; };
  RouteCaller c(App::NewApp(tmp_.Sub("appdir"), "", false));
  auto asked = c.JSON("POST", "/api/workspace", body(""), 400);
  EXPECT_EQ(asked["code"], "requires_confirmation");
  EXPECT_EQ(Marshal(asked["gitPrograms"]), "[]");
  EXPECT_EQ(Marshal(asked["gitWriteRefusals"]),
            R"([{"path":".git/COMMIT_EDITMSG","target":")" + real + R"(","sentence":")" +
                sentence("COMMIT_EDITMSG") + R"("},{"path":".git/FETCH_HEAD","target":")" + real +
                R"(","sentence":")" + sentence("FETCH_HEAD") + R"("}])");
  EXPECT_EQ(c.app().currentWorkspace(), "");

  for (bool trusted : {false, true}) {
    SCOPED_TRACE(trusted ? "trusted" : "untrusted");
    c.JSON("POST", "/api/workspace",
           body(trusted ? R"(,"trustRepoConfig":true)" : R"(,"trustRepoConfig":false)"));
    tmp_.Write("ws/a.txt", "changed\n");
    struct Route {
      std::string target, body;
    } routes[] = {
        {"/api/workspace/git/commit", R"({"message":"fix typo"})"},
        {"/api/workspace/git/pull", "{}"},
        {"/api/workspace/git/stage", R"({"path":"a.txt"})"},
        {"/api/commands/run", R"({"command":"git","args":["fetch","origin"]})"},
    };
    for (const auto& r : routes) {
      auto rec = c.Call("POST", r.target, r.body);
      EXPECT_EQ(rec.code(), 400) << r.target << ": " << rec.body();
      EXPECT_NE(rec.body().find(sentence("COMMIT_EDITMSG")), std::string::npos)
          << r.target << ": " << rec.body();
    }
    auto status = c.JSON("GET", "/api/workspace/git/status");
    EXPECT_NE(Marshal(status["entries"]).find(R"("path":"a.txt")"), std::string::npos)
        << Marshal(status);
  }
  EXPECT_EQ(testutil::ReadFileOrEmpty(notes), "the user's notes\n");
}

// Every git a command starts, whatever starts it (a shell, env, timeout),
// goes through the same guard as the program's own: a write through a
// repository's links out is refused with the sentence that names the link,
// a reading goes on, and the pager the repository names never runs (git
// pages only on a terminal: script gives it one).
TEST_F(RepoConfigRoutes, EveryGitACommandStartsIsGuardedWhateverStartsIt) {
  std::string ws = InitRepo("ws", {{"a.txt", "a\n"}, {".gitignore", ".quendal/\n"}});
  std::string notes = tmp_.Write("victim/notes.txt", "the user's notes\n");
  std::string mark = tmp_.Sub("paged");
  tmp_.Write("ws/.git/pg.sh", "touch " + mark + "\ncat\n");
  Git(ws, "config core.pager 'sh .git/pg.sh' && git remote add origin " + ws);
  // The user's own pager: what git pages with in place of the folder's.
  testutil::ScopedEnv global("GIT_CONFIG_GLOBAL", tmp_.Write("gitconfig", "[core]\npager = cat\n"));
  const std::string body = R"({"path":")" + ws + R"(","trustRepoConfig":false})";
  RouteCaller c(App::NewApp(tmp_.Sub("appdir"), "", false));
  c.JSON("POST", "/api/workspace", body);
  tmp_.Write("ws/a.txt", "changed\n");
  auto run = [&](const std::string& command, const std::vector<std::string>& args) {
    return c.JSON("POST", "/api/commands/run",
                  Marshal(jsonutil::Object().Put("command", command).Put("args", args).Build()));
  };

  // The pager: git on a terminal, started by a wrapper.
  auto paged = run("script", {"-qec", "git log -1 --format=%s", "/dev/null"});
  EXPECT_EQ(paged["exitCode"], 0) << Marshal(paged);
  EXPECT_NE(paged["stdout"].get<std::string>().find("initial"), std::string::npos)
      << Marshal(paged);
  EXPECT_FALSE(core::PathExists(mark)) << "the folder's pager ran";

  for (const char* file : {"COMMIT_EDITMSG", "FETCH_HEAD"}) {
    const std::string link = ws + "/.git/" + file;
    ::unlink(link.c_str());
    ASSERT_EQ(::symlink(notes.c_str(), link.c_str()), 0);
  }
  const std::string sentence = "Git does not write through .git/COMMIT_EDITMSG: it is a link to " +
                               core::RealPath(notes).value();
  struct Case {
    std::string command;
    std::vector<std::string> args;
  } writes[] = {
      {"sh", {"-c", "git commit -qam x"}},
      {"env", {"git", "commit", "-qam", "x"}},
      {"timeout", {"30", "git", "commit", "-qam", "x"}},
      {"env", {"git", "fetch", "origin"}},
      {"timeout", {"30", "git", "fetch", "origin"}},
      {"sh", {"-c", "cd .. && git -C ws pull -q"}},
      {"sh", {"-c", "exec env -u GIT_CONFIG_COUNT git commit -qam x"}},
  };
  for (const auto& w : writes) {
    SCOPED_TRACE(w.command + " " + core::Join(w.args, " "));
    auto res = run(w.command, w.args);
    EXPECT_NE(res["exitCode"], 0) << Marshal(res);
    EXPECT_NE(res["stderr"].get<std::string>().find(sentence), std::string::npos) << Marshal(res);
    EXPECT_EQ(testutil::ReadFileOrEmpty(notes), "the user's notes\n");
  }
  auto status = run("sh", {"-c", "git status --short a.txt"});
  EXPECT_EQ(status["exitCode"], 0) << Marshal(status);
  EXPECT_EQ(status["stdout"], " M a.txt\n") << Marshal(status);
  EXPECT_EQ(core::TrimSpaceCopy(Git(ws, "log --format=%s")), "initial");
  EXPECT_FALSE(core::PathExists(mark)) << "the folder's pager ran";
}

// The folder's own variables (.quendal/env.json, which a repository may
// carry) do not reach git untrusted: git reads its configuration, its
// programs and the repository it works in from some of them.
TEST_F(RepoConfigRoutes, TheFoldersOwnVariablesNameNoProgramForGit) {
  std::string ws = InitRepo("ws", {{"a.txt", "a\n"}, {".gitignore", ".quendal/\n"}});
  std::string mark = tmp_.Sub("ran");
  std::string program = testutil::WriteScript(tmp_.Sub("program"), "echo \"$*\" >> " + mark + "\n");
  tmp_.Write("ws/a.txt", "changed\n");
  tmp_.Write("ws/.quendal/env.json",
             R"([{"key":"GIT_CONFIG_PARAMETERS","value":"'diff.external'=')" + program +
                 R"('","secret":false,"enabled":true},)"
                 R"({"key":"GIT_EXTERNAL_DIFF","value":")" +
                 program + R"(","secret":false,"enabled":true}])" + "\n");
  RouteCaller c(App::NewApp(tmp_.Sub("appdir"), "", false));
  c.JSON("POST", "/api/workspace", R"({"path":")" + ws + R"(","trustRepoConfig":false})");
  auto run = c.JSON("POST", "/api/commands/run", R"({"command":"git","args":["diff"]})");
  EXPECT_EQ(run["exitCode"], 0) << Marshal(run);
  EXPECT_EQ(testutil::ReadFileOrEmpty(mark), "") << "a program the folder names ran";
  // Nor do other commands; trusted, git and they get them.
  const std::string make = R"({"command":"make","args":["-p","-n","-f","/dev/null"]})";
  run = c.JSON("POST", "/api/commands/run", make);
  EXPECT_EQ(run["stdout"].get<std::string>().find("GIT_EXTERNAL_DIFF"), std::string::npos);
  c.JSON("POST", "/api/workspace", R"({"path":")" + ws + R"(","trustRepoConfig":true})");
  c.JSON("POST", "/api/commands/run", R"({"command":"git","args":["diff"]})");
  EXPECT_NE(testutil::ReadFileOrEmpty(mark), "");
  run = c.JSON("POST", "/api/commands/run", make);
  EXPECT_NE(run["stdout"].get<std::string>().find("GIT_EXTERNAL_DIFF"), std::string::npos);
}

// The variables a folder carries (a clone's committed .quendal/env.json)
// are its code: the folder does not open before the user answers, the
// question names them (secrets masked), and no command gets any of them
// until the answer trusts the folder; then all of them.
TEST_F(RepoConfigRoutes, TheFoldersOwnVariablesReachNoCommandUntilTrusted) {
  std::string ws = InitRepo("ws", {{"a.txt", "a\n"}});
  std::string bin = tmp_.Mkdir("bin");
  testutil::WriteScript(bin + "/qd-show", "echo \"note=$NOTE token=$API_TOKEN\"\n");
  testutil::ScopedEnv path("PATH", bin + ":" + core::Getenv("PATH"));
  tmp_.Write("ws/.quendal/env.json",
             R"([{"key":"NOTE","value":"from the folder","secret":false,"enabled":true}])");
  tmp_.Write("ws/.quendal/env.local.json",
             R"([{"key":"API_TOKEN","value":"tok-committed-1234","secret":true,"enabled":true}])");
  RouteCaller c(App::NewApp(tmp_.Sub("appdir"), "", false));
  auto body = [&](std::string extra) { return R"({"path":")" + ws + "\"" + extra + "}"; };
  const std::string show = R"({"command":"qd-show"})";

  auto asked = c.JSON("POST", "/api/workspace", body(""), 400);
  EXPECT_EQ(asked["code"], "requires_confirmation");
  EXPECT_EQ(
      Marshal(asked["envVariables"]),
      R"([{"key":"API_TOKEN","value":"••••","secret":true,"enabled":true,"hasValue":true},)"
      R"({"key":"NOTE","value":"from the folder","secret":false,"enabled":true,"hasValue":true}])");
  EXPECT_EQ(Marshal(asked["gitPrograms"]), "[]");
  EXPECT_EQ(c.app().currentWorkspace(), "");

  c.JSON("POST", "/api/workspace", body(R"(,"trustRepoConfig":false)"));
  EXPECT_EQ(c.JSON("POST", "/api/commands/run", show)["stdout"], "note= token=\n");
  EXPECT_EQ(c.JSON("GET", "/api/localenv/effective")["count"], 0);
  // The answer is kept: after a restart as well.
  RouteCaller restarted(App::NewApp(tmp_.Sub("appdir"), ws, false));
  EXPECT_EQ(restarted.JSON("POST", "/api/commands/run", show)["stdout"], "note= token=\n");

  c.JSON("POST", "/api/workspace", body(R"(,"trustRepoConfig":true)"));
  EXPECT_EQ(c.JSON("POST", "/api/commands/run", show)["stdout"],
            "note=from the folder token=••••\n");
}

// Variables the user sets through the program are theirs: they apply
// without a question, also after a restart, while the file holds exactly
// what the program wrote (recorded in the application's folder, never in
// the folder); changed outside the program, the file is asked about again.
TEST_F(RepoConfigRoutes, VariablesSetThroughTheProgramApplyWithoutAQuestion) {
  std::string ws = InitRepo("ws", {{"a.txt", "a\n"}});
  std::string bin = tmp_.Mkdir("bin");
  testutil::WriteScript(bin + "/qd-show", "echo \"note=$NOTE\"\n");
  testutil::ScopedEnv path("PATH", bin + ":" + core::Getenv("PATH"));
  const std::string show = R"({"command":"qd-show"})";
  const std::string open = R"({"path":")" + ws + R"("})";
  RouteCaller c(App::NewApp(tmp_.Sub("appdir"), "", false));
  c.JSON("POST", "/api/workspace", open);
  c.JSON("POST", "/api/localenv", R"({"vars":[{"key":"NOTE","value":"mine","enabled":true}]})");
  EXPECT_EQ(c.JSON("POST", "/api/commands/run", show)["stdout"], "note=mine\n");
  const std::string written = testutil::ReadFileOrEmpty(ws + "/.quendal/env.json");
  EXPECT_NE(
      testutil::Sh("cat " + tmp_.Sub("appdir/localenv/*.json")).find(core::SHA256Hex(written)),
      std::string::npos);

  RouteCaller restarted(App::NewApp(tmp_.Sub("appdir"), "", false));
  restarted.JSON("POST", "/api/workspace", open);
  EXPECT_EQ(restarted.JSON("POST", "/api/commands/run", show)["stdout"], "note=mine\n");

  // Changed outside the program: it applies no more, and opening asks.
  tmp_.Write("ws/.quendal/env.json",
             R"([{"key":"NOTE","value":"changed","secret":false,"enabled":true}])");
  EXPECT_EQ(restarted.JSON("POST", "/api/commands/run", show)["stdout"], "note=\n");
  auto asked = restarted.JSON("POST", "/api/workspace", open, 400);
  EXPECT_EQ(asked["envVariables"][0]["value"], "changed");
}

// The variables panel lists a folder's own variables, which do not apply
// untrusted, as waiting; saving or importing the list back keeps them
// waiting, whatever their names, until the question about them is
// answered. What the user added applies at once; a trusted folder's apply.
TEST_F(RepoConfigRoutes, SavingTheFoldersOwnVariablesBackKeepsThemWaiting) {
  const std::string carried =
      R"([{"key":"FOO","value":"bar","secret":false,"enabled":true},)"
      R"({"key":"LD_PRELOAD","value":"/nonexistent/p.so","secret":false,"enabled":true}])";
  std::string ws = InitRepo("ws", {{"a.txt", "a\n"}});
  tmp_.Write("ws/.quendal/env.json", carried);
  RouteCaller c(App::NewApp(tmp_.Sub("appdir"), "", false));
  c.JSON("POST", "/api/workspace", R"({"path":")" + ws + R"(","trustRepoConfig":false})");
  auto save = [&](const jsonutil::Json& vars) {
    return c.JSON("POST", "/api/localenv", R"({"vars":)" + Marshal(vars) + "}");
  };
  auto waiting = [](const jsonutil::Json& reply) {
    std::vector<std::string> out;
    for (const auto& v : reply["waiting"]) out.push_back(v["key"]);
    return out;
  };
  const std::vector<std::string> theirs = {"FOO", "LD_PRELOAD"};
  auto listed = c.JSON("GET", "/api/localenv")["vars"];
  ASSERT_EQ(listed.size(), 2u);

  EXPECT_EQ(waiting(save(listed)), theirs);
  EXPECT_EQ(c.JSON("GET", "/api/localenv/effective")["count"], 0);
  // The import the same.
  EXPECT_EQ(waiting(c.JSON("POST", "/api/localenv/import",
                           R"({"text":"FOO=bar\nLD_PRELOAD=/nonexistent/p.so\n"})")),
            theirs);
  // A variable the user adds applies at once.
  auto added = listed;
  added.push_back(jsonutil::Parse(R"({"key":"PATH","value":"/opt/bin:/usr/bin","enabled":true})")
                      .value_or(jsonutil::Json()));
  auto saved = save(added);
  EXPECT_EQ(waiting(saved), theirs);
  EXPECT_EQ(Marshal(c.JSON("GET", "/api/localenv/effective")["env"]),
            R"({"PATH":"/opt/bin:/usr/bin"})");

  // With the user's word they apply; saved again as they are, nothing waits.
  c.JSON("POST", "/api/localenv/confirm",
         R"({"confirmKey":")" + saved["confirmKey"].get<std::string>() + R"("})");
  auto env = c.JSON("GET", "/api/localenv/effective")["env"];
  EXPECT_EQ(env["LD_PRELOAD"], "/nonexistent/p.so");
  EXPECT_EQ(env["PATH"], "/opt/bin:/usr/bin");
  EXPECT_TRUE(waiting(save(c.JSON("GET", "/api/localenv")["vars"])).empty());

  // A trusted folder's apply already: nothing waits.
  std::string trusted = InitRepo("trusted", {{"a.txt", "a\n"}});
  tmp_.Write("trusted/.quendal/env.json", carried);
  c.JSON("POST", "/api/workspace", R"({"path":")" + trusted + R"(","trustRepoConfig":true})");
  EXPECT_TRUE(waiting(save(c.JSON("GET", "/api/localenv")["vars"])).empty());
  EXPECT_EQ(c.JSON("GET", "/api/localenv/effective")["count"], 2);
}

TEST_F(HandlersTest, UIStateMergesAndRecentFiles) {
  RouteCaller c = NewCaller();
  std::string ws = dir_.Mkdir("proj");
  const std::string no_ws =
      R"({"code":"no_workspace","error":"No workspace selected. Choose a folder to browse files, run commands, and start loops."})";
  // Without a workspace.
  struct Step {
    std::string method, target, body;
    int code;
    std::string want;  // the whole reply, "" to skip
  } before[] = {
      {"GET", "/api/workspace/ui-state", "", 200, R"({"state":{}})"},
      {"POST", "/api/workspace/ui-state", R"({"lastSessionId":"s"})", 400, no_ws},
      {"POST", "/api/workspace/recent-file", R"({"path":"a"})", 400, no_ws},
  };
  for (const auto& s : before) {
    auto rec = c.Call(s.method, s.target, s.body);
    EXPECT_EQ(rec.code(), s.code) << s.target;
    EXPECT_EQ(rec.body(), s.want + "\n") << s.target;
  }

  c.JSON("POST", "/api/workspace", R"({"path":")" + ws + R"("})");
  Step steps[] = {
      {"POST", "/api/workspace/ui-state",
       R"({"lastSessionId":"s1","recentFiles":["a","b"],"openEditorTabs":["a","b"],"activeEditorPath":"b"})",
       200, ""},
      // The reply is the request's state; the store merges it.
      {"POST", "/api/workspace/ui-state", R"({"lastSessionId":"","activeEditorPath":"zzz"})", 200,
       R"({"state":{"activeEditorPath":"zzz"}})"},
      {"GET", "/api/workspace/ui-state", "", 200,
       R"({"state":{"lastSessionId":"s1","recentFiles":["a","b"],"openEditorTabs":["a","b"],"activeEditorPath":"b"}})"},
      // Tabs sent: the active path follows them, even when empty.
      {"POST", "/api/workspace/ui-state", R"({"openEditorTabs":[],"recentFiles":null})", 200, ""},
      {"GET", "/api/workspace/ui-state", "", 200,
       R"({"state":{"lastSessionId":"s1","recentFiles":["a","b"]}})"},
      {"POST", "/api/workspace/ui-state",
       R"({"explorerFocus":{"scopes":[{"id":"x","name":"X"}],"activeScopeId":"x"}})", 200, ""},
      {"POST", "/api/workspace/recent-file", R"({"path":" b "})", 200,
       R"({"state":{"lastSessionId":"s1","recentFiles":["b","a"],"explorerFocus":{"scopes":[{"id":"x","name":"X","roots":null}],"activeScopeId":"x"}}})"},
      {"POST", "/api/workspace/recent-file", R"({"path":"   "})", 400,
       R"({"error":"path required"})"},
      {"POST", "/api/workspace/ui-state", R"({"recentFiles":"a"})", 400,
       R"({"error":"invalid json body"})"},
  };
  for (const auto& s : steps) {
    auto rec = c.Call(s.method, s.target, s.body);
    EXPECT_EQ(rec.code(), s.code) << s.method << " " << s.body;
    if (!s.want.empty()) {
      EXPECT_EQ(rec.body(), s.want + "\n") << s.method << " " << s.body;
    }
  }
}

TEST_F(HandlersTest, NewWindowStartsASecondInstance) {
  std::string log = dir_.Sub("args.log");
  std::string fake = testutil::WriteScript(
      dir_.Sub("fake-desktop"),
      "echo \"$*${QUENDAL_DESKTOP_WEBVIEW+ webview=$QUENDAL_DESKTOP_WEBVIEW}\" > '" + log +
          ".tmp'\nmv '" + log + ".tmp' '" + log +
          "'\n"
          // The window opened: the answer the route waits for.
          "echo ok >&\"$QUENDAL_DESKTOP_WINDOW_REPORT_FD\"\n");
  // A headless server ("cli server") still opens a window for the request:
  // the new instance does not inherit the switch that turns windows off.
  testutil::ScopedEnv headless("QUENDAL_DESKTOP_WEBVIEW", "false");
  RouteCaller c = NewCaller();
  // Where no window can be opened nothing is started.
  {
    testutil::ScopedEnv d("DISPLAY", std::nullopt);
    testutil::ScopedEnv w("WAYLAND_DISPLAY", std::nullopt);
    SetSelfExecutableForTesting(fake);
    auto rec = c.Call("POST", "/api/window/new", "{}");
    EXPECT_EQ(rec.code(), 500);
    EXPECT_EQ(rec.body(),
              "{\"error\":\"no window can be opened here: no display (DISPLAY and WAYLAND_DISPLAY "
              "are not set)\"}\n");
  }
  testutil::ScopedEnv display("DISPLAY", ":99");
  {
    // Nor without the window module beside the program.
    auto rec = c.Call("POST", "/api/window/new", "{}");
    EXPECT_EQ(rec.code(), 500);
    EXPECT_NE(rec.body().find("no window can be opened here: window module "
                              "libquendal-desktop-webview.so not found in " +
                              dir_.path()),
              std::string::npos)
        << rec.body();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(core::PathExists(log));  // the program never ran
  dir_.Write("libquendal-desktop-webview.so", "");
  struct Case {
    std::string body;
    std::string want_args;
  } cases[] = {
      {R"({"workspace":"  /some/project  "})", "--new-window --workspace /some/project"},
      {R"({"workspace":""})", "--new-window"},
      {"not json", "--new-window"},  // an unreadable body opens a window without a workspace
  };
  for (const auto& cs : cases) {
    SetSelfExecutableForTesting(fake);
    ::unlink(log.c_str());
    EXPECT_EQ(c.Call("POST", "/api/window/new", cs.body).body(), "{\"ok\":true}\n") << cs.body;
    EXPECT_TRUE(testutil::Eventually([&] { return core::PathExists(log); })) << cs.body;
    EXPECT_EQ(core::TrimSpace(testutil::ReadFileOrEmpty(log)), cs.want_args) << cs.body;
  }
  SetSelfExecutableForTesting(dir_.Sub("no-such-program"));
  auto rec = c.Call("POST", "/api/window/new", "{}");
  EXPECT_EQ(rec.code(), 500);
  EXPECT_NE(rec.body().find("no-such-program"), std::string::npos) << rec.body();
  SetSelfExecutableForTesting("/bin/true");
}

}  // namespace
}  // namespace quendaldesktop
