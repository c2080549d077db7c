// Files and folders no process may write, root included: the immutable
// attribute (tests run as root, which folder and file modes do not stop).
// Tests that need it skip where the file system or the process cannot set
// it (Unwritable::Supported).
#pragma once

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

namespace testutil {

class Unwritable {
 public:
  // Each path (file or folder) is made unwritable until the object dies.
  explicit Unwritable(std::vector<std::string> paths) {
    for (auto& p : paths) {
      if (!set(p, true)) {
        ok_ = false;
        continue;
      }
      done_.push_back(std::move(p));
    }
  }
  ~Unwritable() {
    for (auto it = done_.rbegin(); it != done_.rend(); ++it) set(*it, false);
  }
  Unwritable(const Unwritable&) = delete;
  Unwritable& operator=(const Unwritable&) = delete;

  // Every path was made unwritable.
  bool ok() const { return ok_; }

  // Whether this process can make a file of `dir` unwritable.
  static bool Supported(const std::string& dir) {
    const std::string probe = dir + "/.unwritable-probe";
    int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    ::close(fd);
    bool ok = false;
    {
      Unwritable u({probe});
      ok = u.ok() && ::unlink(probe.c_str()) != 0;
    }
    ::unlink(probe.c_str());
    return ok;
  }

 private:
  static bool set(const std::string& path, bool on) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    int flags = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (ok) {
      flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
      ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return ok;
  }

  std::vector<std::string> done_;
  bool ok_ = true;
};

}  // namespace testutil
