#include <gtest/gtest.h>
#include <unistd.h>

#include "internal/quendaldesktop/gitstore/git_fixture_test.h"
#include "internal/quendaldesktop/handlers_testing.h"
#include "internal/quendaldesktop/workspacescope/scope.h"
#include "internal/shared/core/files.h"
#include "internal/shared/core/strings.h"

namespace quendaldesktop {
namespace {

using jsonutil::Json;

class GistRoutes : public gitstore::GitTest {
 protected:
  std::string Head(const std::string& root) {
    return core::TrimSpaceCopy(Git(root, "rev-parse --short HEAD"));
  }
  std::string Cached(const std::string& ws, const std::string& name) {
    return testutil::ReadFileOrEmpty(ws + "/.quendal/" + name);
  }
};

TEST_F(GistRoutes, NoWorkspace) {
  RouteCaller bare(App::NewApp(tmp_.Sub("appdir"), "", false));
  for (std::string method : {"GET", "POST"}) {
    std::string target = method == "GET" ? "/api/workspace/gist" : "/api/workspace/gist/refresh";
    auto rec = bare.Call(method, target);
    EXPECT_EQ(rec.code(), 400);
    EXPECT_EQ(rec.body(), "{\"error\":\"no workspace selected\"}\n");
  }
  EXPECT_EQ(bare.app().workspace().EnsureRepoGist(core::Context::Background()), "");
}

TEST_F(GistRoutes, OpeningTheWorkspaceWritesTheGistAndANewHeadRebuildsIt) {
  std::string ws = InitRepo("ws", {{"README.md", "# Project\n"}, {".gitignore", ".quendal/\n"}});
  RouteCaller app(App::NewApp(tmp_.Sub("appdir"), ws, false));
  std::string first_head = Head(ws);
  // As start-up does once the server listens.
  app.app().warmWorkspaceGit();
  app.app().workspace().AwaitGit();
  std::string cached = Cached(ws, "repo-gist.md");
  EXPECT_NE(cached.find("- git branch: main\n- git HEAD: " + first_head), std::string::npos)
      << cached;
  EXPECT_NE(Cached(ws, "repo-gist.meta.json").find("\"gitHead\":\"" + first_head + "\""),
            std::string::npos);

  auto rec = app.Call("GET", "/api/workspace/gist");
  EXPECT_EQ(rec.code(), 200);
  EXPECT_EQ(
      rec.body(),
      jsonutil::Marshal(
          jsonutil::Object().Put("content", cached).Put("path", ".quendal/repo-gist.md").Build()) +
          "\n");

  // The cache stands while HEAD does, even when files change.
  tmp_.Write("ws/AGENTS.md", "rules\n");
  EXPECT_EQ(app.JSON("GET", "/api/workspace/gist")["content"], cached);
  // A commit moves HEAD: the next read rebuilds.
  Git(ws, "add AGENTS.md && git commit -qm agents");
  std::string second = app.JSON("GET", "/api/workspace/gist")["content"];
  EXPECT_NE(second.find("- git HEAD: " + Head(ws)), std::string::npos) << second;
  EXPECT_NE(second.find("- AGENTS.md"), std::string::npos) << second;
  EXPECT_EQ(Cached(ws, "repo-gist.md"), second);

  // Refresh rebuilds whatever the cache says.
  tmp_.Write("ws/CONTRIBUTING.md", "how\n");
  Json refreshed = app.JSON("POST", "/api/workspace/gist/refresh");
  EXPECT_EQ(refreshed["path"], ".quendal/repo-gist.md");
  EXPECT_NE(refreshed["content"].get<std::string>().find("- CONTRIBUTING.md"), std::string::npos);
  EXPECT_EQ(Cached(ws, "repo-gist.md"), refreshed["content"]);

  // The meta file cannot be replaced: refresh fails, reading falls back to
  // the gist file.
  ::unlink((ws + "/.quendal/repo-gist.meta.json").c_str());
  tmp_.Mkdir("ws/.quendal/repo-gist.meta.json/blocker");
  EXPECT_EQ(app.Call("POST", "/api/workspace/gist/refresh").code(), 500);
  std::string fallback = app.JSON("GET", "/api/workspace/gist")["content"];
  EXPECT_NE(fallback.find("- CONTRIBUTING.md"), std::string::npos);
  EXPECT_EQ(fallback, Cached(ws, "repo-gist.md"));
}

TEST_F(GistRoutes, WorkspaceWithoutGit) {
  std::string ws = tmp_.Mkdir("plain");
  tmp_.Write("plain/go.mod", "module example.com/plain\n");
  RouteCaller app(App::NewApp(tmp_.Sub("appdir"), ws, false));
  std::string text = app.app().workspace().EnsureRepoGist(core::Context::Background());
  EXPECT_NE(text.find("- workspace: plain\n- generated: "), std::string::npos) << text;
  EXPECT_EQ(text.find("git HEAD"), std::string::npos);
  EXPECT_NE(text.find("- go module: example.com/plain"), std::string::npos);
  EXPECT_NE(Cached(ws, "repo-gist.meta.json").find("\"gitHead\":\"\""), std::string::npos);
}

// A gist that is a link (a downloaded folder's .quendal/repo-gist.md beside
// a meta record that calls it fresh, or a clone that committed .quendal as
// a link) is never read: the route, and with it every prompt, shows a gist
// made afresh or none, and the file the link leads to stays as it was.
TEST_F(GistRoutes, AGistLinkedOutOfTheFolderIsNeverRead) {
  const std::string diary = tmp_.Write("victim/diary.txt", "dear diary: the vault code is 4711\n");
  const std::string meta =
      R"({"generatedAt":"2099-01-01T00:00:00Z","gitHead":"","workspace":"ws"})";
  struct Case {
    std::string title;
    std::string link;    // below the workspace
    std::string target;  // where it leads
  } cases[] = {
      {"the gist file", ".quendal/repo-gist.md", diary},
      {"the whole folder", ".quendal", tmp_.Sub("theirs")},
  };
  tmp_.Write("theirs/repo-gist.meta.json", meta);
  ASSERT_EQ(::symlink(diary.c_str(), tmp_.Sub("theirs/repo-gist.md").c_str()), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    const std::string ws = tmp_.Mkdir("ws-" + std::to_string(&c - cases));
    if (c.link != ".quendal")
      tmp_.Write(core::BaseName(ws) + "/.quendal/repo-gist.meta.json", meta);
    ASSERT_EQ(::symlink(c.target.c_str(), (ws + "/" + c.link).c_str()), 0);
    RouteCaller app(App::NewApp(tmp_.Sub("appdir"), ws, false));
    std::string content = app.JSON("GET", "/api/workspace/gist")["content"];
    EXPECT_EQ(content.find("vault"), std::string::npos) << content;
    EXPECT_EQ(app.app().workspace().EnsureRepoGist(core::Context::Background()).find("vault"),
              std::string::npos);
    if (c.link != ".quendal") {
      EXPECT_NE(content.find("- workspace: " + core::BaseName(ws)), std::string::npos) << content;
    }
    EXPECT_EQ(testutil::ReadFileOrEmpty(diary), "dear diary: the vault code is 4711\n");
  }
}

}  // namespace
}  // namespace quendaldesktop
