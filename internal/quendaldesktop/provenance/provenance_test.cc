#include "internal/quendaldesktop/provenance/provenance.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <thread>

#include "internal/shared/core/files.h"
#include "internal/shared/core/filestamp.h"
#include "internal/shared/core/hash.h"
#include "internal/shared/core/ownplace.h"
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

  // A key folder or file that is not the user's alone is refused, and
  // nothing is read from it or made in it.
  struct Refused {
    std::string name;
    std::function<bool(const std::string& app)> plant;  // false: cannot here
  };
  passwd* nobody = ::getpwnam("nobody");
  const std::vector<Refused> refused = {
      {"a key others can read",
       [](const std::string& app) {
         return ::chmod((app + "/provenance/proof.key").c_str(), 0644) == 0;
       }},
      {"a key others can write",
       [](const std::string& app) {
         return ::chmod((app + "/provenance/proof.key").c_str(), 0622) == 0;
       }},
      {"a key folder others can write",
       [](const std::string& app) { return ::chmod((app + "/provenance").c_str(), 0777) == 0; }},
      {"a key of another user",
       [&](const std::string& app) {
         return ::geteuid() == 0 && nobody &&
                ::chown((app + "/provenance/proof.key").c_str(), nobody->pw_uid, nobody->pw_gid) ==
                    0;
       }},
      {"a key folder another user made first",
       [&](const std::string& app) {
         return ::geteuid() == 0 && nobody &&
                ::chown((app + "/provenance").c_str(), nobody->pw_uid, nobody->pw_gid) == 0;
       }},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.name);
    testutil::TempDir each;
    const std::string at = each.Sub("app");
    ASSERT_TRUE(LoadOrMakeKey(at, "provenance", "proof.key"));
    if (!r.plant(at)) continue;  // another user's: only root can give a file away
    auto loaded = LoadOrMakeKey(at, "provenance", "proof.key");
    ASSERT_FALSE(loaded);
    EXPECT_TRUE(loaded.error().Is(core::kErrNotOurs)) << loaded.error().message();
    EXPECT_FALSE(Key::Load(at));
  }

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

// A proof made over device and inode alone (as earlier versions made
// them) holds no more: a folder made later on the same inode has both.
TEST(Provenance, AProofOverDeviceAndInodeAloneHoldsNoMore) {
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
  EXPECT_FALSE(Proofs::Of(*key, ws).Holds("job", "t1", "content", earlier));
  // What is made now holds.
  EXPECT_TRUE(Proofs::Of(*key, ws).Holds("job", "t1", "content",
                                         Proofs::Of(*key, ws).Make("job", "t1", "content")));
}

// Where the file system keeps no birth time, the mark the program writes
// in the folder tells it from a folder made later at its place: the same
// folder renamed or reached through a link keeps its identity; emptied and
// filled again (what a new folder on the same inode is), or unpacked again
// from an archive that carries the mark, it has another. Without a mark of
// the program's (none yet, a link, a folder or other text in its place)
// the identity is weak: no proof is made over it, and MarkFolder writes
// over nothing that holds the name.
TEST(Provenance, WithoutBirthTimesTheMarkTellsAFolderFromOneMadeLaterAtItsPlace) {
  SetNoBirthTimesForTesting(true);
  struct Reset {
    ~Reset() { SetNoBirthTimesForTesting(false); }
  } reset;
  testutil::TempDir dir;
  auto key = Key::Load(dir.Sub("app"));
  ASSERT_TRUE(key);
  auto empty = [](const std::string& ws) { testutil::Sh("find " + ws + " -mindepth 1 -delete"); };
  struct Case {
    std::string name;
    std::function<std::string(const std::string& ws)> then;  // gives the folder's path now
    bool same;
  };
  const std::vector<Case> cases = {
      {"renamed",
       [&](const std::string& ws) {
         EXPECT_EQ(::rename(ws.c_str(), (ws + "-renamed").c_str()), 0);
         return ws + "-renamed";
       },
       true},
      {"reached through a link",
       [&](const std::string& ws) {
         EXPECT_EQ(::symlink(ws.c_str(), (ws + "-link").c_str()), 0);
         return ws + "-link";
       },
       true},
      {"emptied and filled again",
       [&](const std::string& ws) {
         empty(ws);
         dir.Write(core::BaseName(ws) + "/a.txt", "new\n");
         return ws;
       },
       false},
      {"emptied and unpacked from an archive of itself",
       [&](const std::string& ws) {
         testutil::Sh("tar -C " + ws + " -cf " + ws + ".tar .");
         empty(ws);
         // A change time of its own for what is unpacked, however coarse
         // the clock the file system keeps.
         const int64_t now = core::StampClock() / 1000000000;
         while (core::StampClock() / 1000000000 == now) ::usleep(10000);
         testutil::Sh("tar -C " + ws + " -xpf " + ws + ".tar");
         return ws;
       },
       false},
      {"its mark copied back with the same text",
       [&](const std::string& ws) {
         const std::string text = testutil::ReadFileOrEmpty(ws + "/.quendal/folder-mark");
         EXPECT_EQ(::unlink((ws + "/.quendal/folder-mark").c_str()), 0);
         dir.Write(core::BaseName(ws) + "/.quendal/folder-mark", text);
         return ws;
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string ws = dir.Mkdir("ws-" + std::to_string(&c - cases.data()));
    auto unmarked = FolderOf(ws);
    ASSERT_TRUE(unmarked);
    EXPECT_FALSE(Identified(*unmarked));
    EXPECT_TRUE(Proofs::Of(*key, ws).empty());
    auto marked = MarkFolder(ws);
    ASSERT_TRUE(marked) << marked.error().message();
    ASSERT_TRUE(Identified(*marked));
    EXPECT_EQ(marked->inode, unmarked->inode);
    EXPECT_EQ(RecordsName(ws).substr(0, RecordsName(ws).find('-')),
              FolderName(*marked).substr(0, FolderName(*marked).find('-')));
    EXPECT_NE(FolderName(*marked).find("-m"), std::string::npos) << FolderName(*marked);
    const std::string proof = Proofs::Of(*key, ws).Make("job", "t1", "content");
    ASSERT_FALSE(proof.empty());
    EXPECT_EQ(*FolderOf(ws), *marked) << "read again";

    const std::string now = c.then(ws);
    auto after = FolderOf(now);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->inode, marked->inode) << "the same inode throughout";
    EXPECT_EQ(SameFolder(*after, *marked), c.same);
    EXPECT_EQ(RecordsName(now) == FolderName(*marked), c.same);
    EXPECT_EQ(Proofs::Of(*key, now).Holds("job", "t1", "content", proof), c.same);
    if (!c.same) {
      // Marked again, it is a folder of its own.
      auto again = MarkFolder(now);
      ASSERT_TRUE(again) << again.error().message();
      EXPECT_FALSE(SameFolder(*again, *marked));
    }
  }

  // What cannot be the program's mark leaves the identity weak, and
  // nothing is written over it.
  struct Planted {
    std::string name;
    std::function<void(const std::string& ws)> plant;
  };
  const std::vector<Planted> planted = {
      {"a link to a mark elsewhere",
       [&](const std::string& ws) {
         dir.Write("elsewhere/folder-mark", std::string(32, 'a') + "\n");
         ASSERT_TRUE(core::MkdirAll(ws + "/.quendal"));
         ASSERT_EQ(::symlink(dir.Sub("elsewhere/folder-mark").c_str(),
                             (ws + "/.quendal/folder-mark").c_str()),
                   0);
       }},
      {".quendal a link",
       [&](const std::string& ws) {
         dir.Write("elsewhere-q/folder-mark", std::string(32, 'b') + "\n");
         ASSERT_EQ(::symlink(dir.Sub("elsewhere-q").c_str(), (ws + "/.quendal").c_str()), 0);
       }},
      {"a folder of the mark's name",
       [&](const std::string& ws) { ASSERT_TRUE(core::MkdirAll(ws + "/.quendal/folder-mark")); }},
      {"a pipe of the mark's name (read without waiting)",
       [&](const std::string& ws) {
         ASSERT_TRUE(core::MkdirAll(ws + "/.quendal"));
         ASSERT_EQ(::mkfifo((ws + "/.quendal/folder-mark").c_str(), 0644), 0);
       }},
      {"other text",
       [&](const std::string& ws) {
         dir.Write(core::BaseName(ws) + "/.quendal/folder-mark", "not a mark\n");
       }},
  };
  for (const auto& p : planted) {
    SCOPED_TRACE(p.name);
    const std::string ws = dir.Mkdir("planted-" + std::to_string(&p - planted.data()));
    p.plant(ws);
    auto folder = FolderOf(ws);
    ASSERT_TRUE(folder);
    EXPECT_FALSE(Identified(*folder));
    EXPECT_FALSE(MarkFolder(ws));
    EXPECT_TRUE(Proofs::Of(*key, ws).empty());
  }
  EXPECT_EQ(testutil::ReadFileOrEmpty(dir.Sub("planted-4/.quendal/folder-mark")), "not a mark\n");
  EXPECT_EQ(testutil::ReadFileOrEmpty(dir.Sub("elsewhere/folder-mark")),
            std::string(32, 'a') + "\n");

  // Where the file system keeps birth times nothing is written.
  SetNoBirthTimesForTesting(false);
  const std::string plain = dir.Mkdir("plain");
  auto born = MarkFolder(plain);
  ASSERT_TRUE(born);
  if (Identified(*FolderOf(dir.path()))) {
    EXPECT_FALSE(core::PathExists(plain + "/.quendal"));
  }
}

// Two windows opening a folder at once mark it once: both find the same
// identity, and the folder holds one mark.
TEST(Provenance, TwoOpeningsAtOnceMarkTheFolderOnce) {
  SetNoBirthTimesForTesting(true);
  struct Reset {
    ~Reset() { SetNoBirthTimesForTesting(false); }
  } reset;
  testutil::TempDir dir;
  for (int round = 0; round < 20; ++round) {
    const std::string ws = dir.Mkdir("ws-" + std::to_string(round));
    std::optional<core::Result<Folder>> a, b;
    {
      std::jthread first([&] { a = MarkFolder(ws); });
      std::jthread second([&] { b = MarkFolder(ws); });
    }
    ASSERT_TRUE(*a) << a->error().message();
    ASSERT_TRUE(*b) << b->error().message();
    EXPECT_EQ(**a, **b);
    EXPECT_EQ(**a, *FolderOf(ws));
    EXPECT_EQ(testutil::Sh("ls -A " + ws + "/.quendal"), "folder-mark\n");
  }
}

// An answer about a folder is kept for that folder: the same folder
// renamed, or opened after a restart, has it; a folder made later at its
// path, a copy of it, or another question has none.
TEST(Provenance, AnAnswerIsKeptForTheFolderNotItsPath) {
  for (bool no_birth_times : {false, true}) {
    SCOPED_TRACE(no_birth_times ? "no birth times" : "birth times");
    SetNoBirthTimesForTesting(no_birth_times);
    struct Reset {
      ~Reset() { SetNoBirthTimesForTesting(false); }
    } reset;
    testutil::TempDir dir;
    const std::string app = dir.Sub("app");
    const std::string ws = dir.Mkdir("ws");
    {
      Answers answers(app);
      EXPECT_EQ(answers.Get(ws, "repoConfigTrust"), std::nullopt);
      ASSERT_TRUE(answers.Set(ws, "repoConfigTrust", true));
      EXPECT_EQ(answers.Get(ws, "repoConfigTrust"), true);
      EXPECT_EQ(answers.Get(ws, "other"), std::nullopt);
    }
    // After a restart, and renamed.
    ASSERT_EQ(::rename(ws.c_str(), dir.Sub("renamed").c_str()), 0);
    Answers restarted(app);
    EXPECT_EQ(restarted.Get(dir.Sub("renamed"), "repoConfigTrust"), true);
    // A folder at the old path, and the folder emptied and filled again
    // (on its own inode).
    dir.Mkdir("ws");
    EXPECT_EQ(restarted.Get(ws, "repoConfigTrust"), std::nullopt);
    testutil::Sh("find " + dir.Sub("renamed") + " -mindepth 1 -delete");
    EXPECT_EQ(restarted.Get(dir.Sub("renamed"), "repoConfigTrust"),
              no_birth_times ? std::nullopt : std::optional<bool>(true));
    // Kept owner-only, named by the identity, the path inside for whoever
    // reads it.
    struct stat st;
    ASSERT_EQ(::stat((app + "/answers").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // Without an application folder: for this process only.
    Answers in_memory("");
    const std::string other = dir.Mkdir("other");
    ASSERT_TRUE(in_memory.Set(other, "repoConfigTrust", false));
    EXPECT_EQ(in_memory.Get(other, "repoConfigTrust"), false);
  }
}

// A folder whose answers cannot be kept by an identity that tells it apart
// is asked again: nothing is kept, and the reason is said.
TEST(Provenance, AnAnswerAboutAFolderThatCannotBeToldApartIsNotKept) {
  SetNoBirthTimesForTesting(true);
  struct Reset {
    ~Reset() { SetNoBirthTimesForTesting(false); }
  } reset;
  testutil::TempDir dir;
  const std::string ws = dir.Mkdir("ws");
  ASSERT_TRUE(core::MkdirAll(ws + "/.quendal/folder-mark"));
  Answers answers(dir.Sub("app"));
  auto kept = answers.Set(ws, "repoConfigTrust", true);
  ASSERT_FALSE(kept);
  EXPECT_NE(kept.error().message().find("could not be told from it"), std::string::npos)
      << kept.error().message();
  EXPECT_EQ(answers.Get(ws, "repoConfigTrust"), std::nullopt);
}

// The name the application's folder keeps a workspace's records under is
// its identity's: the same for every path to the folder, another for a
// copy or a folder made later at the path. Stored folders are named so:
// the form does not change.
TEST(Provenance, RecordsAreNamedByTheFoldersIdentity) {
  EXPECT_EQ(FolderName({.device = 0x801, .inode = 0x10, .born = 0x500}), "i10-b500");
  EXPECT_EQ(FolderName({.device = 0x801, .inode = 0x10, .born = 0}), "d801-i10");
  EXPECT_EQ(FolderName({.device = 0x801,
                        .inode = 0x10,
                        .born = static_cast<int64_t>((uint64_t{1} << 63) | 0xabc)}),
            "i10-mabc");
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
