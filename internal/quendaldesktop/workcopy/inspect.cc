// Sizing an ignored folder and looking for the workspace's own path in its
// files, to decide whether a scratch copy may copy it, link it or must leave
// it out.
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "internal/quendaldesktop/workcopy/entries.h"
#include "internal/quendaldesktop/workcopy/tree.h"
#include "internal/shared/core/files.h"

namespace workcopy {
namespace {

constexpr size_t kChunk = 64 * 1024;

struct File {
  std::string path;
  uint64_t size;
};

// Whether the file holds one of the needles, reading at most its first
// `limit` bytes.
bool fileNames(const std::string& path, const std::vector<std::string>& needles, uint64_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !core::OnlyRegularFile(st, path)) {
    ::close(fd);
    return false;
  }
  size_t longest = 0;
  for (const auto& n : needles) longest = std::max(longest, n.size());
  // Each chunk starts with the end of the one before, so a needle across
  // the boundary is found too.
  std::string buf;
  uint64_t read_total = 0;
  bool found = false;
  char chunk[kChunk];
  while (!found && read_total < limit) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    read_total += static_cast<uint64_t>(n);
    buf.append(chunk, static_cast<size_t>(n));
    for (const auto& needle : needles) {
      if (!needle.empty() && ::memmem(buf.data(), buf.size(), needle.data(), needle.size())) {
        found = true;
      }
    }
    if (buf.size() > longest) buf.erase(0, buf.size() - longest);
  }
  ::close(fd);
  return found;
}

}  // namespace

FolderFacts Inspect(const std::string& root, const std::string& rel,
                    const std::vector<std::string>& needles, uint64_t scan_budget) {
  FolderFacts facts;
  std::string path = core::JoinPath(root, rel);
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return facts;
  std::vector<File> files;
  EachEntry(fd, path, [&](const std::string& file, const struct stat& st) {
    if (!S_ISREG(st.st_mode)) return;
    // A .git file names its repository by path, and a .git folder its work
    // tree: the copy points those at its own repositories.
    if (file.ends_with("/.git") || file.find("/.git/") != std::string::npos) return;
    ++facts.files;
    facts.bytes += static_cast<uint64_t>(st.st_size);
    files.push_back({file, static_cast<uint64_t>(st.st_size)});
  });
  std::sort(files.begin(), files.end(),
            [](const File& a, const File& b) { return a.size < b.size; });
  uint64_t left = scan_budget;
  for (const auto& f : files) {
    if (f.size > left) break;
    left -= f.size;
    if (fileNames(f.path, needles, f.size)) {
      facts.names_workspace = true;
      break;
    }
  }
  return facts;
}

}  // namespace workcopy
