/*
 * Takes a snapshot of the entries in a set of folders and later names what differs. Record lists
 * each folder with what lies below it, sorted by path; ChangedSince records the same folders again
 * and steps through both lists together. Entries are compared by their metadata, never by their
 * contents.
 */
#include "internal/quendaldesktop/workcopy/watch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "internal/quendaldesktop/workcopy/entries.h"
#include "internal/shared/core/files.h"

namespace workcopy {
namespace {

int64_t nanos(const struct timespec& t) { return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec; }

Watch::Entry entryOf(const std::string& rel, const struct stat& st) {
  return Watch::Entry{.rel = rel,
                      .mode = st.st_mode,
                      .ino = st.st_ino,
                      .size = st.st_size,
                      .mtime_ns = nanos(st.st_mtim),
                      .ctime_ns = nanos(st.st_ctim)};
}

// Another inode means the entry was replaced, even if everything else matches.
bool same(const Watch::Entry& a, const Watch::Entry& b) {
  if (a.mode != b.mode || a.ino != b.ino) return false;
  // A folder's times and size change with its entries, which are named.
  if (S_ISDIR(a.mode)) return true;
  // The change time catches a file that was rewritten and then given its old modification time
  // back.
  return a.size == b.size && a.mtime_ns == b.mtime_ns && a.ctime_ns == b.ctime_ns;
}

}  // namespace

Watch Record(const std::string& ws, std::vector<std::string> folders) {
  Watch w;
  w.folders = std::move(folders);
  for (const auto& rel : w.folders) {
    std::string path = core::JoinPath(ws, rel);
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // A folder that cannot be opened adds no entries, so if it vanishes between two recordings,
    // everything it held is reported as changed.
    if (fd < 0) continue;
    struct stat st;
    if (::fstat(fd, &st) == 0) w.entries.push_back(entryOf(rel, st));
    EachEntry(fd, rel, [&](const std::string& path, const struct stat& entry) {
      w.entries.push_back(entryOf(path, entry));
    });
  }
  std::sort(w.entries.begin(), w.entries.end(),
            [](const Watch::Entry& a, const Watch::Entry& b) { return a.rel < b.rel; });
  return w;
}

std::vector<std::string> ChangedSince(const Watch& before, const std::string& ws) {
  Watch now = Record(ws, before.folders);
  std::vector<std::string> changed;
  auto a = before.entries.begin();
  auto b = now.entries.begin();
  // Both lists are sorted, so the smaller path is missing from the other one. With a, b before and
  // a, c now, a is compared, b is named as removed and c as added.
  while (a != before.entries.end() || b != now.entries.end()) {
    if (b == now.entries.end() || (a != before.entries.end() && a->rel < b->rel)) {
      changed.push_back((a++)->rel);
    } else if (a == before.entries.end() || b->rel < a->rel) {
      changed.push_back((b++)->rel);
    } else {
      if (!same(*a, *b)) changed.push_back(a->rel);
      ++a;
      ++b;
    }
  }
  return changed;
}

}  // namespace workcopy
