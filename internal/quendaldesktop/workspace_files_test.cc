// Every writer of the workspace's own folder (.quendal), with that folder a
// link a repository committed: none of them writes, renames or removes a
// thing where the link leads, and the workspace does not open.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>

#include "internal/quendaldesktop/changes/store.h"
#include "internal/quendaldesktop/deployments/store.h"
#include "internal/quendaldesktop/docs/store.h"
#include "internal/quendaldesktop/gitstore/gitstore.h"
#include "internal/quendaldesktop/handlers_testing.h"
#include "internal/quendaldesktop/localenv/localenv.h"
#include "internal/quendaldesktop/localenv/templates.h"
#include "internal/quendaldesktop/packages/registry.h"
#include "internal/quendaldesktop/repogist/repogist.h"
#include "internal/quendaldesktop/window.h"
#include "internal/shared/core/files.h"
#include "internal/shared/testutil/testutil.h"

namespace quendaldesktop {
namespace {

// Builds a workspace whose .quendal is a link to victim, a folder beside it with files of its own.
// The tests compare Listing() with before_ to see whether an entry arrived, vanished or changed
// size there.
class LinkedAppFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    ws_ = dir_.Mkdir("ws");
    // Gives a thread store that followed the link an existing thread t1 to write into.
    dir_.Write("victim/sessions/t1/session.json", "{}\n");
    dir_.Write("victim/env.local.json", "[]\n");
    dir_.Write("victim/.gitignore", "theirs\n");
    ASSERT_EQ(::symlink(dir_.Sub("victim").c_str(), (ws_ + "/.quendal").c_str()), 0);
    before_ = Listing();
  }
  // Every entry where the link leads, with its size.
  std::string Listing() {
    // Sorted because find returns entries in no fixed order; the cd keeps the listed paths
    // relative, as in ./env.local.json.
    return testutil::Sh("cd " + dir_.Sub("victim") + " && find . -printf '%p %s\\n' | sort");
  }

  testutil::TempDir dir_;
  std::string ws_;
  std::string before_;
};

TEST_F(LinkedAppFolder, NoWriterOfTheWorkspacesOwnFolderFollowsIt) {
  auto ctx = core::Context::Background();
  struct Case {
    std::string writer;
    std::function<bool()> write;  // true when it reported success
  } cases[] = {
      {"threads",
       [&] {
         docs::FileStore store(ws_ + "/.quendal/sessions");
         store.SetWorkspaceRoot(ws_);
         // Either call reporting success fails the case. SaveDoc aims at t1, which does exist
         // behind the link.
         return store.CreateSession(ctx, "goal").has_value() ||
                store.SaveDoc(ctx, "t1", "plan.md", "x").has_value();
       }},
      {"source-tree marks",
       [&] {
         docs::FileStore store(ws_ + "/.quendal/sessions");
         // This call is given the workspace itself, so the store has no SetWorkspaceRoot before
         // it.
         return store.RecordSourceTreeReview(ws_, "head", "fp").has_value();
       }},
      {"pending changes",
       [&] {
         // Lies in the workspace proper, outside .quendal, so the edit recorded as modified has a
         // real file under it.
         dir_.Write("ws/a.txt", "a\n");
         auto store = changes::NewStore(ws_ + "/.quendal/sessions", ws_, dir_.Sub("appdir"));
         return store->RecordEdits(ctx, "t1", {{"a.txt", "b\n", "modified"}}).has_value();
       }},
      {"packages",
       [&] {
         packages::Manifest m;
         m.schema_version = packages::kSchemaVersion;
         m.id = "p";
         m.name = "P";
         m.version = "0.1.0";
         m.type = "dataset";
         return packages::NewLocal(ws_ + "/.quendal/packages", ws_)
             ->WritePackage(ctx, {}, packages::kSourceLocal, m)
             .has_value();
       }},
      {"deployments",
       [&] {
         deployments::Deployment d;
         d.name = "d";
         return deployments::NewStore(ws_)->Create(ctx, {}, d).has_value();
       }},
      {"local variables",
       [&] {
         return localenv::New(ws_)->Save(ctx, {{"KEY", "v", true, true}}).has_value();
       }},
      {"component env templates",
       [&] {
         auto store = localenv::New(ws_);
         localenv::ComponentTemplate t;
         t.key = "api";
         t.name = "api";
         return localenv::SaveComponentTemplate(*store, t).has_value();
       }},
      {"repository gist",
       [&] { return repogist::Refresh(ws_, repogist::GitInfo{}).status.has_value(); }},
      {"release version file",
       [&] {
         // Tagging at HEAD needs a repository with a commit, so one is made in ws_. The variables
         // keep the user's and the system's git settings out and supply the identity that git
         // commit requires; they last only for this shell.
         testutil::Sh(
             "export GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1 GIT_AUTHOR_NAME=t "
             "GIT_AUTHOR_EMAIL=t@example.com GIT_COMMITTER_NAME=t "
             "GIT_COMMITTER_EMAIL=t@example.com; git init -q . && git commit -q --allow-empty "
             "-m init",
             ws_);
         return gitstore::Store(ws_).CreateTagAtHEAD(ctx, "v1.2.3.0000000001", "").has_value();
       }},
  };
  for (const auto& c : cases) {
    // Taken anew for each case, so a writer that changes something is named and does not make the
    // following ones fail too.
    const std::string before = Listing();
    EXPECT_FALSE(c.write()) << c.writer << " reported success";
    EXPECT_EQ(Listing(), before) << c.writer;
  }
  // Compares with the state from SetUp, so the cases together must have left the victim folder as
  // it was.
  EXPECT_EQ(Listing(), before_);
}

TEST_F(LinkedAppFolder, TheWorkspaceDoesNotOpen) {
  RouteCaller c(App::NewApp(dir_.Sub("appdir"), "", false));
  // ws_ goes into the JSON unescaped, which works as long as the temporary path has no quote or
  // backslash. The last argument is the wanted status.
  auto j = c.JSON("POST", "/api/workspace", R"({"path":")" + ws_ + R"("})", 400);
  // The message has to name .quendal, which tells this refusal from a 400 with another cause, such
  // as a malformed body.
  EXPECT_NE(j["error"].get<std::string>().find(".quendal"), std::string::npos) << j.dump();
  EXPECT_EQ(c.app().currentWorkspace(), "");
  EXPECT_EQ(Listing(), before_);
}

}  // namespace
}  // namespace quendaldesktop
