// Test helper: a folder on a file system that keeps no birth times.
#pragma once

#include <memory>
#include <string>

namespace testutil {

class TempDir;

// ext4 made with 128-byte inodes (as ext3 and old ext4 file systems are)
// keeps no birth time, and gives a folder made after another was removed
// the same inode: a small image of one, loop-mounted for the test. Only
// root can mount one: elsewhere ok() is false, problem() says why, and
// tests skip.
class NoBirthTimeMount {
 public:
  NoBirthTimeMount();
  ~NoBirthTimeMount();  // unmounted, the image removed
  NoBirthTimeMount(const NoBirthTimeMount&) = delete;
  NoBirthTimeMount& operator=(const NoBirthTimeMount&) = delete;

  bool ok() const { return mounted_; }
  const std::string& problem() const { return problem_; }
  // The mounted folder.
  const std::string& path() const { return path_; }

 private:
  std::unique_ptr<TempDir> dir_;
  std::string path_;
  std::string problem_;
  bool mounted_ = false;
};

}  // namespace testutil
