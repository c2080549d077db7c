// What tells one version of a file from another without reading it: a
// rewrite (a temp file renamed over the old one) changes the inode, an edit
// in place the size or the times.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

struct stat;

namespace core {

struct FileStamp {
  bool exists = false;
  bool dir = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

FileStamp StampOf(const struct stat& st);
// The stamp of the file at `path` now (followed through links); one with
// `exists` false when it cannot be stat'ed.
FileStamp StampOf(const std::string& path);

// Whether something read from a file or folder whose stamp is `stamp`, by
// a reading that began at `read_ns` (StampClock, taken before the stamp),
// may be kept while the stamp stays the same: only when every change from
// the reading on gets other times. A file system keeps times to a
// granularity of its own, which the times tell: whole seconds (ext4 with
// small inodes, ext3, sshfs, HFS+, NFS from such a server) or two seconds
// (FAT) leave no fraction, and a change within the same second or two gets
// the same time as the one before the reading. So a stamp is settled once
// the reading began `margin` (the kernel's own clock steps) past the end of
// the granule its times fall in; a stamp without times (one of a missing
// file) is settled.
bool StampSettled(const FileStamp& stamp, int64_t read_ns, std::chrono::nanoseconds margin);
// The granule of a time as the file system kept it: zero where it has a
// fraction of a second, one second where it is whole and odd, two where it
// is whole and even (it may come from FAT).
std::chrono::nanoseconds TimeGranularity(int64_t time_ns);
// The wall clock (CLOCK_REALTIME) that file times are compared with, in
// nanoseconds.
int64_t StampClock();

// Tests stand in for a file system whose times are kept to `granularity`
// counted from `origin_ns`: every stamp's times are cut down to it, and
// StampSettled judges stamps by it; `now` stands in for StampClock. A zero
// granularity and no clock end it.
void SetStampTimesForTesting(std::chrono::nanoseconds granularity, int64_t origin_ns = 0,
                             std::function<int64_t()> now = nullptr);

// Which file or folder it is for as long as it exists, whatever is done to
// its content: its device and inode, and its birth time where the file
// system keeps one (0 where not), since one made after it was removed may
// get the same inode number. What the program records of a thing it made,
// to know it again before removing it.
struct FileOrigin {
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t born = 0;  // nanoseconds
  bool operator==(const FileOrigin&) const = default;
};

// The origin of the open file or folder `fd`, with its type in `mode` when
// given; nullopt when it cannot be asked.
std::optional<FileOrigin> OriginOf(int fd, mode_t* mode = nullptr);

}  // namespace core
