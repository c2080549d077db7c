// Session backup routes against a fake manager: upload sealed under the
// account's key, list, restore, and the refusals on the way.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "internal/quendaldesktop/app.h"
#include "internal/quendaldesktop/backups/seal.h"
#include "internal/quendaldesktop/backups/testtar.h"
#include "internal/quendaldesktop/config/file_store.h"
#include "internal/quendaldesktop/handlers_testing.h"
#include "internal/quendaldesktop/managerlink/fakemanager/fakemanager.h"
#include "internal/shared/core/strings.h"
#include "internal/shared/testutil/testutil.h"

namespace quendaldesktop {
namespace {

core::ContextPtr bg() { return core::Context::Background(); }

class BackupRoutesTest : public ::testing::Test {
 protected:
  testutil::TempDir dir_;
  std::string ws_ = dir_.Mkdir("project");
  fakemanager::Server mgr_;

  void Link(App& app, const std::string& session, const std::string& node) {
    ASSERT_TRUE(app.cfgStore()->Update(bg(), [&](config::Config& c) -> core::Status {
      c.manager.endpoint = mgr_.url();
      c.manager.session_token = session;
      c.node_token = node;
      return {};
    }));
  }
  std::string Sessions() const { return ws_ + "/.quendal/sessions/"; }
  static std::string Err(const httptest::Recorder& rec) {
    auto j = jsonutil::Parse(rec.body());
    return j && j->contains("error") ? (*j)["error"].get<std::string>() : rec.body();
  }
};

TEST_F(BackupRoutesTest, RefusalsBeforeAnythingIsRead) {
  RouteCaller api(App::NewApp(dir_.Sub("app"), "", false));
  EXPECT_EQ(api.Call("GET", "/api/manager/backups").body(), "{\"backups\":[]}\n");
  struct Case {
    std::string target, body;
    std::string error;
  } cases[] = {
      {"/api/manager/backups", R"({"sessionId":"  "})", "sessionId required"},
      {"/api/manager/backups", R"({"sessionId":"a/b"})", R"(invalid session id: "a/b")"},
      {"/api/manager/backups", R"({"sessionId":".."})", R"(invalid session id: "..")"},
      {"/api/manager/backups", R"({"sessionId":"t1"})", "manager account not linked"},
      {"/api/manager/backups", "{nope", "invalid json body"},
      {"/api/manager/backups/restore", R"({"backupId":"b1","sessionId":" "})",
       "backupId and sessionId required"},
      {"/api/manager/backups/restore", R"({"backupId":"b1","sessionId":"x/../y"})",
       R"(invalid session id: "x/../y")"},
      {"/api/manager/backups/restore", R"({"backupId":"b1","sessionId":"t1"})",
       "manager account not linked"},
  };
  for (const auto& c : cases) {
    auto rec = api.Call("POST", c.target, c.body);
    EXPECT_EQ(rec.code(), 400) << c.body;
    EXPECT_EQ(Err(rec), c.error) << c.body;
  }
  // Linked but no workspace.
  Link(api.app(), "account-token", "");
  for (const std::string target : {"/api/manager/backups", "/api/manager/backups/restore"}) {
    auto j = api.JSON("POST", target, R"({"backupId":"b1","sessionId":"t1"})", 400);
    EXPECT_EQ(j["code"], "no_workspace") << target;
  }
  EXPECT_TRUE(mgr_.Requests().empty());
}

TEST_F(BackupRoutesTest, UploadListAndRestore) {
  dir_.Write("project/.quendal/sessions/t1/session.json", R"({"id":"t1"})", 0600);
  dir_.Write("project/.quendal/sessions/t1/docs/round-1.md", "# Round 1");
  RouteCaller api(App::NewApp(dir_.Sub("app"), ws_, false));
  Link(api.app(), "account-token", "node-token");
  api.SetHeader("X-Tidewell-Node-Token", "node-token");

  auto missing = api.Call("POST", "/api/manager/backups", R"({"sessionId":"nope"})");
  EXPECT_EQ(missing.code(), 400);
  EXPECT_EQ(Err(missing), "session directory not found");

  auto up = api.JSON("POST", "/api/manager/backups", R"({"sessionId":" t1 "})");
  EXPECT_EQ(up["ok"], true);
  EXPECT_GT(up["bytes"].get<int64_t>(), 0);
  auto stored = mgr_.Backups();
  ASSERT_EQ(stored.size(), 1u);
  const std::string key = backups::DeriveKey("account-token", "node-token");
  EXPECT_EQ(stored[0].fields["encrypted"], "true");
  EXPECT_EQ(stored[0].fields["keyFingerprint"], backups::KeyFingerprint(key));
  EXPECT_EQ(stored[0].fields["label"], "Session t1");
  EXPECT_EQ(stored[0].fields["workspaceFingerprint"], "project");
  EXPECT_EQ(static_cast<int64_t>(backups::Decrypt(key, stored[0].payload)->size()),
            up["bytes"].get<int64_t>());

  auto list = api.JSON("GET", "/api/manager/backups");
  ASSERT_EQ(list["backups"].size(), 1u);
  EXPECT_EQ(list["backups"][0]["sessionId"], "t1");

  // Into another thread id whose folder has a file of its own.
  dir_.Write("project/.quendal/sessions/t2/mine.md", "mine");
  auto restored = api.Call("POST", "/api/manager/backups/restore",
                           R"({"backupId":")" + stored[0].id + R"(","sessionId":"t2"})");
  EXPECT_EQ(restored.body(), "{\"ok\":true,\"sessionId\":\"t2\",\"skipped\":[]}\n");
  EXPECT_EQ(testutil::ReadFileOrEmpty(Sessions() + "t2/docs/round-1.md"), "# Round 1");
  EXPECT_EQ(testutil::ReadFileOrEmpty(Sessions() + "t2/mine.md"), "mine");
  // The restored record is the thread it was restored into: listed once
  // under each id, and still there once the original is gone.
  std::vector<std::string> ids;
  const auto threads = api.JSON("GET", "/api/sessions");
  for (const auto& t : threads["sessions"]) ids.push_back(t["id"]);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"t1", "t2"}));
  EXPECT_EQ(api.Call("DELETE", "/api/sessions/t1").code(), 200);
  EXPECT_EQ(api.JSON("GET", "/api/sessions/t2")["session"]["id"], "t2");

  // After pairing again the node token, and with it the key, changed: the
  // old backup is refused by its fingerprint, before it is downloaded.
  Link(api.app(), "account-token", "node-token-2");
  api.SetHeader("X-Tidewell-Node-Token", "node-token-2");
  const size_t before = mgr_.Requests().size();
  auto wrong = api.Call("POST", "/api/manager/backups/restore",
                        R"({"backupId":")" + stored[0].id + R"(","sessionId":"t3"})");
  EXPECT_EQ(wrong.code(), 409);
  EXPECT_TRUE(
      Err(wrong).starts_with("backup \"" + stored[0].id + "\" was sealed under an earlier pairing"))
      << Err(wrong);
  EXPECT_EQ(mgr_.RequestsTo("GET", "/api/account/backups/" + stored[0].id + "/download").size(),
            1u);
  EXPECT_EQ(mgr_.Requests().size(), before + 1);
  EXPECT_FALSE(std::filesystem::exists(Sessions() + "t3"));

  mgr_.Override("GET", "/api/account/backups", {500, "down"});
  EXPECT_EQ(api.Call("GET", "/api/manager/backups").code(), 502);
}

TEST_F(BackupRoutesTest, RestoreNamesTheEntriesItLeftOut) {
  RouteCaller api(App::NewApp(dir_.Sub("app"), ws_, false));
  Link(api.app(), "account-token", "");
  const std::string key = backups::DeriveKey("account-token", "");
  auto tar = backups::testing::MakeTar({
      {.name = "session.json", .data = R"({"id":"t1"})"},
      {.name = "docs/ln", .type = AE_IFLNK, .link = "/etc/passwd"},
      {.name = "hard", .link = "session.json", .hard = true},
  });
  mgr_.AddBackup(
      {.id = "b7",
       .fields = {{"encrypted", "true"}, {"keyFingerprint", backups::KeyFingerprint(key)}},
       .payload = *backups::Encrypt(key, tar)});
  auto rec =
      api.Call("POST", "/api/manager/backups/restore", R"({"backupId":"b7","sessionId":"t1"})");
  EXPECT_EQ(rec.body(),
            R"({"ok":true,"sessionId":"t1","skipped":[{"name":"docs/ln","type":"symlink"},)"
            R"({"name":"hard","type":"hardlink"}]})"
            "\n");
  EXPECT_FALSE(std::filesystem::exists(Sessions() + "t1/docs/ln"));
}

TEST_F(BackupRoutesTest, RestoreRefusesEntriesLeavingTheThread) {
  RouteCaller api(App::NewApp(dir_.Sub("app"), ws_, false));
  Link(api.app(), "account-token", "");
  const std::string key = backups::DeriveKey("account-token", "");
  for (const std::string name : {"../escaped.md", "/abs.md"}) {
    auto tar = backups::testing::MakeTar({{"ok.md", "ok"}, {name, "evil"}});
    const std::string id = "evil" + std::to_string(name.size());
    mgr_.AddBackup({.id = id, .payload = *backups::Encrypt(key, tar)});
    auto rec = api.Call("POST", "/api/manager/backups/restore",
                        R"({"backupId":")" + id + R"(","sessionId":"t9"})");
    EXPECT_EQ(rec.code(), 502) << name;
    EXPECT_EQ(Err(rec), "unsafe tar entry " + core::GoQuote(name));
  }
  EXPECT_EQ(testutil::ReadFileOrEmpty(Sessions() + "t9/ok.md"), "ok");
  EXPECT_EQ(testutil::ReadFileOrEmpty(ws_ + "/.quendal/sessions/escaped.md"), "");
}

}  // namespace
}  // namespace quendaldesktop
