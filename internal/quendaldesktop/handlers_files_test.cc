/*
 * Drives the explorer's file routes against a small workspace built in a temp folder, and compares
 * both the replies and what is left on disk. A request goes through RouteCaller into an App opened
 * on that folder, and its recorded status and body are checked, often byte for byte. Two tests
 * step outside that path: one calls the list handler itself to meet unreadable settings, another
 * holds a keep half done while a second thread asks for a replacement. Cases within a test often
 * share the workspace, so their order matters.
 */
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "internal/quendaldesktop/changes/store.h"
#include "internal/quendaldesktop/gitstore/git_fixture_test.h"
#include "internal/quendaldesktop/handlers_testing.h"
#include "internal/quendaldesktop/reply/outcome.h"
#include "internal/quendaldesktop/reply/reply.h"
#include "internal/quendaldesktop/workspacescope/scope.h"
#include "internal/shared/core/files.h"

namespace quendaldesktop {
namespace {

using jsonutil::Json;

// Fixture with one App over a tiny two-file Go project. It builds on GitTest, so a test can turn
// the workspace into a repository; until a test does, there is none.
class FileRoutes : public gitstore::GitTest {
 protected:
  // The files are written before the App opens the folder. The word hello stands once in main.go
  // and once in util.go, which the search and replace counts rely on. The appdir lies beside proj,
  // not in it, so settings files never show up in listings.
  void SetUp() override {
    ws_ = tmp_.Mkdir("proj");
    tmp_.Write("proj/README.md", "# proj\n");
    tmp_.Write("proj/src/main.go", "package main\n\nfunc main() { hello() }\n");
    tmp_.Write("proj/src/util.go", "package main\n\nfunc hello() {}\n");
    app_ = std::make_unique<RouteCaller>(App::NewApp(tmp_.Sub("appdir"), ws_, false));
    // Stops here if the App did not take the folder, since otherwise the later requests would be
    // judged against no workspace or a different one.
    ASSERT_EQ(app_->app().currentWorkspace(), ws_);
  }

  // Reads the disk directly instead of through a route, so a wrong write can't be hidden by a
  // matching wrong read.
  std::string Read(const std::string& rel) { return testutil::ReadFileOrEmpty(ws_ + "/" + rel); }

  std::string ws_;
  std::unique_ptr<RouteCaller> app_;
};

// The missing workspace has to be reported before anything else about the request is judged.
TEST_F(FileRoutes, NoWorkspaceComesFirst) {
  RouteCaller bare(App::NewApp(tmp_.Sub("appdir2"), "", false));
  for (auto [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/api/workspace/list"},
           {"GET", "/api/workspace/file?path=a"},
           {"PUT", "/api/workspace/file"},
           {"POST", "/api/workspace/mkdir"},
           {"POST", "/api/workspace/rename"},
           {"POST", "/api/workspace/delete"},
           {"GET", "/api/workspace/file/info?path=a"},
           {"POST", "/api/workspace/search"},
           {"GET", "/api/workspace/find-files?q=a"},
           {"POST", "/api/workspace/replace"},
       }) {
    // The body is malformed on purpose: a route that parsed it before looking for the workspace
    // would answer "invalid json body" instead.
    auto rec = bare.Call(method, path, "{not json");
    EXPECT_EQ(rec.code(), 400) << path;
    EXPECT_EQ(rec.body(),
              R"({"code":"no_workspace","error":"No workspace selected. Choose a folder to )"
              R"(browse files, run commands, and start loops."})"
              "\n")
        << path;
  }
}

TEST_F(FileRoutes, ListWithGitMarks) {
  Git(ws_, "init -q -b main");
  tmp_.Write("proj/.gitignore", "build.log\nout/\n");
  tmp_.Write("proj/build.log", "x");
  tmp_.Mkdir("proj/out");

  // Collects the paths of marked entries in listing order. An entry without the "ignored" key
  // counts as unmarked, so the check holds whether the key is false or left out.
  auto marked = [&](const std::string& target) {
    Json j = app_->JSON("GET", target);
    std::vector<std::string> out;
    for (const auto& item : j["items"]) {
      if (item.value("ignored", false)) out.push_back(item["path"]);
    }
    return out;
  };
  using Paths = std::vector<std::string>;
  // The settings default to skipGitOnList: no marks unless asked.
  EXPECT_EQ(marked("/api/workspace/list"), Paths{});
  // Both kinds of pattern are covered: out/ matches the folder and build.log the file. The folder
  // comes first because the order of the listing is kept.
  EXPECT_EQ(marked("/api/workspace/list?git=1"), (Paths{"out", "build.log"}));
  EXPECT_EQ(marked("/api/workspace/list?git=0"), Paths{});

  Json root = app_->JSON("GET", "/api/workspace/list");
  EXPECT_EQ(root["path"], "");
  // The five are out, src, .gitignore, README.md and build.log.
  ASSERT_EQ(root["items"].size(), 5u);  // .git and .quendal are hidden
  EXPECT_EQ(root["items"][0]["path"], "out");
  EXPECT_EQ(root["items"][0]["kind"], "directory");
  // The query decodes to " src/ ": the spaces are trimmed but the slash stays in the echoed path,
  // while the entries' own paths still have a single slash.
  Json sub = app_->JSON("GET", "/api/workspace/list?path=%20src/%20&git=1");
  EXPECT_EQ(sub["path"], "src/");
  EXPECT_EQ(sub["items"][0]["path"], "src/main.go");

  auto missing = app_->Call("GET", "/api/workspace/list?path=nope");
  EXPECT_EQ(missing.code(), 400);

  // With the setting off the marks are on by default; git=0 still wins and
  // does not read the settings.
  tmp_.Write("appdir/config.json", R"({"ui":{"explorer":{"skipGitOnList":false}}})");
  // A second App on the same appdir, made after config.json is written, so it starts from the new
  // setting. Entry 0 is again out, which git ignores.
  RouteCaller fresh(App::NewApp(tmp_.Sub("appdir"), ws_, false));
  Json j = fresh.JSON("GET", "/api/workspace/list");
  EXPECT_EQ(j["items"][0]["ignored"], true);
  // Unreadable settings fail the listing only when it must read them. (The
  // API's own guard reads them too, so call the handler itself.)
  tmp_.Write("appdir3/config.json", "{broken");
  auto broken = App::NewApp(tmp_.Sub("appdir3"), ws_, false);
  auto fb = broken->workspace().Need(&workspacescope::Scoped::files);
  ASSERT_TRUE(fb);
  // Without a git parameter the handler must load the settings and fails with 500; git=0 settles
  // the question first, so the same broken file does no harm.
  for (auto [target, code] : std::vector<std::pair<std::string, int>>{
           {"/api/workspace/list", 500}, {"/api/workspace/list?git=0", 200}}) {
    auto req = httpserver::NewLocalRequest("GET", target);
    auto out = broken->handleWorkspaceList(req, **fb);
    // A direct call gives a Result and not an HTTP reply: success stands for 200, and a failure's
    // code is taken from its error.
    EXPECT_EQ(out ? 200 : StatusOf(out.error()), code)
        << target << ": " << (out ? out->encoded.value_or("") : out.error().message());
  }
}

// The cases run in order on one workspace. The first write to notes/a.txt fails because notes does
// not exist yet, and the same write succeeds after the mkdir. The second rename fails because the
// first moved its source away, and the last info request asks for the file just deleted.
TEST_F(FileRoutes, ReadWriteAndChangeFiles) {
  struct Case {
    std::string method, target, body;
    int code;
    std::string reply;
  };
  // The content alone is 2 MiB, so the whole body is slightly more. It is well-formed JSON, yet
  // the expected refusal is the one for malformed text.
  std::string big = R"({"path":"big.txt","content":")" + std::string(2 * 1024 * 1024, 'a') + "\"}";
  std::vector<Case> cases = {
      {"GET", "/api/workspace/file", "", 400, R"({"error":"path is required"})"},
      {"GET", "/api/workspace/file/info?path=%20", "", 400, R"({"error":"path is required"})"},
      {"PUT", "/api/workspace/file", R"({"path":" notes/a.txt ","content":"hi"})", 400, ""},
      {"POST", "/api/workspace/mkdir", R"({"path":" notes "})", 200,
       R"({"ok":true,"path":"notes"})"},
      {"PUT", "/api/workspace/file", R"({"path":" notes/a.txt ","content":"hi"})", 200,
       R"({"ok":true,"path":"notes/a.txt"})"},
      {"PUT", "/api/workspace/file", R"({"content":"hi"})", 400, R"({"error":"path is required"})"},
      {"PUT", "/api/workspace/file", "{nope", 400, R"({"error":"invalid json body"})"},
      {"PUT", "/api/workspace/file", big, 400, R"({"error":"invalid json body"})"},
      {"PUT", "/api/workspace/file", R"({"path":"../x","content":"hi"})", 400, ""},
      {"POST", "/api/workspace/rename", R"({"from":"notes/a.txt","to":" "})", 400,
       R"({"error":"from and to are required"})"},
      {"POST", "/api/workspace/rename", R"({"from":" notes/a.txt","to":"notes/b.txt "})", 200,
       R"({"from":"notes/a.txt","ok":true,"to":"notes/b.txt"})"},
      {"POST", "/api/workspace/rename", R"({"from":"notes/a.txt","to":"c.txt"})", 400, ""},
      {"POST", "/api/workspace/delete", "", 400, R"({"error":"path is required"})"},
      {"POST", "/api/workspace/delete", R"({"path":"src/util.go"})", 200,
       R"({"ok":true,"path":"src/util.go"})"},
      {"GET", "/api/workspace/file/info?path=src/util.go", "", 400, ""},
  };
  for (const auto& c : cases) {
    auto rec = app_->Call(c.method, c.target, c.body);
    // Cut short so that a failure does not print the 2 MiB body.
    std::string what = c.method + " " + c.target.substr(0, 40) + " " + c.body.substr(0, 60);
    EXPECT_EQ(rec.code(), c.code) << what << ": " << rec.body();
    // An empty reply means that only the status code is checked for that case.
    if (!c.reply.empty()) EXPECT_EQ(rec.body(), c.reply + "\n") << what;
  }
  EXPECT_EQ(Read("notes/b.txt"), "hi");
  EXPECT_FALSE(core::PathExists(ws_ + "/src/util.go"));
  EXPECT_FALSE(core::PathExists(ws_ + "/big.txt"));

  Json preview = app_->JSON("GET", "/api/workspace/file?path=notes/b.txt");
  EXPECT_EQ(preview["kind"], "text");
  EXPECT_EQ(preview["content"], "hi");
  // A preview of an absent file is a successful reply of kind "missing", unlike file/info, which
  // refused the deleted path with 400 above.
  Json missing = app_->JSON("GET", "/api/workspace/file?path=gone.txt");
  EXPECT_EQ(missing["kind"], "missing");
  Json info = app_->JSON("GET", "/api/workspace/file/info?path=notes/b.txt");
  EXPECT_EQ(info["kind"], "file");
  EXPECT_EQ(info["size"], 2);
}

// Every file route judges a link by the file it leads to.
TEST_F(FileRoutes, ALinkToABlockedFileIsBlockedOnEveryRoute) {
  tmp_.Write("proj/id_rsa", "PRIVATE KEY\n");
  // The link's own name gives no hint of a key, so a check on the requested name alone would let
  // it through. Its target is relative and resolves beside the link.
  ASSERT_EQ(::symlink("id_rsa", (ws_ + "/keycopy.txt").c_str()), 0);
  struct Case {
    std::string method, target, body;
    int code;
    std::string error;
  } cases[] = {
      {"PUT", "/api/workspace/file", R"({"path":"keycopy.txt","content":"pwned"})", 400,
       "blocked: private key"},
      {"POST", "/api/workspace/rename", R"({"from":"keycopy.txt","to":"k.txt"})", 400,
       "blocked: private key"},
      {"POST", "/api/workspace/delete", R"({"path":"keycopy.txt"})", 400, "blocked: private key"},
  };
  for (const auto& c : cases) {
    Json j = app_->JSON(c.method, c.target, c.body, c.code);
    EXPECT_EQ(j["error"], c.error) << c.target;
  }
  // The preview route does not fail here: it answers with the kind "blocked" and must leave the
  // content out. The thread's preview route below refuses the same path with 403.
  Json preview = app_->JSON("GET", "/api/workspace/file?path=keycopy.txt");
  EXPECT_EQ(preview["kind"], "blocked");
  EXPECT_FALSE(preview.contains("content"));
  Json thread = app_->JSON("POST", "/api/sessions", R"({"goal":"g"})", 201);
  std::string id = thread["id"];
  EXPECT_EQ(app_->JSON("GET", "/api/sessions/" + id + "/preview?scope=workspace&path=keycopy.txt",
                       "", 403)["error"],
            "blocked: private key");
  // The refused write, rename and delete must not have touched the link's target either.
  EXPECT_EQ(Read("id_rsa"), "PRIVATE KEY\n");
}

TEST_F(FileRoutes, SearchFindAndReplace) {
  // An empty body counts as a request with no fields, so the complaint is about the query and not
  // about the JSON.
  auto empty = app_->Call("POST", "/api/workspace/search", "");
  EXPECT_EQ(empty.code(), 400);
  EXPECT_EQ(empty.body(), "{\"error\":\"query is required\"}\n");

  Json found = app_->JSON("POST", "/api/workspace/search", R"({"query":"hello"})");
  ASSERT_EQ(found["results"].size(), 2u);
  // One hit in each of the two files; their order is left open.
  EXPECT_NE(found["results"][0]["path"], found["results"][1]["path"]);

  // A blank query gives null, not an empty array, and callers have to accept that.
  EXPECT_EQ(app_->Call("GET", "/api/workspace/find-files?q=").body(), "{\"results\":null}\n");
  Json files = app_->JSON("GET", "/api/workspace/find-files?q=util&path=src");
  ASSERT_EQ(files["results"].size(), 1u);
  EXPECT_EQ(files["results"][0]["path"], "src/util.go");
  // Sixty matches exceed the default limit of 50, so the cap is visible in the count.
  for (int i = 0; i < 60; ++i) tmp_.Write(fmt::format("proj/many/item{:02}.txt", i), "");
  // Absent, non-numeric, zero and negative limits all fall back to 50; only 7 is taken as given.
  for (auto [limit, want] : std::vector<std::pair<std::string, size_t>>{
           {"", 50}, {"&limit=abc", 50}, {"&limit=0", 50}, {"&limit=-3", 50}, {"&limit=7", 7}}) {
    Json j = app_->JSON("GET", "/api/workspace/find-files?q=item" + limit);
    EXPECT_EQ(j["results"].size(), want) << limit;
  }
  EXPECT_EQ(app_->Call("GET", "/api/workspace/find-files?q=x&path=../..").code(), 400);

  Json replaced = app_->JSON("POST", "/api/workspace/replace",
                             R"({"query":"hello","replacement":"greet","path":"src"})");
  EXPECT_EQ(replaced["filesChanged"], 2);
  EXPECT_EQ(replaced["replacements"], 2);
  EXPECT_EQ(Read("src/util.go"), "package main\n\nfunc greet() {}\n");
  EXPECT_EQ(app_->Call("POST", "/api/workspace/replace", R"({"query":"x"})").code(), 400);
}

// Replace All writes many files: it waits for a keep that runs (in this or
// another window) and works on what the keep left, so neither writes over
// the other.
TEST_F(FileRoutes, ReplaceAllWaitsForARunningKeep) {
  constexpr int kFiles = 8;
  std::vector<changes::Proposal> proposals;
  // The word foo occurs only in the proposed text, never in the files as first written. The final
  // count of 8 therefore shows that the replacement worked on the kept text.
  for (int i = 0; i < kFiles; ++i) {
    tmp_.Write(fmt::format("proj/k/f{}.txt", i), "old\n");
    proposals.push_back({fmt::format("k/f{}.txt", i), "kept foo\n", ""});
  }
  workspacescope::Scoped s = app_->app().workspace().Get();
  ASSERT_TRUE(s.changes);
  auto set = s.changes->RecordEdits(ctx(), "t", proposals);
  ASSERT_TRUE(set) << set.error().message();

  // The flags are atomic because two threads use them. The reply is a plain object, so it may be
  // read only after the join.
  std::atomic<bool> waiting = false, replaced = false;
  httptest::Recorder reply;
  std::thread replacer;
  s.changes->SetOnLockWaitForTest([&] { waiting = true; });
  s.changes->SetStepHookForTest([&](size_t done) {
    // The thread starts at one step only. Assigning a new thread over one still joinable would
    // terminate the program.
    if (done != 1) return;
    replacer = std::thread([&] {
      reply = app_->Call("POST", "/api/workspace/replace",
                         R"({"query":"foo","replacement":"bar","path":"k"})");
      replaced = true;
    });
    // The replacement has begun and waits; it has written nothing.
    ASSERT_TRUE(testutil::Eventually([&] { return waiting.load() || replaced.load(); }));
    // The wait above ends on either flag, so a replacement that did not wait is caught here at
    // once instead of running into a timeout.
    EXPECT_FALSE(replaced.load());
  });
  auto kept = s.changes->Keep(ctx(), "t", set->id);
  // If the keep failed before its first step, no thread was started, and joining an empty one
  // would throw.
  if (replacer.joinable()) replacer.join();
  // Both hooks capture this test's locals by reference while the store belongs to the fixture's
  // App. They are cleared before the first assertion that could leave the test early.
  s.changes->SetStepHookForTest(nullptr);
  s.changes->SetOnLockWaitForTest(nullptr);
  ASSERT_TRUE(kept) << kept.error().message();
  ASSERT_EQ(reply.code(), 200) << reply.body();
  EXPECT_EQ(reply.body(), "{\"filesChanged\":8,\"replacements\":8}\n");
  for (int i = 0; i < kFiles; ++i) EXPECT_EQ(Read(fmt::format("k/f{}.txt", i)), "kept bar\n") << i;
}

// No file route writes, makes, moves or removes anything in a git folder,
// whichever link the path crosses; a save through a link of the workspace
// says where the text went.
TEST_F(FileRoutes, NoRouteWritesInAGitFolder) {
  Git(ws_, "init -q -b main");
  // The path tools/config does not mention .git, so the routes must follow the link to see where
  // the change would land.
  ASSERT_EQ(::symlink(".git", (ws_ + "/tools").c_str()), 0);
  ASSERT_EQ(::symlink("README.md", (ws_ + "/README-link.md").c_str()), 0);
  const std::string config = Read(".git/config");
  struct Case {
    std::string target, body;
  } cases[] = {
      {"/api/workspace/file", R"({"path":"tools/config","content":"[core]\n"})"},
      {"/api/workspace/mkdir", R"({"path":"tools/hooks/made"})"},
      {"/api/workspace/rename", R"({"from":"README.md","to":"tools/hooks/pre-commit"})"},
      {"/api/workspace/delete", R"({"path":"tools/description"})"},
  };
  for (const auto& c : cases) {
    auto rec = app_->Call(c.target == "/api/workspace/file" ? "PUT" : "POST", c.target, c.body);
    EXPECT_EQ(rec.code(), 400) << c.target << ": " << rec.body();
    // The reason is checked too, as a 400 for some other cause, such as a missing parent folder,
    // would prove nothing.
    EXPECT_NE(rec.body().find("git folder"), std::string::npos) << rec.body();
  }
  EXPECT_EQ(Read(".git/config"), config);
  EXPECT_TRUE(core::PathExists(ws_ + "/.git/description"));
  EXPECT_FALSE(core::PathExists(ws_ + "/.git/hooks/pre-commit"));
  // The refused rename must have left its source in place with its text.
  EXPECT_EQ(Read("README.md"), "# proj\n");

  auto saved = app_->Call("PUT", "/api/workspace/file",
                          R"({"path":"README-link.md","content":"# through\n"})");
  // "path" echoes the link as requested and "through" names the file that received the text,
  // relative to the workspace.
  EXPECT_EQ(saved.body(), R"({"ok":true,"path":"README-link.md","through":"README.md"})"
                          "\n");
  EXPECT_EQ(Read("README.md"), "# through\n");
}

}  // namespace
}  // namespace quendaldesktop
