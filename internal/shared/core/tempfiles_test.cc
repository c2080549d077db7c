/*
 * Checks the shape of the temporary names and that each whole-file write reports its name to the
 * recorder through a matching pair of Naming and Done calls. The second test sets a recorder that
 * lives on its own stack, writes one file twice, and judges the collected calls only after the
 * recorder is unset.
 */
#include "internal/shared/core/tempfiles.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "internal/shared/core/files.h"
#include "internal/shared/testutil/testutil.h"

namespace core {
namespace {

TEST(TempFiles, NamesBesideTheFileTheyReplace) {
  std::string made = AtomicTempName("settings.json");
  EXPECT_TRUE(made.starts_with(".settings.json.tmp-")) << made;
  EXPECT_EQ(made.size(), std::string(".settings.json.tmp-").size() + 8);
  EXPECT_NE(AtomicTempName("settings.json"), made);
  std::string path = AtomicTempPath("/x/settings.json");
  EXPECT_EQ(DirName(path), "/x");
  EXPECT_TRUE(BaseName(path).starts_with(".settings.json.tmp-")) << path;
}

// Every whole-file write tells the recorder the temporary name it gives
// before the name exists (while it may, a kill leaves it), with the very
// file and folder, and that it is gone once it is.
TEST(TempFiles, EveryWholeFileWriteRecordsItsTemporaryNameWhileItExists) {
  struct Seen : TempNameRecorder {
    struct Call {
      uint64_t token;
      std::string name;
      bool dir_ok, file_ok;
      bool done = false;
    };
    std::vector<Call> calls;
    ino_t folder = 0;
    uint64_t Naming(int dir, int fd, std::string_view name) override {
      struct stat ds, fs;
      // The inode number identifies the folder whichever descriptor the write opened it with.
      bool dir_ok = ::fstat(dir, &ds) == 0 && ds.st_ino == folder;
      bool file_ok = ::fstat(fd, &fs) == 0 && S_ISREG(fs.st_mode);
      // The token is the call's position counted from 1: the first write gets 1, and Done finds it
      // at calls[0].
      calls.push_back({calls.size() + 1, std::string(name), dir_ok, file_ok});
      return calls.size();
    }
    void Done(uint64_t token) override {
      ASSERT_TRUE(token >= 1 && token <= calls.size());
      auto& c = calls[token - 1];
      EXPECT_FALSE(c.done);
      c.done = true;
    }
  } seen;
  testutil::TempDir dir;
  struct stat st;
  ASSERT_EQ(::stat(dir.path().c_str(), &st), 0);
  // Must be known before the first write, since Naming compares against it.
  seen.folder = st.st_ino;
  SetTempNameRecorder(&seen);
  auto written = WriteFileAtomic(dir.Sub("settings.json"), "{}\n", 0600);
  auto again = WriteFileAtomic(dir.Sub("settings.json"), "{\"a\": 1}\n", 0600);
  // Unset before the ASSERTs below can return early, as the global pointer must not outlive
  // `seen`.
  SetTempNameRecorder(nullptr);
  ASSERT_TRUE(written && again);
  ASSERT_EQ(seen.calls.size(), 2u);
  for (const auto& c : seen.calls) {
    EXPECT_TRUE(c.name.starts_with(".settings.json.tmp-")) << c.name;
    EXPECT_TRUE(c.dir_ok && c.file_ok) << c.name;
    EXPECT_TRUE(c.done) << c.name;
    EXPECT_FALSE(PathExists(dir.Sub(c.name))) << c.name;
  }
  EXPECT_EQ(ReadFile(dir.Sub("settings.json")).value_or(""), "{\"a\": 1}\n");
}

}  // namespace
}  // namespace core
