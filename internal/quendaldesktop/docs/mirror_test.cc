#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <tuple>

#include "internal/quendaldesktop/docs/names.h"
#include "internal/quendaldesktop/docs/store.h"
#include "internal/shared/core/uuid.h"
#include "internal/shared/jsonutil/json.h"
#include "internal/shared/testutil/testutil.h"

namespace docs {
namespace {

namespace fs = std::filesystem;

class MirrorTest : public ::testing::Test {
 protected:
  MirrorTest() : store_(tmp_.Sub(".quendal/sessions")) { store_.SetWorkspaceRoot(tmp_.path()); }
  core::ContextPtr ctx() { return core::Context::Background(); }
  std::string Read(const std::string& rel) { return testutil::ReadFileOrEmpty(tmp_.Sub(rel)); }
  bool Exists(const std::string& rel) { return fs::exists(fs::symlink_status(tmp_.Sub(rel))); }
  Session Create(const std::string& goal) { return store_.CreateSession(ctx(), goal).value(); }
  std::string Loop(const std::string& id) { return "docs/loops/" + id; }

  testutil::TempDir tmp_;
  FileStore store_;
};

TEST_F(MirrorTest, MirrorsOnlyLoopDocuments) {
  Session s = Create("Ship it");
  EXPECT_EQ(LoopDocsRelDir(s.id), Loop(s.id));
  EXPECT_EQ(Read(Loop(s.id) + "/goal.md"), "# Goal\n\nShip it\n");
  std::string readme = Read(Loop(s.id) + "/README.md");
  EXPECT_TRUE(readme.starts_with("# Loop thread\n\nZorvak Tidewell mirrors **only** the files"));
  EXPECT_EQ(std::count(readme.begin(), readme.end(), '\n'), 11);

  struct Case {
    std::string name;
    bool mirrored;
  };
  const Case cases[] = {
      {"chunks.md", true},    {"round-1.md", true}, {"ROUND-12.MD", true},
      {"Goal.MD", true},      {"plan.md", false},   {"summary.md", false},
      {"round-1.txt", false}, {"rounds.md", false}, {"loop-progress.json", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shouldMirrorLoopDoc(c.name), c.mirrored) << c.name;
    ASSERT_TRUE(store_.SaveDoc(ctx(), s.id, c.name, "v1 " + c.name));
    ASSERT_TRUE(store_.SaveDoc(ctx(), s.id, c.name, "v2 " + c.name));
    EXPECT_EQ(Exists(Loop(s.id) + "/" + c.name), c.mirrored) << c.name;
    if (c.mirrored) {
      EXPECT_EQ(Read(Loop(s.id) + "/" + c.name), "v2 " + c.name);
    }
  }

  // An existing README is never rewritten; a removed one comes back.
  tmp_.Write(Loop(s.id) + "/README.md", "mine");
  ASSERT_TRUE(store_.SaveDoc(ctx(), s.id, "round-2.md", "x"));
  EXPECT_EQ(Read(Loop(s.id) + "/README.md"), "mine");
  fs::remove(tmp_.Sub(Loop(s.id) + "/README.md"));
  ASSERT_TRUE(store_.SaveDoc(ctx(), s.id, "round-2.md", "y"));
  EXPECT_EQ(Read(Loop(s.id) + "/README.md"), readme);

  // Without a workspace root nothing is mirrored.
  FileStore bare(tmp_.Sub("elsewhere"));
  auto other = bare.CreateSession(ctx(), "no mirror");
  ASSERT_TRUE(other);
  EXPECT_FALSE(Exists(Loop(other->id)));
}

TEST_F(MirrorTest, NeverWritesThroughLinkedFolders) {
  std::string outside = tmp_.Mkdir("outside");
  struct Case {
    std::string name;
    std::string link;  // made a link to `outside` before the save
  };
  const Case cases[] = {{"docs", "docs"}, {"loops", "docs/loops"}, {"thread", "thread"}};
  for (const auto& c : cases) {
    fs::remove_all(tmp_.Sub("docs"));
    fs::remove_all(outside);
    fs::create_directories(outside);
    Session s = store_.CreateSession(ctx(), "linked " + c.name).value();
    fs::remove_all(tmp_.Sub("docs"));
    std::string link = c.link == "thread" ? Loop(s.id) : c.link;
    fs::create_directories(tmp_.Sub(link).substr(0, tmp_.Sub(link).rfind('/')));
    fs::create_directory_symlink(outside, tmp_.Sub(link));
    ASSERT_TRUE(store_.SaveDoc(ctx(), s.id, "chunks.md", "plan")) << c.name;
    EXPECT_TRUE(fs::is_empty(outside)) << c.name;
    EXPECT_EQ(testutil::ReadFileOrEmpty(store_.SessionDir(s.id) + "/chunks.md"), "plan");
  }
}

TEST_F(MirrorTest, PruneRemovesOnlyOwnMirrorsOfGoneThreads) {
  Session live = Create("live");
  Session archived = Create("archived");
  Session gone = Create("gone");
  Session broken = Create("broken record");
  Session extra = Create("user added a file");
  Session nested = Create("user added a folder");
  Session linked = Create("mirror replaced by a link");
  Session remade = Create("mirror made again by someone else");
  ASSERT_TRUE(store_.SetArchived(ctx(), archived.id, true));
  // Archiving with loop docs off already removed it; put it back.
  ASSERT_TRUE(store_.SaveDoc(ctx(), archived.id, "goal.md", "again"));
  for (const auto& s : {gone, extra, nested, linked, remade}) {
    fs::remove_all(store_.SessionDir(s.id));
  }
  // The same files in a folder the store did not make (a checkout of a
  // repository that committed them): the bytes match, the folder is not ours.
  const std::string remade_goal = Read(Loop(remade.id) + "/goal.md");
  fs::remove_all(tmp_.Sub(Loop(remade.id)));
  tmp_.Write(Loop(remade.id) + "/goal.md", remade_goal);
  tmp_.Write(".quendal/sessions/" + broken.id + "/session.json", "{oops");
  tmp_.Write(Loop(extra.id) + "/notes.txt", "user notes");
  tmp_.Mkdir(Loop(nested.id) + "/drafts");
  std::string outside = tmp_.Write("outside/goal.md", "not ours");
  fs::remove_all(tmp_.Sub(Loop(linked.id)));
  fs::create_directory_symlink(tmp_.Sub("outside"), tmp_.Sub(Loop(linked.id)));
  tmp_.Write("docs/loops/design-notes/goal.md", "user folder with a mirrored name");
  // A mirror of a thread never seen here: a name that looks like ours.
  std::string stray_id = core::NewUUID();
  tmp_.Write(Loop(stray_id) + "/round-1.md", "mirror of a thread never seen here");

  struct Expect {
    std::string id;
    bool kept_off;  // keepLoopDocs off
  };
  const Expect expect[] = {
      {live.id, true},  {archived.id, false}, {gone.id, false},  {broken.id, true},
      {extra.id, true}, {nested.id, true},    {linked.id, true}, {"design-notes", true},
      {stray_id, true}, {remade.id, true},
  };

  store_.SetKeepLoopDocs(true);
  ASSERT_TRUE(store_.PruneLoopMirrors(ctx()));
  for (const auto& e : expect) {
    bool archived_case = e.id == archived.id;
    EXPECT_EQ(Exists(Loop(e.id)), e.kept_off || archived_case) << "keep on: " << e.id;
  }

  store_.SetKeepLoopDocs(false);
  ASSERT_TRUE(store_.PruneLoopMirrors(ctx()));
  for (const auto& e : expect) EXPECT_EQ(Exists(Loop(e.id)), e.kept_off) << e.id;
  EXPECT_EQ(testutil::ReadFileOrEmpty(outside), "not ours");
  EXPECT_EQ(Read(Loop(extra.id) + "/notes.txt"), "user notes");
  EXPECT_EQ(Read(Loop(extra.id) + "/goal.md"), "# Goal\n\nuser added a file\n");
}

TEST_F(MirrorTest, PruneLeavesLinkedLoopsFolderAndUnknownThreadsAlone) {
  // docs/loops is a link into another tree holding mirror-like folders.
  std::string gone_id = core::NewUUID();
  std::string other = tmp_.Write("other-tree/" + gone_id + "/goal.md", "elsewhere");
  Create("makes the sessions folder");
  fs::remove_all(tmp_.Sub("docs"));
  fs::create_directories(tmp_.Sub("docs"));
  fs::create_directory_symlink(tmp_.Sub("other-tree"), tmp_.Sub("docs/loops"));
  ASSERT_TRUE(store_.PruneLoopMirrors(ctx()));
  EXPECT_EQ(testutil::ReadFileOrEmpty(other), "elsewhere");

  // The same with docs itself linked.
  fs::remove_all(tmp_.Sub("docs"));
  tmp_.Mkdir("linked-docs/loops");
  std::string inner = tmp_.Write("linked-docs/loops/" + gone_id + "/goal.md", "elsewhere");
  fs::create_directory_symlink(tmp_.Sub("linked-docs"), tmp_.Sub("docs"));
  ASSERT_TRUE(store_.PruneLoopMirrors(ctx()));
  EXPECT_EQ(testutil::ReadFileOrEmpty(inner), "elsewhere");

  // A workspace without any sessions folder proves nothing gone.
  testutil::TempDir fresh;
  std::string committed = fresh.Write("docs/loops/" + gone_id + "/goal.md", "from git");
  FileStore clone(fresh.Sub(".quendal/sessions"));
  clone.SetWorkspaceRoot(fresh.path());
  ASSERT_TRUE(clone.PruneLoopMirrors(ctx()));
  EXPECT_EQ(testutil::ReadFileOrEmpty(committed), "from git");

  // Without a workspace root, or without docs/loops, there is nothing to do.
  FileStore bare(tmp_.Sub(".quendal/sessions"));
  EXPECT_TRUE(bare.PruneLoopMirrors(ctx()));
  fs::remove(tmp_.Sub("docs"));
  EXPECT_TRUE(store_.PruneLoopMirrors(ctx()));
}

TEST_F(MirrorTest, ArchiveAndDeleteRemoveOnlyOwnMirrors) {
  Session kept = Create("kept on archive");
  store_.SetKeepLoopDocs(true);
  ASSERT_TRUE(store_.SetArchived(ctx(), kept.id, true));
  EXPECT_TRUE(Exists(Loop(kept.id)));

  store_.SetKeepLoopDocs(false);
  Session dropped = Create("dropped on archive");
  ASSERT_TRUE(store_.SetArchived(ctx(), dropped.id, true));
  EXPECT_FALSE(Exists(Loop(dropped.id)));

  Session shared = Create("user keeps notes in the mirror");
  tmp_.Write(Loop(shared.id) + "/notes.md", "mine");
  ASSERT_TRUE(store_.SetArchived(ctx(), shared.id, true));
  ASSERT_TRUE(store_.DeleteSession(ctx(), shared.id));
  EXPECT_FALSE(fs::exists(store_.SessionDir(shared.id)));
  EXPECT_EQ(Read(Loop(shared.id) + "/notes.md"), "mine");

  // A thread whose mirror folder was made again elsewhere, with the same
  // files: archiving and deleting it leave that folder.
  Session remade = Create("mirror made again");
  const std::string goal = Read(Loop(remade.id) + "/goal.md");
  fs::remove_all(tmp_.Sub(Loop(remade.id)));
  tmp_.Write(Loop(remade.id) + "/goal.md", goal);
  ASSERT_TRUE(store_.SetArchived(ctx(), remade.id, true));
  ASSERT_TRUE(store_.DeleteSession(ctx(), remade.id));
  EXPECT_EQ(Read(Loop(remade.id) + "/goal.md"), goal);

  // Deleting a thread whose mirror folder is a link leaves the link target.
  Session linked = Create("linked mirror");
  std::string target = tmp_.Write("target/goal.md", "keep");
  fs::remove_all(tmp_.Sub(Loop(linked.id)));
  fs::create_directory_symlink(tmp_.Sub("target"), tmp_.Sub(Loop(linked.id)));
  ASSERT_TRUE(store_.DeleteSession(ctx(), linked.id));
  EXPECT_EQ(testutil::ReadFileOrEmpty(target), "keep");
}

// Every file below `dir` (links included, folders not) with what tells one
// version from another.
using FileVersions = std::map<std::string, std::tuple<ino_t, off_t, int64_t>>;
FileVersions VersionsBelow(const std::string& dir) {
  FileVersions out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    struct stat st;
    if (::lstat(e.path().c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    out[fs::relative(e.path(), dir).string()] = {
        st.st_ino, st.st_size, int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec};
  }
  return out;
}

// The files a create wrote (new or changed), with the new thread's id as
// "<id>".
std::set<std::string> WrittenByCreate(FileStore& store, const std::string& ws) {
  FileVersions before = VersionsBelow(ws);
  Session s = store.CreateSession(core::Context::Background(), "one more").value();
  std::set<std::string> written;
  for (const auto& [path, version] : VersionsBelow(ws)) {
    auto it = before.find(path);
    if (it != before.end() && it->second == version) continue;
    std::string shown = path;
    for (size_t at; (at = shown.find(s.id)) != std::string::npos;)
      shown.replace(at, s.id.size(), "<id>");
    written.insert(shown);
  }
  return written;
}

TEST_F(MirrorTest, MakingAThreadWritesOnlyItsOwnRecord) {
  testutil::TempDir empty_ws;
  FileStore empty(empty_ws.Sub(".quendal/sessions"));
  empty.SetWorkspaceRoot(empty_ws.path());
  // The first create makes the folders; the second is one like any other.
  (void)empty.CreateSession(ctx(), "first");
  const std::set<std::string> at_one = WrittenByCreate(empty, empty_ws.path());
  EXPECT_EQ(at_one, (std::set<std::string>{
                        ".quendal/sessions/<id>/goal.md",
                        ".quendal/sessions/<id>/session.json",
                        ".quendal/sessions/<id>/thread-memory.md",
                        ".quendal/sessions/..loop-mirrors/<id>.json",
                        "docs/loops/<id>/README.md",
                        "docs/loops/<id>/goal.md",
                    }));

  // Among many threads, a create writes the same files and rewrites none
  // of the others' (nothing grows with the number of threads).
  for (int i = 0; i < 60; ++i) Create("thread " + std::to_string(i));
  EXPECT_EQ(WrittenByCreate(store_, tmp_.path()), at_one);
}

TEST_F(MirrorTest, RecordsOfEarlierVersionsAreMovedOnFirstUse) {
  Session moved = Create("recorded by an earlier version");
  Session kept = Create("recorded too, kept");
  Session cut = Create("record cut short");
  Session linked = Create("record is a link");
  const std::string records = ".quendal/sessions/..loop-mirrors";
  // The single file earlier versions wrote, from the records written here.
  jsonutil::Json old = jsonutil::Json::object();
  for (const Session& s : {moved, kept}) {
    old[s.id] = jsonutil::Parse(Read(records + "/" + s.id + ".json")).value();
  }
  const std::string cut_text = Read(records + "/" + cut.id + ".json");
  ASSERT_FALSE(cut_text.empty());
  fs::remove_all(tmp_.Sub(records));
  tmp_.Write(".quendal/sessions/..loop-mirrors.json", jsonutil::MarshalFile(old));

  FileStore upgraded(tmp_.Sub(".quendal/sessions"));
  upgraded.SetWorkspaceRoot(tmp_.path());
  // The first use moves them: one record each, the old file gone.
  ASSERT_TRUE(upgraded.DeleteSession(ctx(), moved.id));
  EXPECT_FALSE(Exists(Loop(moved.id)));
  EXPECT_FALSE(Exists(".quendal/sessions/..loop-mirrors.json"));
  EXPECT_FALSE(Exists(records + "/" + moved.id + ".json"));
  EXPECT_EQ(jsonutil::Parse(Read(records + "/" + kept.id + ".json")).value(), old[kept.id]);

  // A record cut short, or one that is a link, reads as none: the mirror
  // is not known as the store's and stays.
  tmp_.Write(records + "/" + cut.id + ".json", cut_text.substr(0, cut_text.size() / 2));
  tmp_.Write("elsewhere.json", jsonutil::Marshal(old[kept.id]));
  fs::create_symlink(tmp_.Sub("elsewhere.json"), tmp_.Sub(records + "/" + linked.id + ".json"));
  for (const Session& s : {cut, linked}) {
    ASSERT_TRUE(upgraded.DeleteSession(ctx(), s.id));
    EXPECT_TRUE(Exists(Loop(s.id))) << s.goal;
  }
  ASSERT_TRUE(upgraded.DeleteSession(ctx(), kept.id));
  EXPECT_FALSE(Exists(Loop(kept.id)));

  // An old file that is a link is not the store's: nothing is moved from it.
  testutil::TempDir other;
  Session there = [&] {
    FileStore first(other.Sub(".quendal/sessions"));
    first.SetWorkspaceRoot(other.path());
    return first.CreateSession(ctx(), "mirror").value();
  }();
  jsonutil::Json planted = jsonutil::Json::object();
  planted[there.id] =
      jsonutil::Parse(testutil::ReadFileOrEmpty(
                          other.Sub(".quendal/sessions/..loop-mirrors/" + there.id + ".json")))
          .value();
  fs::remove_all(other.Sub(".quendal/sessions/..loop-mirrors"));
  other.Write("planted.json", jsonutil::MarshalFile(planted));
  fs::create_symlink(other.Sub("planted.json"), other.Sub(".quendal/sessions/..loop-mirrors.json"));
  FileStore reopened(other.Sub(".quendal/sessions"));
  reopened.SetWorkspaceRoot(other.path());
  ASSERT_TRUE(reopened.DeleteSession(ctx(), there.id));
  EXPECT_TRUE(fs::exists(other.Sub("docs/loops/" + there.id)));
  EXPECT_TRUE(fs::is_symlink(other.Sub(".quendal/sessions/..loop-mirrors.json")));
}

}  // namespace
}  // namespace docs
