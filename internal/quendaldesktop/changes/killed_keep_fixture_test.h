// A workspace whose keep or undo a helper process runs and is killed in
// the middle of (a server killed mid-batch), for the tests of what the next
// start does with what it left.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "internal/quendaldesktop/changes/store.h"
#include "internal/shared/core/environ.h"
#include "internal/shared/core/files.h"
#include "internal/shared/process/process.h"
#include "internal/shared/testutil/testutil.h"

namespace changes {

inline constexpr int kFiles = 40;
inline constexpr int kStopAfter = 17;

inline std::string Name(int i) { return "src/f" + std::to_string(i) + ".txt"; }
inline std::string Original(int i) { return "original " + std::to_string(i) + "\n"; }
inline std::string Proposed(int i) { return "proposed " + std::to_string(i) + "\n"; }

class KilledKeepTest : public ::testing::Test {
 protected:
  KilledKeepTest()
      : ws_(top_.Mkdir("ws")),
        app_(top_.Sub("app")),
        store_(ws_ + "/.quendal/sessions", ws_, app_) {}

  std::string Ws(const std::string& rel) const { return ws_ + "/" + rel; }
  std::string Read(const std::string& rel) const { return testutil::ReadFileOrEmpty(Ws(rel)); }

  // Runs the helper over the workspace until it stops midway (a server in
  // the middle of a batch, holding the changes lock).
  void StopMidway(bool undo, process::Child& out) {
    const std::string exe = core::ExecutablePath();
    std::vector<std::string> env = {"QD_KEEP_HELPER_WS=" + ws_, "QD_KEEP_HELPER_APP=" + app_};
    if (undo) env.push_back("QD_KEEP_HELPER_UNDO=1");
    if (no_birth_times_) env.push_back("QD_KEEP_HELPER_NO_BIRTH_TIMES=1");
    process::Spec s;
    s.path = exe;
    s.argv = {exe, "--gtest_filter=KeepHelper.KeepsAndStopsMidway"};
    s.env = core::EnvironWith(env);
    s.stdout_fd = s.stderr_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    auto child = process::Spawn(s);
    ::close(s.stdout_fd);
    ASSERT_TRUE(child) << child.error().message();
    out = std::move(*child);
    ASSERT_TRUE(testutil::Eventually([&] { return core::PathExists(Report()); }));
    ASSERT_EQ(testutil::ReadFileOrEmpty(Report()), std::to_string(kStopAfter));
  }
  void Kill(process::Child& child) {
    child.SignalGroup(SIGKILL);
    child.Wait();
    ::unlink(Report().c_str());
  }
  // Where the helper says how far it got: beside the workspace.
  std::string Report() const { return core::DirName(ws_) + "/report"; }
  // Stops the helper midway, then kills it.
  void KillMidway(bool undo) {
    process::Child child;
    StopMidway(undo, child);
    Kill(child);
  }

  // The originals of kFiles files (every fourth a new file when `some_new`)
  // and their proposals recorded as a pending set of thread "s".
  void RecordAll(bool some_new = true) {
    std::vector<Proposal> proposals;
    for (int i = 0; i < kFiles; ++i) {
      if (!some_new || i % 4 != 3) {
        ASSERT_TRUE(core::MkdirAll(core::DirName(Ws(Name(i)))));
        ASSERT_TRUE(core::WriteFileAtomic(Ws(Name(i)), Original(i), 0644));
      }
      proposals.push_back({Name(i), Proposed(i), ""});
    }
    auto set = Reopened().RecordEdits(ctx_, "s", proposals);
    ASSERT_TRUE(set) << set.error().message();
  }
  // How many files hold the proposal.
  int Written() const {
    int n = 0;
    for (int i = 0; i < kFiles; ++i) n += Read(Name(i)) == Proposed(i);
    return n;
  }
  // Every file holds its original, a new one is absent (or, when
  // `some_new` is false, every file existed).
  void ExpectOriginals(bool some_new = true) const {
    for (int i = 0; i < kFiles; ++i) {
      if (some_new && i % 4 == 3) {
        EXPECT_FALSE(core::PathExists(Ws(Name(i)))) << Name(i);
      } else {
        EXPECT_EQ(Read(Name(i)), Original(i)) << Name(i);
      }
    }
  }

  std::string JournalPath() const { return store_.JournalPath("s"); }
  // Another server on the same folder and application folder.
  Store Reopened() const { return Store(ws_ + "/.quendal/sessions", ws_, app_); }

  testutil::TempDir top_;
  // The helper stands in for a file system without birth times too.
  bool no_birth_times_ = false;
  std::string ws_;
  std::string app_;
  Store store_;
  core::ContextPtr ctx_ = core::Context::Background();
};

}  // namespace changes
