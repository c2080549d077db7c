#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include "internal/quendaldesktop/docs/dirs.h"
#include "internal/quendaldesktop/docs/memory.h"
#include "internal/quendaldesktop/docs/names.h"
#include "internal/quendaldesktop/docs/presets.h"
#include "internal/quendaldesktop/docs/store.h"
#include "internal/quendaldesktop/docs/thread_cache.h"
#include "internal/quendaldesktop/docs/thread_lru.h"
#include "internal/shared/core/files.h"
#include "internal/shared/core/strings.h"
#include "internal/shared/core/uuid.h"
#include "internal/shared/jsonutil/compact.h"
#include "internal/shared/jsonutil/json.h"

namespace docs {
namespace {

constexpr std::string_view kSessionFile = "session.json";
constexpr std::string_view kGoalDoc = "goal.md";
constexpr std::string_view kThreadMemoryDoc = "thread-memory.md";
// A listing stats its record files on up to this many threads, each taking
// at least kStatsPerPart of them.
constexpr size_t kMaxStatParts = 4;
constexpr size_t kStatsPerPart = 400;

core::Result<Session> DecodeSession(std::string_view data) {
  auto j = jsonutil::Parse(data);
  if (!j) return core::Fail(j.error());
  Session s;
  auto st = jsonutil::Decode(*j, s);
  if (!st) return core::Fail(st.error());
  return s;
}

std::string FreshGoalDoc(std::string_view goal) { return "# Goal\n\n" + std::string(goal) + "\n"; }

// Calls fn(from, to) over [0, n) in a few parts, each on a thread of its
// own when n is large: a listing of many threads costs a file-system call
// or more per thread.
void InParts(size_t n, const std::function<void(size_t, size_t)>& fn) {
  const size_t parts = std::clamp<size_t>(n / kStatsPerPart, 1, kMaxStatParts);
  std::vector<std::jthread> helpers;
  for (size_t p = 1; p < parts; ++p) helpers.emplace_back(fn, n * p / parts, n * (p + 1) / parts);
  fn(0, n / parts);
}

}  // namespace

struct ThreadSummaries {
  std::map<std::string, ThreadSummary, std::less<>> by_id;
};

FileStore::FileStore(std::string root, size_t cache_bytes)
    : root_(std::move(root)),
      threads_(std::make_unique<ThreadLRU>(cache_bytes)),
      summaries_(std::make_unique<ThreadSummaries>()) {}

FileStore::~FileStore() = default;

FileStore::CacheUse FileStore::CacheUsage() const {
  std::lock_guard lock(mu_);
  return {threads_->size(), threads_->bytes(), summaries_->by_id.size()};
}

void FileStore::SetWorkspaceRoot(std::string_view path) {
  std::lock_guard lock(mu_);
  workspace_root_ = core::TrimSpaceCopy(path);
}

void FileStore::SetActivityNotify(ActivityNotifyFn fn) {
  std::lock_guard lock(mu_);
  activity_notify_ = std::move(fn);
}

void FileStore::SetKeepLoopDocs(bool keep) {
  std::lock_guard lock(mu_);
  keep_loop_docs_ = keep;
}

bool FileStore::keepLoopDocsEnabled() const {
  std::lock_guard lock(mu_);
  return keep_loop_docs_;
}

std::string FileStore::workspaceRoot() {
  std::lock_guard lock(mu_);
  return workspace_root_;
}

std::string FileStore::SessionDir(std::string_view id) const { return core::JoinPath(root_, id); }

std::string FileStore::sessionFile(std::string_view id) const {
  return core::JoinPath(SessionDir(id), kSessionFile);
}

core::Result<std::shared_ptr<const CachedThread>> FileStore::cachedThread(const std::string& id,
                                                                          const FileIdentity* seen,
                                                                          bool listing,
                                                                          bool* kept_out,
                                                                          std::string* text) {
  if (kept_out) *kept_out = true;
  const std::string path = sessionFile(id);
  std::string data;
  struct stat read_from {};
  // Records let go of are freed after the lock (a long thread takes a
  // while).
  ThreadLRU::Dropped dropped;
  {
    std::lock_guard lock(mu_);
    if (auto kept = threads_->Find(id)) {
      std::optional<FileIdentity> on_disk = seen ? std::optional(*seen) : CurrentIdentity(path);
      if (on_disk && *on_disk == kept->identity) return kept;
    }
    auto read = core::ReadFile(path, &read_from);
    if (!read) {
      threads_->Erase(id, dropped);
      summaries_->by_id.erase(id);
      return std::unexpected(read.error());
    }
    data = std::move(*read);
  }
  // Decoded outside the store lock: a long thread takes a while.
  auto entry = std::make_shared<CachedThread>();
  entry->identity = IdentityOf(read_from);
  entry->record = TRY(DecodeSession(data));
  if (text) *text = std::move(data);
  std::lock_guard lock(mu_);
  // A copy of the same file that was written here keeps its message texts.
  if (auto kept = threads_->Find(id); kept && kept->identity == entry->identity) return kept;
  if (listing) {
    const bool kept = threads_->PutListed(id, entry, dropped);
    if (kept_out) *kept_out = kept;
  } else {
    threads_->Put(id, entry, dropped);
  }
  return entry;
}

core::Result<Session> FileStore::GetSession(const core::ContextPtr&, const std::string& id) {
  TRY(ValidateSessionID(id));
  auto entry = TRY(cachedThread(id));
  return entry->record;
}

core::Status FileStore::SaveSession(const core::ContextPtr&, Session& record) {
  if (core::TrimSpace(record.id).empty()) return core::Fail("session id is required");
  TRY(ValidateSessionID(record.id));
  auto next = std::make_shared<CachedThread>();
  next->record = record;
  core::Status st = saveEntry(next, nullptr);
  // The caller's record gets the new stamp and memory, as they were written.
  record.updated_at = next->record.updated_at;
  record.thread_memory = next->record.thread_memory;
  return st;
}

core::Status FileStore::saveEntry(const std::shared_ptr<CachedThread>& next,
                                  const CachedThread* copied_from) {
  Session& record = next->record;
  // The record it replaces, and any let go of, are freed after the lock (a
  // long thread takes a while).
  ThreadLRU::Dropped dropped;
  std::lock_guard lock(mu_);
  record.updated_at = Now();
  record.thread_memory = BuildThreadMemory(record);
  std::string dir = SessionDir(record.id);
  TRY(core::MkdirAll(dir, 0755));
  const ThreadLRU::Entry kept = threads_->Find(record.id);
  const CachedThread* prev = kept.get();
  // Messages copied from the cached record are known to be unchanged.
  size_t same_prefix = prev && prev == copied_from ? prev->record.messages.size() : 0;
  EncodeSessionFile(prev, *next, same_prefix);
  struct stat written {};
  TRY(core::WriteFileAtomic(core::JoinPath(dir, kSessionFile), next->text, 0644, &written));
  next->identity = IdentityOf(written);
  threads_->Put(record.id, next, dropped);
  // Written in the store's own encoding: a listing may answer from the text.
  summaries_->by_id.insert_or_assign(record.id, SummaryOf(*next, /*canonical=*/true));
  if (!core::TrimSpace(record.thread_memory).empty()) {
    TRY(core::WriteFileAtomic(core::JoinPath(dir, kThreadMemoryDoc), record.thread_memory + "\n",
                              0644));
  }
  return {};
}

core::Result<std::string> FileStore::ReadDoc(const core::ContextPtr&, const std::string& id,
                                             std::string_view name) {
  TRY(ValidateSessionID(id));
  std::string doc = TRY(docName(name));
  std::lock_guard lock(mu_);
  return core::ReadFile(core::JoinPath(SessionDir(id), doc));
}

core::Status FileStore::saveDocLocked(const std::string& id, const std::string& name,
                                      std::string_view content) {
  std::string dir = SessionDir(id);
  TRY(core::MkdirAll(dir, 0755));
  TRY(core::WriteFileAtomic(core::JoinPath(dir, name), content, 0644));
  mirrorMarkdown(id, name, content);
  return {};
}

core::Status FileStore::SaveDoc(const core::ContextPtr&, const std::string& id,
                                std::string_view name, std::string_view content) {
  TRY(ValidateSessionID(id));
  std::string doc = TRY(docName(name));
  std::lock_guard lock(mu_);
  return saveDocLocked(id, doc, content);
}

core::Result<Session> FileStore::CreateSession(const core::ContextPtr& ctx, std::string_view goal) {
  std::string trimmed = core::TrimSpaceCopy(goal);
  if (trimmed.empty()) return core::Fail("goal is required");
  Session s;
  s.id = core::NewUUID();
  std::string t = Now();
  s.created_at = t;
  s.updated_at = t;
  s.goal = trimmed;
  s.status = "created";
  s.messages.push_back(Message{.role = "user", .content = trimmed, .at = t});
  TRY(core::MkdirAll(SessionDir(s.id), 0755));
  TRY(SaveDoc(ctx, s.id, kGoalDoc, FreshGoalDoc(trimmed)));
  TRY(SaveSession(ctx, s));
  return s;
}

core::Result<std::shared_ptr<const Session>> FileStore::AppendMessages(
    const core::ContextPtr& ctx, std::string_view id, const std::vector<Message>& messages,
    std::string_view goal_update) {
  auto entry = TRY(appendEntry(ctx, id, messages, goal_update));
  return std::shared_ptr<const Session>(entry, &entry->record);
}

core::Result<std::string> FileStore::AppendMessagesJSON(const core::ContextPtr& ctx,
                                                        std::string_view id,
                                                        const std::vector<Message>& messages,
                                                        std::string_view goal_update) {
  auto entry = TRY(appendEntry(ctx, id, messages, goal_update));
  const std::string& wire = entry->Wire();
  std::string out;
  out.reserve(wire.size() + 1);  // the reply's line end goes in without a copy
  out += wire;
  return out;
}

core::Result<std::shared_ptr<const CachedThread>> FileStore::appendEntry(
    const core::ContextPtr& ctx, std::string_view id, const std::vector<Message>& messages,
    std::string_view goal_update) {
  std::string sid = core::TrimSpaceCopy(id);
  if (sid.empty()) return core::Fail("session id is required");
  TRY(ValidateSessionID(sid));
  std::lock_guard thread_lock(SessionJobLock(sid));
  auto stored = TRY(cachedThread(sid));
  // The one copy of the record: it becomes the cached one and the answer.
  // It has room for what comes: a full vector would move every message on
  // the first push (the copy keeps the room reserved).
  auto next = std::make_shared<CachedThread>();
  next->record.messages.reserve(stored->record.messages.size() + messages.size());
  next->record = stored->record;
  Session& s = next->record;

  // The keys of the stored messages, by hash; a hash seen before is checked
  // against the message itself.
  std::vector<std::pair<uint64_t, uint32_t>> index =
      stored->key_index.size() == s.messages.size() ? stored->key_index : BuildKeyIndex(s);
  auto add_if_new = [&](Message m) {
    std::string key = MessageKey(m);
    uint64_t hash = KeyHash(key);
    auto at = std::lower_bound(index.begin(), index.end(), std::pair<uint64_t, uint32_t>{hash, 0});
    for (auto it = at; it != index.end() && it->first == hash; ++it) {
      if (MessageKey(s.messages[it->second]) == key) return;
    }
    index.insert(at, {hash, static_cast<uint32_t>(s.messages.size())});
    s.messages.push_back(std::move(m));
  };
  // One stamp per call, so equal undated messages of one call are one message.
  std::string stamp = Now();
  for (const auto& given : messages) {
    Message m = given;
    m.role = core::TrimSpaceCopy(m.role);
    m.content = core::TrimSpaceCopy(m.content);
    if (m.role.empty() || m.content.empty()) continue;
    if (core::TrimSpace(m.at).empty()) m.at = stamp;
    add_if_new(std::move(m));
  }

  std::string goal = core::TrimSpaceCopy(goal_update);
  if (!goal.empty() && goal != core::TrimSpace(s.goal)) {
    s.goal = goal;
    auto old = ReadDoc(ctx, sid, kGoalDoc);
    std::string previous = old ? *old : std::string();
    std::string text;
    if (core::TrimSpace(previous).empty()) {
      text = FreshGoalDoc(goal);
    } else {
      text = previous + "\n\n## Update (" + Now() + ")\n\n" + goal + "\n";
    }
    TRY(SaveDoc(ctx, sid, kGoalDoc, text));
  }
  next->key_index = std::move(index);
  TRY(saveEntry(next, stored.get()));
  return next;
}

core::Result<std::vector<std::shared_ptr<const Session>>> FileStore::ListSessions(
    const core::ContextPtr&) {
  auto threads = TRY(listEntries(ListingUse::kRecords));
  std::vector<std::shared_ptr<const Session>> out;
  out.reserve(threads.size());
  // Shares the cached records (each entry stays alive with its record).
  for (auto& t : threads) out.emplace_back(t, &t->record);
  return out;
}

core::Result<std::vector<std::string>> FileStore::ListSessionIDs(const core::ContextPtr&) {
  auto threads = TRY(listEntries(ListingUse::kIds));
  std::vector<std::string> out;
  out.reserve(threads.size());
  for (const auto& t : threads) out.push_back(t->record.id);
  return out;
}

core::Status FileStore::AppendSessionsJSON(const core::ContextPtr&, std::string& out) {
  auto threads = TRY(listEntries(ListingUse::kReplies));
  size_t size = 2 + threads.size();
  for (const auto& t : threads) size += t->Wire().size();
  // Room for a few closing bytes of the caller's, so the reply is copied
  // once.
  out.reserve(out.size() + size + 16);
  out += '[';
  for (size_t i = 0; i < threads.size(); ++i) {
    if (i > 0) out += ',';
    out += threads[i]->Wire();
  }
  out += ']';
  return {};
}

core::Result<std::vector<std::shared_ptr<const CachedThread>>> FileStore::listEntries(
    ListingUse use) {
  auto entries = ReadDirEntries(root_);
  if (!entries) {
    if (entries.error().Is(core::kNotExist)) {
      return std::vector<std::shared_ptr<const CachedThread>>{};
    }
    return core::Fail(entries.error());
  }
  // The preset ids are read once for the whole listing.
  std::set<std::string> presets;
  if (std::string ws = workspaceRoot(); !ws.empty()) {
    std::lock_guard wlock(workspaceFileLock());
    PresetThreadsMeta meta = loadPresetThreadsMeta(ws);
    for (const auto& p : presetGoals) {
      if (const std::string* pid = meta.IDFor(p.kind); pid && !pid->empty()) presets.insert(*pid);
    }
  }
  // Each thread folder, in name order, with its record file's identity as
  // it is now (looked at relative to the open store folder).
  struct Listed {
    const std::string* id;
    std::optional<FileIdentity> on_disk;
    std::shared_ptr<const CachedThread> entry;
    bool hidden = false;
    // Answered from the record file's text, which its summary says is in
    // the store's own encoding: its compact form is the reply form.
    bool from_text = false;
    std::string created_at;
  };
  std::vector<Listed> listed;
  listed.reserve(entries->size());
  for (const auto& e : *entries) {
    if (e.type == EntryType::kDir && ValidateSessionID(e.name)) listed.push_back({&e.name});
  }
  int root_fd = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root_fd >= 0) {
    InParts(listed.size(), [&](size_t from, size_t to) {
      std::string rel;
      for (size_t i = from; i < to; ++i) {
        rel.assign(*listed[i].id).append("/").append(kSessionFile);
        struct stat st;
        if (::fstatat(root_fd, rel.c_str(), &st, 0) == 0) listed[i].on_disk = IdentityOf(st);
      }
    });
    ::close(root_fd);
  }
  ThreadLRU::Dropped dropped;
  {
    // The records whose files are unchanged are taken, and those whose
    // folders are gone leave the cache with them; so do their summaries.
    // Of a thread whose record is not kept, its summary tells what the
    // listing needs while the file is unchanged.
    std::vector<const std::string*> ids;
    ids.reserve(listed.size());
    for (const auto& l : listed) ids.push_back(l.id);
    std::lock_guard lock(mu_);
    std::vector<ThreadLRU::Entry> kept = threads_->TakeListed(ids, dropped);
    auto& sums = summaries_->by_id;
    for (size_t i = 0; i < listed.size(); ++i) {
      Listed& l = listed[i];
      auto sum = sums.find(*l.id);
      const bool known = sum != sums.end() && l.on_disk && sum->second.identity == *l.on_disk;
      if (kept[i] && l.on_disk && *l.on_disk == kept[i]->identity) {
        l.entry = std::move(kept[i]);
        l.hidden = IsEphemeralReviewSessionGoal(l.entry->record.goal);
        if (!known) sums.insert_or_assign(*l.id, SummaryOf(*l.entry, l.entry->HasEncoding()));
      } else if (known && use == ListingUse::kIds) {
        l.entry = ListingForm(*l.id, sum->second.created_at, "");
        l.hidden = sum->second.hidden;
      } else if (known && use == ListingUse::kReplies && sum->second.canonical) {
        l.from_text = true;
        l.created_at = sum->second.created_at;
        l.hidden = sum->second.hidden;
      }
    }
    // Both in name order: what is not listed any more goes.
    auto sum = sums.begin();
    for (const auto& l : listed) {
      while (sum != sums.end() && sum->first < *l.id) sum = sums.erase(sum);
      if (sum != sums.end() && sum->first == *l.id) ++sum;
    }
    sums.erase(sum, sums.end());
  }
  // Read as text and compacted, a few threads sharing the files; a file
  // that changed since its stat goes the long way below.
  if (std::any_of(listed.begin(), listed.end(), [](const Listed& l) { return l.from_text; })) {
    InParts(listed.size(), [&](size_t from, size_t to) {
      for (size_t i = from; i < to; ++i) {
        Listed& l = listed[i];
        if (!l.from_text) continue;
        struct stat st;
        auto text = core::ReadFile(sessionFile(*l.id), &st);
        if (!text || IdentityOf(st) != *l.on_disk) continue;
        std::string wire;
        wire.reserve(text->size());
        jsonutil::AppendCompact(wire, *text);
        l.entry = ListingForm(*l.id, std::move(l.created_at), std::move(wire));
      }
    });
  }
  std::vector<std::shared_ptr<const CachedThread>> out;
  out.reserve(listed.size());
  for (auto& l : listed) {
    if (!l.entry) {
      bool kept = false;
      std::string text;
      auto read = cachedThread(*l.id, l.on_disk ? &*l.on_disk : nullptr, /*listing=*/true, &kept,
                               use == ListingUse::kReplies ? &text : nullptr);
      if (!read) continue;
      l.entry = std::move(*read);
      l.hidden = IsEphemeralReviewSessionGoal(l.entry->record.goal);
      // Whether the next listing may answer from the file's text: the text
      // written here is; one read is when its compact form is the reply.
      bool canonical = l.entry->HasEncoding();
      if (!text.empty()) {
        std::string compact;
        compact.reserve(text.size());
        jsonutil::AppendCompact(compact, text);
        canonical = compact == l.entry->Wire();
      }
      {
        std::lock_guard lock(mu_);
        summaries_->by_id.insert_or_assign(*l.id, SummaryOf(*l.entry, canonical));
      }
      // A record the store does not keep goes now, all but what is asked
      // for: a listing of many threads holds one at a time.
      if (!kept && use != ListingUse::kRecords) {
        l.entry = ListingForm(*l.entry, use == ListingUse::kReplies);
      }
    }
    if (l.hidden || presets.count(*l.id)) continue;
    out.push_back(std::move(l.entry));
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return a->record.created_at > b->record.created_at;
  });
  return out;
}

core::Result<Session> FileStore::SetArchived(const core::ContextPtr& ctx, std::string_view id,
                                             bool archived) {
  std::string sid = core::TrimSpaceCopy(id);
  if (sid.empty()) return core::Fail("session id is required");
  TRY(ValidateSessionID(sid));
  std::lock_guard thread_lock(SessionJobLock(sid));
  Session s = TRY(GetSession(ctx, sid));
  if (s.archived == archived) return s;
  s.archived = archived;
  s.archived_at = archived ? Now() : std::string();
  TRY(SaveSession(ctx, s));
  if (archived && !keepLoopDocsEnabled()) removeLoopMirror(sid);
  return s;
}

core::Status FileStore::DeleteSession(const core::ContextPtr&, std::string_view id) {
  std::string sid = core::TrimSpaceCopy(id);
  TRY(ValidateSessionID(sid));
  std::lock_guard thread_lock(SessionJobLock(sid));
  std::string dir = SessionDir(sid);
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return core::Fail("session not found: " + sid);
    return core::Fail(core::ErrnoError("lstat", dir, errno));
  }
  ThreadLRU::Dropped dropped;
  {
    std::lock_guard lock(mu_);
    threads_->Erase(sid, dropped);
    summaries_->by_id.erase(sid);
  }
  TRY(RemoveAll(dir));
  removeLoopMirror(sid);
  return {};
}

core::Result<std::vector<FileInfo>> FileStore::ListSessionFiles(const core::ContextPtr&,
                                                                const std::string& id) {
  TRY(ValidateSessionID(id));
  std::string dir = SessionDir(id);
  auto entries = ReadDirEntries(dir);
  if (!entries) {
    if (entries.error().Is(core::kNotExist)) return std::vector<FileInfo>{};
    return core::Fail(entries.error());
  }
  std::vector<FileInfo> out;
  for (const auto& e : *entries) {
    if (e.type == EntryType::kDir) continue;
    struct stat st;
    if (::lstat(core::JoinPath(dir, e.name).c_str(), &st) != 0) continue;
    out.push_back(FileInfo{e.name, static_cast<int64_t>(st.st_size)});
  }
  return out;
}

std::mutex& SessionJobLock(std::string_view id) {
  // Entries are never removed, so the references stay valid for ever.
  static std::mutex table_mu;
  static auto* table = new std::map<std::string, std::unique_ptr<std::mutex>, std::less<>>();
  std::lock_guard lock(table_mu);
  auto it = table->find(id);
  if (it == table->end()) {
    it = table->emplace(std::string(id), std::make_unique<std::mutex>()).first;
  }
  return *it->second;
}

core::Result<Session> UpdateSession(const core::ContextPtr& ctx, Store& store,
                                    const std::string& id,
                                    const std::function<core::Status(Session&)>& change) {
  TRY(ValidateSessionID(id));
  std::lock_guard thread_lock(SessionJobLock(id));
  Session s = TRY(store.GetSession(ctx, id));
  TRY(change(s));
  TRY(store.SaveSession(ctx, s));
  return s;
}

void WriteSummaryDoc(const core::ContextPtr& ctx, Store& store, const std::string& id,
                     std::string_view summary, std::string_view goal) {
  std::string text =
      "# Summary\n\n" + std::string(summary) + "\n\nGoal:\n\n" + std::string(goal) + "\n";
  (void)store.SaveDoc(ctx, id, "summary.md", text);
}

}  // namespace docs
