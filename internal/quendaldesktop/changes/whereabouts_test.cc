// A keep killed midway belongs to the folder, not to the path it was
// opened through: the next start finishes or rolls it back when the folder
// was renamed or moved, is opened through a bind mount, or is open in two
// windows through two mounts. A journal that is not the folder's by
// identity (an earlier version's in the thread's folder, the previous
// release's named by an old path) holds the sets it wrote until the user
// has the originals put back; none of them is lost.
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>

#include "internal/quendaldesktop/changes/killed_keep_fixture_test.h"
#include "internal/quendaldesktop/provenance/provenance.h"
#include "internal/shared/core/filestamp.h"
#include "internal/shared/core/removal.h"
#include "internal/shared/core/strings.h"
#include "internal/shared/jsonutil/json.h"
#include "internal/shared/testutil/nobirth.h"

namespace changes {
namespace {

using namespace std::chrono_literals;

// What a careful user runs into: the program dies in the middle of a
// keep, the folder is renamed or moved, and the next start is on the new
// path. Whatever the user then does with the set, no original is lost.
TEST_F(KilledKeepTest, AKilledKeepIsRolledBackWhereverTheFolderIsFoundNext) {
  struct Case {
    std::string name;
    std::string to;  // below the test's folder
    bool discard;    // then discards the set instead of keeping and undoing it
  } cases[] = {
      {"renamed", "ws-renamed", false},
      {"renamed, then discarded", "ws-renamed-again", true},
      {"moved into another folder", "elsewhere/deeper/project", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordAll();
    KillMidway(/*undo=*/false);
    ASSERT_EQ(Written(), kStopAfter);

    ASSERT_TRUE(core::MkdirAll(core::DirName(top_.Sub(c.to))));
    ASSERT_EQ(::rename(ws_.c_str(), top_.Sub(c.to).c_str()), 0) << std::strerror(errno);
    ws_ = top_.Sub(c.to);

    Store reopened = Reopened();
    ASSERT_TRUE(reopened.Recover(ctx_));
    ExpectOriginals();
    EXPECT_FALSE(core::PathExists(JournalPath()));
    // The thread's changes say so.
    ChangesNotes notes;
    auto list = reopened.List(ctx_, "s", &notes);
    ASSERT_TRUE(list) << list.error().message();
    EXPECT_EQ(list->back().status, "pending");
    EXPECT_TRUE(notes.interrupted.empty());
    ASSERT_EQ(notes.recovered.size(), 1u);
    EXPECT_EQ(notes.recovered[0].restored.size(), static_cast<size_t>(kStopAfter));
    EXPECT_TRUE(notes.recovered[0].left.empty());

    if (c.discard) {
      ASSERT_TRUE(reopened.DiscardAll(ctx_, "s"));
    } else {
      ASSERT_TRUE(reopened.KeepAll(ctx_, "s"));
      ASSERT_EQ(Written(), kFiles);
      std::vector<LeftFile> left;
      ASSERT_TRUE(reopened.UndoAll(ctx_, "s", &left));
      EXPECT_TRUE(left.empty());
    }
    ExpectOriginals();
  }
}

// Which folder a journal was written for: its inode and birth time (or
// the program's mark), so a device number given anew after a reboot does
// not matter and a folder made later on a reused inode is another; without
// either, device and inode.
TEST(SameFolder, ByInodeAndBirthElseByDeviceAndInode) {
  struct Case {
    core::FileOrigin a, b;
    bool same;
  } cases[] = {
      {{1, 10, 500}, {1, 10, 500}, true},
      {{1, 10, 500}, {2, 10, 500}, true},   // the device renumbered
      {{1, 10, 500}, {1, 10, 501}, false},  // the inode reused
      {{1, 10, 500}, {1, 11, 500}, false},
      {{1, 10, 0}, {1, 10, 0}, true},
      {{1, 10, 0}, {2, 10, 0}, false},
      // One without a birth time cannot show it is the folder with one.
      {{1, 10, 0}, {1, 10, 500}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SameFolder(c.a, c.b), c.same)
        << c.a.device << "/" << c.a.inode << "/" << c.a.born << " vs " << c.b.device << "/"
        << c.b.inode << "/" << c.b.born;
  }
}

// ---- Journals that are not this folder's by identity -----------------------

// The journal as an earlier version wrote it: the same record, without the
// thread and the root it was written for.
jsonutil::Json EarlierRecord(const std::string& journal) {
  auto record = jsonutil::Parse(testutil::ReadFileOrEmpty(journal));
  EXPECT_TRUE(record) << journal;
  if (!record) return {};
  record->erase("thread");
  record->erase("root");
  return *record;
}

// Every way a keep, undo or discard could change the set.
std::vector<std::pair<std::string, core::Status>> EveryChange(Store& store,
                                                              const std::string& set_id) {
  auto status = [](const auto& r) -> core::Status {
    if (r) return {};
    return std::unexpected(r.error());
  };
  auto ctx = core::Context::Background();
  return {
      {"keep", status(store.Keep(ctx, "s", set_id))},
      {"keep all", status(store.KeepAll(ctx, "s"))},
      {"discard all", status(store.DiscardAll(ctx, "s"))},
      {"keep path", status(store.KeepPath(ctx, "s", Name(1)))},
      {"discard path", status(store.DiscardPath(ctx, "s", Name(1)))},
  };
}

// An earlier version kept its journal in the thread's folder. Killed there
// in the middle of a keep and upgraded, the folder opens with that
// journal: nothing is put back from it unasked, the set reads
// "interrupted" and no keep or discard changes it, and on the user's yes
// the originals come back (a file the user edited since stays theirs).
// Keeping and undoing then loses nothing.
TEST_F(KilledKeepTest, AnEarlierVersionsJournalHoldsTheSetUntilTheOriginalsAreBack) {
  RecordAll();
  auto recorded = Reopened().List(ctx_, "s");
  ASSERT_TRUE(recorded);
  const std::string set_id = recorded->back().id;
  KillMidway(/*undo=*/false);
  const std::string found = Ws(".quendal/sessions/s/changes-journal.json");
  ASSERT_TRUE(core::WriteFileAtomic(found, jsonutil::MarshalFile(EarlierRecord(JournalPath()))));
  ASSERT_TRUE(core::RemoveTree(app_));  // the earlier version kept nothing there
  ASSERT_TRUE(core::WriteFileAtomic(Ws(Name(0)), "the user's edit\n"));
  const std::string changes_file = Read(".quendal/sessions/s/changes.json");

  testutil::StderrCapture log;
  Store reopened = Reopened();
  ASSERT_TRUE(reopened.Recover(ctx_));
  EXPECT_EQ(Written(), kStopAfter - 1) << "nothing put back unasked";
  EXPECT_TRUE(core::Contains(log.Text(), found)) << log.Text();

  ChangesNotes notes;
  auto list = reopened.List(ctx_, "s", &notes);
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].status, "interrupted");
  ASSERT_EQ(notes.interrupted.size(), 1u);
  const InterruptedJournal shown = notes.interrupted[0];
  EXPECT_EQ(shown.source, "workspace");
  EXPECT_EQ(shown.journal, found);
  EXPECT_EQ(shown.sets, std::vector<std::string>{set_id});
  // Every path whose original is not on disk, and what the answer does
  // there.
  ASSERT_EQ(shown.files.size(), static_cast<size_t>(kStopAfter));
  for (int i = 0; i < kStopAfter; ++i) {
    SCOPED_TRACE(Name(i));
    EXPECT_EQ(shown.files[i].path, Name(i));
    EXPECT_EQ(shown.files[i].action, i == 0 ? "left" : i % 4 == 3 ? "removed" : "put back");
  }

  for (const auto& [name, got] : EveryChange(reopened, set_id)) {
    ASSERT_FALSE(got) << name;
    EXPECT_TRUE(got.error().Is(kErrInterrupted)) << name << ": " << got.error().message();
    EXPECT_TRUE(core::Contains(got.error().message(), found)) << got.error().message();
  }
  EXPECT_EQ(Written(), kStopAfter - 1);
  EXPECT_EQ(Read(".quendal/sessions/s/changes.json"), changes_file);

  std::vector<LeftFile> left;
  EXPECT_FALSE(reopened.RestoreInterrupted(ctx_, "s", "not the journal shown", &left));
  EXPECT_EQ(Written(), kStopAfter - 1);
  auto back = reopened.RestoreInterrupted(ctx_, "s", shown.id, &left);
  ASSERT_TRUE(back) << back.error().message();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].path, Name(0));
  EXPECT_EQ(Read(Name(0)), "the user's edit\n");
  for (int i = 1; i < kFiles; ++i) {
    if (i % 4 == 3) {
      EXPECT_FALSE(core::PathExists(Ws(Name(i)))) << Name(i);
    } else {
      EXPECT_EQ(Read(Name(i)), Original(i)) << Name(i);
    }
  }
  EXPECT_EQ((*back)[0].status, "pending");
  EXPECT_TRUE(core::PathExists(found)) << "the folder's own file stays where it is";

  // Answered for this folder: the next start does not ask again, and the
  // set keeps and undoes from the originals.
  Store again = Reopened();
  ASSERT_TRUE(again.Recover(ctx_));
  ChangesNotes after;
  ASSERT_TRUE(again.List(ctx_, "s", &after));
  EXPECT_TRUE(after.interrupted.empty());
  ASSERT_TRUE(core::WriteFileAtomic(Ws(Name(0)), Original(0)));
  ASSERT_TRUE(again.KeepAll(ctx_, "s"));
  EXPECT_EQ(Written(), kFiles);
  ASSERT_TRUE(again.UndoAll(ctx_, "s"));
  ExpectOriginals();
}

// The previous release named the journal's folder by the workspace's real
// path and recorded no root. A path cannot show that the folder there now
// is the one it was written for: on the same path, as after a rename, it
// is found by the files it wrote and waits for the user's word.
TEST_F(KilledKeepTest, APreviousReleasesJournalNamedByThePath) {
  for (bool renamed : {false, true}) {
    SCOPED_TRACE(renamed ? "renamed" : "on the same path");
    RecordAll();
    KillMidway(/*undo=*/false);
    const std::string legacy = app_ + "/" + PathStateFolderFor(ws_) + "/s.journal.json";
    ASSERT_TRUE(core::MkdirAll(core::DirName(legacy), 0700));
    ASSERT_TRUE(
        core::WriteFileAtomic(legacy, jsonutil::MarshalFile(EarlierRecord(JournalPath())), 0600));
    ASSERT_EQ(::unlink(JournalPath().c_str()), 0);
    if (renamed) {
      ASSERT_EQ(::rename(ws_.c_str(), top_.Sub("renamed").c_str()), 0);
      ws_ = top_.Sub("renamed");
    } else {
      // While a process of that release still holds its lock, its journal
      // is its own.
      auto living = ChangesLock::TryTake(app_, PathStateFolderFor(ws_));
      ASSERT_TRUE(living && *living);
      ASSERT_TRUE(Reopened().Recover(ctx_));
      EXPECT_EQ(Written(), kStopAfter);
      EXPECT_TRUE(core::PathExists(legacy));
    }

    Store reopened = Reopened();
    ASSERT_TRUE(reopened.Recover(ctx_));
    ChangesNotes notes;
    auto list = reopened.List(ctx_, "s", &notes);
    ASSERT_TRUE(list) << list.error().message();
    EXPECT_EQ(Written(), kStopAfter);
    EXPECT_TRUE(notes.recovered.empty());
    ASSERT_EQ(notes.interrupted.size(), 1u);
    EXPECT_EQ(notes.interrupted[0].source, "application");
    EXPECT_EQ(notes.interrupted[0].journal, legacy);
    if (!renamed) {
      EXPECT_TRUE(core::Contains(notes.interrupted[0].reason, "named it by the folder's path"))
          << notes.interrupted[0].reason;
    }
    EXPECT_EQ(list->back().status, "interrupted");
    auto kept = reopened.KeepAll(ctx_, "s");
    ASSERT_FALSE(kept);
    EXPECT_TRUE(kept.error().Is(kErrInterrupted)) << kept.error().message();
    ASSERT_TRUE(reopened.RestoreInterrupted(ctx_, "s", notes.interrupted[0].id, nullptr));
    ExpectOriginals();
    ASSERT_TRUE(reopened.KeepAll(ctx_, "s"));
    ASSERT_TRUE(reopened.UndoAll(ctx_, "s"));
    ExpectOriginals();
  }
}

// A rollback that cannot be done at the start (a folder on the way was
// swapped for a link out of the workspace) does not hide the thread: its set reads
// "interrupted", nothing changes it, and once the way is clear the user's
// answer puts the originals back and the journal goes.
TEST_F(KilledKeepTest, ARollbackThatFailsAtTheStartWaitsForTheUser) {
  RecordAll();
  KillMidway(/*undo=*/false);
  const std::string outside = top_.Sub("outside");
  ASSERT_EQ(::rename(Ws("src").c_str(), outside.c_str()), 0);
  ASSERT_EQ(::symlink(outside.c_str(), Ws("src").c_str()), 0);

  Store reopened = Reopened();
  EXPECT_TRUE(reopened.Recover(ctx_));
  ChangesNotes notes;
  auto list = reopened.List(ctx_, "s", &notes);
  ASSERT_TRUE(list) << list.error().message();
  EXPECT_EQ(list->back().status, "interrupted");
  ASSERT_EQ(notes.interrupted.size(), 1u);
  EXPECT_EQ(notes.interrupted[0].journal, JournalPath());
  EXPECT_TRUE(core::Contains(notes.interrupted[0].reason, "could not be rolled back"))
      << notes.interrupted[0].reason;
  EXPECT_FALSE(reopened.KeepAll(ctx_, "s"));
  auto discarded = reopened.DiscardAll(ctx_, "s");
  ASSERT_FALSE(discarded);
  EXPECT_TRUE(discarded.error().Is(kErrInterrupted)) << discarded.error().message();

  EXPECT_EQ(testutil::ReadFileOrEmpty(outside + "/f0.txt"), Proposed(0)) << "nothing written out";
  ASSERT_EQ(::unlink(Ws("src").c_str()), 0);
  ASSERT_EQ(::rename(outside.c_str(), Ws("src").c_str()), 0);
  ASSERT_EQ(Written(), kStopAfter);
  ASSERT_TRUE(reopened.RestoreInterrupted(ctx_, "s", notes.interrupted[0].id, nullptr));
  ExpectOriginals();
  EXPECT_FALSE(core::PathExists(JournalPath()));
  ASSERT_TRUE(reopened.KeepAll(ctx_, "s"));
  ASSERT_TRUE(reopened.UndoAll(ctx_, "s"));
  ExpectOriginals();
}

// ---- Where the file system keeps no birth times ----------------------------

class NoBirthTimesTest : public KilledKeepTest {
 protected:
  ~NoBirthTimesTest() override { provenance::SetNoBirthTimesForTesting(false); }

  // The workspace on ext4 with 128-byte inodes (root only; skips
  // elsewhere), or on the test's own file system with its birth times
  // left out (`simulated`).
  void PlaceWorkspace(bool simulated) {
    simulated_ = simulated;
    if (simulated) {
      provenance::SetNoBirthTimesForTesting(true);
      no_birth_times_ = true;
      return;
    }
    mount_ = std::make_unique<testutil::NoBirthTimeMount>();
    if (!mount_->ok()) GTEST_SKIP() << mount_->problem();
    // Below a folder of its own: ext4 spreads the folders of its top
    // level over its groups, and gives one made below another the lowest
    // free inode of that folder's group, the one just freed.
    ws_ = mount_->path() + "/area/ws";
    ASSERT_TRUE(core::MkdirAll(ws_));
  }

  // The folder goes and another comes at its place on the same inode: on
  // ext4 with small inodes the folder made next below the same folder gets
  // the inode that was freed; simulated, the folder is emptied where it
  // is. `fill` fills it.
  void ReplaceFolder(const std::function<void()>& fill) {
    auto before = provenance::FolderOf(ws_);
    ASSERT_TRUE(before);
    if (simulated_) {
      testutil::Sh("find " + ws_ + " -mindepth 1 -delete");
    } else {
      testutil::Sh("rm -rf " + ws_ + " && mkdir " + ws_);
    }
    auto after = provenance::FolderOf(ws_);
    ASSERT_TRUE(after);
    ASSERT_EQ(after->inode, before->inode) << "the new folder got another inode";
    ASSERT_EQ(after->device, before->device);
    fill();
  }

  // What the folder holds now, kept beside it (outside the file system it
  // is on): what a clone of its repository, or an archive of it, brings.
  std::string Save(bool with_mark) {
    const std::string saved = top_.Sub("saved.tar");
    testutil::Sh("tar -C " + ws_ + " -cf " + saved +
                 (with_mark ? "" : " --exclude=./.quendal/folder-mark") + " .");
    return saved;
  }
  void Unpack(const std::string& saved) {
    // A change time of its own for what is unpacked, however coarse the
    // clock the file system keeps (whole seconds on small inodes).
    const int64_t second = core::StampClock() / 1000000000;
    while (core::StampClock() / 1000000000 == second) ::usleep(10000);
    testutil::Sh("tar -C " + ws_ + " -xpf " + saved);
  }

  // The keep the kill cut short waits for the user's word: nothing was
  // put back, the set reads "interrupted", and on the user's yes the
  // originals come back.
  void ExpectAskedNotRolledBack() {
    Store reopened = Reopened();
    ASSERT_TRUE(reopened.Recover(ctx_));
    EXPECT_EQ(Written(), kStopAfter) << "rolled back over the folder now there";
    ChangesNotes notes;
    auto list = reopened.List(ctx_, "s", &notes);
    ASSERT_TRUE(list) << list.error().message();
    EXPECT_TRUE(notes.recovered.empty());
    ASSERT_EQ(notes.interrupted.size(), 1u);
    EXPECT_EQ(list->back().status, "interrupted");
    ASSERT_TRUE(reopened.RestoreInterrupted(ctx_, "s", notes.interrupted[0].id, nullptr));
    ExpectOriginals();
  }

  std::unique_ptr<testutil::NoBirthTimeMount> mount_;
  bool simulated_ = false;
};

// The keep of a folder that is gone is not rolled back over the folder
// made at its place on the same inode, whose files hold what the keep
// wrote (a clone of the same repository): it waits for the user's word.
TEST_F(NoBirthTimesTest, AKilledKeepOfAGoneFolderIsNotRolledBackOverTheNextOnItsInode) {
  PlaceWorkspace(/*simulated=*/false);
  if (IsSkipped()) return;
  RecordAll();
  KillMidway(/*undo=*/false);
  ASSERT_EQ(Written(), kStopAfter);
  const std::string saved = Save(/*with_mark=*/false);
  ReplaceFolder([&] { Unpack(saved); });
  ExpectAskedNotRolledBack();
}

// The folder's mark tells it apart where no birth time does: the folder
// itself (renamed, too) is rolled back at the next start, and neither a
// new folder on its inode nor the folder unpacked again from an archive
// that carries the mark is.
TEST_F(NoBirthTimesTest, TheMarkTellsTheFolderFromTheNextOnItsInode) {
  enum class Then { kReopened, kRenamed, kNewFolder, kUnpacked };
  struct Case {
    std::string name;
    bool simulated;
    Then then;
  } cases[] = {
      {"reopened", true, Then::kReopened},
      {"renamed", true, Then::kRenamed},
      {"a new folder on its inode", true, Then::kNewFolder},
      {"unpacked again from an archive of it", true, Then::kUnpacked},
      {"reopened, ext4 with small inodes", false, Then::kReopened},
      {"a new folder on its inode, ext4 with small inodes", false, Then::kNewFolder},
      {"unpacked again, ext4 with small inodes", false, Then::kUnpacked},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    provenance::SetNoBirthTimesForTesting(false);
    mount_.reset();
    // A folder and an application folder of its own.
    ws_ = top_.Sub("ws-" + std::to_string(&c - cases));
    app_ = top_.Sub("app-" + std::to_string(&c - cases));
    ASSERT_TRUE(core::MkdirAll(ws_));
    PlaceWorkspace(c.simulated);
    if (IsSkipped()) return;
    auto marked = provenance::MarkFolder(ws_);
    ASSERT_TRUE(marked) << marked.error().message();
    RecordAll();
    KillMidway(/*undo=*/false);
    ASSERT_EQ(Written(), kStopAfter);
    switch (c.then) {
      case Then::kReopened:
        break;
      case Then::kRenamed:
        ASSERT_EQ(::rename(ws_.c_str(), (ws_ + "-renamed").c_str()), 0);
        ws_ += "-renamed";
        break;
      case Then::kNewFolder: {
        const std::string saved = Save(/*with_mark=*/false);
        ReplaceFolder([&] { Unpack(saved); });
        break;
      }
      case Then::kUnpacked: {
        const std::string saved = Save(/*with_mark=*/true);
        ReplaceFolder([&] { Unpack(saved); });
        break;
      }
    }
    if (c.then == Then::kReopened || c.then == Then::kRenamed) {
      ASSERT_TRUE(Reopened().Recover(ctx_));
      ExpectOriginals();
      EXPECT_FALSE(core::PathExists(Reopened().JournalPath("s")));
    } else {
      ExpectAskedNotRolledBack();
    }
  }
}

// ---- Through a bind mount --------------------------------------------------

// Run by the tests below as the first process of a user and mount namespace
// of its own: binds the workspace (QD_BIND_FROM) onto another folder
// (QD_BIND_AT) and opens it there, as a second start (or a second window)
// reaching the folder through another mount.
TEST(BindMountHelper, OpensTheFolderThroughABindMount) {
  const char* from = std::getenv("QD_BIND_FROM");
  const char* at = std::getenv("QD_BIND_AT");
  const char* app = std::getenv("QD_BIND_APP");
  const char* action = std::getenv("QD_BIND_ACTION");
  if (!from || !at || !app || !action) GTEST_SKIP() << "started by the bind-mount tests";
  ASSERT_EQ(::mount(from, at, nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
  const std::string ws = at;
  Store store(ws + "/.quendal/sessions", ws, app);
  auto ctx = core::Context::Background();
  if (std::string_view(action) == "recover, keep and undo") {
    ASSERT_TRUE(store.Recover(ctx));
    for (int i = 0; i < kFiles; ++i) {
      if (i % 4 == 3) {
        EXPECT_FALSE(core::PathExists(ws + "/" + Name(i))) << Name(i);
      } else {
        EXPECT_EQ(testutil::ReadFileOrEmpty(ws + "/" + Name(i)), Original(i)) << Name(i);
      }
    }
    auto kept = store.KeepAll(ctx, "s");
    ASSERT_TRUE(kept) << kept.error().message();
    auto undone = store.UndoAll(ctx, "s");
    ASSERT_TRUE(undone) << undone.error().message();
  } else {
    // A second window while the first is keeping: it waits for the same
    // lock, and gives up once its request ends, rolling nothing back.
    ASSERT_TRUE(store.Recover(ctx));
    auto cancelled = core::WithCancel(ctx);
    cancelled.second();
    auto list = store.List(cancelled.first, "s");
    ASSERT_FALSE(list);
    EXPECT_TRUE(list.error().Is(kErrBusy)) << list.error().message();
    auto kept = store.KeepAll(cancelled.first, "s");
    ASSERT_FALSE(kept);
    EXPECT_TRUE(kept.error().Is(kErrBusy)) << kept.error().message();
  }
}

class BindMountTest : public KilledKeepTest {
 protected:
  // Runs the helper with `action` in namespaces of its own; skips the test
  // where the kernel refuses them.
  void ThroughABindMount(const std::string& action) {
    auto unshare = process::LookPath("unshare");
    if (!unshare) GTEST_SKIP() << "no unshare program to make a user and mount namespace";
    const std::vector<std::string> ns = {*unshare, "--user", "--map-root-user", "--mount"};
    core::ScopedContext limit(core::WithTimeout(core::Context::Background(), 10min));
    process::Spec probe;
    probe.path = *unshare;
    probe.argv = ns;
    probe.argv.push_back("/bin/true");
    auto can = process::RunCapture(limit.get(), probe);
    if (!can || can->exit_code != 0) {
      GTEST_SKIP() << "the kernel refuses a user and mount namespace, where the test would "
                      "bind-mount the folder: "
                   << (can ? can->stderr_data : can.error().message());
    }
    const std::string at = top_.Mkdir("mounted");
    process::Spec s;
    s.path = *unshare;
    s.argv = ns;
    s.argv.insert(s.argv.end(), {core::ExecutablePath(),
                                 "--gtest_filter=BindMountHelper.OpensTheFolderThroughABindMount"});
    s.env = core::EnvironWith({"QD_BIND_FROM=" + ws_, "QD_BIND_AT=" + at, "QD_BIND_APP=" + app_,
                               "QD_BIND_ACTION=" + action});
    auto run = process::RunCapture(limit.get(), s);
    ASSERT_TRUE(run) << run.error().message();
    EXPECT_EQ(run->exit_code, 0) << run->stdout_data << run->stderr_data;
    EXPECT_TRUE(core::Contains(run->stdout_data, "[  PASSED  ] 1 test"))
        << run->stdout_data << run->stderr_data;
  }
};

TEST_F(BindMountTest, AKilledKeepIsRolledBackThroughABindMount) {
  RecordAll();
  KillMidway(/*undo=*/false);
  ASSERT_EQ(Written(), kStopAfter);
  ThroughABindMount("recover, keep and undo");
  if (IsSkipped()) return;
  ExpectOriginals();
}

// Two windows on one folder through two mounts share one lock: the second
// neither rolls back nor writes while the first keeps, and once the first
// is gone its journal is rolled back whole.
TEST_F(BindMountTest, TwoWindowsThroughTwoMountsShareOneLock) {
  RecordAll();
  process::Child first;
  StopMidway(/*undo=*/false, first);
  ThroughABindMount("busy");
  if (IsSkipped()) {
    Kill(first);
    return;
  }
  EXPECT_EQ(Written(), kStopAfter) << "nothing rolled back or written under the living keep";
  Kill(first);
  ASSERT_TRUE(Reopened().Recover(ctx_));
  ExpectOriginals();
}

}  // namespace
}  // namespace changes
