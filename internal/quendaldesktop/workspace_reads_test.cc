// Every reader of the workspace's own folder (.quendal) with a link planted
// at one level below the workspace (the folder itself, a folder inside it,
// the file's own folder, the file): none of them reads what the link leads
// to. The same readers, given the same files without a link, read them, so
// each case reads where the link is planted.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <vector>

#include "internal/quendaldesktop/backups/archive.h"
#include "internal/quendaldesktop/changes/store.h"
#include "internal/quendaldesktop/deployments/store.h"
#include "internal/quendaldesktop/docs/presets.h"
#include "internal/quendaldesktop/docs/store.h"
#include "internal/quendaldesktop/localenv/localenv.h"
#include "internal/quendaldesktop/localenv/templates.h"
#include "internal/quendaldesktop/packages/registry.h"
#include "internal/quendaldesktop/repogist/repogist.h"
#include "internal/shared/core/files.h"
#include "internal/shared/core/filestamp.h"
#include "internal/shared/core/removal.h"
#include "internal/shared/core/strings.h"
#include "internal/shared/jsonutil/origin.h"
#include "internal/shared/testutil/testutil.h"

namespace quendaldesktop {
namespace {

constexpr std::string_view kMark = "dear diary";
const std::string kThread = "0b9d5a8e-3f0c-4b7e-9a52-7c1d2e3f4a5b";
const std::string kMirror = "5d0c1a2b-3e4f-4a6b-8c7d-9e0f1a2b3c4d";

class PlantedReadLinks : public ::testing::Test {
 protected:
  void SetUp() override {
    // The files as the program writes them, each holding the mark, in a
    // folder of their own: where the planted links lead.
    const std::string src = dir_.Mkdir("victim");
    docs::FileStore store(src + "/.quendal/sessions");
    store.SetWorkspaceRoot(src);
    docs::Session s;
    s.id = kThread;
    s.goal = std::string(kMark);
    s.status = "created";
    ASSERT_TRUE(store.SaveSession(ctx_, s));
    ASSERT_TRUE(store.SaveDoc(ctx_, kThread, "goal.md", std::string(kMark)));
    ASSERT_TRUE(store.SaveDoc(ctx_, kThread, "plan.md", std::string(kMark)));
    ASSERT_TRUE(store.AppendActivityEvent(ctx_, kThread, {.title = std::string(kMark)}));
    dir_.Write("victim/.quendal/sessions/" + kThread + "/dear diary.txt", "x");
    ASSERT_TRUE(docs::saveSourceTreeMeta(src, {.session_id = std::string(kMark)}));
    docs::PresetThreadsMeta presets;
    presets.git_session_id = std::string(kMark);
    ASSERT_TRUE(docs::savePresetThreadsMeta(src, presets));
    dir_.Write("victim/a.txt", "a\n");
    ASSERT_TRUE(changes::NewStore(src + "/.quendal/sessions", src, dir_.Sub("appdir"))
                    ->RecordEdits(ctx_, kThread, {{"a.txt", std::string(kMark), "modified"}}));
    packages::Manifest m;
    m.schema_version = packages::kSchemaVersion;
    m.id = "p";
    m.name = std::string(kMark);
    m.version = "0.1.0";
    m.type = "dataset";
    ASSERT_TRUE(packages::NewLocal(src + "/.quendal/packages", src)
                    ->WritePackage(ctx_, {}, packages::kSourceLocal, m));
    deployments::Deployment d;
    d.name = std::string(kMark);
    ASSERT_TRUE(deployments::NewStore(src)->Create(ctx_, {}, d));
    auto env = localenv::New(src);
    ASSERT_TRUE(env->Save(ctx_, {{"NOTE", std::string(kMark), false, true}}));
    localenv::ComponentTemplate t;
    t.name = "api";
    t.source_path = ".";
    t.vars = {{.key = "NOTE", .value = std::string(kMark)}};
    ASSERT_TRUE(localenv::SaveComponentTemplate(*env, t));
    ASSERT_TRUE(core::WriteFileBelow(src, repogist::kGistPath, kMark, 0644));
  }

  // A workspace whose `link` (below it) leads to the same entry of the
  // victim folder, the levels above it real folders.
  std::string Planted(const std::string& name, const std::string& link) {
    const std::string ws = dir_.Mkdir(name);
    if (const std::string parent = core::DirName(link); parent != ".")
      dir_.Mkdir(name + "/" + parent);
    EXPECT_EQ(::symlink(dir_.Sub("victim/" + link).c_str(), (ws + "/" + link).c_str()), 0);
    return ws;
  }

  // A workspace holding a copy of the victim's files, no link anywhere.
  std::string Copied(const std::string& name) {
    const std::string ws = dir_.Mkdir(name);
    testutil::Sh("cp -a '" + dir_.Sub("victim/.quendal") + "' '" + ws + "/'");
    return ws;
  }

  testutil::TempDir dir_;
  core::ContextPtr ctx_ = core::Context::Background();
};

TEST_F(PlantedReadLinks, NoReaderOfTheWorkspacesOwnFolderFollowsALink) {
  const std::string thread = ".quendal/sessions/" + kThread;
  auto threads = [](const std::string& ws) {
    auto store = std::make_shared<docs::FileStore>(ws + "/.quendal/sessions");
    store->SetWorkspaceRoot(ws);
    return store;
  };
  auto text = [](const auto& result) -> std::string {
    if (!result) return "error: " + result.error().message();
    return jsonutil::Marshal(jsonutil::Encode(*result));
  };
  struct Reader {
    std::string name;
    std::string file;  // what it reads, below the workspace
    std::function<std::string(const std::string& ws)> read;
  } readers[] = {
      {"repository gist", std::string(repogist::kGistPath),
       [](const std::string& ws) { return repogist::LoadCached(ws); }},
      {"thread record", thread + "/session.json",
       [&](const std::string& ws) { return text(threads(ws)->GetSession(ctx_, kThread)); }},
      {"thread list", thread + "/session.json",
       [&](const std::string& ws) {
         std::string goals;
         auto list = threads(ws)->ListSessions(ctx_);
         if (!list) return "error: " + list.error().message();
         for (const auto& s : *list) goals += s->goal + "\n";
         return goals;
       }},
      {"thread documents", thread + "/goal.md",
       [&](const std::string& ws) {
         auto store = threads(ws);
         return store->ReadDoc(ctx_, kThread, "goal.md").value_or("") +
                store->ReadDoc(ctx_, kThread, "plan.md").value_or("");
       }},
      {"thread activity", thread + "/activity.json",
       [&](const std::string& ws) { return text(threads(ws)->ListActivityEvents(ctx_, kThread)); }},
      // The listing of the folder (a link's own name is no read of it).
      {"thread files", thread,
       [&](const std::string& ws) {
         std::string names;
         auto files = threads(ws)->ListSessionFiles(ctx_, kThread);
         for (const auto& f : files.value_or(std::vector<docs::FileInfo>{})) names += f.name + "\n";
         return names;
       }},
      {"thread backup", thread + "/goal.md",
       [&](const std::string& ws) {
         return backups::PackSession(ws + "/" + thread, {}, ws).value_or("");
       }},
      {"source-tree record", ".quendal/source-tree.json",
       [](const std::string& ws) {
         docs::SourceTreeMeta meta;
         (void)docs::LoadSourceTreeMeta(ws, meta);
         return meta.session_id;
       }},
      {"preset threads", ".quendal/preset-threads.json",
       [](const std::string& ws) { return docs::loadPresetThreadsMeta(ws).git_session_id; }},
      {"pending changes", thread + "/changes.json",
       [&](const std::string& ws) {
         return text(changes::NewStore(ws + "/.quendal/sessions", ws, dir_.Sub("appdir"))
                         ->List(ctx_, kThread));
       }},
      {"packages", ".quendal/packages/p/" + std::string(packages::kManifestFile),
       [&](const std::string& ws) {
         auto registry = packages::NewLocal(ws + "/.quendal/packages", ws);
         std::string names;
         auto installed = registry->ListInstalled(ctx_);
         for (const auto& p : installed.value_or(std::vector<packages::Summary>{})) {
           names += p.name + "\n";
         }
         if (auto m = registry->ReadManifest(ctx_, "p")) names += m->name;
         return names;
       }},
      {"deployments", ".quendal/deployments/deployments.json",
       [&](const std::string& ws) {
         std::string names;
         auto list = deployments::NewStore(ws)->List(ctx_);
         for (const auto& d : list.value_or(std::vector<deployments::Deployment>{})) {
           names += d.name + "\n";
         }
         return names;
       }},
      // Trusted, so that only the link keeps them out.
      {"local variables", ".quendal/env.json",
       [&](const std::string& ws) {
         auto env = localenv::New(ws, {.trusted = true});
         return text(env->List(ctx_)) + text(env->Effective(ctx_));
       }},
      {"variable templates", ".quendal/" + std::string(localenv::kTemplatesFile),
       [&](const std::string& ws) {
         auto env = localenv::New(ws, {.trusted = true});
         return text(localenv::ListComponentTemplates(
             *env, ws, {{.name = "api", .type = "application", .source_path = "."}}));
       }},
  };
  for (const auto& r : readers) {
    SCOPED_TRACE(r.name);
    // Where it reads at all: the files as they are written.
    const std::string copied = Copied("copy-" + std::to_string(&r - readers));
    EXPECT_NE(r.read(copied).find(kMark), std::string::npos) << "reads nothing here";
    // A link at every level below the workspace.
    std::string level;
    for (const auto& part : core::Split(r.file, "/")) {
      level = level.empty() ? part : level + "/" + part;
      SCOPED_TRACE(level);
      const std::string ws =
          Planted("ws-" + std::to_string(&r - readers) + "-" +
                      std::to_string(std::count(level.begin(), level.end(), '/')),
                  level);
      const std::string got = r.read(ws);
      EXPECT_EQ(got.find(kMark), std::string::npos) << got.substr(0, 400);
    }
  }
}

// The records of the loop mirrors the thread store made: a record reached
// through a link names no mirror folder of the store's, so pruning leaves
// the folder it would name.
TEST_F(PlantedReadLinks, LoopMirrorRecordsThroughALinkMakeNothingOurs) {
  const std::string records = ".quendal/sessions/..loop-mirrors.json";
  dir_.Write("victim/" + records, "{}\n");
  // "" for the record read where it is written, which makes the folder ours.
  for (const std::string& level :
       std::vector<std::string>{"", ".quendal", ".quendal/sessions", records}) {
    SCOPED_TRACE(level);
    const std::string ws =
        level.empty() ? Copied("ws-copy") : Planted("ws-" + std::to_string(level.size()), level);
    const std::string mirror = dir_.Mkdir(core::BaseName(ws) + "/docs/loops/" + kMirror);
    dir_.Write(core::BaseName(ws) + "/docs/loops/" + kMirror + "/goal.md", "mine");
    core::Fd fd(::open(mirror.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(core::OriginOf(fd.get()));
    jsonutil::Origins made{{kMirror, *core::OriginOf(fd.get())}};
    // What the victim's record says: that this very folder is ours.
    dir_.Write((level.empty() ? core::BaseName(ws) : "victim") + "/" + records,
               jsonutil::MarshalFile(jsonutil::Encode(made)));
    auto store = std::make_shared<docs::FileStore>(ws + "/.quendal/sessions");
    store->SetWorkspaceRoot(ws);
    ASSERT_TRUE(store->PruneLoopMirrors(ctx_));
    EXPECT_EQ(core::PathExists(mirror + "/goal.md"), !level.empty());
  }
}

}  // namespace
}  // namespace quendaldesktop
