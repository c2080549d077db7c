/*
 * Runs the client against an in-process fake manager and checks both sides of the exchange: what
 * the client returns, and what the server logged as received. A test usually sets the fake's
 * replies, makes a call, then looks up the request by method and path. The exact bodies, headers
 * and error texts are compared, so a change in the wire format or the wording shows up here.
 */
#include "internal/quendaldesktop/managerlink/client.h"

#include <gtest/gtest.h>

#include "internal/quendaldesktop/config/config.h"
#include "internal/quendaldesktop/managerlink/fakemanager/fakemanager.h"

namespace managerlink {
namespace {

core::ContextPtr bg() { return core::Context::Background(); }

TEST(ManagerClient, NewTrimsAndKeepsThePathPrefix) {
  fakemanager::Server mgr("/mgr");
  // Covers both trims at once: the outer spaces, then both slashes, which leaves the URL ending in
  // "/mgr".
  Client c = New("  " + mgr.url() + "//  ", "  tok  ");
  EXPECT_EQ(c.BaseURL, mgr.url());
  EXPECT_EQ(c.SessionToken, "tok");
  ASSERT_TRUE(c.GetSettings(bg()));
  // The fake logs a request only when its target starts with the prefix, and logs it with the
  // prefix cut off. One entry under the bare path therefore proves that "/mgr" was sent.
  auto reqs = mgr.RequestsTo("GET", "/api/account/settings");
  ASSERT_EQ(reqs.size(), 1u);
}

TEST(ManagerClient, AccountHeaders) {
  fakemanager::Server mgr;
  struct Case {
    std::string token;
    // Expected header value; empty means that the header must be absent. The token of three spaces
    // is trimmed to nothing by New, so it behaves like the empty one.
    std::string want_auth;
  } cases[] = {{"tok", "Bearer tok"}, {"", ""}, {"   ", ""}};
  for (const auto& c : cases) {
    Client client = New(mgr.url(), c.token);
    ASSERT_TRUE(client.ListPackages(bg()));
    auto reqs = mgr.RequestsTo("GET", "/api/account/packages");
    ASSERT_FALSE(reqs.empty());
    // The cases share one server and its log grows, so the last entry is the request of this case.
    EXPECT_EQ(reqs.back().headers.Get("Authorization"), c.want_auth) << c.token;
    // Get gives an empty string for a missing header as well, so Has is needed to rule out an
    // Authorization header with no value.
    EXPECT_EQ(reqs.back().headers.Has("Authorization"), !c.want_auth.empty());
    EXPECT_EQ(reqs.back().headers.Get("X-Client-Mode"), "token");
  }
}

TEST(ManagerClient, FailuresCarryMethodPathAndBody) {
  fakemanager::Server mgr;
  // The bodies carry spaces and line ends on purpose: the messages below must quote them trimmed.
  mgr.Override("GET", "/api/account/packages", {404, " not found\n"});
  mgr.Override("GET", "/api/account/backups/x/download", {500, "  gone \n"});
  mgr.Override("POST", "/api/devices/tidewell-heartbeat", {403, " no \n"});
  Client c = New(mgr.url(), "tok");
  auto list = c.ListPackages(bg());
  ASSERT_FALSE(list);
  // The three messages differ in form. Calls through doJSON name the method and path, while the
  // download and the heartbeat use fixed words of their own.
  EXPECT_EQ(list.error().message(), "manager GET /api/account/packages: not found");
  auto dl = c.DownloadBackup(bg(), "x");
  ASSERT_FALSE(dl);
  EXPECT_EQ(dl.error().message(), "download backup: gone");
  auto hb = c.TidewellHeartbeat(bg(), "dev-token", PairRequest{});
  ASSERT_FALSE(hb);
  EXPECT_EQ(hb.error().message(), "tidewell heartbeat: no");

  // Nothing listens: the transport error comes back.
  Client down = New("http://127.0.0.1:1", "tok");
  auto err = down.GetSettings(bg());
  ASSERT_FALSE(err);
  // Only the URL is looked for, because the rest of the text comes from the transport and the
  // system.
  EXPECT_NE(err.error().message().find("http://127.0.0.1:1/api/account/settings"),
            std::string::npos);
}

// A refusal that quotes the account's session token or the device token
// shows neither.
TEST(ManagerClient, RefusalsQuotingTheTokensShowNone) {
  const std::string session = "mgr-session-0123456789";
  const std::string device = "mgr-device-0123456789";
  fakemanager::Server mgr;
  // Each token sits within a longer sentence, so the checks also show that the words around it
  // survive the masking.
  mgr.Override("GET", "/api/account/settings", {401, "token " + session + " expired"});
  mgr.Override("GET", "/api/account/backups/x/download", {401, "bad bearer " + session});
  mgr.Override("POST", "/api/devices/tidewell-heartbeat", {403, "unknown device " + device});
  Client c = New(mgr.url(), session);
  auto settings = c.GetSettings(bg());
  ASSERT_FALSE(settings);
  EXPECT_EQ(settings.error().message(), "manager GET /api/account/settings: token •••• expired");
  auto dl = c.DownloadBackup(bg(), "x");
  ASSERT_FALSE(dl);
  EXPECT_EQ(dl.error().message(), "download backup: bad bearer ••••");
  // The heartbeat sends no account token, so this case shows that the value of
  // X-Manager-Device-Token is masked too.
  auto hb = c.TidewellHeartbeat(bg(), device, PairRequest{});
  ASSERT_FALSE(hb);
  EXPECT_EQ(hb.error().message(), "tidewell heartbeat: unknown device ••••");
}

TEST(ManagerClient, SettingsPatch) {
  fakemanager::Server mgr;
  // Starts at revision 4 with no sections, so the one patch below must give revision 5 and a
  // document holding just the patched section.
  mgr.SetSettings(4, jsonutil::Json::object(), "2024-05-01T10:00:00+02:00");
  Client c = New(mgr.url(), "tok");
  auto doc = c.PatchSettingsSection(bg(), "a/b", 4, jsonutil::Object().Put("x", 1));
  ASSERT_TRUE(doc) << doc.error().message();
  EXPECT_EQ(doc->revision, 5);
  EXPECT_EQ(doc->updated_at, "2024-05-01T10:00:00+02:00");
  // The slash is back in the key because the fake unescapes the path segment before it stores the
  // section.
  EXPECT_EQ(jsonutil::Marshal(doc->settings), R"({"a/b":{"x":1}})");
  // The log keeps targets as they were sent, so the escaped form has to be used for the lookup.
  auto reqs = mgr.RequestsTo("PATCH", "/api/account/settings/a%2Fb");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body, R"({"revision":4,"value":{"x":1}})");
  EXPECT_EQ(reqs[0].headers.Get("Content-Type"), "application/json");

  // An empty 200 reply is an empty document.
  mgr.Override("PATCH", "/api/account/settings/editor", {200, ""});
  auto empty = c.PatchSettingsSection(bg(), "editor", 5, jsonutil::Object());
  ASSERT_TRUE(empty) << empty.error().message();
  // The override answers before the fake's settings code runs, so zero and null come from decoding
  // an empty reply and not from the stored document at revision 5.
  EXPECT_EQ(empty->revision, 0);
  EXPECT_TRUE(empty->settings.is_null());
}

TEST(ManagerClient, PairingAndHeartbeat) {
  fakemanager::Server mgr;
  Client c = New(mgr.url(), "account-token");
  // The last field is empty, and the expected pairing body below has no member for it.
  PairRequest req{"Desk", "http://127.0.0.1:8090", "/w", "2.0.0", "idle", ""};
  auto resp = c.PairTidewellNode(bg(), req);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->device_id, "dev-1");
  EXPECT_EQ(resp->node_token, "node-token-1");
  auto pair = mgr.RequestsTo("POST", "/api/account/tidewell-nodes/pair");
  ASSERT_EQ(pair.size(), 1u);
  EXPECT_EQ(pair[0].body,
            R"({"name":"Desk","tidewellUrl":"http://127.0.0.1:8090","workspaceRoot":"/w",)"
            R"("tidewellVersion":"2.0.0","runtimeStatus":"idle"})");

  // The same record is sent again, but the heartbeat's body must leave out the name and its
  // headers must hold the device token alone.
  ASSERT_TRUE(c.TidewellHeartbeat(bg(), "node-token-1", req));
  auto hb = mgr.RequestsTo("POST", "/api/devices/tidewell-heartbeat");
  ASSERT_EQ(hb.size(), 1u);
  EXPECT_EQ(hb[0].headers.Get("X-Manager-Device-Token"), "node-token-1");
  EXPECT_FALSE(hb[0].headers.Has("Authorization"));
  EXPECT_FALSE(hb[0].headers.Has("X-Client-Mode"));
  EXPECT_EQ(hb[0].body, R"({"tidewellUrl":"http://127.0.0.1:8090","workspaceRoot":"/w",)"
                        R"("tidewellVersion":"2.0.0","runtimeStatus":"idle"})");
}

TEST(ManagerClient, ListsWithoutTheirMemberAreAbsent) {
  fakemanager::Server mgr;
  Client c = New(mgr.url(), "tok");
  // An object without "servers" must give a successful result around nullopt, which is why success
  // and has_value are checked apart.
  mgr.SetMCPReply(jsonutil::Json::object());
  auto servers = c.ListMCPServers(bg());
  ASSERT_TRUE(servers);
  EXPECT_FALSE(servers->has_value());
  mgr.SetMCPReply(jsonutil::Parse(R"({"servers":[{"id":"s1","name":"A","command":"x",)"
                                  R"("args":["-v"],"enabled":true}]})")
                      .value());
  servers = c.ListMCPServers(bg());
  ASSERT_TRUE(servers && servers->has_value());
  ASSERT_EQ((*servers)->size(), 1u);
  EXPECT_EQ((**servers)[0].args, std::vector<std::string>{"-v"});
  EXPECT_TRUE((**servers)[0].enabled);
  // The fake writes its backup list even with no backups stored, so here the list is present and
  // empty, the counterpart of the absent list above.
  auto backups = c.ListBackups(bg());
  ASSERT_TRUE(backups && backups->has_value());
  EXPECT_TRUE((*backups)->empty());
}

TEST(ManagerClient, LinkTest) {
  struct Case {
    std::string endpoint, token;
    bool linked;
  } cases[] = {
      {"http://m", "t", true},
      {"http://m", "  ", false},
      {"", "t", false},
      {"  http://m/ ", " t ", true},
  };
  for (const auto& c : cases) {
    config::Config cfg;
    cfg.manager.endpoint = c.endpoint;
    cfg.manager.session_token = c.token;
    auto client = FromConfig(cfg);
    EXPECT_EQ(client.has_value(), c.linked) << c.endpoint << "|" << c.token;
    if (client) {
      EXPECT_EQ(client->BaseURL, "http://m");
      EXPECT_EQ(client->SessionToken, "t");
    }
  }
}

}  // namespace
}  // namespace managerlink
