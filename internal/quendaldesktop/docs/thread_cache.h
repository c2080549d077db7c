// Thread records kept in memory between calls, each tied to the identity of
// the file it was read from or written to (inode, size, modification time):
// a file replaced or changed on disk is read again, an unchanged one never.
// Writing keeps the text of every message as it stands in the file, so the
// next write of the same thread encodes only what changed.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/quendaldesktop/docs/session.h"

struct stat;

namespace docs {

struct FileIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  int64_t mtime_ns = 0;
  bool operator==(const FileIdentity&) const = default;
};

FileIdentity IdentityOf(const struct stat& st);
// The identity of the file at `path` now; nullopt when it cannot be stat'ed.
std::optional<FileIdentity> CurrentIdentity(const std::string& path);

struct CachedThread {
  FileIdentity identity;
  Session record;
  // The file text of each message, one after another; message i is
  // encoded.substr(encoded_at[i], encoded_at[i + 1] - encoded_at[i]). Empty
  // until the record is written once.
  std::string encoded;
  std::vector<size_t> encoded_at;
  // Hashes of the de-duplication keys of the messages, with their index,
  // sorted; empty until an append needs them.
  std::vector<std::pair<uint64_t, uint32_t>> key_index;

  bool HasEncoding() const { return encoded_at.size() == record.messages.size() + 1; }
  std::string_view EncodedMessage(size_t i) const {
    return std::string_view(encoded).substr(encoded_at[i], encoded_at[i + 1] - encoded_at[i]);
  }
};

// The text of `session.json` for the record, exactly as
// jsonutil::MarshalFile(ToJson(record)) writes it. A message equal to the
// one at the same place in `prev` reuses its text from there. Fills
// `next.encoded` and `next.encoded_at` for the record's messages.
std::string EncodeSessionFile(Session& record, const CachedThread* prev, CachedThread& next);

// The key two messages share when one repeats the other: trimmed role,
// trimmed content and, when set, the trimmed time.
std::string MessageKey(const Message& m);
uint64_t KeyHash(std::string_view key);
// The sorted key index of the record's messages.
std::vector<std::pair<uint64_t, uint32_t>> BuildKeyIndex(const Session& record);

}  // namespace docs
