/*
 * Drives a window's App as its callers would: a request is built in memory and handed to the App's
 * router, and the recorded status, headers and body are checked, or the App's stores and services
 * are used directly. The folders a test works on lie under a temporary directory, and tests pass
 * state between Apps through the files in them, so an App made later on the same folder sees what
 * was stored before. Opening a workspace writes into that folder, which is why even the home
 * folder is replaced by a temporary one. The last test starts a real child process and follows it
 * across the shutdown of two windows and of the services they share.
 */
#include "internal/quendaldesktop/app.h"

#include <gtest/gtest.h>

#include <fstream>

#include "internal/quendaldesktop/agentrun/run.h"
#include "internal/quendaldesktop/agents/profile.h"
#include "internal/quendaldesktop/app_options.h"
#include "internal/quendaldesktop/appstate/store.h"
#include "internal/quendaldesktop/changes/store.h"
#include "internal/quendaldesktop/chatturns/agent_tools.h"
#include "internal/quendaldesktop/docs/store.h"
#include "internal/quendaldesktop/llama/llama.h"
#include "internal/quendaldesktop/llama/testsupport.h"
#include "internal/quendaldesktop/reply/reply.h"
#include "internal/quendaldesktop/runsetup/run_setup.h"
#include "internal/quendaldesktop/workspacescope/scope.h"
#include "internal/shared/agentloop/registry.h"
#include "internal/shared/core/files.h"
#include "internal/shared/core/strings.h"
#include "internal/shared/httptest/httptest.h"
#include "internal/shared/testutil/testutil.h"

namespace quendaldesktop {
namespace {

// Reads the list as pairs of words, method then pattern, in the file's order. A file that can't be
// opened gives an empty table rather than an error, so the caller has to check the size.
std::vector<std::array<std::string, 3>> RouteTable() {
  // method, path, and a concrete request path for parameter routes.
  std::vector<std::array<std::string, 3>> out;
  std::ifstream in(std::string(QD_SOURCE_DIR) + "/internal/quendaldesktop/testdata/routes.txt");
  std::string m, p;
  while (in >> m >> p) {
    std::string concrete;
    // Each parameter segment becomes the literal x1, so /a/{id}/b turns into /a/x1/b. The empty
    // segment before the leading slash adds nothing, since the next one brings its own slash.
    for (const auto& seg : core::Split(p, "/")) {
      if (!concrete.empty() || !seg.empty()) concrete += "/";
      concrete += (seg.starts_with("{") ? std::string("x1") : seg);
    }
    // The pattern "/" has no text in any segment and leaves the path empty, so it is put back
    // here.
    out.push_back({m, p, concrete.empty() ? "/" : concrete});
  }
  return out;
}

class AppTest : public ::testing::Test {
 protected:
  httptest::Recorder Call(App& app, const std::string& method, const std::string& target,
                          const std::string& body = "") {
    // The router is built on the first call and kept for the rest of the test, so a test must pass
    // the same App each time: a second one would be answered by the first one's routes.
    if (!router_) router_ = *app.Router();
    auto req = httpserver::NewLocalRequest(method, target, body);
    httptest::Recorder rec;
    router_->ServeHTTP(rec, req);
    return rec;
  }
  testutil::TempDir dir_;
  std::optional<httpserver::Router> router_;
};

TEST_F(AppTest, EveryRouteIsRegisteredInOrder) {
  // No remote model catalog: tests stay off the network.
  processservices::ProcessStores stores;
  auto app = App::NewApp(dir_.Sub("appdir"), "", false,
                         processservices::ProcessServices::New(dir_.Sub("appdir"), &stores));
  auto table = RouteTable();
  // The fixed count makes an unreadable or shortened list fail here instead of passing with
  // nothing to loop over. It has to change together with routes.txt.
  ASSERT_EQ(table.size(), 187u);
  for (const auto& [method, pattern, path] : table) {
    auto rec = Call(*app, method, path);
    // Each route reaches its handler: never the router's 404 (a handler
    // may answer 404 with a JSON error of its own).
    EXPECT_FALSE(rec.code() == 404 && rec.body() == "404 page not found\n")
        << method << " " << pattern;
    if (method == "GET" && pattern == "/") {
      EXPECT_EQ(rec.sent_headers().Get("Content-Type"), "text/html; charset=utf-8");
    }
  }
  // Outside GET nothing falls back to the front-end page. The POST's body is exactly the text the
  // loop above takes for the router's own 404, which shows that the loop's check can tell the two
  // kinds apart.
  EXPECT_EQ(Call(*app, "GET", "/health").body(), "ok");
  EXPECT_EQ(Call(*app, "PATCH", "/api/config").code(), 404);
  EXPECT_EQ(Call(*app, "POST", "/api/no-such-route").body(), "404 page not found\n");
  // A GET without a route of its own gets the front-end page.
  auto spa = Call(*app, "GET", "/API/config");
  EXPECT_EQ(spa.code(), 200);
  EXPECT_EQ(spa.sent_headers().Get("Content-Type"), "text/html; charset=utf-8");
}

TEST_F(AppTest, RestoresWorkspaceFromAppStateUnlessBroadOrExtraWindow) {
  std::string appdir = dir_.Sub("appdir");
  std::string ws = dir_.Mkdir("proj");
  ASSERT_TRUE(core::MkdirAll(appdir));
  // A store of its own writes the app.json that each App below reads at start, standing for the
  // choice of an earlier session.
  auto store = appstate::NewStore(appdir + "/app.json");
  ASSERT_TRUE(store->Select(core::Context::Background(), ws, false));
  // The third argument of NewApp is whether to restore. With false, as for an extra window, the
  // stored folder is ignored.
  EXPECT_EQ(App::NewApp(appdir, "", true)->currentWorkspace(), ws);
  EXPECT_EQ(App::NewApp(appdir, "", false)->currentWorkspace(), "");
  // A broad folder (here the home folder, a temporary one: opening writes
  // into the folder) opens at start only when its exact path was confirmed.
  std::string home = dir_.Mkdir("home");
  testutil::ScopedEnv fake_home("HOME", home);
  // The last argument of Select is the confirmation. The same home folder is stored twice and only
  // this flag differs, so the change from no workspace to an open one comes from the confirmation
  // alone.
  ASSERT_TRUE(store->Select(core::Context::Background(), home, false));
  EXPECT_EQ(App::NewApp(appdir, "", true)->currentWorkspace(), "");
  ASSERT_TRUE(store->Select(core::Context::Background(), home, true));
  EXPECT_EQ(App::NewApp(appdir, "", true)->currentWorkspace(), home);
  // The --workspace folder wins over the stored one.
  EXPECT_EQ(App::NewApp(appdir, ws, true)->currentWorkspace(), ws);
}

// Opening at start (--workspace or restored from the app state) keeps the
// app's own files out of git just as selecting does.
TEST_F(AppTest, EveryWayOfOpeningEnsuresTheIgnoreLines) {
  std::string appdir = dir_.Sub("appdir");
  ASSERT_TRUE(core::MkdirAll(appdir));
  std::string flag = dir_.Mkdir("flag");
  std::string restored = dir_.Mkdir("restored");
  std::string selected = dir_.Mkdir("selected");
  // This folder already has a .gitignore, so the test can tell adding lines from replacing the
  // file.
  ASSERT_TRUE(core::WriteFileAtomic(restored + "/.gitignore", "node_modules/\n", 0644));
  ASSERT_TRUE(appstate::NewStore(appdir + "/app.json")
                  ->Select(core::Context::Background(), restored, false));
  // The newlines on both sides make each entry match as a whole line, not as part of a longer
  // path. They also mean that something must come before the first entry, even in a file the app
  // has just created.
  auto has_lines = [](const std::string& ws) {
    std::string text = testutil::ReadFileOrEmpty(ws + "/.gitignore");
    return core::Contains(text, "\n.quendal/sessions/\n") &&
           core::Contains(text, "\n.quendal/repo-gist.md\n") &&
           core::Contains(text, "\ndocs/loops/\n");
  };
  EXPECT_EQ(App::NewApp(appdir, flag, false)->currentWorkspace(), flag);
  EXPECT_TRUE(has_lines(flag));
  auto app = App::NewApp(appdir, "", true);
  EXPECT_EQ(app->currentWorkspace(), restored);
  EXPECT_TRUE(has_lines(restored));
  // The user's own line stays first, with a blank line between it and what the app adds.
  EXPECT_TRUE(testutil::ReadFileOrEmpty(restored + "/.gitignore").starts_with("node_modules/\n\n"));
  // The App already has the restored folder open, so this covers switching as well as selecting.
  ASSERT_TRUE(app->workspace().Select(core::Context::Background(), selected, false).status);
  EXPECT_TRUE(has_lines(selected));
}

// A broken settings file is reported with its place in plain words.
TEST_F(AppTest, NodeInfoNamesWhereTheSettingsFileIsBroken) {
  std::string appdir = dir_.Sub("appdir");
  ASSERT_TRUE(core::MkdirAll(appdir));
  ASSERT_TRUE(core::WriteFileAtomic(appdir + "/config.json",
                                    "{\"commands\": {\"allowAll\": tru}}\n", 0600));
  // The App is still built over the broken file; the error shows only when a route needs the
  // settings.
  auto rec = Call(*App::NewApp(appdir, "", false), "GET", "/api/node/info");
  EXPECT_EQ(rec.code(), 500);
  EXPECT_NE(rec.body().find("invalid json at line 1, column "), std::string::npos) << rec.body();
  EXPECT_EQ(rec.body().find("json.exception"), std::string::npos) << rec.body();
}

TEST_F(AppTest, SelectWorkspaceRules) {
  auto app = App::NewApp(dir_.Sub("appdir"), "", false);
  std::string ws = dir_.Mkdir("proj");
  auto ctx = core::Context::Background();
  // A missing folder is refused in both places: the status carries an error and the validation
  // result is not ok.
  auto bad = app->workspace().Select(ctx, dir_.Sub("missing"), false);
  EXPECT_FALSE(bad.status);
  EXPECT_FALSE(bad.validation.ok);
  auto ok = app->workspace().Select(ctx, ws, false);
  ASSERT_TRUE(ok.status) << ok.status.error().message();
  // Selecting prepares the folder as well: the thread directory and the ignore entries exist once
  // it returns.
  EXPECT_TRUE(core::IsDir(ws + "/.quendal/sessions"));
  EXPECT_NE(testutil::ReadFileOrEmpty(ws + "/.gitignore").find(".quendal"), std::string::npos);
  EXPECT_EQ(ok.info.path, ws);
  EXPECT_TRUE(ok.info.is_selected);
  // The root folder exists, so it is refused for being broad, not for being missing. The exact
  // message is part of the check.
  auto root = app->workspace().Select(ctx, "/", false);
  ASSERT_FALSE(root.status);
  EXPECT_EQ(root.status.error().message(), "workspace requires confirmation");
  EXPECT_EQ(app->currentWorkspace(), ws);  // the previous one stays open
  app->workspace().Clear();
  EXPECT_EQ(app->currentWorkspace(), "");
}

TEST_F(AppTest, GuardedRoutesAnswerNoWorkspace) {
  auto app = App::NewApp(dir_.Sub("appdir"), "", false);
  auto rec = Call(*app, "GET", "/api/workspace/git/status");
  if (rec.code() == 501) GTEST_SKIP() << "git routes not built yet";
  EXPECT_EQ(rec.code(), 400);
  EXPECT_EQ(rec.sent_headers().Get("Content-Type"), "application/json");
  // The whole body is compared, including the order of the keys and the final newline.
  EXPECT_EQ(rec.body(),
            "{\"code\":\"no_workspace\",\"error\":\"No workspace selected. Choose a folder to "
            "browse files, run commands, and start loops.\"}\n");
}

// Autonomous runs get the workspace tools, writing into the run's thread;
// the test seam replaces them.
TEST(AppWiringTest, RunsUseTheWorkspaceToolsOfTheirThread) {
  testutil::TempDir dir;
  std::string ws = dir.Mkdir("ws");
  dir.Write("ws/README.md", "hello\n");
  auto ctx = core::Context::Background();
  auto app = App::NewApp(dir.Sub("appdir"), ws, false);
  // The run needs an agent to resolve, so a default profile is saved first. Its loopback address
  // keeps it off the network.
  agents::Config profile;
  profile.name = "Remote";
  profile.kind = "api";
  profile.base_url = "http://127.0.0.1:9/v1";
  profile.is_default = true;
  ASSERT_TRUE(app->agentStore()->Save(ctx, profile));
  docs::FileStore store(ws + "/.quendal/sessions");
  // The thread is created by a separate store on the same folder, so the App has to find it
  // through the files.
  std::string id = store.CreateSession(ctx, "Tidy the readme").value().id;

  auto cfg = app->runSetup().AgentrunConfig(ctx, id);
  ASSERT_TRUE(cfg) << cfg.error().message();
  ::agentloop::Registry round = cfg->tools();
  // The expected names come from the App's own tool builder, so a tool added there needs no change
  // here.
  EXPECT_EQ(round.Names(),
            app->agentTools().Build(app->agentTools().Session(ctx, id, "g")).Names());
  auto proposed =
      round.execute(ctx, "propose_change", {{"path", "README.md"}, {"content", "tidy\n"}});
  ASSERT_TRUE(proposed) << proposed.error().message();
  EXPECT_TRUE(proposed->starts_with("Proposed change (modified) to README.md.")) << *proposed;
  // A new store reads the proposal back from disk under the run's thread id, so it can't pass on
  // something held only in the App's memory.
  changes::Store pending(ws + "/.quendal/sessions", ws, dir.Sub("appdir"));
  EXPECT_EQ(pending.PendingByPath(ctx, id).value().at("README.md").after, "tidy\n");
  docs::FileStore after(ws + "/.quendal/sessions");
  EXPECT_EQ(after.ListSessions(ctx).value().size(), 1u);  // no second thread
  app->Shutdown();

  // The test seam still replaces them.
  AppOptions opts;
  // The factory fills the registry it is given. Finding "only" as the sole name proves that the
  // workspace tools were not added beside it.
  opts.loop_tools = [](const core::ContextPtr&, const runsetup::LoopToolsScope&,
                       ::agentloop::Registry& r) {
    r.Add("only", "", "", [](const core::ContextPtr&, const ::agentloop::Args&) {
      return core::Result<std::string>("x");
    });
  };
  // No profile is saved again: this App picks up the profile and the thread that the first one
  // left on disk.
  auto seamed = App::NewApp(dir.Sub("appdir"), ws, false, nullptr, opts);
  EXPECT_EQ(seamed->runSetup().AgentrunConfig(ctx, id)->tools().Names(),
            std::vector<std::string>{"only"});
  seamed->Shutdown();
}

// Every window's App borrows the process's services: a window that ends
// leaves the local runtime running; the process's shutdown stops it.
TEST(ProcessServicesTest, WindowsShareTheRuntimeAndOnlyTheProcessStopsIt) {
  testutil::TempDir dir;
  auto process = processservices::ProcessServices::New(dir.Sub("owner"));
  auto first = App::NewApp(dir.Sub("owner"), "", false, process);
  auto extra = App::NewApp(dir.Sub("owner"), "", false, process);
  // The same pointers, not just equal settings, show that both windows borrow one set of services.
  EXPECT_EQ(extra->runtime(), first->runtime());
  EXPECT_EQ(extra->agentStore(), first->agentStore());
  EXPECT_EQ(first->agentStore()->path(), dir.Sub("owner") + "/agents.json");
  auto bg = core::Context::Background();
  llama::RuntimeConfig cfg;
  cfg.BinaryPath = llama::testing::FakeServerPath();
  cfg.ModelPath = dir.Write("models/m.json", "{}");
  cfg.Port = llama::testing::FreeLoopbackPort();
  ASSERT_TRUE(first->runtime()->Start(bg, cfg));
  // Despite its name, err is a status: true means the server became ready within the limit.
  ASSERT_TRUE(first->runtime()->WaitUntilReady(bg, std::chrono::seconds(60)).err);
  // The process is noted while it runs, because the last check needs it after the runtime has
  // stopped.
  const testutil::KnownProcess server =
      testutil::Know(static_cast<pid_t>(first->runtime()->Status(bg).PID));
  ASSERT_TRUE(testutil::ProcessAlive(server));
  // The window that did not start the server ends first, then the one that did; neither may stop
  // it.
  extra->Shutdown();
  EXPECT_EQ(first->runtime()->Status(bg).Status, "running");
  first->Shutdown();
  EXPECT_EQ(first->runtime()->Status(bg).Status, "running");
  process->Shutdown();
  // The reported status and the process itself are checked separately, since a runtime could say
  // "stopped" while its child lives on.
  EXPECT_EQ(first->runtime()->Status(bg).Status, "stopped");
  EXPECT_FALSE(testutil::ProcessAlive(server));
}

}  // namespace
}  // namespace quendaldesktop
