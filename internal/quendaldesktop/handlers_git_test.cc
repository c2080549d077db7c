#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>

#include "internal/quendaldesktop/chatturns/commit_suggest.h"
#include "internal/quendaldesktop/docs/presets.h"
#include "internal/quendaldesktop/docs/store.h"
#include "internal/quendaldesktop/gitstore/git_fixture_test.h"
#include "internal/quendaldesktop/handlers_testing.h"
#include "internal/quendaldesktop/workspace/gitignore.h"
#include "internal/shared/ai/fakemodel/fakemodel.h"
#include "internal/shared/core/files.h"
#include "internal/shared/core/strings.h"
#include "internal/shared/core/timefmt.h"

namespace quendaldesktop {
namespace {

using jsonutil::Json;

class GitRoutes : public gitstore::GitTest {
 protected:
  // The workspace is a repository whose own state folder is ignored, with
  // the lines opening it would add already committed.
  void SetUp() override {
    std::string ignore = ".quendal/\n*.log\n";
    for (auto line : workspace::zorvakGitignoreLines) ignore += std::string(line) + "\n";
    ws_ = InitRepo("ws", {{"README.md", "hello\n"}, {".gitignore", ignore}});
    Open();
  }
  void Open() { app_ = std::make_unique<RouteCaller>(App::NewApp(tmp_.Sub("appdir"), ws_, false)); }

  std::string Head(const std::string& root) {
    return core::TrimSpaceCopy(Git(root, "rev-parse --short HEAD"));
  }
  // A commit on a side branch and a clashing one on main, merged: a.txt is
  // in conflict.
  void Conflict(const std::string& root, const std::string& dir) {
    tmp_.Write(dir + "/a.txt", "base\n");
    Git(root, "add -A && git commit -qm base && git checkout -q -b side");
    tmp_.Write(dir + "/a.txt", "theirs\n");
    Git(root, "commit -qam side && git checkout -q main");
    tmp_.Write(dir + "/a.txt", "ours\n");
    Git(root, "commit -qam ours && (git merge side >/dev/null 2>&1 || true)");
  }

  // Both commits, each with the folder its files are written to: the
  // workspace commit's untracked folder, and a new thread's folder, which
  // the thread commit adds by force though it is ignored.
  struct CommitRoute {
    std::string name, folder, target, body;
  };
  std::vector<CommitRoute> CommitRoutes() {
    std::string thread = app_->JSON("POST", "/api/sessions", R"({"goal":"g"})", 201)["id"];
    return {
        {"workspace commit", "tools/", "/api/workspace/git/commit",
         R"({"message":"chore: tools"})"},
        {"thread commit", ".quendal/sessions/" + thread + "/",
         "/api/sessions/" + thread + "/commit", R"({"message":"docs"})"},
    };
  }

  std::string ws_;
  std::unique_ptr<RouteCaller> app_;
};

TEST_F(GitRoutes, NoWorkspaceAndRepoOutside) {
  RouteCaller bare(App::NewApp(tmp_.Sub("appdir2"), "", false));
  for (auto [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/api/workspace/git/status"},
           {"GET", "/api/workspace/git/merge"},
           {"GET", "/api/workspace/git/merge-sides?path=a"},
           {"POST", "/api/workspace/git/pull"},
           {"POST", "/api/workspace/git/merge/complete"},
           {"POST", "/api/workspace/git/merge/abort"},
           {"GET", "/api/workspace/git/diff?path=a"},
           {"GET", "/api/workspace/git/sides?path=a"},
           {"POST", "/api/workspace/git/suggest-commit"},
           {"GET", "/api/workspace/git/release-info"},
           {"POST", "/api/workspace/git/commit"},
           {"POST", "/api/workspace/source-tree/reviewed"},
       }) {
    auto rec = bare.Call(method, path);
    EXPECT_EQ(rec.code(), 400) << path;
    EXPECT_EQ(jsonutil::Parse(rec.body())->value("code", ""), "no_workspace") << path;
  }
  for (auto [method, target, body] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"GET", "/api/workspace/git/merge?repo=..", ""},
           {"GET", "/api/workspace/git/diff?repo=../x&path=a", ""},
           {"POST", "/api/workspace/git/commit", R"({"repo":"../..","message":"m"})"},
           {"POST", "/api/workspace/git/stage", R"({"repo":"..","path":"a"})"},
       }) {
    auto rec = app_->Call(method, target, body);
    EXPECT_EQ(rec.code(), 400) << target;
    EXPECT_EQ(rec.body(), "{\"error\":\"permission denied\"}\n") << target;
  }
}

TEST_F(GitRoutes, StatusAcrossRepositories) {
  // No repository at all.
  std::string plain = tmp_.Mkdir("plain");
  RouteCaller none(App::NewApp(tmp_.Sub("appdir2"), plain, false));
  EXPECT_EQ(none.Call("GET", "/api/workspace/git/status").body(),
            "{\"entries\":[],\"gitAvailable\":false,\"gitFound\":true,\"repos\":[]}\n");
  // No git to read one with: the page says that, not that there is none.
  {
    testutil::ScopedEnv no_git("PATH", tmp_.Mkdir("empty-bin"));
    EXPECT_EQ(none.Call("GET", "/api/workspace/git/status").body(),
              "{\"entries\":[],\"gitAvailable\":false,\"gitFound\":false,\"repos\":[]}\n");
  }

  // Not a repository itself, but holding one in lib whose merge stopped
  // with an empty message.
  std::string lib = InitRepo("plain/lib");
  Conflict(lib, "plain/lib");
  tmp_.Write("plain/lib/.git/MERGE_MSG", "");
  Json j = none.JSON("GET", "/api/workspace/git/status");
  EXPECT_TRUE(j["entries"].is_null());
  EXPECT_EQ(j["head"], "");
  ASSERT_EQ(j["repos"].size(), 1u);
  EXPECT_EQ(j["repos"][0]["path"], "lib");
  EXPECT_EQ(j["repos"][0]["name"], "lib");
  EXPECT_EQ(j["repos"][0]["head"], Head(lib));
  EXPECT_EQ(j["mergeInProgress"], true);
  EXPECT_EQ(j["mergeMessage"], "lib merge in progress");
  EXPECT_EQ(j["unmerged"], Json::array({"a.txt"}));
  EXPECT_EQ(j["canCompleteMerge"], false);
  EXPECT_NE(j["completeBlocked"], "");
  EXPECT_EQ(j["reviewFingerprint"].get<std::string>().size(), 16u);

  // A clean workspace repository has an empty list and no fingerprint.
  Json clean = app_->JSON("GET", "/api/workspace/git/status");
  EXPECT_EQ(clean["entries"], Json::array());
  EXPECT_EQ(clean["reviewFingerprint"], "");
  EXPECT_EQ(clean["head"], Head(ws_));
  EXPECT_EQ(clean["mergeInProgress"], false);
  EXPECT_TRUE(clean["unmerged"].is_null());
  ASSERT_EQ(clean["repos"].size(), 1u);

  // It comes first, a nested one after it (and untracked in it).
  InitRepo("ws/nested");
  Json both = app_->JSON("GET", "/api/workspace/git/status");
  ASSERT_EQ(both["repos"].size(), 2u);
  EXPECT_EQ(both["repos"][0]["path"], "");
  EXPECT_EQ(both["repos"][0]["name"], "ws");
  EXPECT_EQ(jsonutil::Marshal(both["repos"][1]),
            R"({"path":"nested","name":"nested","branch":"main","head":")" +
                Head(tmp_.Sub("ws/nested")) + R"(","gitAvailable":true,"entries":[]})");
  Git(ws_,
      "rm -q --cached -r . >/dev/null && echo nested/ >> .gitignore && git add -A && "
      "git commit -qm ignore-nested");
  tmp_.Write("ws/README.md", "changed\n");
  Json dirty = app_->JSON("GET", "/api/workspace/git/status");
  EXPECT_EQ(jsonutil::Marshal(dirty["entries"]),
            R"([{"path":"README.md","x":" ","y":"M","category":"unstaged"}])");
  EXPECT_NE(dirty["reviewFingerprint"], "");
  // Members in key order.
  auto rec = app_->Call("GET", "/api/workspace/git/status");
  EXPECT_TRUE(rec.body().starts_with(R"({"canCompleteMerge":false,"completeBlocked":"",)"
                                     R"("entries":[)"))
      << rec.body();
}

TEST_F(GitRoutes, DiffSidesAndStage) {
  tmp_.Write("ws/README.md", "changed\n");
  struct Case {
    std::string target;
    int code;
    std::string check;  // the exact reply, or a text the reply holds
  };
  std::vector<Case> cases = {
      {"/api/workspace/git/diff?path=README.md", 200, "+changed"},
      {"/api/workspace/git/diff?path=.gitignore&category=staged", 200,
       R"x({"category":"staged","diff":"(no diff — file may be unchanged for this view)",)x"
       R"("path":".gitignore"})"},
      {"/api/workspace/git/diff?path=%20", 400, R"({"error":"path is required"})"},
      {"/api/workspace/git/diff?path=a&category=bogus", 400,
       R"({"error":"invalid category \"bogus\""})"},
      {"/api/workspace/git/sides?path=README.md", 200,
       R"({"after":"changed\n","before":"hello\n","category":"unstaged","language":"markdown",)"
       R"("path":"README.md","repo":""})"},
      {"/api/workspace/git/sides?path=a&category=nope", 400, "invalid category"},
  };
  for (const auto& c : cases) {
    auto rec = app_->Call("GET", c.target);
    EXPECT_EQ(rec.code(), c.code) << c.target << ": " << rec.body();
    if (c.check.starts_with("{")) {
      EXPECT_EQ(rec.body(), c.check + "\n") << c.target;
    } else {
      EXPECT_NE(rec.body().find(c.check), std::string::npos) << c.target << ": " << rec.body();
    }
  }
  Json diff = app_->JSON("GET", "/api/workspace/git/diff?path=README.md");
  EXPECT_EQ(diff["category"], "unstaged");

  // Not a work tree: a folder of the workspace that git ignores still lies
  // inside it, so use a plain workspace.
  std::string plain = tmp_.Mkdir("plain");
  RouteCaller other(App::NewApp(tmp_.Sub("appdir2"), plain, false));
  for (std::string target : {"/api/workspace/git/diff?path=a", "/api/workspace/git/sides?path=a",
                             "/api/workspace/git/release-info"}) {
    EXPECT_EQ(other.Call("GET", target).body(), "{\"error\":\"not a git repository\"}\n");
  }
  for (std::string target : {"/api/workspace/git/suggest-commit", "/api/workspace/git/commit"}) {
    EXPECT_EQ(other.Call("POST", target, R"({"message":"m"})").body(),
              "{\"error\":\"not a git repository\"}\n");
  }

  EXPECT_EQ(app_->Call("POST", "/api/workspace/git/stage", "{}").body(),
            "{\"error\":\"path is required\"}\n");
  EXPECT_EQ(app_->Call("POST", "/api/workspace/git/stage", "{x").code(), 400);
  // git's explanation comes along, not only its exit status.
  EXPECT_EQ(app_->Call("POST", "/api/workspace/git/stage", R"({"path":"missing.txt"})").body(),
            "{\"error\":\"exit status 128: fatal: pathspec 'missing.txt' did not match any "
            "files\"}\n");
  EXPECT_EQ(app_->Call("POST", "/api/workspace/git/stage", R"({"path":" README.md "})").body(),
            "{\"ok\":true,\"output\":\"\"}\n");
  Json staged = app_->JSON("GET", "/api/workspace/git/status");
  EXPECT_EQ(staged["entries"][0]["category"], "staged");
}

// A folder mid-merge whose MERGE_MSG is a link to a file of the user's
// elsewhere: neither the merge route nor the status shows what it leads to.
TEST_F(GitRoutes, AMergeMessageLinkedOutIsNotShown) {
  Conflict(ws_, "ws");
  const std::string secret = tmp_.Write("home/.git-credentials", "https://me:tok3n-XYZ@host\n");
  ASSERT_EQ(::unlink((ws_ + "/.git/MERGE_MSG").c_str()), 0);
  ASSERT_EQ(::symlink(secret.c_str(), (ws_ + "/.git/MERGE_MSG").c_str()), 0);
  for (std::string target : {"/api/workspace/git/merge", "/api/workspace/git/status"}) {
    auto rec = app_->Call("GET", target);
    EXPECT_EQ(rec.code(), 200) << target;
    EXPECT_EQ(rec.body().find("tok3n"), std::string::npos) << target << ": " << rec.body();
  }
  EXPECT_EQ(app_->JSON("GET", "/api/workspace/git/merge")["inProgress"], true);
  EXPECT_EQ(app_->JSON("GET", "/api/workspace/git/status")["mergeInProgress"], true);
}

TEST_F(GitRoutes, MergeRoutes) {
  EXPECT_EQ(app_->Call("GET", "/api/workspace/git/merge").body(),
            R"({"inProgress":false,"unmerged":null,"canComplete":false})"
            "\n");
  EXPECT_EQ(app_->Call("POST", "/api/workspace/git/merge/abort").body(),
            "{\"error\":\"no merge in progress\"}\n");
  EXPECT_EQ(app_->Call("POST", "/api/workspace/git/merge/complete", "").body(),
            "{\"error\":\"no merge in progress\"}\n");

  Conflict(ws_, "ws");
  Json state = app_->JSON("GET", "/api/workspace/git/merge");
  EXPECT_EQ(state["inProgress"], true);
  EXPECT_EQ(app_->Call("GET", "/api/workspace/git/merge-sides").body(),
            "{\"error\":\"path is required\"}\n");
  Json sides = app_->JSON("GET", "/api/workspace/git/merge-sides?path=a.txt");
  EXPECT_EQ(sides["base"], "base\n");
  EXPECT_EQ(sides["ours"], "ours\n");
  EXPECT_EQ(sides["theirs"], "theirs\n");
  EXPECT_EQ(sides["conflictCount"], 1);
  EXPECT_EQ(sides["path"], "a.txt");
  EXPECT_EQ(sides["repo"], "");
  EXPECT_TRUE(sides["working"].get<std::string>().starts_with("<<<<<<<"));
  EXPECT_TRUE(sides["working"].get<std::string>().ends_with("side"));  // trimmed

  // Blocked while the conflict stands; done once it is resolved and staged.
  EXPECT_EQ(app_->Call("POST", "/api/workspace/git/merge/complete", R"({"message":"m"})").code(),
            400);
  tmp_.Write("ws/a.txt", "resolved\n");
  app_->JSON("POST", "/api/workspace/git/stage", R"({"path":"a.txt"})");
  Json done =
      app_->JSON("POST", "/api/workspace/git/merge/complete", R"({"message":"  merge side  "})");
  EXPECT_EQ(done["ok"], true);
  EXPECT_EQ(done["sha"], Head(ws_));
  EXPECT_EQ(done["mergeInProgress"], false);
  EXPECT_EQ(core::TrimSpaceCopy(Git(ws_, "log -1 --format=%s")), "merge side");

  // Abort: a second conflict, then back to before it.
  Git(ws_,
      "checkout -q -b side2 && echo two > a.txt && git commit -qam two && "
      "git checkout -q main && echo three > a.txt && git commit -qam three && "
      "(git merge side2 >/dev/null 2>&1 || true)");
  Json aborted = app_->JSON("POST", "/api/workspace/git/merge/abort");
  EXPECT_EQ(aborted["ok"], true);
  EXPECT_EQ(testutil::ReadFileOrEmpty(ws_ + "/a.txt"), "three\n");
}

// Where git refuses, the route answers with git's own first lines after
// the exit status. Signing is asked for and cannot be done: the user's own
// signing program fails.
TEST_F(GitRoutes, GitFailuresCarryGitsOwnExplanation) {
  std::string sign =
      testutil::WriteScript(tmp_.Sub("no-key-sign"), "echo 'sign: no secret key' >&2\nexit 2\n");
  std::string global = tmp_.Write("gitconfig", "[gpg]\n\tprogram = " + sign + "\n");
  testutil::ScopedEnv use_global("GIT_CONFIG_GLOBAL", global);
  std::string id =
      app_->JSON("POST", "/api/sessions", R"({"goal":"sign"})", 201)["id"].get<std::string>();
  struct Case {
    std::string name;
    std::string config;  // set in the workspace repository once prepared
    std::function<void()> prepare;
    std::string method, target, body;
    int code;
    std::string prefix;  // of the error, before git's lines
  } cases[] = {
      {"workspace commit", "commit.gpgsign true", [&] { tmp_.Write("ws/a.txt", "a\n"); }, "POST",
       "/api/workspace/git/commit", R"({"message":"m"})", 400, "git commit: exit status 128: "},
      {"release tag", "tag.gpgSign true", [&] { tmp_.Write("ws/b.txt", "b\n"); }, "POST",
       "/api/workspace/git/commit", R"({"message":"m","tag":"patch"})", 400, "exit status 128: "},
      {"thread commit", "commit.gpgsign true", [] {}, "POST", "/api/sessions/" + id + "/commit",
       "{}", 500, "git commit: exit status 128: "},
      {"completed merge", "commit.gpgsign true",
       [&] {
         Conflict(ws_, "ws");
         tmp_.Write("ws/a.txt", "resolved\n");
         Git(ws_, "add a.txt");
       },
       "POST", "/api/workspace/git/merge/complete", R"({"message":"m"})", 400, "exit status 128: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    Git(ws_, "config " + c.config);
    auto rec = app_->Call(c.method, c.target, c.body);
    EXPECT_EQ(rec.code(), c.code) << rec.body();
    auto j = jsonutil::Parse(rec.body());
    ASSERT_TRUE(j) << rec.body();
    std::string error = j->value("error", "");
    EXPECT_TRUE(error.starts_with(c.prefix)) << error;
    EXPECT_NE(error.find("gpg failed to sign the data"), std::string::npos) << error;
    Git(ws_, "config --unset " + core::Split(c.config, " ")[0]);
  }
}

TEST_F(GitRoutes, PullReadsABodyOnlyWhenOneIsDeclared) {
  // No upstream: git fails, the route does not.
  Json j = app_->JSON("POST", "/api/workspace/git/pull");
  EXPECT_NE(j["exitCode"], 0);
  EXPECT_NE(j["output"], "");
  EXPECT_EQ(j["mergeInProgress"], false);
  EXPECT_TRUE(j["unmerged"].is_null());

  // An undeclared bad body is not read; a declared one is.
  EXPECT_EQ(app_->Call("POST", "/api/workspace/git/pull", "{bad").code(), 200);
  app_->SetHeader("Content-Length", "4");
  EXPECT_EQ(app_->Call("POST", "/api/workspace/git/pull", "{bad").body(),
            "{\"error\":\"invalid json body\"}\n");
  EXPECT_EQ(app_->Call("POST", "/api/workspace/git/merge/abort", "{bad").code(), 400);

  // A clone pulls from its origin.
  std::string clone = tmp_.Sub("ws/clone");
  Git(ws_, "clone -q . clone");
  tmp_.Write("ws/new.txt", "x\n");
  Git(ws_, "add new.txt && git commit -qm new");
  app_->SetHeader("Content-Length", "16");
  Json pulled = app_->JSON("POST", "/api/workspace/git/pull", R"({"repo":"clone"})");
  EXPECT_EQ(pulled["exitCode"], 0) << pulled["output"];
  EXPECT_TRUE(core::PathExists(clone + "/new.txt"));
}

TEST_F(GitRoutes, ReleaseInfoAndCommitWithTag) {
  Json info = app_->JSON("GET", "/api/workspace/git/release-info");
  EXPECT_EQ(info["hasTags"], false);
  EXPECT_EQ(info["latest"], "");
  EXPECT_EQ(info["recommendedBump"], "minor");
  // The stamp may have turned over a minute: compare the version part.
  EXPECT_TRUE(info["tags"]["patch"].get<std::string>().starts_with("v0.0.1.")) << info;
  EXPECT_TRUE(info["tags"]["minor"].get<std::string>().starts_with("v0.1.0.")) << info;
  EXPECT_TRUE(info["tags"]["major"].get<std::string>().starts_with("v1.0.0.")) << info;

  Git(ws_, "tag -a v1.2.3.2501011200 -m old");
  Json tagged = app_->JSON("GET", "/api/workspace/git/release-info");
  EXPECT_EQ(tagged["hasTags"], true);
  EXPECT_EQ(tagged["latest"], "v1.2.3.2501011200");
  EXPECT_EQ(tagged["recommendedBump"], "");

  // Only ignored paths changed: nothing to commit, yet the tag is made.
  tmp_.Write("ws/debug.log", "x");
  EXPECT_EQ(app_->Call("POST", "/api/workspace/git/commit", R"({"message":"m"})").body(),
            R"({"commit":"","output":"nothing to commit","tag":""})"
            "\n");
  EXPECT_EQ(app_->Call("POST", "/api/workspace/git/commit", R"({"message":" "})").body(),
            "{\"error\":\"commit message is required\"}\n");

  // A change, secret files held back (keys and environment files, also in
  // a new folder whose other files go in), and a minor release. The preview
  // names both lists before anything is staged.
  tmp_.Write("ws/src/app.go", "package app\n");
  tmp_.Write("ws/id_rsa", "PRIVATE\n");
  tmp_.Write("ws/.env", "TOKEN=1\n");
  tmp_.Write("ws/.env.production", "TOKEN=2\n");
  tmp_.Write("ws/conf/.env", "TOKEN=3\n");
  tmp_.Write("ws/conf/app.yml", "a: 1\n");
  Json preview = app_->JSON("POST", "/api/workspace/git/commit", R"({"preview":true})");
  EXPECT_EQ(preview["blocked"], Json::array({".env", ".env.production", "conf/.env", "id_rsa"}));
  EXPECT_EQ(preview["paths"], Json::array({"conf/app.yml", "src/app.go"}));
  EXPECT_EQ(core::TrimSpaceCopy(Git(ws_, "status --porcelain --untracked-files=all")),
            "?? .env\n?? .env.production\n?? conf/.env\n?? conf/app.yml\n?? id_rsa\n?? src/app.go");
  Json commit =
      app_->JSON("POST", "/api/workspace/git/commit", R"({"message":"feat: app","tag":" Minor "})");
  EXPECT_EQ(commit["commit"], Head(ws_));
  EXPECT_EQ(commit["blocked"], Json::array({".env", ".env.production", "conf/.env", "id_rsa"}));
  EXPECT_EQ(Git(ws_, "ls-files -- conf"), "conf/app.yml\n");
  std::string tag = commit["tag"];
  EXPECT_TRUE(tag.starts_with("v1.3.0.")) << tag;
  EXPECT_TRUE(gitstore::isReleaseTagName(tag)) << tag;
  EXPECT_NE(testutil::ReadFileOrEmpty(ws_ + "/.quendal/version.json").find("\"tag\": \"" + tag),
            std::string::npos);
  EXPECT_EQ(core::TrimSpaceCopy(Git(ws_, "status --porcelain")),
            "?? .env\n?? .env.production\n?? conf/.env\n?? id_rsa");
  EXPECT_EQ(core::TrimSpaceCopy(Git(ws_, "tag --points-at HEAD")), tag);

  // An unknown bump fails after the commit was made.
  tmp_.Write("ws/src/app.go", "package app // v2\n");
  auto bad = app_->Call("POST", "/api/workspace/git/commit", R"({"message":"m2","tag":"huge"})");
  EXPECT_EQ(bad.code(), 400);
  EXPECT_EQ(bad.body(),
            "{\"error\":\"unsupported bump: \\\"huge\\\" (use patch, minor, or major)\"}\n");
  EXPECT_EQ(core::TrimSpaceCopy(Git(ws_, "log -1 --format=%s")), "m2");
}

// The commit takes the files the confirm listed: a file made while the
// dialog was open stays out.
TEST_F(GitRoutes, CommitTakesTheConfirmedFiles) {
  tmp_.Write("ws/a.txt", "a\n");
  tmp_.Write("ws/b.txt", "b\n");
  Json preview = app_->JSON("POST", "/api/workspace/git/commit", R"({"preview":true})");
  ASSERT_EQ(preview["paths"], Json::array({"a.txt", "b.txt"}));
  tmp_.Write("ws/late.txt", "late\n");
  Json commit = app_->JSON("POST", "/api/workspace/git/commit",
                           R"({"message":"m","paths":["a.txt","b.txt"]})");
  EXPECT_EQ(commit["commit"], Head(ws_));
  EXPECT_EQ(Git(ws_, "show --name-only --format= HEAD"), "a.txt\nb.txt\n");
  EXPECT_EQ(core::TrimSpaceCopy(Git(ws_, "status --porcelain")), "?? late.txt");
}

TEST_F(GitRoutes, SuggestCommitFallsBackWithoutAnAgent) {
  Json none = app_->JSON("POST", "/api/workspace/git/suggest-commit");
  EXPECT_TRUE(none["paths"].is_null());
  EXPECT_EQ(none["message"], "chore: update");
  EXPECT_EQ(none["stat"], "");

  tmp_.Write("ws/docs/guide.md", "x\n");
  tmp_.Write("ws/README.md", "changed\n");
  tmp_.Write("ws/db-credentials.json", "{}");
  for (std::string body : {"", R"({"agentId":"missing"})", R"({"agentId":"auto"})"}) {
    auto rec = app_->Call("POST", "/api/workspace/git/suggest-commit", body);
    ASSERT_EQ(rec.code(), 200) << body;
    Json j = *jsonutil::Parse(rec.body());
    EXPECT_EQ(j["message"], "docs: update README.md, docs") << body;
    EXPECT_EQ(j["paths"], Json::array({"README.md", "docs/guide.md"})) << body;
    EXPECT_NE(j["stat"].get<std::string>().find("README.md"), std::string::npos);
    EXPECT_TRUE(j["tags"]["minor"].get<std::string>().starts_with("v0.1.0.")) << body;
    EXPECT_TRUE(rec.body().starts_with(R"({"message":)")) << rec.body();
  }
  EXPECT_EQ(app_->Call("POST", "/api/workspace/git/suggest-commit", "{bad").code(), 400);
}

TEST_F(GitRoutes, SuggestCommitAsksTheAgent) {
  // Profiles keep keys in a file of the test, never in a keyring.
  testutil::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  testutil::ScopedEnv runtime("XDG_RUNTIME_DIR", tmp_.path());
  auto server = fakemodel::Server::Start();
  ASSERT_TRUE(server) << server.error().message();
  auto& fake = **server;
  std::string id = app_->JSON(
      "POST", "/api/agents",
      R"({"name":"Fake","kind":"api","baseUrl":")" + fake.BaseURL() + R"(","model":"m"})")["id"];
  tmp_.Write("ws/README.md", "changed\n");
  std::string body = R"({"agentId":" )" + id + R"( "})";

  fake.Push(fakemodel::Text("`docs(readme): say more`\n"));
  Json j = app_->JSON("POST", "/api/workspace/git/suggest-commit", body);
  EXPECT_EQ(j["message"], "docs(readme): say more");
  auto requests = fake.Requests();
  ASSERT_EQ(requests.size(), 1u);
  ASSERT_EQ(requests[0].json["messages"].size(), 1u);
  EXPECT_EQ(requests[0].json["messages"][0]["content"],
            chatturns::commitMessagePrompt({"README.md"}, j["stat"].get<std::string>()));

  // A failing or empty answer keeps the message built from the paths.
  fake.Push(fakemodel::Status(500, "boom"));
  EXPECT_EQ(app_->JSON("POST", "/api/workspace/git/suggest-commit", body)["message"],
            "docs: update README.md");
  fake.Push(fakemodel::Text(" \"``\" "));
  EXPECT_EQ(app_->JSON("POST", "/api/workspace/git/suggest-commit", body)["message"],
            "docs: update README.md");
}

TEST_F(GitRoutes, SourceTreeReviewed) {
  // Before the git preset thread exists there is no review file yet: the
  // mark starts one.
  auto early = app_->Call("POST", "/api/workspace/source-tree/reviewed", R"({"fingerprint":"f0"})");
  EXPECT_EQ(early.code(), 200) << early.body();
  EXPECT_EQ(early.body(),
            R"({"lastReviewFingerprint":"f0","lastReviewHead":")" + Head(ws_) + "\"}\n");
  docs::SourceTreeMeta first;
  ASSERT_TRUE(docs::LoadSourceTreeMeta(ws_, first));
  EXPECT_EQ(first.last_review_fingerprint, "f0");

  docs::FileStore store(ws_ + "/.quendal/sessions");
  store.SetWorkspaceRoot(ws_);
  ASSERT_TRUE(store.EnsurePresetThreadSession(core::Context::Background(), "git"));

  tmp_.Write("ws/README.md", "changed\n");
  std::string fingerprint = app_->JSON("GET", "/api/workspace/git/status")["reviewFingerprint"];
  ASSERT_FALSE(fingerprint.empty());
  for (std::string body : {"", "{bad", R"({"fingerprint":"  "})"}) {
    auto rec = app_->Call("POST", "/api/workspace/source-tree/reviewed", body);
    EXPECT_EQ(rec.body(), R"({"lastReviewFingerprint":")" + fingerprint +
                              R"(","lastReviewHead":")" + Head(ws_) + "\"}\n")
        << body;
  }
  Json sent =
      app_->JSON("POST", "/api/workspace/source-tree/reviewed", R"({"fingerprint":" abc "})");
  EXPECT_EQ(sent["lastReviewFingerprint"], "abc");
  EXPECT_EQ(sent["lastReviewHead"], Head(ws_));
  docs::SourceTreeMeta meta;
  ASSERT_TRUE(docs::LoadSourceTreeMeta(ws_, meta));
  EXPECT_EQ(meta.last_review_fingerprint, "abc");
  EXPECT_EQ(meta.last_review_head, Head(ws_));
}

// What a rewrite of the index changes.
std::string IndexStamp(const std::string& root) {
  struct stat st {};
  if (::stat((root + "/.git/index").c_str(), &st) != 0) return "missing";
  return fmt::format("{} {} {}.{}", st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

// The page asks for the status every few seconds while the user works in a
// terminal: the panel's readings never rewrite the index, so they never hold
// the lock the user's `git commit` needs, and a lock the user holds stops
// none of them.
TEST_F(GitRoutes, ThePanelsReadingsLeaveTheIndexAlone) {
  tmp_.Write("ws/README.md", "changed\n");
  tmp_.Write("ws/new.txt", "new\n");
  // Tracked files whose recorded time no longer matches (a new time at each
  // call): git refreshes them and would write the index back.
  time_t when = 1000000000;
  auto stat_dirty = [&] {
    ++when;
    const struct timespec old[2] = {{when, 0}, {when, 0}};
    for (const char* f : {"README.md", ".gitignore"}) {
      ASSERT_EQ(::utimensat(AT_FDCWD, (ws_ + "/" + f).c_str(), old, 0), 0) << f;
    }
  };
  std::string thread = app_->JSON("POST", "/api/sessions", R"({"goal":"g"})", 201)["id"];
  const std::vector<std::tuple<std::string, std::string, std::string>> readings = {
      {"GET", "/api/workspace/git/status", ""},
      {"GET", "/api/workspace/git/diff?path=README.md", ""},
      {"GET", "/api/workspace/git/diff?path=new.txt&category=untracked", ""},
      {"GET", "/api/workspace/git/sides?path=README.md", ""},
      {"GET", "/api/workspace/git/merge", ""},
      {"GET", "/api/workspace/git/release-info", ""},
      {"POST", "/api/workspace/git/suggest-commit", ""},
      {"POST", "/api/workspace/git/commit", R"({"preview":true})"},
      {"GET", "/api/sessions/" + thread + "/docs/status", ""},
  };
  stat_dirty();
  std::string before = IndexStamp(ws_);
  Git(ws_, "status --porcelain");
  ASSERT_NE(IndexStamp(ws_), before) << "git did not refresh the index";
  for (const auto& [method, target, body] : readings) {
    stat_dirty();
    std::string stamp = IndexStamp(ws_);
    auto rec = app_->Call(method, target, body);
    EXPECT_EQ(rec.code(), 200) << target << ": " << rec.body();
    EXPECT_EQ(IndexStamp(ws_), stamp) << target;
  }
  tmp_.Write("ws/.git/index.lock", "");
  for (const auto& [method, target, body] : readings) {
    auto rec = app_->Call(method, target, body);
    EXPECT_EQ(rec.code(), 200) << target << " while the user's git holds the lock: " << rec.body();
  }
}

// Tool settings that hold a password or token stay out of both commits and
// are named, like keys and environment files.
TEST_F(GitRoutes, CommitsHoldCredentialFilesBack) {
  const std::vector<std::string> secrets = {".git-credentials", ".netrc", ".npmrc", ".pypirc"};
  for (const auto& c : CommitRoutes()) {
    SCOPED_TRACE(c.name);
    for (const auto& s : secrets) tmp_.Write("ws/" + c.folder + s, "password hunter2\n");
    tmp_.Write("ws/" + c.folder + "notes.md", "notes\n");
    Json reply = app_->JSON("POST", c.target, c.body);
    Json want = Json::array();
    for (const auto& s : secrets) want.push_back(c.folder + s);
    EXPECT_EQ(reply["blocked"], want) << reply;
    std::string tracked = Git(ws_, "ls-files -- " + c.folder);
    EXPECT_NE(tracked.find(c.folder + "notes.md\n"), std::string::npos) << tracked;
    for (const auto& s : secrets) {
      EXPECT_EQ(tracked.find(c.folder + s), std::string::npos) << s;
    }
  }
}

// Both commits hold back every kind of private key and credential file,
// however it reaches them: inside an untracked folder added whole, in
// nested folders, under an .ssh folder at any depth, in any letter case,
// and a private key under any name (read by its first bytes); the thread
// commit's forced add of its ignored folder too. A key a tracked file was
// renamed to in the work tree stays out while the old name's removal goes
// in.
TEST_F(GitRoutes, CommitsHoldBackKeysAndCredentialsReachedAnyWay) {
  tmp_.Write("ws/old-notes.txt", "notes\n");
  Git(ws_, "add old-notes.txt && git commit -qm notes");
  const std::string openssh = "-----BEGIN OPENSSH PRIVATE KEY-----\nb3Blbn\n";
  const std::vector<std::pair<std::string, std::string>> held = {
      {"id_rsa_deploy", "k"},
      {"keys/ID_RSA", "k"},
      {"a/b/.ssh/known_hosts", "h"},
      {"c/.SSH/config", "Host x"},
      {"deploy_key", "k"},
      {"x/DEPLOY_KEY.bak", "k"},
      {"putty/key.ppk", "k"},
      {"gpg/private.asc", "k"},
      {".pgpass", "db:5432:*:u:pw"},
      {"db/.my.cnf", "[client]\npassword=pw"},
      {".docker/config.json", "{}"},
      {"home/.kube/config", "users: []"},
      {".vault-token", "s.abc"},
      {".s3cfg", "secret_key = x"},
      {"web/.htpasswd", "u:$apr1$x"},
      {"_netrc", "machine h password p"},
      {"certs/server.txt", openssh},
      {"notes/backup", "\n  \t-----BEGIN RSA PRIVATE KEY-----\nMIIE\n"},
      {"bom.dat", "\xEF\xBB\xBF-----BEGIN EC PRIVATE KEY-----\n"},
      {"pgp/export", "-----BEGIN PGP PRIVATE KEY BLOCK-----\n"},
      {"win/session", "PuTTY-User-Key-File-3: ssh-ed25519\n"},
  };
  const std::vector<std::string> kept = {"notes.md", "keys/id_rsa.pub", "keys/readme.txt",
                                         "certs/server.crt"};
  for (const auto& c : CommitRoutes()) {
    SCOPED_TRACE(c.name);
    for (const auto& [path, content] : held) tmp_.Write("ws/" + c.folder + path, content);
    for (const auto& path : kept) tmp_.Write("ws/" + c.folder + path, "fine\n");
    std::vector<std::string> want;
    for (const auto& [path, content] : held) want.push_back(c.folder + path);
    if (c.folder == "tools/") {
      ASSERT_EQ(::rename((ws_ + "/old-notes.txt").c_str(), (ws_ + "/id_ecdsa").c_str()), 0);
      want.push_back("id_ecdsa");
    }
    std::sort(want.begin(), want.end());
    Json reply = app_->JSON("POST", c.target, c.body);
    ASSERT_TRUE(reply["blocked"].is_array()) << reply;
    std::vector<std::string> got = reply["blocked"].get<std::vector<std::string>>();
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want) << reply;
    std::string tracked = Git(ws_, "ls-files");
    for (const auto& path : kept) {
      EXPECT_NE(tracked.find(c.folder + path + "\n"), std::string::npos) << path << tracked;
    }
    for (const auto& path : want) {
      EXPECT_EQ(tracked.find(path + "\n"), std::string::npos) << path;
    }
    EXPECT_EQ(tracked.find("old-notes.txt"), std::string::npos) << tracked;
  }
  EXPECT_EQ(Git(ws_, "log -p").find("PRIVATE KEY"), std::string::npos);
}

// A workspace below the top of its work tree: git reports every path from
// the top, and the commit takes what the summary listed, holding back what
// it would hold back at the top (a key under any name included), and
// nothing outside the workspace, not even what is staged there.
TEST_F(GitRoutes, AWorkspaceBelowTheTopCommitsWhatItsSummaryLists) {
  std::string ignore = ".quendal/\n";
  for (auto line : workspace::zorvakGitignoreLines) ignore += std::string(line) + "\n";
  const std::string top = InitRepo("top", {{"app/main.c", "int x;\n"},
                                           {"app/.gitignore", ignore},
                                           {"lib/util.c", "int y;\n"},
                                           {"lib/old.c", "int z;\n"}});
  const std::string app = top + "/app";
  RouteCaller sub(App::NewApp(tmp_.Sub("appdir-sub"), app, false));
  tmp_.Write("top/app/main.c", "int x = 1;\n");
  tmp_.Write("top/app/tools/run.sh", "echo\n");
  tmp_.Write("top/app/tools/secret.txt", "-----BEGIN OPENSSH PRIVATE KEY-----\nb3B\n");
  tmp_.Write("top/app/id_ed25519", "k");
  tmp_.Write("top/lib/util.c", "int y = 2;\n");
  tmp_.Write("top/other/o.txt", "other\n");
  Git(top, "add lib/util.c && git mv lib/old.c app/moved.c");

  Json preview = sub.JSON("POST", "/api/workspace/git/commit", R"({"preview":true})");
  std::vector<std::string> paths = preview["paths"].get<std::vector<std::string>>();
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{"app/main.c", "app/moved.c", "app/tools/run.sh"}))
      << preview;
  std::vector<std::string> blocked = preview["blocked"].get<std::vector<std::string>>();
  std::sort(blocked.begin(), blocked.end());
  EXPECT_EQ(blocked, (std::vector<std::string>{"app/id_ed25519", "app/tools/secret.txt"}))
      << preview;

  Json reply = sub.JSON("POST", "/api/workspace/git/commit", R"({"message":"chore: below"})");
  EXPECT_FALSE(reply["commit"].get<std::string>().empty()) << reply;
  EXPECT_EQ(core::TrimSpaceCopy(Git(top, "log -1 --format=%s")), "chore: below");
  EXPECT_EQ(Git(top, "show --name-only --format= HEAD"),
            "app/main.c\napp/moved.c\napp/tools/run.sh\n");
  // What lies outside stays as it was: staged, changed or new; the rename's
  // old path outside stays staged too.
  EXPECT_EQ(Git(top, "status --porcelain --untracked-files=all"),
            "D  lib/old.c\nM  lib/util.c\n?? app/id_ed25519\n?? app/tools/secret.txt\n"
            "?? other/o.txt\n");
}

// The first commit after opening a folder: the program's per-user files in
// .quendal stay out, and the preview lists exactly the files the commit
// takes, a new folder file by file.
TEST_F(GitRoutes, ThePreviewListsExactlyWhatTheCommitTakes) {
  const std::string plain = InitRepo("plain", {{"README.md", "hello\n"}});
  RouteCaller opened(App::NewApp(tmp_.Sub("appdir-plain"), plain, false));
  tmp_.Write("plain/.quendal/preset-threads.json", "{\n  \"gitSessionId\": \"t1\"\n}\n");
  tmp_.Write("plain/.quendal/source-tree.json", "{\n  \"sessionId\": \"t2\"\n}\n");
  tmp_.Write("plain/.quendal/env.json", "[]\n");
  tmp_.Write("plain/README.md", "hello again\n");
  tmp_.Write("plain/docs/a.md", "a\n");
  tmp_.Write("plain/docs/b.md", "b\n");

  Json preview = opened.JSON("POST", "/api/workspace/git/commit", R"({"preview":true})");
  std::vector<std::string> paths = preview["paths"].get<std::vector<std::string>>();
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths,
            (std::vector<std::string>{".gitignore", ".quendal/.gitignore", ".quendal/env.json",
                                      "README.md", "docs/a.md", "docs/b.md"}))
      << preview;
  Json reply = opened.JSON("POST", "/api/workspace/git/commit", R"({"message":"chore: first"})");
  EXPECT_FALSE(reply["commit"].get<std::string>().empty()) << reply;
  std::vector<std::string> committed =
      core::Split(core::TrimSpaceCopy(Git(plain, "show --name-only --format= HEAD")), "\n");
  std::sort(committed.begin(), committed.end());
  EXPECT_EQ(committed, paths);
  EXPECT_EQ(Git(plain, "status --porcelain --untracked-files=all"), "");
}

// Without an author identity git refuses the commit; the user's index is
// then what it was, so their next plain `git commit` takes nothing the app
// staged (above all no ignored thread files added by force).
TEST_F(GitRoutes, AFailedCommitLeavesTheIndexAsItWas) {
  std::string thread = app_->JSON("POST", "/api/sessions", R"({"goal":"g"})", 201)["id"];
  tmp_.Write("ws/README.md", "changed\n");
  tmp_.Write("ws/staged.txt", "mine\n");
  Git(ws_, "add staged.txt && git config user.useConfigOnly true");
  std::vector<std::unique_ptr<testutil::ScopedEnv>> no_identity;
  for (const char* k :
       {"GIT_AUTHOR_NAME", "GIT_AUTHOR_EMAIL", "GIT_COMMITTER_NAME", "GIT_COMMITTER_EMAIL"}) {
    no_identity.push_back(std::make_unique<testutil::ScopedEnv>(k, std::nullopt));
  }
  const std::string index = *core::ReadFile(ws_ + "/.git/index");
  struct Case {
    std::string target, body;
    int code;
  } cases[] = {
      {"/api/sessions/" + thread + "/commit", "{}", 500},
      {"/api/workspace/git/commit", R"({"message":"chore: all"})", 400},
  };
  for (const auto& c : cases) {
    auto rec = app_->Call("POST", c.target, c.body);
    EXPECT_EQ(rec.code(), c.code) << c.target << ": " << rec.body();
    EXPECT_NE(rec.body().find("Author identity unknown"), std::string::npos) << rec.body();
    EXPECT_EQ(Git(ws_, "diff --cached --name-only"), "staged.txt\n") << c.target;
    EXPECT_EQ(*core::ReadFile(ws_ + "/.git/index"), index) << c.target;
  }
}

}  // namespace
}  // namespace quendaldesktop
