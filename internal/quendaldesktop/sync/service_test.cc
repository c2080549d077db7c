/*
 * Runs the sync service against a scripted manager server and a real settings file in a temporary
 * directory, checking both the returned values and what is left on disk. A test scripts the
 * server, links the account by writing the settings, calls the service, then reloads settings and
 * cache file to see what was recorded. Because the service keeps nothing in memory, tests change
 * its state just by writing through the store or saveCache. The last tests are tables of small
 * cases for applying a document, loading the cache and trimming timestamps.
 */
#include "internal/quendaldesktop/sync/service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "internal/quendaldesktop/config/file_store.h"
#include "internal/quendaldesktop/managerlink/fakemanager/fakemanager.h"
#include "internal/shared/testutil/testutil.h"

namespace quendaldesktop::sync {
namespace {

core::ContextPtr bg() { return core::Context::Background(); }

// Declaration order matters: store and svc are built from dir, so dir must come first, and
// destruction in reverse order removes the directory last.
struct Fixture {
  testutil::TempDir dir;
  fakemanager::Server mgr;
  std::shared_ptr<config::FileStore> store = config::NewFileStore(dir.Sub("config.json"));
  Service svc{store, dir.path()};

  // Endpoint and session token together form the link; revision is the base that the next push
  // sends. A failed ASSERT in here leaves only this helper, not the calling test.
  void Link(int64_t revision = 0) {
    ASSERT_TRUE(store->Update(bg(), [&](config::Config& c) -> core::Status {
      c.manager.endpoint = mgr.url();
      c.manager.session_token = "account-token";
      c.manager.sync_revision = revision;
      return {};
    }));
  }
  config::Config Cfg() { return *store->Load(bg()); }
};

TEST(SyncService, PushSendsTheLastRevisionAndCachesTheReply) {
  Fixture f;
  // The account already holds a "panels" section, so the cache file checked below also shows that
  // pushing "editor" leaves other sections in place.
  f.mgr.SetSettings(3, jsonutil::Object().Put("panels", jsonutil::Json::object()),
                    "2024-05-01T10:00:00.123456+02:00");
  f.Link(3);
  auto cache = f.svc.PushSection(bg(), "editor", jsonutil::Object().Put("formatOnSave", true));
  ASSERT_TRUE(cache) << cache.error().message();
  EXPECT_EQ(cache->revision, 4);
  // The fraction .123456 is dropped while the +02:00 offset stays; the time is not converted to
  // UTC.
  EXPECT_EQ(cache->updated_at, "2024-05-01T10:00:00+02:00");
  auto patch = f.mgr.RequestsTo("PATCH", "/api/account/settings/editor");
  ASSERT_EQ(patch.size(), 1u);
  EXPECT_EQ(patch[0].body, R"({"revision":3,"value":{"formatOnSave":true}})");
  EXPECT_EQ(patch[0].headers.Get("Authorization"), "Bearer account-token");

  EXPECT_EQ(f.Cfg().manager.sync_revision, 4);
  // This is the time of the exchange, written in UTC, unlike updated_at, which keeps the offset
  // the server sent.
  EXPECT_TRUE(f.Cfg().manager.last_sync_at.ends_with("Z"));
  // Compared byte for byte: two-space indent, a final newline, and "panels" ahead of "editor", so
  // sections keep their insertion order and are not sorted.
  EXPECT_EQ(testutil::ReadFileOrEmpty(f.svc.cachePath()),
            "{\n  \"revision\": 4,\n  \"settings\": {\n    \"panels\": {},\n"
            "    \"editor\": {\n      \"formatOnSave\": true\n    }\n  },\n"
            "  \"updatedAt\": \"2024-05-01T10:00:00+02:00\"\n}\n");
  struct stat st;
  ASSERT_EQ(::stat(f.svc.cachePath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(SyncService, RefusedPushChangesNothing) {
  Fixture f;
  f.Link(2);
  // Seeds a cache with recognisable content, so that any write after the refused push would show
  // up in the comparison.
  ASSERT_TRUE(f.svc.saveCache(Cache{2, jsonutil::Object(), "x"}));
  const std::string before = testutil::ReadFileOrEmpty(f.svc.cachePath());
  // The slash in the section name has to travel as %2F; unescaped it would add a path segment and
  // miss this scripted reply.
  f.mgr.Override("PATCH", "/api/account/settings/a%2Fb", {409, "revision conflict\n"});
  auto cache = f.svc.PushSection(bg(), "a/b", jsonutil::Object());
  ASSERT_FALSE(cache);
  // The error names method and path, followed by the reply text without its trailing newline.
  EXPECT_EQ(cache.error().message(),
            "manager PATCH /api/account/settings/a%2Fb: revision conflict");
  EXPECT_EQ(testutil::ReadFileOrEmpty(f.svc.cachePath()), before);
  EXPECT_EQ(f.Cfg().manager.sync_revision, 2);
  EXPECT_EQ(f.Cfg().manager.last_sync_at, "");
}

TEST(SyncService, NotLinked) {
  Fixture f;
  auto push = f.svc.PushSection(bg(), "editor", jsonutil::Object());
  ASSERT_FALSE(push);
  EXPECT_EQ(push.error().message(), "manager account not linked");
  // A pull gives the cached state and makes no call.
  ASSERT_TRUE(
      f.svc.saveCache(Cache{7, jsonutil::Object().Put("editor", jsonutil::Json::object()), ""}));
  // The server is running but the settings never point to it, so the empty request log shows that
  // the answer came from the cache file.
  auto pull = f.svc.Pull(bg());
  ASSERT_TRUE(pull);
  EXPECT_EQ(pull->revision, 7);
  EXPECT_TRUE(f.mgr.Requests().empty());
  // The two revisions have separate sources: 7 comes from the cache file, 0 from the settings,
  // which no exchange has touched.
  auto status = f.svc.Status(bg());
  EXPECT_EQ(jsonutil::Marshal(status),
            R"({"cacheRevision":7,"deviceId":"","endpoint":"","lastSyncAt":"",)"
            R"("linked":false,"syncRevision":0})");
}

TEST(SyncService, PullRemembersTheRemoteRevision) {
  Fixture f;
  // The settings start at revision 1, behind the account's 9, and the pull has to move both
  // settings and cache up to 9.
  f.Link(1);
  f.mgr.SetSettings(9, jsonutil::Object().Put("agents", jsonutil::Json::object()),
                    "2024-06-01T00:00:00Z");
  auto pull = f.svc.Pull(bg());
  ASSERT_TRUE(pull) << pull.error().message();
  EXPECT_EQ(pull->revision, 9);
  EXPECT_EQ(f.Cfg().manager.sync_revision, 9);
  EXPECT_EQ(f.svc.LoadCache()->revision, 9);

  f.mgr.Override("GET", "/api/account/settings", {502, "down"});
  // With a link, a failed request is reported and not papered over with the cached document; the
  // cache still holds 9 afterwards.
  auto failed = f.svc.Pull(bg());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "manager GET /api/account/settings: down");
  EXPECT_EQ(f.svc.LoadCache()->revision, 9);
}

TEST(SyncService, ApplyPullTakesOnlyWellTypedMembers) {
  struct Case {
    std::string name;
    std::string settings;
    std::function<void(const config::Config&)> check;
  } cases[] = {
      {"numbers truncated, empty profile kept",
       R"({"resources":{"maxCpuPercent":75.9,"maxMemoryPercent":"80","profile":""}})",
       [](const config::Config& c) {
         // 75.9 is cut to 75, not rounded to 76. The "80" below is a string, so the starting value
         // 50 stays.
         EXPECT_EQ(c.resources.max_cpu_percent, 75);
         EXPECT_EQ(c.resources.max_memory_percent, 50);
         EXPECT_EQ(c.resources.profile, "balanced");
       }},
      {"profile and editor booleans",
       R"({"resources":{"profile":"eco"},"editor":{"formatOnSave":true,"inlineCompletions":"no"}})",
       [](const config::Config& c) {
         EXPECT_EQ(c.resources.profile, "eco");
         EXPECT_TRUE(c.editor.format_on_save);
         // "no" is a string, not a boolean, so the starting value true survives.
         EXPECT_TRUE(c.editor.inline_completions);
       }},
      {"null default agent kept", R"({"agents":{"defaultAgentId":null}})",
       [](const config::Config& c) { EXPECT_EQ(c.default_agent_id, "keep"); }},
      {"empty default agent kept", R"({"agents":{"defaultAgentId":""}})",
       [](const config::Config& c) { EXPECT_EQ(c.default_agent_id, "keep"); }},
      {"default agent taken", R"({"agents":{"defaultAgentId":"new"},"panels":{"x":1}})",
       [](const config::Config& c) { EXPECT_EQ(c.default_agent_id, "new"); }},
      {"section of the wrong type", R"({"editor":true,"resources":[1]})",
       [](const config::Config& c) { EXPECT_EQ(c.resources.max_cpu_percent, 50); }},
      {"percentages out of range ignored",
       R"({"resources":{"maxCpuPercent":-5,"maxMemoryPercent":1e30}})",
       [](const config::Config& c) {
         // 1e30 fits no integer type, and converting such a double is undefined in C++, so the
         // range has to be checked before the conversion.
         EXPECT_EQ(c.resources.max_cpu_percent, 50);
         EXPECT_EQ(c.resources.max_memory_percent, 50);
       }},
      {"percentages at the edges taken, just past them ignored",
       R"({"resources":{"maxCpuPercent":100.5,"maxMemoryPercent":0.5}})",
       [](const config::Config& c) {
         // 100.5 is cut to 100 and accepted, while 0.5 would be cut to 0, which is below the
         // lowest accepted value of 1, so 50 stays.
         EXPECT_EQ(c.resources.max_cpu_percent, 100);
         EXPECT_EQ(c.resources.max_memory_percent, 50);
       }},
      {"percentages just out of range ignored",
       R"({"resources":{"maxCpuPercent":101,"maxMemoryPercent":1}})",
       [](const config::Config& c) {
         EXPECT_EQ(c.resources.max_cpu_percent, 50);
         EXPECT_EQ(c.resources.max_memory_percent, 1);
       }},
  };
  for (const auto& c : cases) {
    Fixture f;
    // Every case starts from these values, chosen to differ from what the documents carry, so a
    // member that was ignored is recognised by its starting value.
    ASSERT_TRUE(f.store->Update(bg(), [](config::Config& cfg) -> core::Status {
      cfg.resources.profile = "balanced";
      cfg.resources.max_cpu_percent = 50;
      cfg.resources.max_memory_percent = 50;
      cfg.editor.inline_completions = true;
      cfg.default_agent_id = "keep";
      return {};
    }));
    Cache cache;
    cache.settings = *jsonutil::Parse(c.settings);
    auto saved = f.svc.ApplyPull(bg(), cache);
    ASSERT_TRUE(saved) << c.name;
    SCOPED_TRACE(c.name);
    // Checked twice, on the returned settings and on a fresh load, since ApplyPull must save what
    // it returns.
    c.check(*saved);
    c.check(f.Cfg());
  }
}

TEST(SyncService, LoadCacheForms) {
  struct Case {
    std::string name;
    std::optional<std::string> file;
    int64_t revision;
    std::string settings;
  } cases[] = {
      {"missing", std::nullopt, 0, "{}"},
      {"invalid JSON", "{nope", 0, "{}"},
      {"empty", "", 0, "{}"},
      {"no settings", R"({"revision":3})", 3, "{}"},
      {"whole", R"({"revision":5,"settings":{"a":{}},"updatedAt":"t"})", 5, R"({"a":{}})"},
  };
  for (const auto& c : cases) {
    Fixture f;
    // No value leaves the file missing, whereas an empty string creates an empty file; both must
    // load as an empty cache.
    if (c.file) f.dir.Write("sync-cache.json", *c.file);
    auto cache = f.svc.LoadCache();
    ASSERT_TRUE(cache) << c.name;
    EXPECT_EQ(cache->revision, c.revision) << c.name;
    EXPECT_EQ(jsonutil::Marshal(cache->settings), c.settings) << c.name;
    EXPECT_EQ(f.svc.Status(bg())["cacheRevision"], c.revision) << c.name;
  }
}

TEST(SyncService, SecondsRFC3339) {
  EXPECT_EQ(secondsRFC3339("2024-05-01T10:00:00.5Z"), "2024-05-01T10:00:00Z");
  // Without a fraction the text comes back unchanged, with its -07:00 offset.
  EXPECT_EQ(secondsRFC3339("2024-05-01T10:00:00-07:00"), "2024-05-01T10:00:00-07:00");
  EXPECT_EQ(secondsRFC3339("yesterday"), "");
  EXPECT_EQ(secondsRFC3339(""), "");
}

}  // namespace
}  // namespace quendaldesktop::sync
