#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include "internal/quendaldesktop/docs/dirs.h"
#include "internal/quendaldesktop/docs/kept_reply.h"
#include "internal/quendaldesktop/docs/memory.h"
#include "internal/quendaldesktop/docs/names.h"
#include "internal/quendaldesktop/docs/new_thread.h"
#include "internal/quendaldesktop/docs/presets.h"
#include "internal/quendaldesktop/docs/store.h"
#include "internal/quendaldesktop/docs/thread_cache.h"
#include "internal/quendaldesktop/docs/thread_lru.h"
#include "internal/quendaldesktop/docs/thread_watch.h"
#include "internal/shared/core/files.h"
#include "internal/shared/core/log.h"
#include "internal/shared/core/memory.h"
#include "internal/shared/core/removal.h"
#include "internal/shared/core/strings.h"
#include "internal/shared/core/uuid.h"
#include "internal/shared/jsonutil/compact.h"
#include "internal/shared/jsonutil/json.h"

namespace docs {
namespace {

constexpr std::string_view kSessionFile = "session.json";
constexpr std::string_view kGoalDoc = "goal.md";
constexpr std::string_view kThreadMemoryDoc = "thread-memory.md";
// The list route's reply around the array of records.
constexpr std::string_view kReplyHead = "{\"sessions\":";
constexpr std::string_view kReplyTail = "}\n";
// A listing stats its record files on up to this many threads (no more
// than the machine's cores), each taking at least kStatsPerPart of them.
constexpr size_t kMaxStatParts = 8;
constexpr size_t kStatsPerPart = 400;
// A list reply that read this much of the records gives what it held back
// to the system once it is made.
constexpr size_t kGiveBackAfterReading = size_t{8} << 20;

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
  static const size_t cores = std::max(1u, std::thread::hardware_concurrency());
  const size_t parts = std::clamp<size_t>(n / kStatsPerPart, 1, std::min(kMaxStatParts, cores));
  std::vector<std::jthread> helpers;
  for (size_t p = 1; p < parts; ++p) helpers.emplace_back(fn, n * p / parts, n * (p + 1) / parts);
  fn(0, n / parts);
}

// The ids of the preset threads of the workspace `ws`; none without one.
std::set<std::string> presetIDsOf(const std::string& ws) {
  std::set<std::string> out;
  if (ws.empty()) return out;
  std::lock_guard wlock(workspaceFileLock());
  PresetThreadsMeta meta = loadPresetThreadsMeta(ws);
  for (const auto& p : presetGoals) {
    if (const std::string* pid = meta.IDFor(p.kind); pid && !pid->empty()) out.insert(*pid);
  }
  return out;
}

}  // namespace

// What the work that follows an opening (the job queues' recovery, the loop
// mirrors' clean-up) needs of each thread, learnt where a list reads its
// record, so that it reads none a list does not.
struct ThreadMarks {
  bool active_jobs = false;  // a job queued or running
  bool archived = false;
};

ThreadMarks MarksOf(const Session& s) {
  return {std::any_of(s.jobs.begin(), s.jobs.end(), IsActiveJob), s.archived};
}

// What the last list reply knew of every thread in the folder: the file's
// identity, the creation time, whether lists leave the thread out, whether
// the file is in the store's own encoding (its compact form is then the
// reply form), what the opening's own work asks of it (ThreadMarks), and
// where its reply form sits in that reply; and the reply,
// kept where the process does not hold it (kept_reply.h). What the next
// reply copies the unchanged threads from, however many threads and however
// long.
struct ListingMemo {
  static constexpr size_t kNoReply = static_cast<size_t>(-1);
  struct Thread {
    std::string id;
    FileIdentity identity;
    std::string created_at;
    bool hidden = false;
    bool canonical = false;
    ThreadMarks marks;
    size_t at = kNoReply, len = 0;
  };
  KeptReply body;
  bool has_body = false;
  std::vector<Thread> threads;  // sorted by id

  const Thread* Find(std::string_view id) const {
    auto it = std::lower_bound(threads.begin(), threads.end(), id,
                               [](const Thread& t, std::string_view v) { return t.id < v; });
    return it != threads.end() && it->id == id ? &*it : nullptr;
  }
  bool HasReply(const Thread& t) const { return has_body && t.at != kNoReply; }
};

// A visible thread of a listing: its entry (its record or its listing
// form), or for a reply its reply form in the memo's block.
struct ListedThread {
  std::shared_ptr<const CachedThread> entry;
  const ListingMemo::Thread* memo = nullptr;
  FileIdentity identity;
  bool canonical = false;
  bool kept = false;  // the store keeps its record
  ThreadMarks marks;
  std::string folder;  // the thread's folder, for one read from its record

  std::string_view id() const { return entry ? entry->record.id : memo->id; }
  // The name of the thread's folder: what the memo and the watch know it by.
  std::string_view name() const { return memo && !entry ? std::string_view(memo->id) : folder; }
  std::string_view created_at() const {
    return entry ? entry->record.created_at : memo->created_at;
  }
};

struct Listing {
  std::vector<ListedThread> threads;        // newest first
  size_t read_bytes = 0;                    // of record files read for it
  std::vector<ListingMemo::Thread> hidden;  // threads lists leave out
  // Every thread as the memo knew it, each reply form from the memo's
  // block or from a record the store keeps: the memo stays as it is.
  bool as_memo_knew = true;
  std::shared_ptr<const ListingMemo> memo;  // what `memo` members point into
};

FileStore::FileStore(std::string root, size_t cache_bytes)
    : root_(std::move(root)),
      threads_(std::make_unique<ThreadLRU>(cache_bytes)),
      watch_(std::make_unique<ThreadWatch>(root_, std::string(kSessionFile))) {}

FileStore::~FileStore() = default;

FileStore::CacheUse FileStore::CacheUsage() const {
  const size_t watched = watch_->Watched();
  std::lock_guard lock(mu_);
  const ListingMemo* memo = listing_memo_.get();
  return {threads_->size(),
          threads_->bytes(),
          memo ? memo->threads.size() : 0,
          memo && memo->has_body ? memo->body.size() : 0,
          memo && memo->has_body && memo->body.InFile(),
          watched,
          looked_at_.load()};
}

void FileStore::SetWorkspaceRoot(std::string_view path) {
  std::lock_guard lock(mu_);
  workspace_root_ = core::TrimSpaceCopy(path);
}

void FileStore::SetProofKey(std::shared_ptr<const provenance::Key> key) {
  std::lock_guard lock(mu_);
  proof_key_ = std::move(key);
}

void FileStore::SetLedger(std::shared_ptr<provenance::Ledger> ledger) {
  std::lock_guard lock(mu_);
  ledger_ = std::move(ledger);
}

std::shared_ptr<provenance::Ledger> FileStore::FolderLedger() {
  std::string folder;
  {
    std::lock_guard lock(mu_);
    if (ledger_) return ledger_;
    folder = workspace_root_.empty() ? root_ : workspace_root_;
  }
  auto made = provenance::Ledger::InProcess(folder);
  std::lock_guard lock(mu_);
  if (!ledger_) ledger_ = std::move(made);
  return ledger_;
}

provenance::Proofs FileStore::FolderProofs() {
  std::shared_ptr<const provenance::Key> key;
  std::string folder;
  {
    std::lock_guard lock(mu_);
    key = proof_key_ ? proof_key_ : provenance::Key::Ephemeral();
    folder = workspace_root_.empty() ? root_ : workspace_root_;
  }
  return provenance::Proofs::Of(std::move(key), folder);
}

void FileStore::SetActivityNotify(ActivityNotifyFn fn) {
  std::lock_guard lock(mu_);
  activity_notify_ = std::move(fn);
}

void FileStore::SetThreadNotify(ThreadNotifyFn fn) {
  std::lock_guard lock(mu_);
  thread_notify_ = std::move(fn);
}

void FileStore::notifyThread(ThreadChange::Kind kind, std::string_view id,
                             std::shared_ptr<const Session> record) {
  ThreadNotifyFn notify;
  {
    std::lock_guard lock(mu_);
    notify = thread_notify_;
  }
  if (notify) notify(ThreadChange{kind, std::string(id), std::move(record)});
}

void FileStore::NotifyReplaced(const core::ContextPtr& ctx, const std::string& id) {
  auto record = GetSession(ctx, id);
  if (!record) return;
  notifyThread(ThreadChange::Kind::kChanged, id,
               std::make_shared<const Session>(std::move(*record)));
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

core::PathBelow FileStore::anchorLocked() const { return core::SplitBelow(workspace_root_, root_); }

core::PathBelow FileStore::anchor() const {
  std::lock_guard lock(mu_);
  return anchorLocked();
}

std::string FileStore::sessionFile(std::string_view id) const {
  return core::JoinPath(SessionDir(id), kSessionFile);
}

core::Result<std::shared_ptr<const CachedThread>> FileStore::cachedThread(const std::string& id,
                                                                          const FileIdentity* seen,
                                                                          KeepRead keep,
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
    // As it is written: a link on the way reads as absent.
    const core::PathBelow at = anchorLocked();
    auto read = core::ReadFileBelow(at.base, at.Sub(core::JoinPath(id, kSessionFile)), &read_from);
    if (!read) {
      threads_->Erase(id, dropped);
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
  if (keep == KeepRead::kListed) {
    const bool kept = threads_->PutListed(id, entry, dropped);
    if (kept_out) *kept_out = kept;
  } else if (keep == KeepRead::kAlways) {
    threads_->Put(id, entry, dropped);
  } else if (kept_out) {
    *kept_out = false;
  }
  return entry;
}

core::Result<Session> FileStore::GetSession(const core::ContextPtr&, const std::string& id) {
  TRY(ValidateSessionID(id));
  auto entry = TRY(cachedThread(id));
  return entry->record;
}

core::Status FileStore::HasSession(const core::ContextPtr&, const std::string& id) {
  TRY(ValidateSessionID(id));
  TRY(cachedThread(id));
  return {};
}

core::Status FileStore::SaveSession(const core::ContextPtr&, Session& record) {
  if (core::TrimSpace(record.id).empty()) return core::Fail("session id is required");
  TRY(ValidateSessionID(record.id));
  auto next = std::make_shared<CachedThread>();
  next->record = record;
  core::Status st = saveEntry(next, nullptr);
  // The moves of its jobs reached the record.
  if (st) JobProof(provenance::Proofs(), FolderLedger()).Saved(record);
  // The caller's record gets the new stamp and memory, as they were written.
  record.updated_at = next->record.updated_at;
  record.thread_memory = next->record.thread_memory;
  return st;
}

core::Status FileStore::saveEntry(const std::shared_ptr<CachedThread>& next,
                                  const CachedThread* copied_from, std::string_view folder) {
  Session& record = next->record;
  // The record it replaces, and any let go of, are freed after the lock (a
  // long thread takes a while).
  ThreadLRU::Dropped dropped;
  std::unique_lock lock(mu_);
  record.updated_at = Now();
  record.thread_memory = BuildThreadMemory(record);
  const core::PathBelow at = anchorLocked();
  const ThreadLRU::Entry kept = threads_->Find(record.id);
  const CachedThread* prev = kept.get();
  // Messages copied from the cached record are known to be unchanged.
  size_t same_prefix = prev && prev == copied_from ? prev->record.messages.size() : 0;
  EncodeSessionFile(prev, *next, same_prefix);
  const std::string_view in = folder.empty() ? std::string_view(record.id) : folder;
  struct stat written {};
  TRY(core::WriteFileBelow(at.base, at.Sub(core::JoinPath(in, kSessionFile)), next->text, 0644,
                           &written));
  next->identity = IdentityOf(written);
  threads_->Put(record.id, next, dropped);
  if (!core::TrimSpace(record.thread_memory).empty()) {
    TRY(core::WriteFileBelow(at.base, at.Sub(core::JoinPath(in, kThreadMemoryDoc)),
                             record.thread_memory + "\n", 0644));
  }
  lock.unlock();
  // A thread still being made is told once it has its name.
  if (folder.empty()) {
    notifyThread(ThreadChange::Kind::kChanged, record.id,
                 std::shared_ptr<const Session>(next, &next->record));
  }
  return {};
}

core::Result<std::string> FileStore::ReadDoc(const core::ContextPtr&, const std::string& id,
                                             std::string_view name) {
  TRY(ValidateSessionID(id));
  std::string doc = TRY(docName(name));
  std::lock_guard lock(mu_);
  // A document reached through a link (a thread committed with one) is not
  // the thread's: it reads as absent.
  const core::PathBelow at = anchorLocked();
  return core::ReadFileBelow(at.base, at.Sub(core::JoinPath(id, doc)));
}

core::Status FileStore::saveDocLocked(const std::string& id, const std::string& name,
                                      std::string_view content) {
  const core::PathBelow at = anchorLocked();
  TRY(core::WriteFileBelow(at.base, at.Sub(core::JoinPath(id, name)), content, 0644));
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

core::Result<Session> FileStore::CreateSession(const core::ContextPtr&, std::string_view goal) {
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
  const core::PathBelow at = anchor();
  const std::string shown = core::JoinPath(at.base, at.rel);
  // Made whole under a name of its own, then given its id: a kill midway
  // leaves no thread folder without a record.
  core::Fd threads = TRY(core::MakeDirBelow(at.base, at.rel));
  NewThreadFolder folder = TRY(NewThreadFolder::Make(threads.get(), s.id, shown));
  const std::string goal_doc = FreshGoalDoc(trimmed);
  TRY(core::WriteFileAt(folder.fd(), kGoalDoc, goal_doc, 0644, nullptr,
                        core::JoinPath(shown, core::JoinPath(folder.name(), kGoalDoc))));
  auto next = std::make_shared<CachedThread>();
  next->record = s;
  core::Status saved = saveEntry(next, nullptr, folder.name());
  if (saved) saved = folder.Rename();
  if (!saved) {
    ThreadLRU::Dropped dropped;
    std::lock_guard lock(mu_);
    threads_->Erase(s.id, dropped);
    return std::unexpected(saved.error());
  }
  s.updated_at = next->record.updated_at;
  s.thread_memory = next->record.thread_memory;
  {
    std::lock_guard lock(mu_);
    made_here_.insert(s.id);
    mirrorMarkdown(s.id, std::string(kGoalDoc), goal_doc);
  }
  notifyThread(ThreadChange::Kind::kMade, s.id, std::make_shared<const Session>(s));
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
  const bool new_goal = !goal.empty() && goal != core::TrimSpace(s.goal);
  if (new_goal) {
    // The program's own jobs without text run the new goal.
    if (!s.ReproveForGoal(goal, JobProofs())) {
      core::Logf(
          "quendal: thread {}: a queued job without text waits for the user's word: it "
          "could not be proven for the new goal",
          sid);
    }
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
  if (new_goal) JobProof(provenance::Proofs(), FolderLedger()).Saved(s);
  return next;
}

core::Result<std::vector<std::shared_ptr<const Session>>> FileStore::ListSessions(
    const core::ContextPtr&) {
  Listing listing = TRY(listEntries(ListingUse::kRecords));
  std::vector<std::shared_ptr<const Session>> out;
  out.reserve(listing.threads.size());
  // Shares the cached records (each entry stays alive with its record).
  for (auto& t : listing.threads) out.emplace_back(t.entry, &t.entry->record);
  return out;
}

core::Result<std::vector<std::string>> FileStore::ListSessionIDs(const core::ContextPtr&) {
  Listing listing = TRY(listEntries(ListingUse::kIds));
  std::vector<std::string> out;
  out.reserve(listing.threads.size());
  for (const auto& t : listing.threads) out.emplace_back(t.id());
  return out;
}

core::Status FileStore::AppendSessionsJSON(const core::ContextPtr& ctx, std::string& out) {
  auto reply = TRY(SessionsReply(ctx));
  const size_t inner = kReplyHead.size() + kReplyTail.size();
  if (reply->size() < inner) return core::Fail("list reply: too short");
  return reply->ReadAt(kReplyHead.size(), reply->size() - inner, out);
}

core::Result<std::vector<std::string>> FileStore::ListSessionIDsWithActiveJobs(
    const core::ContextPtr& ctx) {
  TRY(SessionsReply(ctx));
  std::shared_ptr<const ListingMemo> memo;
  {
    std::lock_guard lock(mu_);
    memo = listing_memo_;
  }
  // The memo the reply was made with, or a later one.
  std::vector<const ListingMemo::Thread*> active;
  if (memo) {
    for (const auto& t : memo->threads) {
      if (t.marks.active_jobs && memo->HasReply(t)) active.push_back(&t);
    }
  }
  std::sort(active.begin(), active.end(),
            [](const auto* a, const auto* b) { return a->at < b->at; });
  std::vector<std::string> out;
  out.reserve(active.size());
  for (const auto* t : active) out.push_back(t->id);
  return out;
}

std::optional<bool> FileStore::listedArchived(std::string_view id) const {
  std::lock_guard lock(mu_);
  const ListingMemo::Thread* t = listing_memo_ ? listing_memo_->Find(id) : nullptr;
  if (!t) return std::nullopt;
  return t->marks.archived;
}

bool FileStore::MadeSince(std::string_view id, int64_t wall_ns) const {
  {
    std::lock_guard lock(mu_);
    if (made_here_.contains(id)) return true;
  }
  struct statx sx;
  const std::string dir = SessionDir(id);
  if (::statx(AT_FDCWD, dir.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &sx) != 0 ||
      !(sx.stx_mask & STATX_BTIME)) {
    return false;
  }
  return sx.stx_btime.tv_sec * int64_t{1'000'000'000} + sx.stx_btime.tv_nsec >= wall_ns;
}

core::Result<std::shared_ptr<const KeptReply>> FileStore::SessionsReply(const core::ContextPtr&) {
  // One listing at a time: one that comes while another reads the records
  // takes what that one made, instead of reading them all again.
  std::lock_guard listing_lock(listing_mu_);
  // What the reply stands for: the watch's count, read before anything is
  // looked at, with the threads that may have changed since the last
  // reply, and the files that name the preset threads lists leave out.
  ThreadWatch::Changes changes = watch_->TakeChanges();
  const uint64_t generation = changes.generation;
  unlisted_all_ = unlisted_all_ || changes.all;
  if (!unlisted_all_) unlisted_.insert(changes.names.begin(), changes.names.end());
  std::vector<core::FileStamp> presets = PresetFileStamps(workspaceRoot());
  auto whole = [](std::shared_ptr<const ListingMemo> memo) {
    return std::shared_ptr<const KeptReply>(memo, &memo->body);
  };
  // The reply stands for the threads while the generation it was made at
  // holds.
  auto keep = [&](std::shared_ptr<const ListingMemo> memo) {
    unlisted_.clear();
    unlisted_all_ = false;
    std::lock_guard lock(mu_);
    listing_memo_.swap(memo);  // the old one is freed after the lock
    listing_generation_ = generation;
    listing_presets_ = std::move(presets);
  };
  bool same_presets = false;
  {
    std::lock_guard lock(mu_);
    same_presets = listing_memo_ && listing_memo_->has_body && listing_presets_ == presets;
    if (same_presets && listing_generation_ == generation) return whole(listing_memo_);
  }
  // Where the watch tells which threads changed since the last reply, only
  // they are looked at; the others stand as that reply had them.
  Listing listing;
  if (same_presets && !unlisted_all_) {
    if (auto changed = changedEntries(unlisted_)) listing = std::move(*changed);
  }
  if (!listing.memo) listing = TRY(listEntries(ListingUse::kReplies));
  const auto& threads = listing.threads;
  if (listing.as_memo_knew && listing.memo && listing.memo->has_body &&
      listing.memo->threads.size() == threads.size() + listing.hidden.size()) {
    // Nothing a list shows changed: the kept reply stands.
    keep(listing.memo);
    return whole(listing.memo);
  }
  // The next listing's memo: every thread and the reply, written where
  // `dir` says (kept_reply.h). The threads the memo knew come from its
  // reply, in runs that stood together there copied in one piece.
  auto build = [&](int dir) -> core::Result<std::shared_ptr<ListingMemo>> {
    auto memo = std::make_shared<ListingMemo>();
    KeptReplyWriter body(dir);
    body.Append(kReplyHead);
    body.Append("[");
    memo->threads.reserve(threads.size() + listing.hidden.size());
    const ListingMemo::Thread* copied_before = nullptr;
    for (size_t i = 0; i < threads.size(); ++i) {
      const ListedThread& t = threads[i];
      const ListingMemo::Thread* copied = t.entry ? nullptr : t.memo;
      if (i > 0) {
        // The comma that stood before it in the old reply goes along.
        if (copied && copied_before && copied_before->at + copied_before->len + 1 == copied->at) {
          body.Copy(listing.memo->body, copied->at - 1, 1);
        } else {
          body.Append(",");
        }
      }
      ListingMemo::Thread m{std::string(t.name()), t.identity, std::string(t.created_at()), false,
                            t.canonical};
      m.marks = t.marks;
      m.at = body.size();
      if (copied) {
        body.Copy(listing.memo->body, copied->at, copied->len);
        m.len = copied->len;
      } else {
        const std::string& wire = t.entry->Wire();
        body.Append(wire);
        m.len = wire.size();
      }
      copied_before = copied;
      memo->threads.push_back(std::move(m));
    }
    body.Append("]");
    body.Append(kReplyTail);
    memo->body = TRY(body.Finish());
    memo->has_body = true;
    for (const auto& h : listing.hidden) memo->threads.push_back(h);
    std::sort(memo->threads.begin(), memo->threads.end(),
              [](const auto& a, const auto& b) { return a.id < b.id; });
    return memo;
  };
  // In a file of its own in the threads folder, as the folder is written;
  // in memory where none can be made there, or written.
  core::Result<std::shared_ptr<ListingMemo>> memo = core::Fail("no threads folder");
  {
    const core::PathBelow at = anchor();
    if (auto dir = core::OpenDirBelow(at.base, at.rel)) memo = build(dir->get());
  }
  if (!memo) memo = build(-1);
  if (!memo) return std::unexpected(memo.error());
  keep(*memo);
  // A listing that read many records (the first of a large folder) held
  // them all for a moment: what they took goes back now, not at the next
  // burst of connections, which may be long in coming.
  if (listing.read_bytes >= kGiveBackAfterReading) {
    listing = Listing{};
    core::GiveBackMemory();
  }
  return whole(std::move(*memo));
}

core::Result<Listing> FileStore::changedEntries(const std::set<std::string>& names) {
  Listing listing;
  {
    std::lock_guard lock(mu_);
    listing.memo = listing_memo_;
  }
  const ListingMemo& old = *listing.memo;
  const core::PathBelow at = anchor();
  auto root = TRY(core::OpenDirBelowToRead(at.base, at.rel));
  const std::set<std::string> presets = presetIDsOf(workspaceRoot());
  std::vector<const std::string*> ids;
  for (const auto& name : names) {
    if (ValidateSessionID(name)) ids.push_back(&name);
  }
  // Watched before they are looked at, as a listing of every thread does.
  watch_->Watch(ids);
  looked_at_ = ids.size();
  // The changed threads as they are now: gone, unchanged after all, or
  // their records (from memory while the file is the one kept).
  std::set<std::string_view> changed;
  std::vector<ListedThread> visible;
  for (const std::string* id : ids) {
    std::optional<FileIdentity> on_disk;
    struct stat st;
    const std::string rel = core::JoinPath(*id, kSessionFile);
    if (::fstatat(root.get(), id->c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) &&
        ::fstatat(root.get(), rel.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
      on_disk = IdentityOf(st);
    }
    const ListingMemo::Thread* m = old.Find(*id);
    if (m && on_disk && m->identity == *on_disk && !presets.count(*id)) continue;
    changed.insert(*id);
    if (!on_disk || presets.count(*id)) continue;
    bool kept = false;
    std::string text;
    auto read = cachedThread(*id, &*on_disk, KeepRead::kNever, &kept, &text);
    if (!read) continue;
    std::shared_ptr<const CachedThread> entry = std::move(*read);
    const ThreadMarks marks = MarksOf(entry->record);
    bool canonical = entry->HasEncoding();
    if (!text.empty()) {
      std::string compact;
      compact.reserve(text.size());
      jsonutil::AppendCompact(compact, text);
      canonical = compact == entry->Wire();
    }
    if (IsEphemeralReviewSessionGoal(entry->record.goal)) {
      listing.hidden.push_back({*id, *on_disk, entry->record.created_at, true, canonical, marks});
      continue;
    }
    if (!kept) entry = ListingForm(*entry, /*with_wire=*/true);
    visible.push_back({std::move(entry), nullptr, *on_disk, canonical, kept, marks, *id});
  }
  if (changed.empty()) {
    // Nothing a list shows changed: the kept reply stands.
    listing.threads.clear();
    listing.as_memo_knew = true;
    for (const auto& t : old.threads) {
      if (old.HasReply(t)) {
        listing.threads.push_back({nullptr, &t, t.identity, t.canonical, false, t.marks});
      } else {
        listing.hidden.push_back(t);
      }
    }
    return listing;
  }
  listing.as_memo_knew = false;
  // The others as the memo knew them, in the reply's order, newest first
  // (by creation, then by id, as a listing of every thread orders them).
  std::vector<const ListingMemo::Thread*> stayed;
  stayed.reserve(old.threads.size());
  for (const auto& t : old.threads) {
    if (changed.contains(t.id)) continue;
    if (old.HasReply(t)) {
      stayed.push_back(&t);
    } else {
      listing.hidden.push_back(t);
    }
  }
  std::sort(stayed.begin(), stayed.end(),
            [](const auto* a, const auto* b) { return a->at < b->at; });
  auto newer = [](const ListedThread& a, const ListedThread& b) {
    if (a.created_at() != b.created_at()) return a.created_at() > b.created_at();
    return a.name() < b.name();
  };
  std::sort(visible.begin(), visible.end(), newer);
  listing.threads.reserve(stayed.size() + visible.size());
  size_t next = 0;
  for (const auto* t : stayed) {
    ListedThread from_memo{nullptr, t, t->identity, t->canonical, false, t->marks};
    while (next < visible.size() && newer(visible[next], from_memo)) {
      listing.threads.push_back(std::move(visible[next++]));
    }
    listing.threads.push_back(std::move(from_memo));
  }
  while (next < visible.size()) listing.threads.push_back(std::move(visible[next++]));
  return listing;
}

core::Result<Listing> FileStore::listEntries(ListingUse use) {
  Listing listing;
  // The threads folder as it is written: one reached through a link lists
  // nothing.
  const core::PathBelow at = anchor();
  auto root = core::OpenDirBelowToRead(at.base, at.rel);
  if (!root) {
    if (root.error().Is(core::kNotExist)) return listing;
    return core::Fail(root.error());
  }
  auto entries = ReadDirEntriesAt(root->get(), root_);
  if (!entries) return core::Fail(entries.error());
  // The preset ids are read once for the whole listing.
  const std::set<std::string> presets = presetIDsOf(workspaceRoot());
  // Each thread folder, in name order, with its record file's identity as
  // it is now (looked at relative to the open store folder).
  enum class From {
    kRead,    // the record file, decoded (and kept when it fits)
    kMemory,  // what the store keeps, the file unchanged
    kText,    // the file's text, which the memo says is in the store's own
              // encoding: its compact form is the reply form
    kHidden,  // the memo says lists leave it out
  };
  struct Listed {
    const std::string* id;
    std::optional<FileIdentity> on_disk;
    std::shared_ptr<const CachedThread> entry;
    const ListingMemo::Thread* memo = nullptr;  // the memo's, file unchanged
    From from = From::kRead;
    bool canonical = false;
    bool memo_reply = false;  // its reply form is in the memo's block
    ThreadMarks marks;        // the memo's, or the record's where it is read
  };
  std::vector<Listed> listed;
  listed.reserve(entries->size());
  for (const auto& e : *entries) {
    if (e.type == EntryType::kDir && ValidateSessionID(e.name)) listed.push_back({&e.name});
  }
  std::vector<const std::string*> ids;
  ids.reserve(listed.size());
  for (const auto& l : listed) ids.push_back(l.id);
  // Watched before they are looked at: a change from here on moves the
  // watch's count on, so a reply made now is not kept past it.
  watch_->Watch(ids);
  if (use == ListingUse::kReplies) looked_at_ = ids.size();
  {
    const int root_fd = root->get();
    InParts(listed.size(), [&](size_t from, size_t to) {
      std::string rel;
      for (size_t i = from; i < to; ++i) {
        rel.assign(*listed[i].id).append("/").append(kSessionFile);
        struct stat st;
        if (::fstatat(root_fd, rel.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
          listed[i].on_disk = IdentityOf(st);
        }
      }
    });
  }
  // Record files that are links are never read (no identity above), so
  // every record a reply holds is one the watch sees change.
  ThreadLRU::Dropped dropped;
  {
    // The records whose files are unchanged are taken, and those whose
    // folders are gone leave the cache with them. Of a thread whose file
    // is unchanged since the last reply, the memo tells what the listing
    // needs.
    std::lock_guard lock(mu_);
    std::vector<ThreadLRU::Entry> kept = threads_->TakeListed(ids, dropped);
    listing.memo = listing_memo_;
    for (size_t i = 0; i < listed.size(); ++i) {
      Listed& l = listed[i];
      if (!l.on_disk) continue;
      const ListingMemo::Thread* m = listing.memo ? listing.memo->Find(*l.id) : nullptr;
      if (m && m->identity == *l.on_disk) {
        l.memo = m;
        l.marks = m->marks;
      }
      if (l.memo && use == ListingUse::kReplies && listing.memo->HasReply(*m)) {
        l.from = From::kMemory;
        l.memo_reply = true;
      } else if (kept[i] && *l.on_disk == kept[i]->identity) {
        l.entry = std::move(kept[i]);
        l.from = From::kMemory;
        l.canonical = l.memo ? l.memo->canonical : l.entry->HasEncoding();
        l.marks = MarksOf(l.entry->record);
      } else if (l.memo && use != ListingUse::kRecords && l.memo->hidden) {
        l.from = From::kHidden;
      } else if (l.memo && use == ListingUse::kIds) {
        l.entry = ListingForm(*l.id, l.memo->created_at, "");
        l.from = From::kMemory;
      } else if (l.memo && use == ListingUse::kReplies && l.memo->canonical) {
        l.from = From::kText;
      }
    }
  }
  if (use == ListingUse::kReplies) {
    // A few threads read the files as text and compact them, read and
    // decode the records the memo does not know (the first list of a
    // folder reads them all), and make the reply forms of the kept records
    // that have none yet; a file that changed since its stat is read the
    // long way below.
    std::atomic<size_t> read_bytes{0};
    InParts(listed.size(), [&](size_t from, size_t to) {
      size_t read_here = 0;
      for (size_t i = from; i < to; ++i) {
        Listed& l = listed[i];
        if (l.entry) (void)l.entry->Wire();
        if (l.from == From::kRead && l.on_disk && !presets.count(*l.id)) {
          struct stat st;
          auto text =
              core::ReadFileBelowAt(root->get(), core::JoinPath(*l.id, kSessionFile), root_, &st);
          if (text) read_here += text->size();
          if (!text || IdentityOf(st) != *l.on_disk) continue;
          auto decoded = DecodeSession(*text);
          if (!decoded) continue;
          CachedThread full;
          full.identity = *l.on_disk;
          full.record = std::move(*decoded);
          // Whether the next listing may answer from the file's text.
          std::string compact;
          compact.reserve(text->size());
          jsonutil::AppendCompact(compact, *text);
          l.canonical = compact == full.Wire();
          l.marks = MarksOf(full.record);
          l.entry = ListingForm(full, /*with_wire=*/true);
          continue;
        }
        if (l.from != From::kText) continue;
        l.from = From::kRead;
        struct stat st;
        auto text =
            core::ReadFileBelowAt(root->get(), core::JoinPath(*l.id, kSessionFile), root_, &st);
        if (text) read_here += text->size();
        if (!text || IdentityOf(st) != *l.on_disk) continue;
        std::string wire;
        wire.reserve(text->size());
        jsonutil::AppendCompact(wire, *text);
        l.entry = ListingForm(*l.id, l.memo->created_at, std::move(wire));
        l.canonical = true;
        l.from = From::kText;
      }
      read_bytes += read_here;
    });
    listing.read_bytes = read_bytes;
  }
  listing.threads.reserve(listed.size());
  for (auto& l : listed) {
    if (presets.count(*l.id)) continue;
    if (l.from == From::kHidden) {
      listing.hidden.push_back(*l.memo);
      continue;
    }
    bool kept = l.from == From::kMemory && l.entry && !l.memo_reply;
    if (!l.memo || l.from == From::kRead || l.from == From::kText) listing.as_memo_knew = false;
    if (!l.entry && l.from != From::kMemory) {
      std::string text;
      auto read = cachedThread(*l.id, l.on_disk ? &*l.on_disk : nullptr,
                               use == ListingUse::kReplies ? KeepRead::kNever : KeepRead::kListed,
                               &kept, use == ListingUse::kReplies ? &text : nullptr);
      if (!read) continue;
      l.entry = std::move(*read);
      l.marks = MarksOf(l.entry->record);
      // Whether the next listing may answer from the file's text: the text
      // written here is; one read is when its compact form is the reply.
      l.canonical = l.entry->HasEncoding();
      if (!text.empty()) {
        std::string compact;
        compact.reserve(text.size());
        jsonutil::AppendCompact(compact, text);
        l.canonical = compact == l.entry->Wire();
      }
      // A record the store does not keep goes now, all but what is asked
      // for: a listing of many threads holds one at a time.
      if (!kept && use != ListingUse::kRecords) {
        l.entry = ListingForm(*l.entry, use == ListingUse::kReplies);
      }
    }
    const FileIdentity identity = l.on_disk.value_or(FileIdentity{});
    if (l.entry && IsEphemeralReviewSessionGoal(l.entry->record.goal)) {
      listing.hidden.push_back(
          {*l.id, identity, l.entry->record.created_at, true, l.canonical, l.marks});
      listing.as_memo_knew = false;
      continue;
    }
    const ListingMemo::Thread* copied = l.entry ? nullptr : l.memo;
    const bool canonical = l.entry ? l.canonical : l.memo->canonical;
    listing.threads.push_back({std::move(l.entry), copied, identity, canonical, kept, l.marks,
                               copied ? std::string() : *l.id});
  }
  std::stable_sort(listing.threads.begin(), listing.threads.end(),
                   [](const auto& a, const auto& b) { return a.created_at() > b.created_at(); });
  return listing;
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
  if (archived && !keepLoopDocsEnabled()) removeLoopMirror(sid, madeMirror(sid));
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
  core::PathBelow at;
  {
    std::lock_guard lock(mu_);
    threads_->Erase(sid, dropped);
    at = anchorLocked();
  }
  // What the thread's mirror was when the store made it, known before its
  // record goes.
  const std::optional<core::FileOrigin> mirror = madeMirror(sid);
  TRY(core::RemoveBelow(at.base, at.Sub(sid)));
  removeLoopMirror(sid, mirror);
  notifyThread(ThreadChange::Kind::kDeleted, sid, nullptr);
  return {};
}

core::Result<std::vector<FileInfo>> FileStore::ListSessionFiles(const core::ContextPtr&,
                                                                const std::string& id) {
  TRY(ValidateSessionID(id));
  std::string dir = SessionDir(id);
  const core::PathBelow at = anchor();
  auto folder = core::OpenDirBelowToRead(at.base, at.Sub(id));
  if (!folder) {
    if (folder.error().Is(core::kNotExist)) return std::vector<FileInfo>{};
    return core::Fail(folder.error());
  }
  auto entries = TRY(ReadDirEntriesAt(folder->get(), dir));
  std::vector<FileInfo> out;
  for (const auto& e : entries) {
    if (e.type == EntryType::kDir) continue;
    struct stat st;
    if (::fstatat(folder->get(), e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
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
