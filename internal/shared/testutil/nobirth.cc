/*
 * Builds a small ext4 image with 128-byte inodes, loop-mounts it and confirms that a folder there
 * reports no birth time. The constructor goes step by step and stops at the first failure, leaving
 * the reason in problem_ and mounted_ false. Run gives back an error text, empty on success, which
 * feeds that reason. The destructor unmounts before the temporary folder holding the image and
 * mount point goes away.
 */
#include "internal/shared/testutil/nobirth.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "internal/shared/core/context.h"
#include "internal/shared/core/files.h"
#include "internal/shared/core/filestamp.h"
#include "internal/shared/process/process.h"
#include "internal/shared/testutil/testutil.h"

namespace testutil {
namespace {

// A program of the system, also where sbin is not on PATH.
std::string SystemProgram(const std::string& name) {
  // PATH wins; the fixed folders are tried only after it.
  if (auto found = process::LookPath(name)) return *found;
  for (const char* dir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
    const std::string p = dir + name;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

// Runs a program; "" when it ended well, else what it said.
std::string Run(std::vector<std::string> argv) {
  process::Spec s;
  s.path = argv[0];
  s.argv = std::move(argv);
  // A limit of ten minutes keeps a stuck program from hanging the test run.
  core::ScopedContext limit(
      core::WithTimeout(core::Context::Background(), std::chrono::minutes(10)));
  auto out = process::RunCapture(limit.get(), s);
  if (!out) return out.error().message();
  if (out->exit_code != 0) return s.argv[0] + ": " + out->stderr_data + out->stdout_data;
  return "";
}

}  // namespace

NoBirthTimeMount::NoBirthTimeMount() {
  if (::geteuid() != 0) {
    problem_ = "mounting a file system image needs root";
    return;
  }
  const std::string mkfs = SystemProgram("mkfs.ext4");
  const std::string mount = SystemProgram("mount");
  if (mkfs.empty() || mount.empty()) {
    problem_ = "no mkfs.ext4 or mount program on this machine";
    return;
  }
  dir_ = std::make_unique<TempDir>();
  const std::string image = dir_->Sub("ext4-128.img");
  path_ = dir_->Mkdir("mounted");
  {
    core::Fd fd(::open(image.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    // 32 << 20 is 33554432 bytes, or 32 MiB; ftruncate sets the length without writing data.
    if (!fd || ::ftruncate(fd.get(), 32 << 20) != 0) {
      problem_ = "cannot make the image";
      return;
    }
  }
  // -F makes mkfs accept a plain file instead of a block device.
  if (std::string why = Run({mkfs, "-q", "-F", "-I", "128", image}); !why.empty()) {
    problem_ = "mkfs.ext4 -I 128: " + why;
    return;
  }
  if (std::string why = Run({mount, "-o", "loop", image, path_}); !why.empty()) {
    problem_ = "cannot loop-mount the image: " + why;
    return;
  }
  mounted_ = true;
  // What the test stands on: a folder there has no birth time.
  auto origin = [&] {
    core::Fd fd(::open(path_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    return fd ? core::OriginOf(fd.get()) : std::nullopt;
  }();
  // A folder that cannot be opened or examined fails the check too.
  if (!origin || origin->born != 0) problem_ = "the kernel gives birth times on it";
  if (!problem_.empty()) mounted_ = false;
}

NoBirthTimeMount::~NoBirthTimeMount() {
  // Tests path_ rather than ok(), because a failed birth time check clears mounted_ while the
  // image is still mounted.
  if (path_.empty() || !dir_) return;
  const std::string umount = SystemProgram("umount");
  // If the plain unmount fails, for instance because the folder is busy, the lazy one detaches it
  // from the tree.
  if (!umount.empty() && !Run({umount, path_}).empty()) (void)Run({umount, "-l", path_});
}

}  // namespace testutil
