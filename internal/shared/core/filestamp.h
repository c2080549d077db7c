// What tells one version of a file from another without reading it: a
// rewrite (a temp file renamed over the old one) changes the inode, an edit
// in place the size or the times.
#pragma once

#include <sys/types.h>

#include <cstdint>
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
