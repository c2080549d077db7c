// Session backup routes against a fake manager: upload sealed under the
// account's key, list, restore, and the refusals on the way.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "internal/quendaldesktop/app.h"
#include "internal/quendaldesktop/backups/seal.h"
#include "internal/quendaldesktop/backups/testtar.h"
#include "internal/quendaldesktop/config/file_store.h"
#include "internal/quendaldesktop/handlers_testing.h"
#include "internal/quendaldesktop/jobdrain/events.h"
#include "internal/quendaldesktop/managerlink/fakemanager/fakemanager.h"
#include "internal/quendaldesktop/sessionevents/sessionevents.h"
#include "internal/shared/core/strings.h"
#include "internal/shared/testutil/testutil.h"

namespace quendaldesktop {
namespace {

core::ContextPtr bg() { return core::Context::Background(); }

// Each test gets its own folder, workspace and fake manager. Apps are started on the workspace and
// then linked to the manager through their config.
class BackupRoutesTest : public ::testing::Test {
 protected:
  testutil::TempDir dir_;
  // Built from dir_, so dir_ has to stay declared before it.
  std::string ws_ = dir_.Mkdir("project");
  fakemanager::Server mgr_;

  // Points the App's config at the fake manager. The account token and the node token together
  // give the key that backups are sealed under. A node token that is not empty also makes later
  // requests need the X-Tidewell-Node-Token header, so tests that set one add the header next.
  void Link(App& app, const std::string& session, const std::string& node) {
    ASSERT_TRUE(app.cfgStore()->Update(bg(), [&](config::Config& c) -> core::Status {
      c.manager.endpoint = mgr_.url();
      c.manager.session_token = session;
      c.node_token = node;
      return {};
    }));
  }
  std::string Sessions() const { return ws_ + "/.quendal/sessions/"; }
  // Falls back to the raw body when there is no error field, so a failed comparison still shows
  // what the route answered.
  static std::string Err(const httptest::Recorder& rec) {
    auto j = jsonutil::Parse(rec.body());
    return j && j->contains("error") ? (*j)["error"].get<std::string>() : rec.body();
  }
};

// The checks run in a fixed order, and each must answer before the manager is contacted. A bad
// session id is named even though no account is linked, so the id check comes before the link
// check.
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
    // One body fits both routes: upload reads the sessionId, restore reads both ids, so each gets
    // as far as the workspace check.
    auto j = api.JSON("POST", target, R"({"backupId":"b1","sessionId":"t1"})", 400);
    EXPECT_EQ(j["code"], "no_workspace") << target;
  }
  EXPECT_TRUE(mgr_.Requests().empty());
}

// Takes one thread through its life as a backup: uploaded, listed, restored into another thread,
// restored over itself, and refused once the key has changed. Later steps rely on the backup and
// threads the earlier ones left.
TEST_F(BackupRoutesTest, UploadListAndRestore) {
  dir_.Write("project/.quendal/sessions/t1/session.json", R"({"id":"t1"})", 0600);
  dir_.Write("project/.quendal/sessions/t1/docs/round-1.md", "# Round 1");
  RouteCaller api(App::NewApp(dir_.Sub("app"), ws_, false));
  Link(api.app(), "account-token", "node-token");
  api.SetHeader("X-Tidewell-Node-Token", "node-token");

  auto missing = api.Call("POST", "/api/manager/backups", R"({"sessionId":"nope"})");
  EXPECT_EQ(missing.code(), 404);
  EXPECT_EQ(Err(missing), "thread not found");

  auto up = api.JSON("POST", "/api/manager/backups", R"({"sessionId":" t1 "})");
  EXPECT_EQ(up["ok"], true);
  EXPECT_GT(up["bytes"].get<int64_t>(), 0);
  auto stored = mgr_.Backups();
  ASSERT_EQ(stored.size(), 1u);
  // Derived here from the same two tokens that Link stored, so the fingerprint and the payload are
  // checked without asking the App for its key.
  const std::string key = backups::DeriveKey("account-token", "node-token");
  EXPECT_EQ(stored[0].fields["encrypted"], "true");
  EXPECT_EQ(stored[0].fields["keyFingerprint"], backups::KeyFingerprint(key));
  EXPECT_EQ(stored[0].fields["label"], "Session t1");
  EXPECT_EQ(stored[0].fields["workspaceFingerprint"], "project");
  // The reported bytes are those of the archive before sealing, so the payload has to be decrypted
  // before the sizes can be compared.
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
  // Restoring adds to the folder and replaces what the archive holds; a file that only the target
  // has stays.
  EXPECT_EQ(testutil::ReadFileOrEmpty(Sessions() + "t2/mine.md"), "mine");
  // The restored record is the thread it was restored into: listed once
  // under each id, and still there once the original is gone.
  std::vector<std::string> ids;
  const auto threads = api.JSON("GET", "/api/sessions");
  for (const auto& t : threads["sessions"]) ids.push_back(t["id"]);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"t1", "t2"}));
  // Had the restored record kept the id t1, deleting t1 could hit the wrong thread or leave t2
  // unreachable.
  EXPECT_EQ(api.Call("DELETE", "/api/sessions/t1").code(), 200);
  EXPECT_EQ(api.JSON("GET", "/api/sessions/t2")["session"]["id"], "t2");

  // Restored under the id it was taken from (its record keeps its id, so
  // nothing saves it again): every window's thread list hears of it.
  {
    // Followed only from here on, so events of the first restore and of the deletion are not
    // counted.
    auto [list_events, unfollow] = api.app().threadEvents().FollowThreadList(32);
    auto again = api.Call("POST", "/api/manager/backups/restore",
                          R"({"backupId":")" + stored[0].id + R"(","sessionId":"t1"})");
    EXPECT_EQ(again.code(), 200) << again.body();
    sessionevents::Event ev;
    std::vector<std::string> heard;
    // The deadline is the present moment, so Wait takes what is already queued and does not block.
    // That is enough because the restore has returned and announces the thread before it replies.
    while (list_events->Wait(std::chrono::steady_clock::now(), ev) ==
           sessionevents::Queue::Got::kEvent) {
      heard.push_back(ev.type + " " + ev.snapshot.session.id);
    }
    EXPECT_EQ(heard, std::vector<std::string>{"changed t1"});
    unfollow();
  }

  // After pairing again the node token, and with it the key, changed: the
  // old backup is refused by its fingerprint, before it is downloaded.
  Link(api.app(), "account-token", "node-token-2");
  // The App now expects the new node token, so without this the calls below would fail on the
  // token check and not on the backup's key.
  api.SetHeader("X-Tidewell-Node-Token", "node-token-2");
  const size_t before = mgr_.Requests().size();
  auto wrong = api.Call("POST", "/api/manager/backups/restore",
                        R"({"backupId":")" + stored[0].id + R"(","sessionId":"t3"})");
  EXPECT_EQ(wrong.code(), 409);
  EXPECT_TRUE(
      Err(wrong).starts_with("backup \"" + stored[0].id + "\" was sealed under an earlier pairing"))
      << Err(wrong);
  // The two restores above downloaded it; this one did not.
  EXPECT_EQ(mgr_.RequestsTo("GET", "/api/account/backups/" + stored[0].id + "/download").size(),
            2u);
  // Exactly one request was made, and the count above shows that it was not the download.
  EXPECT_EQ(mgr_.Requests().size(), before + 1);
  EXPECT_FALSE(std::filesystem::exists(Sessions() + "t3"));

  mgr_.Override("GET", "/api/account/backups", {500, "down"});
  EXPECT_EQ(api.Call("GET", "/api/manager/backups").code(), 502);
}

TEST_F(BackupRoutesTest, RestoreNamesTheEntriesItLeftOut) {
  RouteCaller api(App::NewApp(dir_.Sub("app"), ws_, false));
  Link(api.app(), "account-token", "");
  // With an empty node token the key rests on the account token alone, and the calls need no token
  // header.
  const std::string key = backups::DeriveKey("account-token", "");
  // One regular file and two kinds of link. The links are left out and named in the reply in
  // archive order, while the restore as a whole succeeds.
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
  // exists follows links and the link's target is present on the system, so a link written here
  // would be noticed.
  EXPECT_FALSE(std::filesystem::exists(Sessions() + "t1/docs/ln"));
}

TEST_F(BackupRoutesTest, RestoreRefusesEntriesLeavingTheThread) {
  RouteCaller api(App::NewApp(dir_.Sub("app"), ws_, false));
  Link(api.app(), "account-token", "");
  const std::string key = backups::DeriveKey("account-token", "");
  for (const std::string name : {"../escaped.md", "/abs.md"}) {
    // The good entry comes first, so a restore that wrote entries as it read them would leave
    // ok.md behind and fail the check on t9.
    auto tar = backups::testing::MakeTar({{"ok.md", "ok"}, {name, "evil"}});
    // The name lengths are 13 and 7, which gives the two backups the separate ids evil13 and
    // evil7.
    const std::string id = "evil" + std::to_string(name.size());
    mgr_.AddBackup({.id = id, .payload = *backups::Encrypt(key, tar)});
    auto rec = api.Call("POST", "/api/manager/backups/restore",
                        R"({"backupId":")" + id + R"(","sessionId":"t9"})");
    EXPECT_EQ(rec.code(), 502) << name;
    EXPECT_EQ(Err(rec), "unsafe tar entry " + core::GoQuote(name));
  }
  // Nothing of a refused archive is written.
  EXPECT_FALSE(std::filesystem::exists(Sessions() + "t9"));
  // Seen from t9, "../escaped.md" would land directly in the sessions folder, so that is where the
  // test looks.
  EXPECT_EQ(testutil::ReadFileOrEmpty(ws_ + "/.quendal/sessions/escaped.md"), "");
}

// A restore that fails leaves the thread it targets as it was: its record,
// its documents and its place in the list.
TEST_F(BackupRoutesTest, FailedRestoreKeepsTheThread) {
  dir_.Write("project/.quendal/sessions/t1/session.json",
             R"({"id":"t1","title":"Mine","goal":"keep me"})", 0600);
  dir_.Write("project/.quendal/sessions/t1/docs/plan.md", "plan");
  RouteCaller api(App::NewApp(dir_.Sub("app"), ws_, false));
  Link(api.app(), "account-token", "");
  const std::string key = backups::DeriveKey("account-token", "");
  // Read just before the restore and compared byte for byte afterwards, so a rewrite with equal
  // meaning would fail as well.
  const std::string record = testutil::ReadFileOrEmpty(Sessions() + "t1/session.json");
  // The entry that causes the refusal is last. The broken record and the replaced plan come before
  // it, so unpacking straight into the thread would already have damaged both files.
  auto tar = backups::testing::MakeTar(
      {{"session.json", "{broken"}, {"docs/plan.md", "replaced"}, {"../escape.md", "evil"}});
  mgr_.AddBackup({.id = "bad", .payload = *backups::Encrypt(key, tar)});
  auto rec =
      api.Call("POST", "/api/manager/backups/restore", R"({"backupId":"bad","sessionId":"t1"})");
  EXPECT_EQ(rec.code(), 502);
  EXPECT_EQ(Err(rec), "unsafe tar entry \"../escape.md\"");
  EXPECT_EQ(testutil::ReadFileOrEmpty(Sessions() + "t1/session.json"), record);
  EXPECT_EQ(testutil::ReadFileOrEmpty(Sessions() + "t1/docs/plan.md"), "plan");
  const auto threads = api.JSON("GET", "/api/sessions");
  // Exactly one thread may be listed: the old one is still there, and the failed restore has not
  // added another.
  ASSERT_EQ(threads["sessions"].size(), 1u) << threads.dump();
  EXPECT_EQ(threads["sessions"][0]["id"], "t1");
}

// Backups are capped by the full size of their files: a sparse file is
// refused before it is read, and so is an archive that would unpack to one.
TEST_F(BackupRoutesTest, HugeAndSparseFilesAreRefusedWithA4xx) {
  dir_.Write("project/.quendal/sessions/t1/session.json", R"({"id":"t1"})", 0600);
  const std::string huge = dir_.Write("project/.quendal/sessions/t1/docs/huge.bin", "");
  // 20 << 30 bytes is 20 GiB, the 20480 MiB of the message. The int64_t is needed because the
  // shift would overflow a 32-bit int. truncate only sets the length, so the file takes next to no
  // disk space.
  ASSERT_EQ(::truncate(huge.c_str(), int64_t{20} << 30), 0);
  RouteCaller api(App::NewApp(dir_.Sub("app"), ws_, false));
  Link(api.app(), "account-token", "");
  auto up = api.Call("POST", "/api/manager/backups", R"({"sessionId":"t1"})");
  EXPECT_EQ(up.code(), 413);
  EXPECT_EQ(Err(up), "\"docs/huge.bin\" holds 20480 MiB; a backup takes files of at most 128 MiB");
  EXPECT_TRUE(mgr_.Backups().empty());

  const std::string key = backups::DeriveKey("account-token", "");
  // The entry carries one byte of data but declares the full sparse size, so a small archive would
  // unpack to a 20 GiB file.
  auto tar = backups::testing::MakeTar(
      {{.name = "session.json", .data = R"({"id":"t2"})"},
       {.name = "docs/huge.bin", .data = "x", .sparse_size = int64_t{20} << 30}});
  mgr_.AddBackup({.id = "sparse", .payload = *backups::Encrypt(key, tar)});
  auto restored =
      api.Call("POST", "/api/manager/backups/restore", R"({"backupId":"sparse","sessionId":"t2"})");
  // A size refusal has its own status on restore too, apart from the 502 given for other bad
  // archives.
  EXPECT_EQ(restored.code(), 413);
  EXPECT_EQ(Err(restored),
            "\"docs/huge.bin\" holds 20480 MiB; a backup takes files of at most 128 MiB");
  EXPECT_FALSE(std::filesystem::exists(Sessions() + "t2"));
}

}  // namespace
}  // namespace quendaldesktop
