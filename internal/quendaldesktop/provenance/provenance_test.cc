#include "internal/quendaldesktop/provenance/provenance.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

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

}  // namespace
}  // namespace provenance
