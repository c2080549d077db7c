// What tells one version of a file from another without reading it: a
// rewrite (a temp file renamed over the old one) changes the inode, an edit
// in place the size or the times.
#pragma once

#include <sys/types.h>

#include <cstdint>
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

}  // namespace core
