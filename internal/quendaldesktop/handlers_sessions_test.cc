#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "internal/quendaldesktop/docs/presets.h"
#include "internal/quendaldesktop/jobdrain/events.h"
#include "internal/quendaldesktop/threads_fixture_test.h"
#include "internal/quendaldesktop/workspacescope/scope.h"
#include "internal/shared/core/files.h"
#include "internal/shared/core/strings.h"

namespace quendaldesktop {
namespace {

using Json = jsonutil::Json;

std::string Str(const Json& j, const char* key) {
  return j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : "";
}

TEST_F(ThreadsTest, CreateAndList) {
  struct Case {
    std::string body;
    int code;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{{"", 400, "goal is required"},
                                         {"{}", 400, "goal is required"},
                                         {"{\"goal\": \"  \"}", 400, "goal is required"},
                                         {"{bad", 400, "invalid json body"}}) {
    auto r = Call("POST", "/api/sessions", c.body);
    EXPECT_EQ(r.code, c.code) << c.body;
    EXPECT_EQ(Str(r.json, "error"), c.error) << c.body;
  }
  auto made = Call("POST", "/api/sessions", R"({"goal":" Fix it ","agentId":" a1 "})");
  ASSERT_EQ(made.code, 201) << made.body;
  std::string id = Str(made.json, "id");
  EXPECT_EQ(Str(made.json, "goal"), "Fix it");
  EXPECT_EQ(Str(made.json, "agentId"), " a1 ");  // stored as sent
  EXPECT_EQ(Read(id).agent_id, " a1 ");

  // Preset threads stay out of the list.
  ASSERT_EQ(Call("GET", "/api/workspace/preset-thread/git").code, 200);
  auto list = Call("GET", "/api/sessions");
  ASSERT_EQ(list.code, 200);
  ASSERT_EQ(list.json["sessions"].size(), 1u);
  EXPECT_EQ(Str(list.json["sessions"][0], "id"), id);
}

// Every route on one thread answers alike before its handler runs: 400
// with the id for one that cannot name a thread, 404 "thread not found"
// for a thread the workspace does not hold, naming no folder either way.
// The routes are the router's own, so one added later is held to it too.
TEST_F(ThreadsTest, EveryThreadRouteAnswersBadAndMissingIdsAlike) {
  NewThread();  // the threads folder exists: a missing one is not the case
  std::vector<httpserver::Router::RouteInfo> routes;
  for (const auto& r : app_->Router()->Routes()) {
    if (r.path.starts_with("/api/sessions/{id}")) routes.push_back(r);
  }
  ASSERT_GE(routes.size(), 36u);
  const std::string long_id(300, 'x');
  struct Case {
    std::string id;  // as it goes in the path
    int code;
    std::string error;
  } cases[] = {
      {"a..b", 400, R"(invalid session id: "a..b")"},
      {"..", 400, R"(invalid session id: "..")"},
      {".", 400, R"(invalid session id: ".")"},
      {"%20%20", 400, R"(invalid session id: "")"},
      {"a%01b", 400, R"(invalid session id: "a\x01b")"},
      {long_id, 400, "invalid session id: \"" + long_id + "\""},
      {"0b7c3a52-5a3e-4c1e-9d55-2f0d4c8a9e10", 404, "thread not found"},
  };
  for (const auto& route : routes) {
    for (const auto& c : cases) {
      std::string target = route.path;
      for (auto [param, value] : {std::pair<std::string, std::string>{"{id}", c.id},
                                  {"{jobId}", "j1"},
                                  {"{changeId}", "c1"}}) {
        if (size_t at = target.find(param); at != std::string::npos) {
          target.replace(at, param.size(), value);
        }
      }
      auto r = Call(route.method, target, route.method == "GET" ? "" : "{}");
      EXPECT_EQ(r.code, c.code) << route.method << " " << target << ": " << r.body;
      EXPECT_EQ(Str(r.json, "error"), c.error) << route.method << " " << target;
      EXPECT_EQ(r.body.find(ws_), std::string::npos) << route.method << " " << target;
    }
  }
  EXPECT_FALSE(core::PathExists(ws_ + "/.quendal/sessions/0b7c3a52-5a3e-4c1e-9d55-2f0d4c8a9e10"));
}

// The list and the append answer with the records' texts kept beside the
// cache: byte for byte what encoding the records afresh gives.
TEST_F(ThreadsTest, ListAndAppendRepliesAreTheRecordsFreshlyEncoded) {
  std::string first = NewThread("First <one> & \u2028 more");
  std::string second = NewThread("Second");
  tmp_.Write("ws/.quendal/sessions/by-hand/session.json",
             R"({"goal":"Written by hand","id":"by-hand","unknown":true,)"
             R"("createdAt":"2030-01-01T00:00:00Z","status":"created"})");
  auto fresh_list = [&] {
    std::string out = "{\"sessions\":[";
    auto listed = docs::FileStore(ws_ + "/.quendal/sessions").ListSessions(ctx());
    EXPECT_TRUE(listed);
    for (size_t i = 0; i < listed->size(); ++i) {
      if (i > 0) out += ",";
      out += jsonutil::Marshal(ToJson(*(*listed)[i]));
    }
    return out + "]}\n";
  };
  auto list = Call("GET", "/api/sessions");
  ASSERT_EQ(list.code, 200);
  EXPECT_EQ(list.body, fresh_list());
  EXPECT_EQ(list.json["sessions"].size(), 3u);

  for (int i = 0; i < 3; ++i) {
    auto r =
        Call("POST", "/api/sessions/" + first + "/messages",
             R"({"messages":[{"role":"user","content":"turn )" + std::to_string(i) + R"( <b>"}]})");
    ASSERT_EQ(r.code, 200) << r.body;
    EXPECT_EQ(r.body, jsonutil::Marshal(ToJson(Read(first))) + "\n") << i;
  }
  // The other thread changes on disk behind the App's back.
  Edit(second, [](docs::Session& s) { s.goal = "Changed elsewhere"; });
  list = Call("GET", "/api/sessions");
  EXPECT_EQ(list.body, fresh_list());
  EXPECT_NE(list.body.find("Changed elsewhere"), std::string::npos);
}

// Replies built per route list their members in byte order of the keys, as
// every JSON reply of the API does.
TEST_F(ThreadsTest, RepliesListMembersInKeyOrder) {
  std::string id = NewThread("Order");
  ASSERT_TRUE(core::WriteFileAtomic(ws_ + "/note.txt", "hi"));
  std::string base = "/api/sessions/" + id;
  std::string job_id;
  {
    auto r = Call("POST", base + "/jobs", R"({"text":"hello"})");
    ASSERT_EQ(r.code, 200) << r.body;
    job_id = Str(r.json["job"], "id");
  }
  ASSERT_EQ(Call("POST", base + "/jobs/claim").code, 200);
  struct Case {
    std::string method, target, body;
    std::vector<std::string> keys;
  };
  std::vector<Case> cases = {
      {"GET", base, "", {"docs", "loopRunning", "loopStale", "session"}},
      {"GET",
       base + "/preview?scope=workspace&path=note.txt",
       "",
       {"content", "found", "path", "scope"}},
      {"GET", base + "/preview?path=missing.md", "", {"content", "found", "path", "scope"}},
      {"GET",
       "/api/workspace/preset-thread/git",
       "",
       {"kind", "lastReviewFingerprint", "lastReviewHead", "session"}},
      {"GET", "/api/workspace/preset-thread/tests", "", {"kind", "session"}},
      {"GET", base + "/jobs", "", {"activeJobs", "jobs", "session"}},
      {"POST", base + "/jobs", R"({"text":"again"})", {"activeJobs", "job", "jobs"}},
      {"POST", base + "/jobs/" + job_id + "/complete", "", {"activeJobs", "job"}},
      {"POST", "/api/handoff", R"({"action":"composer","text":"p"})", {"action", "status"}},
      {"POST",
       "/api/handoff",
       R"({"action":"loop","text":"p"})",
       {"action", "sessionId", "status", "text"}},
  };
  for (const auto& c : cases) {
    auto r = Call(c.method, c.target, c.body);
    ASSERT_EQ(r.code, 200) << c.target << " " << r.body;
    std::vector<std::string> keys;
    for (auto it = r.json.begin(); it != r.json.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, c.keys) << c.method << " " << c.target;
  }
}

TEST_F(ThreadsTest, InvalidIDsAreRefusedEverywhere) {
  std::vector<std::pair<std::string, std::string>> routes = {{"GET", ""},
                                                             {"DELETE", ""},
                                                             {"POST", "/archive"},
                                                             {"POST", "/unarchive"},
                                                             {"POST", "/messages"},
                                                             {"GET", "/activity"},
                                                             {"GET", "/agent-status"},
                                                             {"GET", "/files"},
                                                             {"GET", "/docs"},
                                                             {"GET", "/preview?path=a"},
                                                             {"GET", "/docs/status"},
                                                             {"POST", "/commit"}};
  std::vector<std::pair<std::string, std::string>> ids = {
      {"..", "\"..\""}, {".", "\".\""}, {"%20%20", "\"\""}, {"a..b", "\"a..b\""}};
  auto before = testutil::Sh("find . | sort", ws_);
  for (const auto& [method, suffix] : routes) {
    for (const auto& [raw, quoted] : ids) {
      auto r = Call(method, "/api/sessions/" + raw + suffix, "{\"goal\":\"x\"}");
      EXPECT_EQ(r.code, 400) << method << " " << raw << suffix;
      EXPECT_EQ(Str(r.json, "error"), "invalid session id: " + quoted) << method << suffix;
    }
  }
  EXPECT_EQ(testutil::Sh("find . | sort", ws_), before);
}

// Opening a thread reads it and writes nothing: the record gains its user
// message in the reply only.
TEST_F(ThreadsTest, ReadOnlyReadsAndReportsLoopState) {
  auto missing = Call("GET", "/api/sessions/nope");
  EXPECT_EQ(missing.code, 404);
  EXPECT_EQ(Str(missing.json, "error"), "thread not found");

  std::string id = NewThread("Ship");
  Edit(id, [](docs::Session& s) {
    s.messages.clear();  // a record without a user message shows one
    s.status = "running";
  });
  auto rec = Read(id);
  rec.updated_at = "2000-01-01T00:00:00Z";
  ASSERT_TRUE(jsonutil::WriteFile(store().SessionDir(id) + "/session.json", docs::ToJson(rec)));
  const std::string before =
      testutil::Sh("find . -type f -exec ls -li --full-time {} + | sort", ws_);

  auto r = Call("GET", "/api/sessions/" + id);
  ASSERT_EQ(r.code, 200) << r.body;
  EXPECT_TRUE(r.json["loopStale"].get<bool>());  // "running" with no loop after a restart
  EXPECT_FALSE(r.json["loopRunning"].get<bool>());
  EXPECT_EQ(Str(r.json["docs"], "goal.md"), "# Goal\n\nShip\n");
  EXPECT_FALSE(r.json["docs"].contains("plan.md"));
  EXPECT_EQ(Str(r.json["session"], "updatedAt"), "2000-01-01T00:00:00Z");
  ASSERT_EQ(r.json["session"]["messages"].size(), 1u);
  EXPECT_EQ(Str(r.json["session"]["messages"][0], "role"), "user");
  EXPECT_EQ(Str(r.json["session"]["messages"][0], "content"), "Ship");
  // Nothing in the workspace was written.
  EXPECT_EQ(testutil::Sh("find . -type f -exec ls -li --full-time {} + | sort", ws_), before);
  EXPECT_EQ(Read(id).updated_at, "2000-01-01T00:00:00Z");
  EXPECT_TRUE(Read(id).messages.empty());

  loop_->SetRunning(id);
  r = Call("GET", "/api/sessions/" + id);
  EXPECT_TRUE(r.json["loopRunning"].get<bool>());
  EXPECT_FALSE(r.json["loopStale"].get<bool>());

  // An undecodable record is a 404 with the decoder's text.
  std::string bad = NewThread("bad");
  ASSERT_TRUE(core::WriteFileAtomic(store().SessionDir(bad) + "/session.json", "{\"goal\": 5}"));
  auto undecodable = Call("GET", "/api/sessions/" + bad);
  EXPECT_EQ(undecodable.code, 404);
  EXPECT_NE(Str(undecodable.json, "error"), "thread not found");
  // A file that is not JSON at all names the place in plain words.
  ASSERT_TRUE(
      core::WriteFileAtomic(store().SessionDir(bad) + "/session.json", "{\n  \"goal\": ,\n"));
  auto broken = Call("GET", "/api/sessions/" + bad);
  EXPECT_EQ(broken.code, 404);
  EXPECT_TRUE(Str(broken.json, "error").starts_with("invalid json at line 2, column 11: "))
      << broken.body;
  EXPECT_EQ(broken.body.find("json.exception"), std::string::npos) << broken.body;
}

TEST_F(ThreadsTest, DeleteArchiveAndAgentStatus) {
  std::string id = NewThread();
  auto preset = Call("GET", "/api/workspace/preset-thread/tests");
  std::string preset_id = Str(preset.json["session"], "id");
  ASSERT_FALSE(preset_id.empty());

  struct Case {
    std::string method, target, body;
    int code;
    std::string error;  // "" skips the check
  };
  std::vector<Case> refused = {
      {"DELETE", "/api/sessions/" + preset_id, "", 409, "preset threads cannot be deleted"},
      {"POST", "/api/sessions/" + preset_id + "/archive", "", 409,
       "preset threads cannot be archived"},
      {"POST", "/api/sessions/" + preset_id + "/unarchive", "", 409,
       "preset threads cannot be archived"},
      {"DELETE", "/api/sessions/ghost", "", 404, "thread not found"},
      {"POST", "/api/sessions/ghost/archive", "", 404, "thread not found"},
      {"POST", "/api/sessions/ghost/messages", R"({"goal":"g"})", 404, "thread not found"},
      {"POST", "/api/sessions/" + id + "/messages", R"({"messages":[],"goal":" "})", 400,
       "messages or goal is required"},
  };
  for (const auto& c : refused) {
    auto r = Call(c.method, c.target, c.body);
    EXPECT_EQ(r.code, c.code) << c.method << " " << c.target;
    if (!c.error.empty()) {
      EXPECT_EQ(Str(r.json, "error"), c.error) << c.target;
    }
  }

  auto archived = Call("POST", "/api/sessions/" + id + "/archive");
  ASSERT_EQ(archived.code, 200);
  EXPECT_TRUE(archived.json["archived"].get<bool>());
  EXPECT_EQ(Call("POST", "/api/sessions/" + id + "/unarchive").json.value("archived", false),
            false);
  auto appended = Call("POST", "/api/sessions/" + id + "/messages",
                       R"({"messages":[{"role":"assistant","content":"hi"}],"goal":"New goal"})");
  ASSERT_EQ(appended.code, 200);
  EXPECT_EQ(Str(appended.json, "goal"), "New goal");

  // Agent status: nothing, the loop's default label, then a run's own label.
  auto status = Call("GET", "/api/sessions/" + id + "/agent-status");
  EXPECT_EQ(status.body, "{\"label\":\"\",\"running\":false}\n");
  loop_->SetRunning(id);
  EXPECT_EQ(Call("GET", "/api/sessions/" + id + "/agent-status").body,
            "{\"label\":\"Working…\",\"running\":true}\n");
  auto del = Call("DELETE", "/api/sessions/" + id);
  EXPECT_EQ(del.code, 409);
  EXPECT_EQ(Str(del.json, "error"), "cannot delete a thread while its loop is running");
  loop_->Finish(id);
  app_->threadEvents().SetLive(id, "Reading files");
  EXPECT_EQ(Call("GET", "/api/sessions/" + id + "/agent-status").body,
            "{\"label\":\"Reading files\",\"running\":true}\n");

  ASSERT_TRUE(store().SaveDoc(ctx(), id, "round-1.md", "r1"));  // mirrored into docs/loops
  ASSERT_TRUE(core::IsDir(ws_ + "/docs/loops/" + id));
  del = Call("DELETE", "/api/sessions/" + id);
  EXPECT_EQ(del.body, "{\"ok\":true}\n");
  EXPECT_FALSE(core::PathExists(store().SessionDir(id)));
  EXPECT_FALSE(core::PathExists(ws_ + "/docs/loops/" + id));
  EXPECT_EQ(app_->threadEvents().Live(id).label, "");
}

TEST_F(ThreadsTest, ActivityFilesAndDocs) {
  std::string id = NewThread("Docs");
  docs::EmitSessionActivity(ctx(), store(), id, "file", "Edited", "success", "", {"a.txt"});
  ASSERT_TRUE(store().SaveDoc(ctx(), id, "plan.md", "the plan"));
  ASSERT_TRUE(store().SaveDoc(ctx(), id, "activity.md", "log"));

  auto act = Call("GET", "/api/sessions/" + id + "/activity");
  ASSERT_EQ(act.code, 200);
  ASSERT_EQ(act.json["events"].size(), 1u);
  EXPECT_EQ(Str(act.json["events"][0], "title"), "Edited");
  EXPECT_EQ(Str(act.json, "markdown"), "log");

  auto files = Call("GET", "/api/sessions/" + id + "/files");
  ASSERT_EQ(files.code, 200);
  std::vector<std::string> names;
  for (const auto& f : files.json["files"]) names.push_back(Str(f, "name"));
  EXPECT_EQ(names, (std::vector<std::string>{"activity.json", "activity.md", "goal.md", "plan.md",
                                             "session.json", "thread-memory.md"}));

  auto list = Call("GET", "/api/sessions/" + id + "/docs");
  ASSERT_EQ(list.code, 200);
  std::vector<std::string> order;
  for (const auto& d : list.json["docs"]) order.push_back(Str(d, "name"));
  EXPECT_EQ(order,
            (std::vector<std::string>{"goal.md", "thread-memory.md", "plan.md", "activity.md"}));
  // A thread without documents gives an empty list, not null.
  std::string bare = NewThread("Bare");
  for (std::string_view name : docs::knownDocs) {
    std::filesystem::remove(store().SessionDir(bare) + "/" + std::string(name));
  }
  EXPECT_EQ(Call("GET", "/api/sessions/" + bare + "/docs").body, "{\"docs\":[]}\n");
}

TEST_F(ThreadsTest, Preview) {
  std::string id = NewThread();
  std::string dir = store().SessionDir(id);
  std::string exact(1048576, 'a');
  ASSERT_TRUE(core::WriteFileAtomic(dir + "/exact.txt", exact));
  ASSERT_TRUE(core::WriteFileAtomic(dir + "/over.txt", exact + "b"));
  tmp_.Write("ws/src/main.go", "package main\n");
  tmp_.Write("ws/config/Prod.PEM", "key\n");
  tmp_.Write("outside.txt", "secret\n");
  ASSERT_EQ(::symlink((tmp_.path() + "/outside.txt").c_str(), (ws_ + "/link.txt").c_str()), 0);

  struct Case {
    std::string query;
    int code;
    std::string scope;  // as answered
    bool found;
    std::string content;  // "" skips the check
    std::string error;
  };
  std::vector<Case> cases = {
      {"path=exact.txt", 200, "session", true, exact, ""},
      {"path=over.txt", 200, "session", true, exact + "\n… (truncated)", ""},
      {"path=%20goal.md%20&scope=", 200, "session", true, "# Goal\n\nBuild the thing\n", ""},
      {"path=nope.md", 200, "session", false, "", ""},
      {"path=src/main.go&scope=workspace", 200, "workspace", true, "package main\n", ""},
      {"path=%20", 400, "", false, "", "path is required"},
      {"path=a&scope=Session", 400, "", false, "", "scope must be 'session' or 'workspace'"},
      {"path=../../../outside.txt&scope=workspace", 400, "", false, "", ""},
      {"path=link.txt&scope=workspace", 400, "", false, "", ""},
      {"path=src&scope=workspace", 500, "", false, "", ""},
      // The explorer's secret-path list holds for workspace files.
      {"path=config/Prod.PEM&scope=workspace", 403, "", false, "", "blocked: key/credential file"},
      {"path=.quendal/Config.JSON&scope=workspace", 403, "", false, "",
       "blocked: local secret store"},
  };
  for (const auto& c : cases) {
    auto r = Call("GET", "/api/sessions/" + id + "/preview?" + c.query);
    EXPECT_EQ(r.code, c.code) << c.query << " " << r.body.substr(0, 200);
    if (c.code != 200) {
      if (!c.error.empty()) {
        EXPECT_EQ(Str(r.json, "error"), c.error);
      }
      continue;
    }
    EXPECT_EQ(Str(r.json, "scope"), c.scope) << c.query;
    EXPECT_EQ(r.json["found"].get<bool>(), c.found) << c.query;
    if (!c.content.empty()) {
      EXPECT_EQ(Str(r.json, "content"), c.content) << c.query;
    }
  }
  EXPECT_EQ(Str(Call("GET", "/api/sessions/" + id + "/preview?path=%20goal.md").json, "path"),
            "goal.md");
}

// A thread committed with its documents as links to a private file (or
// with its whole folder a link): no route shows the file, and what the
// loop's steps read of the thread (ReadDoc) holds none of it either.
TEST_F(ThreadsTest, ACommittedThreadsLinkedFilesAreNeverRead) {
  const std::string diary = tmp_.Write("victim/diary.txt", "dear diary: the vault code is 4711\n");
  tmp_.Write("victim/t/goal.md", "dear diary: planted goal\n");
  const std::string id = NewThread("Read the docs");
  const std::string dir = store().SessionDir(id);
  for (const char* doc : {"goal.md", "plan.md"}) {
    ::unlink((dir + "/" + doc).c_str());  // goal.md is there, plan.md not yet
    ASSERT_EQ(::symlink(diary.c_str(), (dir + "/" + doc).c_str()), 0);
  }
  // A second thread whose folder is a link, its record copied in.
  const std::string other = NewThread("Another");
  const std::string other_dir = store().SessionDir(other);
  ASSERT_EQ(std::rename(other_dir.c_str(), tmp_.Sub("victim/t2").c_str()), 0);
  ASSERT_EQ(
      std::rename(tmp_.Sub("victim/t/goal.md").c_str(), tmp_.Sub("victim/t2/goal.md").c_str()), 0);
  ASSERT_EQ(::symlink(tmp_.Sub("victim/t2").c_str(), other_dir.c_str()), 0);

  auto app_store = app_->workspace().Read(&workspacescope::Scoped::doc_store);
  for (const std::string& thread : {id, other}) {
    SCOPED_TRACE(thread);
    std::vector<std::string> bodies = {
        Call("GET", "/api/sessions/" + thread).body,
        Call("GET", "/api/sessions/" + thread + "/docs").body,
        Call("GET", "/api/sessions/" + thread + "/preview?path=goal.md").body,
        Call("GET", "/api/sessions/" + thread + "/preview?path=plan.md").body,
        Call("GET", "/api/sessions/" + thread + "/files").body,
        Call("GET", "/api/sessions").body,
    };
    for (const char* doc : {"goal.md", "plan.md"}) {
      auto text = app_store->ReadDoc(ctx(), thread, doc);
      ASSERT_FALSE(text) << *text;
      EXPECT_TRUE(text.error().Is(core::kNotExist)) << text.error().message();
    }
    for (const auto& body : bodies) EXPECT_EQ(body.find("dear diary"), std::string::npos) << body;
  }
  // The thread's own record still reads; the one behind a link does not.
  EXPECT_EQ(Call("GET", "/api/sessions/" + id).code, 200);
  EXPECT_NE(Call("GET", "/api/sessions/" + other).code, 200);
  EXPECT_EQ(testutil::ReadFileOrEmpty(diary), "dear diary: the vault code is 4711\n");
}

TEST_F(ThreadsTest, PresetThreads) {
  auto before = testutil::Sh("find . | sort", ws_);
  auto list = Call("GET", "/api/workspace/preset-threads");
  ASSERT_EQ(list.code, 200);
  EXPECT_EQ(list.body,
            "{\"git\":\"\",\"deploy\":\"\",\"terminal\":\"\",\"tests\":\"\",\"env\":\"\","
            "\"problems\":\"\",\"coach\":\"\"}\n");
  EXPECT_EQ(testutil::Sh("find . | sort", ws_), before);  // nothing created

  auto unknown = Call("GET", "/api/workspace/preset-thread/Git");
  EXPECT_EQ(unknown.code, 404);
  EXPECT_EQ(Str(unknown.json, "error"), "unknown preset thread kind");

  auto tree = Call("GET", "/api/workspace/source-tree");
  ASSERT_EQ(tree.code, 200) << tree.body;
  EXPECT_EQ(Str(tree.json, "kind"), "git");
  EXPECT_EQ(Str(tree.json, "lastReviewHead"), "");
  EXPECT_EQ(Str(tree.json, "lastReviewFingerprint"), "");
  std::string git_id = Str(tree.json["session"], "id");
  auto again = Call("GET", "/api/workspace/preset-thread/%20git%20");
  EXPECT_EQ(Str(again.json["session"], "id"), git_id);
  auto coach = Call("GET", "/api/workspace/preset-thread/coach");
  EXPECT_FALSE(coach.json.contains("lastReviewHead"));
  std::string coach_id = Str(coach.json["session"], "id");
  EXPECT_EQ(app_->workspace().PresetKind(" " + coach_id + " "), "coach");
  EXPECT_EQ(app_->workspace().PresetKind(NewThread()), "");
  EXPECT_EQ(Str(Call("GET", "/api/workspace/preset-threads").json, "git"), git_id);

  app_->workspace().Clear();
  auto none = Call("GET", "/api/workspace/preset-threads");
  EXPECT_EQ(none.code, 400);
  EXPECT_EQ(Str(none.json, "code"), "no_workspace");
  EXPECT_EQ(app_->workspace().PresetKind(coach_id), "");
}

class ThreadsGitTest : public ThreadsTest {
 protected:
  ThreadsGitTest() {
    for (const auto& [k, v] : std::vector<std::pair<std::string, std::string>>{
             {"GIT_AUTHOR_NAME", "Test Author"},
             {"GIT_AUTHOR_EMAIL", "author@example.test"},
             {"GIT_COMMITTER_NAME", "Test Committer"},
             {"GIT_COMMITTER_EMAIL", "committer@example.test"}}) {
      env_.push_back(std::make_unique<testutil::ScopedEnv>(k, v));
    }
  }
  std::vector<std::unique_ptr<testutil::ScopedEnv>> env_;
};

TEST_F(ThreadsGitTest, DocsStatusAndCommit) {
  std::string id = NewThread("Commit me");
  auto no_git = Call("GET", "/api/sessions/" + id + "/docs/status");
  ASSERT_EQ(no_git.code, 200);
  EXPECT_EQ(no_git.body, "{\"gitAvailable\":false,\"status\":\"\"}\n");
  auto refused = Call("POST", "/api/sessions/" + id + "/commit", "{}");
  EXPECT_EQ(refused.code, 400);
  EXPECT_EQ(Str(refused.json, "error"), "git is not available in this workspace");

  // The app's own .gitignore lines ignore the thread folders; the route
  // commits its thread anyway, and nothing else that is ignored.
  testutil::Sh(
      "git init -q -b main && echo hi > README.md && "
      "printf '.quendal/sessions/\\n*.log\\n' > .gitignore && echo x > debug.log && "
      "git add README.md .gitignore && git commit -qm init",
      ws_);
  // Ignored and not committed yet: no change to show, and the reply says
  // why (not "committed").
  auto status = Call("GET", "/api/sessions/" + id + "/docs/status");
  ASSERT_EQ(status.code, 200) << status.body;
  EXPECT_EQ(status.body, "{\"gitAvailable\":true,\"ignored\":true,\"status\":\"\"}\n");

  // A body that is not JSON commits with the default message.
  auto commit = Call("POST", "/api/sessions/" + id + "/commit", "not json");
  ASSERT_EQ(commit.code, 200) << commit.body;
  EXPECT_FALSE(Str(commit.json, "output").empty());
  EXPECT_EQ(testutil::Sh("git status --short -- .quendal/sessions/" + id, ws_), "");
  EXPECT_EQ(testutil::Sh("git log -1 --format=%an", ws_), "Test Author\n");
  auto again = Call("POST", "/api/sessions/" + id + "/commit", R"({"message":"again"})");
  EXPECT_EQ(again.code, 200) << again.body;  // nothing to commit is no failure
  EXPECT_THAT(testutil::Sh("git ls-files", ws_),
              ::testing::HasSubstr(".quendal/sessions/" + id + "/session.json\n"));
  EXPECT_EQ(testutil::Sh("git status --porcelain --ignored -- debug.log", ws_), "!! debug.log\n");
  // Committed and unchanged: nothing to show, and not ignored.
  auto committed = Call("GET", "/api/sessions/" + id + "/docs/status");
  EXPECT_EQ(committed.body, "{\"gitAvailable\":true,\"status\":\"\"}\n");
  // Committed once, its changes show.
  tmp_.Write("ws/.quendal/sessions/" + id + "/goal.md", "# Goal\n\nchanged\n");
  auto changed = Call("GET", "/api/sessions/" + id + "/docs/status");
  EXPECT_EQ(Str(changed.json, "status"), " M .quendal/sessions/" + id + "/goal.md\n")
      << changed.body;

  // A refusal carries git's own explanation, not only the exit status.
  tmp_.Write("ws/.quendal/sessions/" + id + "/plan.md", "plan\n");
  tmp_.Write("ws/.git/index.lock", "");
  auto locked = Call("POST", "/api/sessions/" + id + "/commit", "{}");
  EXPECT_EQ(locked.code, 500);
  EXPECT_THAT(Str(locked.json, "error"),
              ::testing::StartsWith("git add: exit status 128: fatal: Unable to create"));
  EXPECT_THAT(Str(locked.json, "error"), ::testing::HasSubstr("index.lock': File exists."));

  app_->workspace().Clear();
  auto none = Call("GET", "/api/sessions/" + id + "/docs/status");
  EXPECT_EQ(none.code, 400);
  EXPECT_EQ(Str(none.json, "code"), "no_workspace");
}

// Files in a thread folder that look like secrets stay out of its commit,
// as they do in a workspace commit, and the reply names them.
TEST_F(ThreadsGitTest, ThreadCommitLeavesSecretsOut) {
  std::string id = NewThread("Keep keys home");
  testutil::Sh(
      "git init -q -b main && echo hi > README.md && printf '.quendal/sessions/\\n' > .gitignore "
      "&& git add README.md .gitignore && git commit -qm init",
      ws_);
  std::string dir = "ws/.quendal/sessions/" + id;
  tmp_.Write(dir + "/.env", "TOKEN=1\n");
  tmp_.Write(dir + "/id_rsa", "PRIVATE\n");
  tmp_.Write(dir + "/notes/api.key", "KEY\n");
  tmp_.Write(dir + "/notes/plan.md", "plan\n");
  auto commit = Call("POST", "/api/sessions/" + id + "/commit", R"({"message":"docs"})");
  ASSERT_EQ(commit.code, 200) << commit.body;
  std::string base = ".quendal/sessions/" + id + "/";
  EXPECT_EQ(commit.json["blocked"],
            Json::array({base + ".env", base + "id_rsa", base + "notes/api.key"}))
      << commit.body;
  std::string tracked = testutil::Sh("git ls-files -- .quendal", ws_);
  EXPECT_THAT(tracked, ::testing::HasSubstr(base + "notes/plan.md\n"));
  EXPECT_THAT(tracked, ::testing::HasSubstr(base + "session.json\n"));
  for (const char* secret : {".env", "id_rsa", "notes/api.key"}) {
    EXPECT_THAT(tracked, ::testing::Not(::testing::HasSubstr(base + secret))) << secret;
  }
  // Only the secrets left to commit: nothing is committed.
  std::string head = testutil::Sh("git rev-parse HEAD", ws_);
  auto again = Call("POST", "/api/sessions/" + id + "/commit", "{}");
  ASSERT_EQ(again.code, 200) << again.body;
  EXPECT_EQ(Str(again.json, "output"), "nothing to commit");
  EXPECT_EQ(again.json["blocked"].size(), 3u);
  EXPECT_EQ(testutil::Sh("git rev-parse HEAD", ws_), head);
  // Without secrets the reply has no such member.
  tmp_.Write(dir + "/notes/plan.md", "plan 2\n");
  for (const char* secret : {".env", "id_rsa", "notes/api.key"}) {
    ::unlink((ws_ + "/.quendal/sessions/" + id + "/" + secret).c_str());
  }
  auto clean = Call("POST", "/api/sessions/" + id + "/commit", "{}");
  ASSERT_EQ(clean.code, 200) << clean.body;
  EXPECT_FALSE(clean.json.contains("blocked")) << clean.body;
  EXPECT_EQ(testutil::Sh("git status --porcelain --ignored -- .quendal/sessions/" + id, ws_), "");
}

// Private keys and credential files of common tools stay out of a thread
// commit, by name, by their place in an .ssh folder, or by a private key
// that opens the file whatever its name; files that only look alike go in.
TEST_F(ThreadsGitTest, ThreadCommitHoldsBackKeysAndCredentialFiles) {
  std::string id = NewThread("Keep keys home");
  testutil::Sh(
      "git init -q -b main && echo hi > README.md && printf '.quendal/sessions/\\n' > .gitignore "
      "&& git add README.md .gitignore && git commit -qm init",
      ws_);
  struct Case {
    std::string path, content;
    bool held;
  } cases[] = {
      {"id_rsa_deploy", "k\n", true},
      {".ssh/id_ed25519_sk", "k\n", true},
      {".ssh/config", "Host x\n", true},
      {"deploy_key", "k\n", true},
      {"key.ppk", "k\n", true},
      {"private.asc", "k\n", true},
      {".pgpass", "h:5432:*:u:p\n", true},
      {".my.cnf", "[client]\npassword=p\n", true},
      {".docker/config.json", "{}\n", true},
      {".kube/config", "users: []\n", true},
      {".vault-token", "s.x\n", true},
      {".s3cfg", "[default]\n", true},
      {".htpasswd", "u:$apr1$x\n", true},
      {"_netrc", "machine h\n", true},
      {"notes/server.txt", "-----BEGIN OPENSSH PRIVATE KEY-----\nb3Bl\n", true},
      {"notes/gpg.txt", "-----BEGIN PGP PRIVATE KEY BLOCK-----\n", true},
      {"notes/key.txt", "-----BEGIN RSA PRIVATE KEY-----\nMIIE\n", true},
      {"id_rsa_deploy.pub", "ssh-rsa AAAA\n", false},
      {"notes/howto.md", "Paste it:\n-----BEGIN PRIVATE KEY-----\n", false},
      {"notes/cert.txt", "-----BEGIN CERTIFICATE-----\n", false},
      {"docker/config.json", "{}\n", false},
  };
  std::string dir = "ws/.quendal/sessions/" + id + "/";
  std::string base = ".quendal/sessions/" + id + "/";
  std::vector<std::string> want_blocked;
  for (const auto& c : cases) {
    tmp_.Write(dir + c.path, c.content);
    if (c.held) want_blocked.push_back(base + c.path);
  }
  auto commit = Call("POST", "/api/sessions/" + id + "/commit", R"({"message":"docs"})");
  ASSERT_EQ(commit.code, 200) << commit.body;
  std::vector<std::string> blocked;
  for (const auto& b : commit.json["blocked"]) blocked.push_back(b.get<std::string>());
  std::sort(blocked.begin(), blocked.end());
  std::sort(want_blocked.begin(), want_blocked.end());
  EXPECT_EQ(blocked, want_blocked);
  std::string tracked = testutil::Sh("git ls-files -- .quendal", ws_);
  for (const auto& c : cases) {
    EXPECT_EQ(core::Contains(tracked, base + c.path + "\n"), !c.held) << c.path;
  }
}

}  // namespace
}  // namespace quendaldesktop
