#include "internal/quendaldesktop/deployments/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "internal/shared/core/files.h"
#include "internal/shared/jsonutil/json.h"
#include "internal/shared/testutil/testutil.h"

namespace quendaldesktop::deployments {
namespace {

core::ContextPtr Bg() { return core::Context::Background(); }

Deployment Record(std::string id, std::string name) {
  Deployment d;
  d.id = std::move(id);
  d.name = std::move(name);
  d.target = "local";
  d.status = "queued";
  d.revision = 1;
  return d;
}

mode_t Mode(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

TEST(StoreTest, CreateListGetEvents) {
  testutil::TempDir dir;
  auto store = NewStore(dir.path());
  EXPECT_EQ(store->root(), dir.Sub(".quendal/deployments"));
  EXPECT_TRUE(store->List(Bg())->empty());
  EXPECT_TRUE(store->Events(Bg(), "a")->empty());
  auto missing = store->Get(Bg(), "a");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "deployment not found");
  EXPECT_TRUE(missing.error().Is(kErrDeploymentNotFound));

  auto first = store->Create(Bg(), {NewEvent("a", 1, "queued", "info", "Deployment queued")},
                             Record("a", "first"));
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_FALSE(first->created_at.empty());
  EXPECT_EQ(first->updated_at.size(), 20u);
  EXPECT_EQ(Mode(store->root()), 0755u);
  EXPECT_EQ(Mode(store->path()), 0600u);  // it may hold failure texts of secret-bearing apps

  // An empty id and creation time are filled.
  Deployment blank = Record("", "second");
  auto second = store->Create(Bg(), {}, blank);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->id.size(), 36u);
  ASSERT_TRUE(store->Create(
      Bg(),
      {NewEvent(second->id, 1, "queued", "info", "x"), NewEvent("a", 1, "detecting", "info", "y")},
      Record("c", "third")));

  std::vector<std::string> names;
  auto list = store->List(Bg());
  for (const auto& d : *list) names.push_back(d.name);
  EXPECT_EQ(names, (std::vector<std::string>{"third", "second", "first"}));
  auto events = *store->Events(Bg(), "a");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].phase, "queued");
  EXPECT_EQ(events[1].phase, "detecting");
  EXPECT_EQ(events[1].deployment_id, "a");
  EXPECT_EQ(events[1].id.size(), 36u);
  EXPECT_TRUE(store->Events(Bg(), "A")->empty());  // ids match exactly
  EXPECT_EQ(store->Get(Bg(), "a")->name, "first");

  // The file: two-space JSON, a final newline.
  std::string text = testutil::ReadFileOrEmpty(store->path());
  EXPECT_EQ(text.rfind("{\n  \"deployments\": [\n    {\n      \"id\": \"c\",", 0), 0u) << text;
  EXPECT_EQ(text.back(), '\n');
}

TEST(StoreTest, UpdateReplacesWholeRecordButKeepsCreation) {
  testutil::TempDir dir;
  auto store = NewStore(dir.path());
  Deployment d = Record("a", "app");
  d.created_at = "2020-01-01T00:00:00Z";
  d.env = {{"MODE", "dev"}};
  ASSERT_TRUE(store->Create(Bg(), {}, d));

  const std::string before = testutil::ReadFileOrEmpty(store->path());
  auto unknown = store->Update(Bg(), {NewEvent("b", 1, "failed", "error", "x")}, Record("b", "b"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "deployment not found");
  EXPECT_EQ(testutil::ReadFileOrEmpty(store->path()), before);

  Deployment next = Record("a", "renamed");
  next.status = "running";
  next.created_at = "1999-01-01T00:00:00Z";
  next.public_url = "http://127.0.0.1:4000";
  auto updated = store->Update(Bg(), {NewEvent("a", 1, "running", "info", "up")}, next);
  ASSERT_TRUE(updated);
  EXPECT_EQ(updated->created_at, "2020-01-01T00:00:00Z");
  EXPECT_EQ(updated->status, "running");
  EXPECT_EQ(updated->name, "renamed");
  EXPECT_TRUE(updated->env.empty());  // the caller's copy is taken whole
  EXPECT_EQ(*store->Get(Bg(), "a"), *updated);
  EXPECT_EQ(store->Events(Bg(), "a")->size(), 1u);
}

TEST(StoreTest, BrokenFileFailsEverything) {
  testutil::TempDir dir;
  auto store = NewStore(dir.path());
  for (const std::string bad : {"", "{not json", "[]"}) {
    SCOPED_TRACE(bad);
    ASSERT_TRUE(core::MkdirAll(store->root()));
    ASSERT_TRUE(core::WriteFileAtomic(store->path(), bad));
    EXPECT_FALSE(store->List(Bg()));
    EXPECT_FALSE(store->Events(Bg(), "a"));
    EXPECT_FALSE(store->Get(Bg(), "a"));
    EXPECT_FALSE(store->Create(Bg(), {}, Record("a", "a")));
    EXPECT_FALSE(store->Update(Bg(), {}, Record("a", "a")));
    EXPECT_EQ(testutil::ReadFileOrEmpty(store->path()), bad);
  }
  // Null lists read as empty.
  ASSERT_TRUE(core::WriteFileAtomic(store->path(), R"({"deployments":null})"));
  EXPECT_TRUE(store->List(Bg())->empty());
  EXPECT_TRUE(store->Events(Bg(), "a")->empty());
}

TEST(StoreTest, SecretValuesAreMasked) {
  testutil::TempDir dir;
  auto store = NewStore(dir.path());
  Deployment d = Record("a", "app");
  d.env = {{"API_TOKEN", "tok-1"}, {"DB_PASSWORD", " "}, {"PORT", "8080"}};
  auto created = store->Create(Bg(), {}, d);
  ASSERT_TRUE(created);
  EXPECT_EQ(created->env, (std::map<std::string, std::string>{
                              {"API_TOKEN", "••••"}, {"DB_PASSWORD", " "}, {"PORT", "8080"}}));
  ASSERT_TRUE(store->Update(Bg(), {}, d));
  EXPECT_EQ(testutil::ReadFileOrEmpty(store->path()).find("tok-1"), std::string::npos);
}

// Values that look secret whatever their name (API keys, bearer
// credentials, URL passwords) are masked in every stored and returned field,
// also in records and events written before masking did so.
TEST(StoreTest, SecretLookingValuesAreMaskedEverywhere) {
  testutil::TempDir dir;
  auto store = NewStore(dir.path());
  Deployment d = Record("a", "app");
  d.env = {{"OPENAI", "sk-abcdefghijklmnop"},
           {"AUTH_HEADER", "Bearer abcdefghijklmnop"},
           {"DATABASE_URL", "postgres://u:pw-secret@h/db"},
           {"CACHE_URL", "redis://cache:6379/0"},
           {"GREETING", "hello"}};
  const std::map<std::string, std::string> masked = {{"OPENAI", "••••"},
                                                     {"AUTH_HEADER", "••••"},
                                                     {"DATABASE_URL", "postgres://u:••••@h/db"},
                                                     {"CACHE_URL", "redis://cache:6379/0"},
                                                     {"GREETING", "hello"}};
  auto created = store->Create(
      Bg(), {NewEvent("a", 1, "queued", "info", "connecting to postgres://u:pw-secret@h/db")}, d);
  ASSERT_TRUE(created);
  EXPECT_EQ(created->env, masked);
  d.status = "failed";
  d.error = "could not reach postgres://u:pw-secret@h/db";
  auto updated = store->Update(Bg(), {}, d);
  ASSERT_TRUE(updated);
  EXPECT_EQ(updated->env, masked);
  EXPECT_EQ(updated->error, "could not reach postgres://u:••••@h/db");
  const std::string file = testutil::ReadFileOrEmpty(store->path());
  for (const char* secret : {"sk-abcdefghijklmnop", "Bearer abc", "pw-secret"}) {
    EXPECT_EQ(file.find(secret), std::string::npos) << secret;
  }
  EXPECT_EQ(store->Events(Bg(), "a")->at(0).message, "connecting to postgres://u:••••@h/db");

  // A record and an event stored in the clear by an earlier version.
  auto old = NewStore(dir.Mkdir("old"));
  ASSERT_TRUE(core::MkdirAll(old->root(), 0755));
  ASSERT_TRUE(core::WriteFileAtomic(
      old->path(),
      R"({"deployments":[{"id":"b","name":"b","target":"local","status":"running","revision":1,)"
      R"("env":{"DATABASE_URL":"postgres://u:pw-secret@h/db","OPENAI":"sk-abcdefghijklmnop",)"
      R"("API_TOKEN":"tok-clear"},"error":"auth Bearer abcdefghijklmnop refused"}],)"
      R"("events":[{"id":"e","deploymentId":"b","revision":1,"phase":"running","level":"info",)"
      R"("message":"up at postgres://u:pw-secret@h/db"}]})"));
  for (const auto& got : {*old->Get(Bg(), "b"), old->List(Bg())->at(0)}) {
    EXPECT_EQ(got.env,
              (std::map<std::string, std::string>{{"API_TOKEN", "••••"},
                                                  {"DATABASE_URL", "postgres://u:••••@h/db"},
                                                  {"OPENAI", "••••"}}));
    EXPECT_EQ(got.error, "auth •••• refused");
  }
  EXPECT_EQ(old->Events(Bg(), "b")->at(0).message, "up at postgres://u:••••@h/db");
}

// A file an earlier version wrote in the clear: a secret variable's value
// in an event, and a URL password holding "@" in a plain variable. Whichever
// operation a fresh store (the app restarted) runs first, nothing of either
// leaves it, and other text stays whole.
TEST(StoreTest, ClearTextsAreMaskedOnWhicheverReadComesFirst) {
  const std::string clear =
      R"({"deployments":[{"id":"b","name":"b","target":"local","status":"failed","revision":1,)"
      R"("env":{"API_TOKEN":"tok-clear-123","DATABASE_URL":"postgres://u:p@ss-secret@db.example/app"},)"
      R"("error":"login with tok-clear-123 failed"}],)"
      R"("events":[{"id":"e1","deploymentId":"b","revision":1,"phase":"deploying","level":"info",)"
      R"("message":"podman run -d --name zorvak-app-2 -e DATABASE_URL=postgres://u:p@ss-secret@db.example/app"},)"
      R"({"id":"e2","deploymentId":"b","revision":1,"phase":"failed","level":"error",)"
      R"("message":"token tok-clear-123 refused"}]})";
  const std::vector<std::string> want_events = {
      "podman run -d --name zorvak-app-2 -e DATABASE_URL=postgres://u:••••@db.example/app",
      "token •••• refused"};
  const std::map<std::string, std::string> want_env = {
      {"API_TOKEN", "••••"}, {"DATABASE_URL", "postgres://u:••••@db.example/app"}};

  struct Path {
    std::string name;
    std::function<std::string(Store&)> first;  // what the first operation shows
  } paths[] = {
      {"Events",
       [](Store& s) {
         std::string shown;
         const auto events = s.Events(Bg(), "b");
         for (const auto& e : *events) shown += e.message + "\n";
         return shown;
       }},
      {"List", [](Store& s) { return jsonutil::Marshal(ToJson(s.List(Bg())->at(0))); }},
      {"Get", [](Store& s) { return jsonutil::Marshal(ToJson(*s.Get(Bg(), "b"))); }},
      {"Create",
       [](Store& s) {
         EXPECT_TRUE(s.Create(Bg(), {}, Record("c", "other")));
         return testutil::ReadFileOrEmpty(s.path());
       }},
  };
  for (const auto& p : paths) {
    testutil::TempDir dir;
    auto store = NewStore(dir.path());
    ASSERT_TRUE(core::MkdirAll(store->root(), 0755));
    ASSERT_TRUE(core::WriteFileAtomic(store->path(), clear));
    const std::string shown = p.first(*store);
    for (const char* secret : {"tok-clear", "ss-secret", "p@ss"}) {
      EXPECT_EQ(shown.find(secret), std::string::npos)
          << p.name << " shows " << secret << ": " << shown;
    }
    // Then every reader agrees, the file included once it was rewritten.
    std::vector<std::string> events;
    const auto stored = store->Events(Bg(), "b");
    for (const auto& e : *stored) events.push_back(e.message);
    EXPECT_EQ(events, want_events) << p.name;
    EXPECT_EQ(store->Get(Bg(), "b")->env, want_env) << p.name;
    EXPECT_EQ(store->Get(Bg(), "b")->error, "login with •••• failed") << p.name;
  }
}

// Two processes (two windows on one folder) creating deployments at the
// same moment: every record is kept, each write over the version it read.
// A store of each process's own, through two paths to the folder.
TEST(StoreTest, TwoProcessesCreatingAtOnceKeepEveryRecord) {
  testutil::TempDir dir;
  const std::string ws = dir.Mkdir("ws");
  ASSERT_EQ(::symlink(ws.c_str(), dir.Sub("alias").c_str()), 0);
  const std::string app = dir.Mkdir("app");
  constexpr int kEach = 40;
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  std::vector<pid_t> children;
  for (const std::string& path : {ws, dir.Sub("alias")}) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(go[1]);
      char c;
      (void)::read(go[0], &c, 1);  // all start together
      auto store = NewStore(path, app);
      int failed = 0;
      for (int i = 0; i < kEach; ++i) {
        Deployment d;
        d.name = path + std::to_string(i);
        if (!store->Create(core::Context::Background(),
                           {NewEvent("", 1, "queued", "info", "Deployment queued")}, d)) {
          ++failed;
        }
      }
      ::_exit(failed == 0 ? 0 : 1);
    }
    children.push_back(pid);
  }
  ::close(go[0]);
  ::close(go[1]);
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto store = NewStore(ws, app);
  auto list = store->List(core::Context::Background());
  ASSERT_TRUE(list) << list.error().message();
  EXPECT_EQ(list->size(), 2u * kEach);
}

TEST(PipelinesTest, StartCancelWaitShutdown) {
  Pipelines p;
  std::atomic<int> ended{0};
  auto blocker = [&](const core::ContextPtr& ctx) {
    ctx->Wait();
    ++ended;
  };
  ASSERT_TRUE(p.Start("a", blocker));
  EXPECT_FALSE(p.Start("a", blocker));  // one task per deployment
  ASSERT_TRUE(p.Start("b", blocker));
  ASSERT_TRUE(p.Start("quick", [&](const core::ContextPtr&) { ++ended; }));
  p.Wait("quick");
  EXPECT_EQ(ended, 1);
  p.Cancel("a");
  EXPECT_EQ(ended, 2);
  p.Cancel("a");      // nothing left to end
  p.Wait("unknown");  // returns at once
  p.Shutdown();
  EXPECT_EQ(ended, 3);
  EXPECT_FALSE(p.Start("c", blocker));
}

}  // namespace
}  // namespace quendaldesktop::deployments
