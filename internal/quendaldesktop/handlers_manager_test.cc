// Pairing, node info, the node-token guard after pairing, settings sync and
// account packages, against a fake manager service.
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/quendaldesktop/accountlink/account_link.h"
#include "internal/quendaldesktop/app.h"
#include "internal/quendaldesktop/config/file_store.h"
#include "internal/quendaldesktop/handlers_testing.h"
#include "internal/quendaldesktop/managerlink/fakemanager/fakemanager.h"
#include "internal/quendaldesktop/packages/manifest.h"
#include "internal/shared/testutil/testutil.h"

namespace quendaldesktop {
namespace {

// The context for calls made on the App's stores directly, outside a request.
core::ContextPtr bg() { return core::Context::Background(); }

// Holds the fake manager, the folders and the environment that each App of these tests starts
// from. The members are built in the order they are declared: dir_ has to come first because
// runtime_, appdir_ and ws_ take their paths from it, and it is destroyed after them.
class ManagerRoutesTest : public ::testing::Test {
 protected:
  testutil::TempDir dir_;
  // Together with the runtime folder below, this keeps the App away from the session bus of the
  // user who runs the tests.
  testutil::ScopedEnv bus_{"DBUS_SESSION_BUS_ADDRESS", std::nullopt};
  testutil::ScopedEnv runtime_{"XDG_RUNTIME_DIR", dir_.path()};
  testutil::ScopedEnv own_url_{"ZORVAK_TIDEWELL_URL", "http://127.0.0.1:8123//"};
  // Every App a test makes uses this one folder, so a later App finds the settings, and the link,
  // an earlier one saved.
  std::string appdir_ = dir_.Sub("app");
  std::string ws_ = dir_.Mkdir("ws");
  fakemanager::Server mgr_;

  // With the default empty path the App has no workspace, which the "no_workspace" checks need.
  std::shared_ptr<App> NewApp(const std::string& ws = "") {
    return App::NewApp(appdir_, ws, false);
  }
  // Edits the settings through the App's own store, past the API, so it also works once the API
  // wants a token. A failed assertion here returns from this helper only; the test goes on.
  void Change(App& app, const std::function<void(config::Config&)>& fn) {
    ASSERT_TRUE(app.cfgStore()->Update(bg(), [&](config::Config& c) -> core::Status {
      fn(c);
      return {};
    }));
  }
  // Links the account without pairing: no request reaches the manager and node_token stays as it
  // is, so the API remains open. The revision is the one the App believes it last synced.
  void Link(App& app, int64_t revision = 0) {
    Change(app, [&](config::Config& c) {
      c.manager.endpoint = mgr_.url();
      c.manager.session_token = "account-token";
      c.manager.sync_revision = revision;
    });
  }
  // Reads what was stored, where tokens are in the clear, whereas replies show them masked.
  config::Config Cfg(App& app) { return *app.cfgStore()->Load(bg()); }
  static std::string sent_status(App& app) { return app.accountLink().RuntimeStatus(bg()); }
  // Gives the "error" member of a reply, or the whole body when there is none, so that a failed
  // comparison shows what came back instead.
  static std::string Err(const httptest::Recorder& rec) {
    auto j = jsonutil::Parse(rec.body());
    return j && j->contains("error") ? (*j)["error"].get<std::string>() : rec.body();
  }
};

// Walks through one pairing, the guard it switches on, and a second pairing with the token. The
// steps depend on each other: the first pairing must come before a token exists, and the later
// calls need the header set in between.
TEST_F(ManagerRoutesTest, PairingStoresTheLinkAndGuardsTheAPI) {
  RouteCaller api(NewApp(ws_));
  EXPECT_EQ(api.Call("GET", "/api/config").code(), 200);  // open before pairing

  // The values are padded to show the trimming. The endpoint loses its blanks and both slashes and
  // is stored as mgr_.url(); the session token loses its blanks; a name or device id of only
  // blanks counts as not given.
  auto reply = api.JSON("POST", "/api/manager/pair",
                        R"({"endpoint":"  )" + mgr_.url() +
                            R"(//  ","sessionToken":" account-token ","name":" ","deviceId":" "})");
  EXPECT_EQ(reply["deviceId"], "dev-1");
  EXPECT_EQ(reply["deviceType"], "tidewell_node");
  // Masking keeps the first three and the last four characters: "node-token-1" becomes "nod", the
  // dots and "en-1".
  EXPECT_EQ(reply["nodeToken"], "nod••••en-1");  // never in the clear
  auto pair = mgr_.RequestsTo("POST", "/api/account/tidewell-nodes/pair");
  ASSERT_EQ(pair.size(), 1u);
  EXPECT_EQ(pair[0].headers.Get("Authorization"), "Bearer account-token");
  auto sent = *jsonutil::Parse(pair[0].body);
  // The blank name was replaced by the default, and the blank device id is left out below rather
  // than sent as an empty string.
  EXPECT_EQ(sent["name"], "Tidewell node");
  EXPECT_EQ(sent["tidewellUrl"], "http://127.0.0.1:8123");
  EXPECT_EQ(sent["workspaceRoot"], ws_);
  EXPECT_EQ(sent["tidewellVersion"], "2.0.0");
  EXPECT_FALSE(sent["runtimeStatus"].get<std::string>().empty());
  EXPECT_FALSE(sent.contains("deviceId"));
  // Pairing sends one heartbeat straight away. It carries the node token the manager just
  // returned, not the account's session token used for the pairing request.
  auto hb = mgr_.RequestsTo("POST", "/api/devices/tidewell-heartbeat");
  ASSERT_EQ(hb.size(), 1u);
  EXPECT_EQ(hb[0].headers.Get("X-Manager-Device-Token"), "node-token-1");

  config::Config cfg = Cfg(api.app());
  // The store keeps the full token although the reply masked it.
  EXPECT_EQ(cfg.node_token, "node-token-1");
  EXPECT_EQ(cfg.manager.endpoint, mgr_.url());
  EXPECT_EQ(cfg.manager.session_token, "account-token");
  EXPECT_EQ(cfg.manager.device_id, "dev-1");
  EXPECT_EQ(cfg.manager.sync_revision, 0);
  EXPECT_TRUE(cfg.manager.last_sync_at.ends_with("Z"));

  // From now on the API wants the token.
  EXPECT_EQ(api.Call("GET", "/api/config").code(), 401);
  // Pairing itself is behind the guard once a token is stored, so a new pairing needs the current
  // token. Node info stays open.
  EXPECT_EQ(api.Call("POST", "/api/manager/pair", "{}").code(), 401);
  EXPECT_EQ(api.Call("GET", "/api/node/info").code(), 200);
  // The scheme is matched in any letter case and the blanks around the token are ignored.
  api.SetHeader("Authorization", "BEARER   node-token-1  ");
  EXPECT_EQ(api.Call("GET", "/api/config").code(), 200);

  // Pairing again (with the token) forgets the old revision and names the
  // device it had.
  Change(api.app(), [](config::Config& c) { c.manager.sync_revision = 5; });
  // The manager answers with the same device but a new token, so the checks below can tell a
  // replaced token from one that was kept.
  mgr_.SetPairReply(jsonutil::Object().Put("deviceId", "dev-1").Put("nodeToken", "node-token-2"));
  api.JSON("POST", "/api/manager/pair",
           R"({"endpoint":")" + mgr_.url() +
               R"(","sessionToken":"t2","name":"Desk","deviceId":" dev-1 "})");
  pair = mgr_.RequestsTo("POST", "/api/account/tidewell-nodes/pair");
  ASSERT_EQ(pair.size(), 2u);
  // This time a name and a device id were given, so both are sent: the name in place of the
  // default, the id without its blanks.
  EXPECT_NE(pair[1].body.find(R"("name":"Desk")"), std::string::npos);
  EXPECT_NE(pair[1].body.find(R"("deviceId":"dev-1")"), std::string::npos);
  // The revision goes from 5 back to 0, so the next sync starts afresh. These checks read the
  // store directly, as the header of api still carries the first token.
  EXPECT_EQ(Cfg(api.app()).manager.sync_revision, 0);
  EXPECT_EQ(Cfg(api.app()).node_token, "node-token-2");
}

// A pairing that fails, whether before the manager is called or because it refuses, must leave no
// part of a link behind.
TEST_F(ManagerRoutesTest, PairingFailures) {
  RouteCaller api(NewApp());
  // The line break at the end is deliberate: the last case expects the manager's text without it.
  mgr_.Override("POST", "/api/account/tidewell-nodes/pair", {401, "bad session\n"});
  // The first three cases are refused as 400: the body is not JSON, the endpoint " / " trims to
  // nothing, and so does the session token. In the last one the manager's 401 comes back as 502,
  // so the page cannot take it for a refusal by this API's own guard, which answers 401.
  struct Case {
    std::string body;
    int code;
    std::string error;
  } cases[] = {
      {"{nope", 400, "invalid json body"},
      {R"({"endpoint":" / ","sessionToken":"t"})", 400, "endpoint and sessionToken required"},
      {R"({"endpoint":"http://m","sessionToken":"  "})", 400, "endpoint and sessionToken required"},
      {R"({"endpoint":")" + mgr_.url() + R"(","sessionToken":"t"})", 502,
       "manager POST /api/account/tidewell-nodes/pair: bad session"},
  };
  for (const auto& c : cases) {
    auto rec = api.Call("POST", "/api/manager/pair", c.body);
    EXPECT_EQ(rec.code(), c.code) << c.body;
    EXPECT_EQ(Err(rec), c.error) << c.body;
  }
  // An empty node token matters most here: a token stored by a failed pairing would lock the user
  // out of the API.
  EXPECT_EQ(Cfg(api.app()).node_token, "");
  EXPECT_EQ(Cfg(api.app()).manager.endpoint, "");
  // The heartbeat follows a successful pairing only.
  EXPECT_TRUE(mgr_.RequestsTo("POST", "/api/devices/tidewell-heartbeat").empty());
}

TEST_F(ManagerRoutesTest, NodeInfo) {
  RouteCaller api(NewApp(ws_));
  // No kind is given for this agent, and as the first one added it is expected to be the default
  // below.
  api.JSON("POST", "/api/agents", R"({"name":"Remote","baseUrl":"http://x","model":"m1"})");
  api.JSON("POST", "/api/agents", R"({"name":"Local","kind":"local"})");
  auto info = api.Call("GET", "/api/node/info");
  EXPECT_EQ(info.sent_headers().Get("Content-Type"), "application/json; charset=utf-8");
  auto j = *jsonutil::Parse(info.body());
  EXPECT_EQ(j["version"], "2.0.0");
  EXPECT_EQ(j["tidewellUrl"], "http://127.0.0.1:8123");
  EXPECT_EQ(j["workspaceRoot"], ws_);
  // Compared with the status the App computes itself, since the text depends on the machine.
  EXPECT_EQ(j["runtimeStatus"], sent_status(api.app()));
  EXPECT_EQ(j["deviceType"], "tidewell_node");
  EXPECT_EQ(j["authRequired"], false);
  ASSERT_EQ(j["agents"].size(), 2u);
  // The exact list of members an agent shows. This route answers without a token even when the API
  // is guarded, so the baseUrl sent above must not appear here.
  std::vector<std::string> keys;
  for (const auto& [k, v] : j["agents"][0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "kind", "model", "isDefault"}));
  EXPECT_EQ(j["agents"][0]["name"], "Remote");
  EXPECT_EQ(j["agents"][0]["isDefault"], true);
  EXPECT_EQ(j["agents"][1]["kind"], "local");

  // A token of blanks leaves the API open.
  Change(api.app(), [](config::Config& c) { c.node_token = "   "; });
  EXPECT_EQ(api.JSON("GET", "/api/node/info")["authRequired"], false);
  EXPECT_EQ(api.Call("GET", "/api/config").code(), 200);
  // No header is set, yet the next call succeeds: the route tells a caller that a token is needed
  // without asking for one.
  Change(api.app(), [](config::Config& c) { c.node_token = "tok"; });
  EXPECT_EQ(api.JSON("GET", "/api/node/info")["authRequired"], true);
}

// Goes from an unlinked App to a linked one and follows the revision through it: 3 when linked, 5
// after the pull, 6 after the push.
TEST_F(ManagerRoutesTest, SyncStatusPullAndPush) {
  RouteCaller api(NewApp());
  // An App without a link gets an ordinary answer with empty values and "linked": false, not an
  // error. The whole body is compared, including the order of its members and the closing line
  // break.
  EXPECT_EQ(api.Call("GET", "/api/manager/sync/status").body(),
            R"({"cacheRevision":0,"deviceId":"","endpoint":"","lastSyncAt":"","linked":false,)"
            R"("syncRevision":0})"
            "\n");
  // Push: experimental features first, then the link.
  EXPECT_EQ(Err(api.Call("POST", "/api/manager/sync/push", R"({"section":"panels"})")),
            "experimental features disabled — enable in Settings → Advanced");
  Change(api.app(), [](config::Config& c) { c.ui.feature_flags.experimental_enabled = true; });
  // With the features switched on, the missing link is the next thing to fail, and as 502 rather
  // than 400.
  auto unlinked = api.Call("POST", "/api/manager/sync/push", R"({"section":"panels"})");
  EXPECT_EQ(unlinked.code(), 502);
  EXPECT_EQ(Err(unlinked), "manager account not linked");
  // The App is still unlinked here, yet the error is about the section: the section is checked
  // before the link.
  EXPECT_EQ(Err(api.Call("POST", "/api/manager/sync/push", R"({"section":"  "})")),
            "section required");

  // Starts at revision 3 so that the manager's 5 below counts as newer.
  Link(api.app(), 3);
  // A longer token, set without pairing. It switches the guard on, so the header below is needed
  // from here on, and its masked form is checked in the pulled settings.
  Change(api.app(), [](config::Config& c) { c.node_token = "node-secret-token-123"; });
  // A second way to send the token, beside the Authorization header.
  api.SetHeader("X-Tidewell-Node-Token", "node-secret-token-123");
  // The values show two conversions: 75.9 percent is cut to 75, not rounded to 76, and the
  // fraction of a second is dropped from the time.
  mgr_.SetSettings(5, *jsonutil::Parse(R"({"resources":{"maxCpuPercent":75.9},"panels":{"a":1}})"),
                   "2024-05-01T10:00:00.25Z");
  auto pulled = api.JSON("POST", "/api/manager/sync/pull");
  EXPECT_EQ(pulled["revision"], 5);
  EXPECT_EQ(pulled["remoteNewer"], true);
  EXPECT_EQ(pulled["applied"], true);
  EXPECT_EQ(pulled["updatedAt"], "2024-05-01T10:00:00Z");
  EXPECT_EQ(pulled["config"]["resources"]["maxCpuPercent"], 75);
  // The settings in the reply carry the tokens masked.
  EXPECT_EQ(pulled["config"]["nodeToken"], "nod••••-123");
  EXPECT_EQ(pulled["config"]["manager"]["sessionToken"], "acc••••oken");
  // The pull is written to the settings and not just returned. The stored revision moves from 3 to
  // 5, which is why the second pull finds nothing newer.
  EXPECT_EQ(Cfg(api.app()).resources.max_cpu_percent, 75);
  EXPECT_EQ(Cfg(api.app()).manager.sync_revision, 5);
  // Same revision again: not newer.
  EXPECT_EQ(api.JSON("POST", "/api/manager/sync/pull")["remoteNewer"], false);

  auto pushed = api.JSON("POST", "/api/manager/sync/push",
                         R"({"section":"panels","value":{"enabledIds":["x"]}})");
  // The manager counted the push as a new revision, 5 to 6, and the App takes that number over for
  // both its settings and its cache.
  EXPECT_EQ(pushed["revision"], 6);
  EXPECT_EQ(pushed["settings"]["panels"]["enabledIds"][0], "x");
  auto status = api.JSON("GET", "/api/manager/sync/status");
  EXPECT_EQ(status["linked"], true);
  EXPECT_EQ(status["syncRevision"], 6);
  EXPECT_EQ(status["cacheRevision"], 6);

  // A failure of the manager is passed on as 502 with the method, the path and the manager's own
  // text.
  mgr_.Override("GET", "/api/account/settings", {503, "maintenance"});
  auto failed = api.Call("POST", "/api/manager/sync/pull");
  EXPECT_EQ(failed.code(), 502);
  EXPECT_EQ(Err(failed), "manager GET /api/account/settings: maintenance");
}

// With a link, an ordinary save of the settings or of an agent also sends the matching sections to
// the account.
TEST_F(ManagerRoutesTest, SettingsAndProfileSavesPushSections) {
  RouteCaller api(NewApp());
  // Not linked: the save answers as usual and nothing is sent.
  EXPECT_EQ(api.Call("POST", "/api/config", R"({"editor":{"formatOnSave":true}})").code(), 200);
  EXPECT_TRUE(mgr_.Requests().empty());

  Link(api.app());
  // The page's way of saving: the whole settings are read, two members changed, and all of it sent
  // back, masked session token included.
  auto cfg = api.JSON("GET", "/api/config");
  cfg["editor"]["formatOnSave"] = true;
  cfg["defaultAgentId"] = "a1";
  EXPECT_EQ(api.Call("POST", "/api/config", jsonutil::Marshal(cfg)).code(), 200);
  std::vector<std::string> paths;
  // Records the calls in the order they arrived. The resources section is sent although the
  // request did not change it, and the order is part of what is checked.
  for (const auto& r : mgr_.Requests()) paths.push_back(r.method + " " + r.target);
  EXPECT_EQ(paths, (std::vector<std::string>{"PATCH /api/account/settings/editor",
                                             "PATCH /api/account/settings/resources",
                                             "PATCH /api/account/settings/agents"}));
  // The content arrived as well as the call.
  EXPECT_EQ(mgr_.Settings()["editor"]["formatOnSave"], true);
  // Each push built on the revision the one before returned.
  EXPECT_EQ(mgr_.Revision(), 3);
  EXPECT_EQ(Cfg(api.app()).manager.sync_revision, 3);
  // The masked token the page sent back kept the stored one.
  EXPECT_EQ(Cfg(api.app()).manager.session_token, "account-token");

  // Saving an agent pushes the agents section again, this time with an entry that has a key.
  api.JSON("POST", "/api/agents",
           R"({"name":"Remote","baseUrl":"http://x","apiKey":"sk-secret-1234567"})");
  auto agents = mgr_.Settings()["agents"];
  ASSERT_EQ(agents["agents"].size(), 1u);
  // The account learns that a key exists but not the key. The search below covers the whole
  // section, so a key copied to another member would be found too.
  EXPECT_EQ(agents["agents"][0]["hasKey"], true);
  EXPECT_EQ(jsonutil::Marshal(agents).find("sk-secret"), std::string::npos);
}

// The package that most cases build on. Its id, "prompts", is also the name of its folder below
// .quendal/packages.
const std::string kManifest =
    R"({"schemaVersion":"zorvak.package.v1","id":"prompts","name":"Prompts",)"
    R"("version":"1.0.0","type":"prompt-pack"})";

// One entry of the manager's package list. The manifest is put in as text inside a JSON string, so
// even "{not json" leaves the surrounding reply valid. The hash is empty unless a case gives one.
std::string accountPackage(const std::string& id, const std::string& manifest,
                           const std::string& hash = "") {
  return jsonutil::Marshal(jsonutil::Object()
                               .Put("id", id)
                               .Put("name", id)
                               .Put("packageType", "prompt-pack")
                               .Put("manifest", manifest)
                               .Put("sourceUrl", "https://example.invalid/x")
                               .Put("contentHash", hash));
}

// Syncs account packages in three stages: without a link or a workspace, then a mixed list, then
// entries that differ from the installed package only in hash or layout. The first App lives in
// its own block and has no workspace; the second uses the same folder for its settings.
TEST_F(ManagerRoutesTest, AccountPackages) {
  {
    RouteCaller api(NewApp());
    // Not linked: an empty list without a call, and the sync refuses before
    // it looks for a workspace.
    EXPECT_EQ(api.Call("GET", "/api/manager/packages").body(), "{\"packages\":[]}\n");
    auto sync = api.Call("POST", "/api/manager/packages/sync");
    EXPECT_EQ(sync.code(), 400);
    EXPECT_EQ(Err(sync), "manager account not linked");
    EXPECT_TRUE(mgr_.Requests().empty());
    // From here on the link is no longer the obstacle, so the next call gets as far as the
    // workspace check.
    Link(api.app());
    auto no_ws = api.JSON("POST", "/api/manager/packages/sync", "", 400);
    EXPECT_EQ(no_ws["code"], "no_workspace");
    EXPECT_EQ(api.JSON("POST", "/api/packages/install-manifest", "{}", 400)["code"],
              "no_workspace");
  }
  RouteCaller api(NewApp(ws_));
  Link(api.app());
  // A manager reply without a "packages" member is passed on as null, which differs from the empty
  // list an unlinked App answers.
  mgr_.SetPackagesReply(jsonutil::Object());
  EXPECT_EQ(api.Call("GET", "/api/manager/packages").body(), "{\"packages\":null}\n");

  // A package of type tool-extension, which the sync does not install; its folder must not exist
  // afterwards.
  const std::string reserved =
      R"({"schemaVersion":"zorvak.package.v1","id":"tool","name":"T","version":"1",)"
      R"("type":"tool-extension"})";
  const std::string other =
      R"({"schemaVersion":"zorvak.package.v1","id":"other","name":"O","version":"1",)"
      R"("type":"dataset"})";
  mgr_.SetPackagesReply(*jsonutil::Parse(
      R"({"packages":[)" + accountPackage("p1", kManifest) + "," + accountPackage("p2", kManifest) +
      "," + accountPackage("p3", reserved) + "," + accountPackage("p4", "{not json") + "," +
      accountPackage("p5", other) + "]}"));
  EXPECT_EQ(api.JSON("GET", "/api/manager/packages")["packages"].size(), 5u);
  auto sync = api.JSON("POST", "/api/manager/packages/sync");
  // Of the five entries, p1 is installed, p2 has the same manifest and adds nothing, p3 is of the
  // type that is not installed, p4 does not parse, and p5 is installed: 2 installed, 5 in total. A
  // bad entry does not stop those after it.
  EXPECT_EQ(sync["installed"], 2);
  EXPECT_EQ(sync["total"], 5);
  auto listed = api.JSON("GET", "/api/packages")["packages"];
  ASSERT_EQ(listed.size(), 2u);
  // The source tells these packages from those the user installed, which are marked "local".
  EXPECT_EQ(listed[0]["source"], "zorvak-registry");
  EXPECT_FALSE(std::filesystem::exists(ws_ + "/.quendal/packages/tool"));
  // Nothing new: nothing is written or reported again.
  EXPECT_EQ(api.JSON("POST", "/api/manager/packages/sync")["installed"], 0);

  // Known by the hash of the local compact form: the manager's hash, else
  // the same content in any layout or member order.
  const std::string compact = packages::CompactManifest(*packages::ParseManifest(kManifest));
  const std::string indented = packages::IndentedManifest(*packages::ParseManifest(kManifest));
  const std::string reordered =
      R"({"type":"prompt-pack","version":"1.0.0","name":"Prompts","id":"prompts",)"
      R"("schemaVersion":"zorvak.package.v1"})";
  const std::string newer =
      R"({"schemaVersion":"zorvak.package.v1","id":"prompts","name":"Prompts",)"
      R"("version":"1.0.1","type":"prompt-pack"})";
  // The cases run in order against one workspace. The first five need version 1.0.0 installed and
  // must install nothing; the sixth brings 1.0.1 and replaces it; the seventh sends 1.0.1 again
  // and finds it there. "ignored text" is no manifest at all, so in the first case the hash alone
  // decides. The 64 letters "a" match nothing, so there the content decides.
  struct Case {
    std::string name;
    std::string package;
    int64_t installed;
  } cases[] = {
      {"same hash", accountPackage("p1", "ignored text", packages::ManifestHash(compact)), 0},
      {"blank hash, compact text", accountPackage("p1", compact, "  "), 0},
      {"blank hash, indented", accountPackage("p1", indented), 0},
      {"blank hash, other member order", accountPackage("p1", reordered), 0},
      {"stale hash, same content", accountPackage("p1", indented, std::string(64, 'a')), 0},
      {"blank hash, changed content", accountPackage("p1", newer), 1},
      {"the change again", accountPackage("p1", newer), 0},
  };
  for (const auto& c : cases) {
    mgr_.SetPackagesReply(*jsonutil::Parse(R"({"packages":[)" + c.package + "]}"));
    EXPECT_EQ(api.JSON("POST", "/api/manager/packages/sync")["installed"], c.installed) << c.name;
  }

  // The same failure is seen from both routes: the sync names the manager's call, and the list
  // answers 502.
  mgr_.Override("GET", "/api/account/packages", {500, "boom"});
  EXPECT_EQ(Err(api.Call("POST", "/api/manager/packages/sync")),
            "manager GET /api/account/packages: boom");
  EXPECT_EQ(api.Call("GET", "/api/manager/packages").code(), 502);
}

// A package the user installed in the workspace is never replaced by the
// account's copy of the same id: the sync leaves it and names the conflict.
TEST_F(ManagerRoutesTest, PackageSyncKeepsLocalPackagesOfTheSameId) {
  RouteCaller api(NewApp(ws_));
  Link(api.app());
  const std::string mine =
      R"({"schemaVersion":"zorvak.package.v1","id":"prompts","name":"My prompts",)"
      R"("version":"9.9.9","type":"prompt-pack","description":"edited by hand"})";
  // Installing through this route marks the package as "local", and that mark is what the later
  // conflict rests on.
  ASSERT_EQ(api.JSON("POST", "/api/packages/install-manifest",
                     jsonutil::Marshal(jsonutil::Object().Put("manifest", mine)))["source"],
            "local");
  // The stored text is kept so that the check after the sync can compare all of it, not just the
  // version.
  const std::string stored = testutil::ReadFileOrEmpty(ws_ + "/.quendal/packages/prompts/" +
                                                       std::string(packages::kManifestFile));
  const std::string older =
      R"({"schemaVersion":"zorvak.package.v1","id":"prompts","name":"Prompts",)"
      R"("version":"1.1.0","type":"prompt-pack"})";
  const std::string fresh = R"({"schemaVersion":"zorvak.package.v1","id":"fresh","name":"Fresh",)"
                            R"("version":"1.0.0","type":"prompt-pack"})";
  // The conflicting entry comes first, so that the installing of the second shows that a conflict
  // does not end the sync.
  mgr_.SetPackagesReply(*jsonutil::Parse(R"({"packages":[)" + accountPackage("p1", older) + "," +
                                         accountPackage("p2", fresh) + "]}"));
  auto sync = api.JSON("POST", "/api/manager/packages/sync");
  // Only "fresh" is installed, while the total still counts both entries. The conflict is reported
  // in its own list with both versions, so the page can show them to the user.
  EXPECT_EQ(sync["installed"], 1);
  EXPECT_EQ(sync["total"], 2);
  ASSERT_EQ(sync["conflicts"].size(), 1u) << sync.dump();
  EXPECT_EQ(sync["conflicts"][0]["id"], "prompts");
  EXPECT_EQ(sync["conflicts"][0]["installedVersion"], "9.9.9");
  EXPECT_EQ(sync["conflicts"][0]["accountVersion"], "1.1.0");
  EXPECT_EQ(testutil::ReadFileOrEmpty(ws_ + "/.quendal/packages/prompts/" +
                                      std::string(packages::kManifestFile)),
            stored);
  auto manifest = api.JSON("GET", "/api/packages/prompts");
  EXPECT_EQ(manifest["version"], "9.9.9");
  EXPECT_EQ(manifest["description"], "edited by hand");
  // Asked again, the same answer: nothing written, the conflict named.
  auto again = api.JSON("POST", "/api/manager/packages/sync");
  EXPECT_EQ(again["installed"], 0);
  EXPECT_EQ(again["conflicts"].size(), 1u);
}

// Installs a manifest given by the user. The refused ones come first, so the successful install at
// the end starts from a workspace none of them changed.
TEST_F(ManagerRoutesTest, InstallFromManifest) {
  RouteCaller api(NewApp(ws_));
  // An empty error means that only the status 400 is checked, not the wording. The third manifest
  // is refused for its id: "../x" would point out of the packages folder.
  struct Case {
    std::string manifest;
    std::string error;
  } cases[] = {
      {R"({"schemaVersion":"v0","id":"x","name":"X","version":"1","type":"dataset"})",
       R"(unsupported schemaVersion "v0" (want "zorvak.package.v1"))"},
      {"{broken", ""},
      {R"({"schemaVersion":"zorvak.package.v1","id":"../x","name":"X","version":"1",)"
       R"("type":"dataset"})",
       ""},
  };
  for (const auto& c : cases) {
    auto rec = api.Call("POST", "/api/packages/install-manifest",
                        jsonutil::Marshal(jsonutil::Object().Put("manifest", c.manifest)));
    EXPECT_EQ(rec.code(), 400) << c.manifest;
    if (!c.error.empty()) {
      EXPECT_EQ(Err(rec), c.error);
    }
  }
  // The first case had the usable id "x" and failed on its schema version, so its folder must not
  // have been made.
  EXPECT_FALSE(std::filesystem::exists(ws_ + "/.quendal/packages/x"));
  auto summary = api.JSON("POST", "/api/packages/install-manifest",
                          jsonutil::Marshal(jsonutil::Object().Put("manifest", kManifest)));
  EXPECT_EQ(summary["id"], "prompts");
  EXPECT_EQ(summary["source"], "local");
  // Here the request body itself is broken, unlike the "{broken" case above, where a valid body
  // carries a broken manifest.
  EXPECT_EQ(api.Call("POST", "/api/packages/install-manifest", "{oops").code(), 400);
}

}  // namespace
}  // namespace quendaldesktop
