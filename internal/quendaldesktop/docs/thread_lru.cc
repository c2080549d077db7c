/*
 * Keeps thread records up to a byte bound, in a map sorted by id beside a list ordered by last
 * use. Each map node holds its place in the list and each list element points back to its node, so
 * both must be changed together. Use moves an entry to the front with a stamp from a rising clock,
 * and shrink lets go from the back. A listing calls TakeListed first, which sets the stamp from
 * which PutListed may push nothing out. Entries let go are moved to the caller's `dropped`.
 */
#include "internal/quendaldesktop/docs/thread_lru.h"

#include <algorithm>
#include <utility>

namespace docs {
namespace {

// What the allocator adds to each block, roughly.
constexpr size_t kBlock = 16;

// A capacity of 30 counts as 30 + 1 for the terminator + 16, so 47.
size_t Str(const std::string& s) {
  // Short texts live inside the string itself.
  return s.capacity() > 15 ? s.capacity() + 1 + kBlock : 0;
}

// Counts the reserved slots, used or not, but nothing the elements own; callers add that per
// element.
template <typename T>
size_t Vec(const std::vector<T>& v) {
  return v.capacity() ? v.capacity() * sizeof(T) + kBlock : 0;
}

size_t Strs(const std::vector<std::string>& v) {
  size_t n = Vec(v);
  for (const auto& s : v) n += Str(s);
  return n;
}

// Only what the strings own outside the struct; the struct itself is already counted in the slot
// or object that holds it. The overloads below do the same.
size_t Bytes(const ToolStep& t) {
  return Str(t.tool) + Str(t.path) + Str(t.preview) + Str(t.command) + Str(t.output);
}

size_t Bytes(const Message& m) {
  size_t n = Str(m.role) + Str(m.content) + Strs(m.images) + Str(m.at) + Str(m.subtask) +
             Str(m.kind) + Vec(m.tool_steps) + Str(m.error);
  for (const auto& t : m.tool_steps) n += Bytes(t);
  return n;
}

// A string or vector member left out of this sum would let the cache outgrow its bound unnoticed.
size_t Bytes(const Session& s) {
  size_t n = Str(s.id) + Str(s.created_at) + Str(s.updated_at) + Str(s.goal) + Str(s.agent_id) +
             Str(s.status) + Str(s.archived_at) + Str(s.thread_memory) + Str(s.failure_code);
  n += Vec(s.steps);
  for (const auto& x : s.steps) {
    n += Str(x.name) + Str(x.status) + Str(x.summary) + Str(x.started_at) + Str(x.ended_at);
  }
  n += Vec(s.messages);
  for (const auto& m : s.messages) n += Bytes(m);
  n += Vec(s.artifacts);
  for (const auto& a : s.artifacts) n += Str(a.name) + Str(a.description) + Str(a.at);
  n += Vec(s.test_results);
  for (const auto& t : s.test_results) {
    n += Str(t.command) + Str(t.stdout_text) + Str(t.stderr_text) + Str(t.at);
  }
  n += Vec(s.jobs);
  for (const auto& j : s.jobs) {
    n += Str(j.id) + Str(j.kind) + Str(j.status) + Str(j.text) + Str(j.mode) + Str(j.step) +
         Str(j.agent_id) + Strs(j.images) + Str(j.user_at) + Str(j.created_at) + Str(j.started_at) +
         Str(j.ended_at) + Str(j.error);
  }
  if (s.last_tool_step) n += Bytes(*s.last_tool_step);
  n += Vec(s.harness_decisions);
  for (const auto& d : s.harness_decisions) n += Str(d.at) + Str(d.code) + Str(d.detail);
  return n;
}

}  // namespace

size_t EntryBytes(const CachedThread& entry) {
  // The entry and its shared pointer's block, the record, the file text and
  // what goes with it, and the reply form: no longer than the file's text
  // (it drops the indentation), and a place per message.
  const size_t file = entry.HasEncoding()
                          ? entry.text.size()
                          : static_cast<size_t>(std::max<off_t>(entry.identity.size, 0));
  // The reply form is counted even before it exists, because put stores this figure once and erase
  // later subtracts the same one.
  return sizeof(CachedThread) + 2 * kBlock + Bytes(entry.record) + Str(entry.text) +
         Vec(entry.message_spans) + Vec(entry.key_index) + file + kBlock +
         entry.record.messages.size() * sizeof(std::pair<size_t, size_t>);
}

ThreadLRU::Entry ThreadLRU::Find(std::string_view id) {
  auto it = by_id_.find(id);
  if (it == by_id_.end()) return nullptr;
  touch(it);
  return it->second.entry;
}

void ThreadLRU::Put(std::string_view id, Entry entry, Dropped& dropped) {
  (void)put(id, std::move(entry), 0, dropped);
}

void ThreadLRU::Erase(std::string_view id, Dropped& dropped) {
  auto it = by_id_.find(id);
  if (it != by_id_.end()) erase(it, dropped);
}

std::vector<ThreadLRU::Entry> ThreadLRU::TakeListed(
    const std::vector<const std::string*>& sorted_ids, Dropped& dropped) {
  // touch raises the clock before stamping, so with the clock at 10 the first entry used by this
  // listing gets 11, exactly the limit set here.
  listing_from_ = clock_ + 1;
  std::vector<Entry> out(sorted_ids.size());
  // One walk beside the listing (both sorted by name).
  auto it = by_id_.begin();
  // With a, c, d kept and b, c listed: a is erased, b yields nullptr, c is taken, and d goes after
  // the loop. Unsorted ids would erase entries still listed.
  for (size_t i = 0; i < sorted_ids.size(); ++i) {
    const std::string& id = *sorted_ids[i];
    while (it != by_id_.end() && it->first < id) erase(it++, dropped);
    if (it == by_id_.end() || it->first != id) continue;
    touch(it);
    out[i] = it->second.entry;
    ++it;
  }
  while (it != by_id_.end()) erase(it++, dropped);
  return out;
}

// Before the first TakeListed the limit is 0, which put takes as no limit.
bool ThreadLRU::PutListed(std::string_view id, Entry entry, Dropped& dropped) {
  return put(id, std::move(entry), listing_from_, dropped);
}

// splice moves the list node itself, so the stored position stays valid.
void ThreadLRU::touch(Map::iterator it) {
  it->second.used = ++clock_;
  lru_.splice(lru_.begin(), lru_, it->second.at);
}

// The map node goes last, since the steps before it still read from it.
void ThreadLRU::erase(Map::iterator it, Dropped& dropped) {
  bytes_ -= it->second.bytes;
  dropped.push_back(std::move(it->second.entry));
  lru_.erase(it->second.at);
  by_id_.erase(it);
}

bool ThreadLRU::put(std::string_view id, Entry entry, uint64_t not_since, Dropped& dropped) {
  const size_t bytes = EntryBytes(*entry);
  auto it = by_id_.find(id);
  if (it == by_id_.end()) {
    it = by_id_.emplace(std::string(id), Node{}).first;
    lru_.push_front(it);
    it->second.at = lru_.begin();
  } else {
    bytes_ -= it->second.bytes;
    dropped.push_back(std::move(it->second.entry));
    lru_.splice(lru_.begin(), lru_, it->second.at);
  }
  it->second.entry = std::move(entry);
  it->second.bytes = bytes;
  it->second.used = ++clock_;
  bytes_ += bytes;
  shrink(it, not_since, dropped);
  // Room only at the cost of what a listing still uses: not kept.
  if (not_since != 0 && bytes_ > max_bytes_) {
    erase(it, dropped);
    return false;
  }
  return true;
}

// Stamps fall from front to back, so once the last entry is too recent, those before it are too
// and the loop can stop. `keep` is at the front, so meeting it means nothing else is left.
void ThreadLRU::shrink(Map::iterator keep, uint64_t not_since, Dropped& dropped) {
  while (bytes_ > max_bytes_ && !lru_.empty()) {
    Map::iterator last = lru_.back();
    if (last == keep) break;
    if (not_since != 0 && last->second.used >= not_since) break;
    erase(last, dropped);
  }
}

}  // namespace docs
