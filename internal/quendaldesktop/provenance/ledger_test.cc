#include "internal/quendaldesktop/provenance/ledger.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "internal/shared/core/files.h"
#include "internal/shared/testutil/testutil.h"

namespace provenance {
namespace {

using Standing = Ledger::Standing;

// A child that waits until it is killed, known by its identity.
class Child {
 public:
  Child() {
    pid_ = ::fork();
    if (pid_ == 0) {
      for (;;) ::pause();
    }
    // Its identity shows from the fork on.
    auto p = ProcessOf(pid_);
    EXPECT_TRUE(p);
    if (p) who_ = *p;
  }
  ~Child() { End(); }
  // Ends and reaps it: it runs no more.
  void End() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }
  const Process& who() const { return who_; }

 private:
  pid_t pid_ = 0;
  Process who_;
};

TEST(Ledger, ARecordActsOnlyInTheStateTheProgramGaveItLast) {
  testutil::TempDir dir;
  const std::string ws = dir.Mkdir("ws");
  const std::string app = dir.Mkdir("app");
  auto ledger = Ledger::Open(app, ws);

  EXPECT_EQ(ledger->Stand("job", "t/1", "q1").standing, Standing::kUnknown);
  ASSERT_TRUE(ledger->Move("job", "t/1", "", "q1").value());
  // A record made now that the ledger holds already is no new record.
  EXPECT_FALSE(ledger->Move("job", "t/1", "", "q1").value());
  ledger->Saved("job", "t/1", "q1");
  EXPECT_EQ(ledger->Stand("job", "t/1", "q1").standing, Standing::kCurrent);

  ASSERT_TRUE(ledger->Move("job", "t/1", "q1", "r1").value());
  ledger->Saved("job", "t/1", "r1");
  struct Case {
    std::string state;
    Standing want;
  };
  for (const auto& c : std::vector<Case>{{"r1", Standing::kCurrent},
                                         {"q1", Standing::kMovedOn},
                                         {"other", Standing::kMovedOn},
                                         {"", Standing::kMovedOn}}) {
    EXPECT_EQ(ledger->Stand("job", "t/1", c.state).standing, c.want) << c.state;
  }
  // Only from where it stands.
  EXPECT_FALSE(ledger->Move("job", "t/1", "q1", "r2").value());
  EXPECT_EQ(ledger->Stand("job", "t/1", "r1").standing, Standing::kCurrent);

  // Ended: no state of it acts again, and it moves no more.
  ASSERT_TRUE(ledger->Move("job", "t/1", "r1", "", "done").value());
  for (const std::string state : {"q1", "r1", ""}) {
    auto look = ledger->Stand("job", "t/1", state);
    EXPECT_EQ(look.standing, Standing::kEnded) << state;
    EXPECT_EQ(look.ended, "done");
  }
  EXPECT_FALSE(ledger->Move("job", "t/1", "r1", "q2").value());
  // The user's word sets it again.
  ASSERT_TRUE(ledger->Set("job", "t/1", "q3"));
  EXPECT_EQ(ledger->Stand("job", "t/1", "q3").standing, Standing::kCurrent);
  EXPECT_EQ(ledger->Stand("job", "t/1", "q1").standing, Standing::kMovedOn);

  // Kinds and ids are told apart.
  EXPECT_EQ(ledger->Stand("run", "t/1", "q3").standing, Standing::kUnknown);
  EXPECT_EQ(ledger->Stand("job", "t/2", "q3").standing, Standing::kUnknown);

  // Kept in the application's folder, owner-only, and found by a later
  // process through a renamed folder.
  struct stat st {};
  ASSERT_EQ(::stat(ledger->path().c_str(), &st), 0) << ledger->path();
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(core::DirName(ledger->path()).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::rename(ws.c_str(), dir.Sub("renamed").c_str()), 0);
  Child later;
  auto again = Ledger::OpenAs(app, dir.Sub("renamed"), later.who());
  EXPECT_EQ(again->Stand("job", "t/1", "q3").standing, Standing::kCurrent);
  EXPECT_EQ(again->Stand("job", "t/1", "q1").standing, Standing::kMovedOn);
}

// A move is written before the record that shows it is saved. When the
// record never got it, the state before still counts once the mover is
// gone, or in its own process until the record is saved; while another
// process that runs is in the middle of it, the record is that one's.
TEST(Ledger, AMoveThatNeverReachedTheRecordLeavesTheStateBeforeIt) {
  testutil::TempDir dir;
  const std::string ws = dir.Mkdir("ws");
  const std::string app = dir.Mkdir("app");
  auto here = Ledger::OpenAs(app, ws, ThisProcess());
  ASSERT_TRUE(here->Move("job", "t/1", "", "q1").value());
  here->Saved("job", "t/1", "q1");

  // This process: a save that failed leaves the record as it was.
  ASSERT_TRUE(here->Move("job", "t/1", "q1", "r1").value());
  EXPECT_EQ(here->Stand("job", "t/1", "q1").standing, Standing::kCurrent);
  EXPECT_EQ(here->Stand("job", "t/1", "r1").standing, Standing::kCurrent);
  // Once the record is saved, the state before is an older copy.
  here->Saved("job", "t/1", "r1");
  EXPECT_EQ(here->Stand("job", "t/1", "q1").standing, Standing::kMovedOn);
  EXPECT_FALSE(here->Move("job", "t/1", "q1", "r9").value());

  // Another process, while it runs: in the middle of its move.
  Child other;
  auto there = Ledger::OpenAs(app, ws, other.who());
  ASSERT_TRUE(there->Move("job", "t/1", "r1", "q2").value());
  auto look = here->Stand("job", "t/1", "r1");
  EXPECT_EQ(look.standing, Standing::kElsewhere);
  EXPECT_TRUE(look.elsewhere);
  EXPECT_FALSE(here->Move("job", "t/1", "r1", "x").value());
  EXPECT_EQ(here->Stand("job", "t/1", "q2").standing, Standing::kCurrent);
  EXPECT_TRUE(here->Stand("job", "t/1", "q2").elsewhere);

  // Gone (killed before its record was saved): the state before counts.
  other.End();
  look = here->Stand("job", "t/1", "r1");
  EXPECT_EQ(look.standing, Standing::kCurrent);
  EXPECT_FALSE(look.elsewhere);
  ASSERT_TRUE(here->Move("job", "t/1", "r1", "q3").value());
  EXPECT_EQ(here->Stand("job", "t/1", "q2").standing, Standing::kMovedOn);

  // Ending what this process moved last, whatever the record holds.
  EXPECT_TRUE(here->EndMine("job", "t/1", "done"));
  EXPECT_EQ(here->Stand("job", "t/1", "q3").standing, Standing::kEnded);
  Child third;
  auto theirs = Ledger::OpenAs(app, ws, third.who());
  ASSERT_TRUE(theirs->Move("job", "t/2", "", "a").value());
  ASSERT_TRUE(here->EndMine("job", "t/2", "done"));
  EXPECT_EQ(here->Stand("job", "t/2", "a").standing, Standing::kCurrent)
      << "what another process moved last is not this one's to end";
}

TEST(Ledger, IsBoundedAndADamagedOneProvesNothing) {
  testutil::TempDir dir;
  const std::string ws = dir.Mkdir("ws");
  const std::string app = dir.Mkdir("app");
  auto ledger = Ledger::OpenAs(app, ws, ThisProcess());
  constexpr size_t kBound = 8;
  ledger->SetMaxActsForTesting(kBound);
  // An ended record older than all, and a current one: past the bound the
  // ended ones go first.
  ASSERT_TRUE(ledger->Move("job", "t/ended", "", "a").value());
  ASSERT_TRUE(ledger->Move("job", "t/ended", "a", "", "done").value());
  ASSERT_TRUE(ledger->Move("job", "t/keep", "", "k").value());
  for (size_t i = 0; i < kBound; ++i) {
    ASSERT_TRUE(ledger->Move("job", "t/" + std::to_string(i), "", "s").value());
  }
  EXPECT_EQ(ledger->Stand("job", "t/ended", "a").standing, Standing::kUnknown);
  EXPECT_EQ(ledger->Stand("job", "t/keep", "k").standing, Standing::kUnknown)
      << "past the bound, the oldest go next";
  EXPECT_EQ(ledger->Stand("job", "t/0", "s").standing, Standing::kCurrent);
  EXPECT_EQ(ledger->Stand("job", "t/7", "s").standing, Standing::kCurrent);

  ASSERT_TRUE(core::WriteFileAtomic(ledger->path(), "{not json", 0600));
  Child later;
  auto reread = Ledger::OpenAs(app, ws, later.who());
  EXPECT_EQ(reread->Stand("job", "t/0", "s").standing, Standing::kUnknown);
}

}  // namespace
}  // namespace provenance
