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
#include "internal/shared/core/filestamp.h"

struct stat;

namespace docs {

// A session file's stamp without its ctime: the stamp of our own write is
// taken before the rename, which changes the ctime.
using FileIdentity = core::FileStamp;

FileIdentity IdentityOf(const struct stat& st);
// The identity of the file at `path` now; nullopt when it cannot be stat'ed.
std::optional<FileIdentity> CurrentIdentity(const std::string& path);

struct CachedThread {
  FileIdentity identity;
  Session record;
  // The file's text as written from here, and where each message's text
  // sits in it; both empty for a record read from disk.
  std::string text;
  std::vector<std::pair<size_t, size_t>> message_spans;  // offset, length
  // Hashes of the de-duplication keys of the messages, with their index,
  // sorted; empty until an append needs them.
  std::vector<std::pair<uint64_t, uint32_t>> key_index;

  bool HasEncoding() const { return !text.empty(); }
  std::string_view EncodedMessage(size_t i) const {
    return std::string_view(text).substr(message_spans[i].first, message_spans[i].second);
  }
};

// Sets `next.text` to the text of `session.json` for `next.record`, exactly
// as jsonutil::MarshalFile(ToJson(record)) writes it, and
// `next.message_spans`. A message equal to the one at the same place in
// `prev` reuses its text from there; the first `same_prefix` messages are
// the caller's word to be equal (an append), and are not compared.
void EncodeSessionFile(const CachedThread* prev, CachedThread& next, size_t same_prefix = 0);

// The key two messages share when one repeats the other: trimmed role,
// trimmed content and, when set, the trimmed time.
std::string MessageKey(const Message& m);
uint64_t KeyHash(std::string_view key);
// The sorted key index of the record's messages.
std::vector<std::pair<uint64_t, uint32_t>> BuildKeyIndex(const Session& record);

}  // namespace docs
