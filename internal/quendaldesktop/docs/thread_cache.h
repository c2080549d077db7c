// Thread records kept in memory between calls, each tied to the identity of
// the file it was read from or written to (inode, size, modification time):
// a file replaced or changed on disk is read again, an unchanged one never.
// Writing keeps the text of every message as it stands in the file, so the
// next write of the same thread encodes only what changed.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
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

struct CachedThread;

// Sets `next.text` to the text of `session.json` for `next.record`, exactly
// as jsonutil::MarshalFile(ToJson(record)) writes it, and
// `next.message_spans`. A message equal to the one at the same place in
// `prev` reuses its text from there; the first `same_prefix` messages are
// the caller's word to be equal (an append), and are not compared. When
// `prev` has made its wire text, `next` makes its own now, copying what the
// two share.
void EncodeSessionFile(const CachedThread* prev, CachedThread& next, size_t same_prefix = 0);

struct CachedThread {
  using Spans = std::vector<std::pair<size_t, size_t>>;  // offset, length

  FileIdentity identity;
  Session record;
  // The file's text as written from here, and where each message's text
  // sits in it; both empty for a record read from disk.
  std::string text;
  Spans message_spans;
  // Hashes of the de-duplication keys of the messages, with their index,
  // sorted; empty until an append needs them.
  std::vector<std::pair<uint64_t, uint32_t>> key_index;

  bool HasEncoding() const { return !text.empty(); }
  std::string_view EncodedMessage(size_t i) const {
    return std::string_view(text).substr(message_spans[i].first, message_spans[i].second);
  }

  // The record as replies send it, exactly what
  // jsonutil::Marshal(ToJson(record)) writes. Made once, on first use: from
  // `text` when there is one, else from the record. Safe to call from
  // several threads at once.
  const std::string& Wire() const;

 private:
  friend void EncodeSessionFile(const CachedThread* prev, CachedThread& next, size_t same_prefix);
  friend std::shared_ptr<const CachedThread> ListingForm(const CachedThread& full, bool with_wire);
  friend std::shared_ptr<const CachedThread> ListingForm(std::string id, std::string created_at,
                                                         std::string wire);
  // `reused[i]` says that message i is the one at the same place in `prev`,
  // whose wire text is then copied.
  void makeWire(const CachedThread* prev, const std::vector<bool>* reused) const;

  mutable std::once_flag wire_once_;
  mutable std::atomic<bool> wire_made_{false};
  mutable std::string wire_;
  mutable Spans wire_spans_;  // each message's, when made from `text`
};

// What a listing needs of a thread it does not keep: the id, creation time
// and goal it sorts and filters by, and, `with_wire`, the reply form; the
// rest of the record goes with `full`.
std::shared_ptr<const CachedThread> ListingForm(const CachedThread& full, bool with_wire);
// The same from what a listing knows without the record: the id, the
// creation time and, when not empty, the reply form.
std::shared_ptr<const CachedThread> ListingForm(std::string id, std::string created_at,
                                                std::string wire);

// Review threads the front-end opens for a single change stay out of lists.
bool IsEphemeralReviewSessionGoal(std::string_view goal);

// The key two messages share when one repeats the other: trimmed role,
// trimmed content and, when set, the trimmed time.
std::string MessageKey(const Message& m);
uint64_t KeyHash(std::string_view key);
// The sorted key index of the record's messages.
std::vector<std::pair<uint64_t, uint32_t>> BuildKeyIndex(const Session& record);

}  // namespace docs
