// The thread records a store keeps in memory, bounded by what they hold:
// past the bound, the least recently used go first. Not locked itself; the
// store's lock guards it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/quendaldesktop/docs/thread_cache.h"

namespace docs {

// What a kept entry holds in memory, roughly: its record, its file text and
// its reply form (counted before it is made, as the size of the file it
// stands for).
size_t EntryBytes(const CachedThread& entry);

class ThreadLRU {
 public:
  using Entry = std::shared_ptr<const CachedThread>;
  using Dropped = std::vector<Entry>;

  explicit ThreadLRU(size_t max_bytes) : max_bytes_(max_bytes) {}

  // The entry kept for `id`, now the most recently used; nullptr when none.
  Entry Find(std::string_view id);
  // Keeps `entry` for `id` as the most recently used, in place of the one
  // kept before, then lets go of the least recently used others until the
  // bound holds. What it let go of goes to `dropped`, for the caller to
  // free once its lock is released.
  void Put(std::string_view id, Entry entry, Dropped& dropped);
  void Erase(std::string_view id, Dropped& dropped);

  // For a listing of every thread (ids sorted, unique): the entry kept for
  // each (nullptr when none), all of them now used, and the entries of
  // threads not listed let go of. The records the listing then reads are
  // kept with PutListed, which pushes out no record the listing used: a
  // listing larger than the bound keeps what fits, instead of pushing out,
  // pass after pass, the records it needs next.
  std::vector<Entry> TakeListed(const std::vector<const std::string*>& sorted_ids,
                                Dropped& dropped);
  // Whether it kept the entry.
  bool PutListed(std::string_view id, Entry entry, Dropped& dropped);

  size_t bytes() const { return bytes_; }
  size_t size() const { return by_id_.size(); }
  size_t max_bytes() const { return max_bytes_; }

 private:
  struct Node;
  using Map = std::map<std::string, Node, std::less<>>;
  struct Node {
    Entry entry;
    size_t bytes = 0;
    uint64_t used = 0;                      // when last used
    std::list<Map::iterator>::iterator at;  // in lru_
  };

  void touch(Map::iterator it);
  void erase(Map::iterator it, Dropped& dropped);
  // Lets go of least recently used entries (not `keep`, and none used at
  // or after `not_since`) while over the bound.
  void shrink(Map::iterator keep, uint64_t not_since, Dropped& dropped);
  // Whether it kept the entry.
  bool put(std::string_view id, Entry entry, uint64_t not_since, Dropped& dropped);

  const size_t max_bytes_;
  size_t bytes_ = 0;
  uint64_t clock_ = 0;
  uint64_t listing_from_ = 0;  // the clock when the last listing began
  Map by_id_;
  std::list<Map::iterator> lru_;  // most recently used first
};

}  // namespace docs
