#include "internal/quendaldesktop/provenance/provenance.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/shared/core/files.h"
#include "internal/shared/core/hash.h"
#include "internal/shared/core/strings.h"
#include "internal/shared/testutil/testutil.h"

namespace provenance {
namespace {

TEST(Provenance, AProofHoldsOnlyForTheRecordTheFolderAndTheKeyItWasMadeWith) {
  testutil::TempDir dir;
  const std::string ws = dir.Mkdir("ws");
  auto key = Key::Load(dir.Sub("app"));
  ASSERT_TRUE(key) << key.error().message();
  const Proofs here = Proofs::Of(*key, ws);
  ASSERT_FALSE(here.empty());
  const std::string proof = here.Make("job", "t1", "content");
  ASSERT_EQ(proof.size(), 64u);

  // The same folder renamed, or reached through a link, is the same folder.
  ASSERT_EQ(::rename(ws.c_str(), dir.Sub("renamed").c_str()), 0);
  ASSERT_EQ(::symlink(dir.Sub("renamed").c_str(), dir.Sub("via-link").c_str()), 0);
  EXPECT_TRUE(Proofs::Of(*key, dir.Sub("renamed")).Holds("job", "t1", "content", proof));
  EXPECT_TRUE(Proofs::Of(*key, dir.Sub("via-link")).Holds("job", "t1", "content", proof));

  // A folder at the old path, a clone elsewhere, another application folder
  // or a key of no folder prove nothing of it.
  const std::string clone = dir.Mkdir("ws");
  auto other_key = Key::Load(dir.Sub("other-app"));
  ASSERT_TRUE(other_key);
  struct Case {
    std::string name;
    Proofs proofs;
    std::string kind, id, content, proof;
  };
  const Proofs renamed = Proofs::Of(*key, dir.Sub("renamed"));
  const std::vector<Case> refused = {
      {"a folder at the old path", Proofs::Of(*key, clone), "job", "t1", "content", proof},
      {"another application folder", Proofs::Of(*other_key, dir.Sub("renamed")), "job", "t1",
       "content", proof},
      {"no key", Proofs(), "job", "t1", "content", proof},
      {"a missing folder", Proofs::Of(*key, dir.Sub("missing")), "job", "t1", "content", proof},
      {"another kind", renamed, "progress", "t1", "content", proof},
      {"another id", renamed, "job", "t2", "content", proof},
      {"other content", renamed, "job", "t1", "content ", proof},
      {"a cut proof", renamed, "job", "t1", "content", proof.substr(0, 63)},
      {"no proof", renamed, "job", "t1", "content", ""},
      // Parts are told apart by their lengths, not by where they are cut.
      {"parts cut elsewhere", renamed, "job", "t1c", "ontent", proof},
  };
  for (const auto& c : refused) {
    EXPECT_FALSE(c.proofs.Holds(c.kind, c.id, c.content, c.proof)) << c.name;
  }
  EXPECT_EQ(Proofs().Make("job", "t1", "content"), "");
}

TEST(Provenance, TheKeyIsKeptOwnerOnlyInTheApplicationsFolderAndMadeOnce) {
  testutil::TempDir dir;
  const std::string app = dir.Sub("app");
  auto first = LoadOrMakeKey(app, "provenance", "proof.key");
  ASSERT_TRUE(first) << first.error().message();
  auto again = LoadOrMakeKey(app, "provenance", "proof.key");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  struct stat st;
  ASSERT_EQ(::stat((app + "/provenance").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((app + "/provenance/proof.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A damaged key is said so and never silently replaced.
  dir.Write("app/provenance/proof.key", "short\n", 0600);
  auto damaged = LoadOrMakeKey(app, "provenance", "proof.key");
  ASSERT_FALSE(damaged);
  EXPECT_NE(damaged.error().message().find("damaged"), std::string::npos);
  EXPECT_EQ(testutil::ReadFileOrEmpty(app + "/provenance/proof.key"), "short\n");

  // A link in place of the folder is not followed.
  testutil::TempDir other;
  const std::string linked = other.Mkdir("app");
  ASSERT_EQ(::symlink(other.Mkdir("elsewhere").c_str(), (linked + "/provenance").c_str()), 0);
  EXPECT_FALSE(LoadOrMakeKey(linked, "provenance", "proof.key"));
  EXPECT_EQ(testutil::ReadFileOrEmpty(other.Sub("elsewhere/proof.key")), "");
}

TEST(Provenance, QuestionKeysNameWhatWasAsked) {
  EXPECT_EQ(QuestionKey("job", "t1", "a"), QuestionKey("job", "t1", "a"));
  EXPECT_NE(QuestionKey("job", "t1", "a"), QuestionKey("job", "t1", "b"));
  EXPECT_NE(QuestionKey("job", "t1", "a"), QuestionKey("job", "t1a", ""));
}

// A proof made before proofs named the folder by its identity's name (by
// device and inode) still holds, for that folder only.
TEST(Provenance, AnEarlierVersionsProofStillHolds) {
  testutil::TempDir dir;
  const std::string ws = dir.Mkdir("ws");
  auto key = Key::Load(dir.Sub("app"));
  ASSERT_TRUE(key);
  auto folder = FolderOf(ws);
  ASSERT_TRUE(folder);
  auto part = [](std::string_view p) { return std::to_string(p.size()) + ":" + std::string(p); };
  const std::string earlier = core::HexEncode(
      (*key)->Mac("quendal proof 1\n" + part("job") +
                  part(std::to_string(folder->device) + ":" + std::to_string(folder->inode)) +
                  part("t1") + part("content")));
  EXPECT_TRUE(Proofs::Of(*key, ws).Holds("job", "t1", "content", earlier));
  EXPECT_FALSE(Proofs::Of(*key, ws).Holds("job", "t1", "other", earlier));
  EXPECT_FALSE(Proofs::Of(*key, dir.Mkdir("clone")).Holds("job", "t1", "content", earlier));
  // What is made now is the identity's own proof.
  EXPECT_NE(Proofs::Of(*key, ws).Make("job", "t1", "content"), earlier);
}

// The name the application's folder keeps a workspace's records under is
// its identity's: the same for every path to the folder, another for a
// copy or a folder made later at the path. Stored folders are named so:
// the form does not change.
TEST(Provenance, RecordsAreNamedByTheFoldersIdentity) {
  EXPECT_EQ(FolderName({.device = 0x801, .inode = 0x10, .born = 0x500}), "i10-b500");
  EXPECT_EQ(FolderName({.device = 0x801, .inode = 0x10, .born = 0}), "d801-i10");
  EXPECT_TRUE(SameFolder({1, 10, 500}, {2, 10, 500}));
  EXPECT_FALSE(SameFolder({1, 10, 500}, {1, 10, 501}));
  EXPECT_FALSE(SameFolder({1, 10, 0}, {2, 10, 0}));

  testutil::TempDir dir;
  const std::string ws = dir.Mkdir("ws");
  const std::string name = RecordsName(ws);
  EXPECT_EQ(name, FolderName(*FolderOf(ws)));
  ASSERT_EQ(::rename(ws.c_str(), dir.Sub("renamed").c_str()), 0);
  ASSERT_EQ(::symlink(dir.Sub("renamed").c_str(), dir.Sub("via-link").c_str()), 0);
  EXPECT_EQ(RecordsName(dir.Sub("renamed")), name);
  EXPECT_EQ(RecordsName(dir.Sub("via-link")), name);
  EXPECT_EQ(RecordsName(dir.Sub("via-link/")), name);
  EXPECT_NE(RecordsName(dir.Mkdir("ws")), name);
  // A folder that cannot be looked at is named by its path, as before.
  EXPECT_EQ(RecordsName(dir.Sub("missing")), PathRecordsName(dir.Sub("missing")));
  EXPECT_EQ(PathRecordsName(dir.Sub("missing")),
            core::SHA256Hex(core::RealOrCleanPath(dir.Sub("missing"))).substr(0, 32));
}

// What an earlier version kept under a path's name is carried to the
// identity's name once; nothing is overwritten or lost, also when both
// are there.
TEST(Provenance, RecordsKeptUnderAnEarlierNameAreCarriedWithoutLosingAny) {
  testutil::TempDir dir;
  const std::string store = dir.Mkdir("app/store");
  ASSERT_EQ(::chmod(store.c_str(), 0700), 0);
  auto read = [&](const std::string& rel) { return testutil::ReadFileOrEmpty(store + "/" + rel); };

  // A file: moved.
  dir.Write("app/store/old.json", "old record");
  ASSERT_TRUE(AdoptEarlier(store, "old.json", "new.json"));
  EXPECT_EQ(read("new.json"), "old record");
  EXPECT_FALSE(core::PathExists(store + "/old.json"));
  // Both files there: both stay as they are.
  dir.Write("app/store/old.json", "older record");
  ASSERT_TRUE(AdoptEarlier(store, "old.json", "new.json"));
  EXPECT_EQ(read("new.json"), "old record");
  EXPECT_EQ(read("old.json"), "older record");

  // A folder: moved whole.
  dir.Write("app/store/old/a.json", "a");
  dir.Write("app/store/old/builds/d1/Dockerfile", "FROM a");
  ASSERT_TRUE(AdoptEarlier(store, "old", "new"));
  EXPECT_EQ(read("new/a.json"), "a");
  EXPECT_EQ(read("new/builds/d1/Dockerfile"), "FROM a");
  EXPECT_FALSE(core::PathExists(store + "/old"));
  // Both folders there: what the new one lacks is carried, what both have
  // stays in each.
  dir.Write("app/store/old/a.json", "a from before");
  dir.Write("app/store/old/b.json", "b");
  ASSERT_TRUE(AdoptEarlier(store, "old", "new"));
  EXPECT_EQ(read("new/a.json"), "a");
  EXPECT_EQ(read("new/b.json"), "b");
  EXPECT_EQ(read("old/a.json"), "a from before");
  EXPECT_FALSE(core::PathExists(store + "/old/b.json"));

  // Nothing to carry: no error.
  EXPECT_TRUE(AdoptEarlier(store, "none", "new"));
  EXPECT_TRUE(AdoptEarlier(dir.Sub("app/missing"), "old", "new"));
  // A folder others can write is not ours to move things in.
  dir.Write("app/open/old.json", "x");
  ASSERT_EQ(::chmod(dir.Sub("app/open").c_str(), 0777), 0);
  EXPECT_FALSE(AdoptEarlier(dir.Sub("app/open"), "old.json", "new.json"));
  EXPECT_EQ(testutil::ReadFileOrEmpty(dir.Sub("app/open/old.json")), "x");
  // Nor one reached through a link.
  ASSERT_EQ(::symlink(store.c_str(), dir.Sub("app/linked").c_str()), 0);
  dir.Write("app/store/other.json", "y");
  EXPECT_FALSE(AdoptEarlier(dir.Sub("app/linked"), "other.json", "moved.json"));
  EXPECT_EQ(read("other.json"), "y");
}

}  // namespace
}  // namespace provenance
