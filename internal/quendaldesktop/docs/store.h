// The thread store: every thread of a workspace is a folder under
// <ws>/.quendal/sessions/<id>/ holding `session.json`, Markdown documents,
// `activity.json` and `thread-memory.md`. The files are the only state: a
// record parsed once is kept in memory only as long as its file's identity
// (inode, size, modification time) is unchanged on disk.
//
// Locks, always taken in this order: the list reply's lock (one list reply
// made at a time), the workspace-file lock (preset and source-tree files), a
// thread lock (SessionJobLock), the store lock. The
// store lock is held only for one file read or write and never while calling
// out of the store; the thread lock is held by whoever reads, changes and
// saves one thread's record.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/quendaldesktop/docs/session.h"
#include "internal/shared/core/context.h"
#include "internal/shared/core/error.h"
#include "internal/shared/core/filestamp.h"
#include "internal/shared/core/removal.h"

namespace docs {

struct CachedThread;
using FileIdentity = core::FileStamp;

// The eight documents the thread routes read, in this order.
inline constexpr std::string_view knownDocs[] = {
    "goal.md",   "thread-memory.md", "plan.md",    "build.md",
    "review.md", "tests.md",         "summary.md", "activity.md",
};

// Called with a thread id after each activity append, outside every lock.
using ActivityNotifyFn = std::function<void(const std::string& id)>;

// A thread made, saved or deleted through a store: what every window's
// thread list follows.
struct ThreadChange {
  enum class Kind { kMade, kChanged, kDeleted };
  Kind kind = Kind::kChanged;
  std::string id;
  // The record as written (none for a deletion): shared and read-only, as
  // the store keeps it.
  std::shared_ptr<const Session> record;
};
// Called after each such write, outside the store lock (the caller may hold
// the thread lock): it must neither wait nor call back into the store.
using ThreadNotifyFn = std::function<void(const ThreadChange& change)>;

// How runs, the job queue and the chat reach threads.
class Store {
 public:
  virtual ~Store() = default;

  virtual core::Status AppendActivityEvent(const core::ContextPtr& ctx, const std::string& id,
                                           ActivityEvent event) = 0;
  // Appends the messages that are new and applies a goal change; gives the
  // saved record (shared and read-only, as the store keeps it). Takes the
  // thread lock itself.
  virtual core::Result<std::shared_ptr<const Session>> AppendMessages(
      const core::ContextPtr& ctx, std::string_view id, const std::vector<Message>& messages,
      std::string_view goal_update) = 0;
  virtual core::Result<Session> CreateSession(const core::ContextPtr& ctx,
                                              std::string_view goal) = 0;
  // Removes the thread folder and its loop-document mirror. Takes the thread
  // lock itself.
  virtual core::Status DeleteSession(const core::ContextPtr& ctx, std::string_view id) = 0;
  // A missing thread gives an error that Is(core::kNotExist).
  virtual core::Result<Session> GetSession(const core::ContextPtr& ctx, const std::string& id) = 0;
  virtual core::Result<std::vector<ActivityEvent>> ListActivityEvents(const core::ContextPtr& ctx,
                                                                      const std::string& id) = 0;
  // Visible threads, newest first. The records are shared and read-only: a
  // list of unchanged threads copies none of them.
  virtual core::Result<std::vector<std::shared_ptr<const Session>>> ListSessions(
      const core::ContextPtr& ctx) = 0;
  virtual core::Result<std::string> ReadDoc(const core::ContextPtr& ctx, const std::string& id,
                                            std::string_view name) = 0;
  virtual core::Status RecordSourceTreeReview(const std::string& workspace, std::string_view head,
                                              std::string_view fingerprint) = 0;
  virtual core::Status SaveDoc(const core::ContextPtr& ctx, const std::string& id,
                               std::string_view name, std::string_view content) = 0;
  // Stores the whole record; `updatedAt` and `threadMemory` are refreshed in
  // the caller's record too. Callers hold the thread lock around their read,
  // change and save.
  virtual core::Status SaveSession(const core::ContextPtr& ctx, Session& record) = 0;
  virtual std::string SessionDir(std::string_view id) const = 0;
  // Takes the thread lock itself.
  virtual core::Result<Session> SetArchived(const core::ContextPtr& ctx, std::string_view id,
                                            bool archived) = 0;
  // The proofs of what the program keeps in this store's folder and acts on
  // by itself (a job, a run's saved place), bound to the workspace by its
  // identity (provenance.h).
  virtual provenance::Proofs FolderProofs() = 0;
  // What the program has done with the records it acts on by itself
  // (jobs, a run's saved place), kept in the application's folder.
  virtual std::shared_ptr<provenance::Ledger> FolderLedger() = 0;
  JobProof JobProofs() { return JobProof(FolderProofs(), FolderLedger()); }
};

// The thread lock: one mutex per thread id for the whole process, made on
// first use and kept for ever. Held from a record's read to the end of its
// save; never taken while holding the store lock, never held across a job.
std::mutex& SessionJobLock(std::string_view id);

// Rereads the thread under its thread lock, applies `change` and saves the
// record, so writers that hold a record in memory for long (runs, jobs) never
// put an older copy over changes made meanwhile. A failing change saves
// nothing. Gives the saved record.
core::Result<Session> UpdateSession(const core::ContextPtr& ctx, Store& store,
                                    const std::string& id,
                                    const std::function<core::Status(Session&)>& change);

// Appends an activity event built from the fields; failures are dropped.
void EmitSessionActivity(const core::ContextPtr& ctx, Store& store, const std::string& id,
                         std::string_view kind, std::string_view title, std::string_view status,
                         std::string_view detail, const std::vector<std::string>& files);

// Saves `summary.md`; failures are dropped.
void WriteSummaryDoc(const core::ContextPtr& ctx, Store& store, const std::string& id,
                     std::string_view summary, std::string_view goal);

class KeptReply;
class ThreadLRU;
class ThreadWatch;
struct ListingMemo;
struct Listing;

// How long after a workspace opens the program's own work on its threads
// (the job queues' recovery, the loop mirrors' clean-up) waits before it
// reads them, when no list came first: the opening, and a start's first
// answers, do not share the machine with reading every record.
inline constexpr std::chrono::seconds kThreadWorkAfterOpening{2};

// What a FileStore keeps of its records in memory at most (thread_lru.h
// counts it): room for a few thousand ordinary threads, reply forms
// included. Past it, the least recently used go first.
inline constexpr size_t kThreadCacheBytes = size_t{16} << 20;
// Beside its records, a FileStore keeps the list reply where the process
// does not hold it (kept_reply.h), sent as it is while the kernel reports no
// change to any thread and where the next reply copies the unchanged threads
// from; a memo of every thread (where its reply form sits, its record file's
// identity, its creation time) and a kernel watch of every thread folder.
// The file-backed Store of one workspace.
class FileStore : public Store {
 public:
  explicit FileStore(std::string root, size_t cache_bytes = kThreadCacheBytes);
  ~FileStore() override;

  void SetWorkspaceRoot(std::string_view path);
  // The key of the proofs (kept in the application's folder); without one,
  // what the store proves holds only in this process.
  void SetProofKey(std::shared_ptr<const provenance::Key> key);
  // The ledger of what was done with the records; without one, a ledger
  // this process alone keeps for the folder.
  void SetLedger(std::shared_ptr<provenance::Ledger> ledger);
  void SetActivityNotify(ActivityNotifyFn fn);
  // Every thread made, saved (a message, a job, a rename, an archive) or
  // deleted through this store is told here.
  void SetThreadNotify(ThreadNotifyFn fn);
  // A thread folder put in place other than through the store (a restored
  // backup): its record is read and told as changed.
  void NotifyReplaced(const core::ContextPtr& ctx, const std::string& id);
  void SetKeepLoopDocs(bool keep);
  bool keepLoopDocsEnabled() const;
  const std::string& root() const { return root_; }

  core::Status AppendActivityEvent(const core::ContextPtr& ctx, const std::string& id,
                                   ActivityEvent event) override;
  core::Result<std::shared_ptr<const Session>> AppendMessages(
      const core::ContextPtr& ctx, std::string_view id, const std::vector<Message>& messages,
      std::string_view goal_update) override;
  core::Result<Session> CreateSession(const core::ContextPtr& ctx, std::string_view goal) override;
  core::Status DeleteSession(const core::ContextPtr& ctx, std::string_view id) override;
  core::Result<Session> GetSession(const core::ContextPtr& ctx, const std::string& id) override;
  // Whether the thread is there as GetSession finds it, without a copy of
  // its record: {} or GetSession's error.
  core::Status HasSession(const core::ContextPtr& ctx, const std::string& id);
  core::Result<std::vector<ActivityEvent>> ListActivityEvents(const core::ContextPtr& ctx,
                                                              const std::string& id) override;
  core::Result<std::vector<std::shared_ptr<const Session>>> ListSessions(
      const core::ContextPtr& ctx) override;
  // The ids of ListSessions' threads, in its order, without holding every
  // record at once.
  core::Result<std::vector<std::string>> ListSessionIDs(const core::ContextPtr& ctx);
  // The ids of the listed threads whose records hold a job that is queued
  // or running, newest first: what the job queues' recovery looks at. Taken
  // from what the list reply knew of each thread (the reply is made first
  // where there is none, or threads changed since), so it reads no record
  // that a list does not read too.
  core::Result<std::vector<std::string>> ListSessionIDsWithActiveJobs(const core::ContextPtr& ctx);
  // Whether the thread was made at `wall_ns` (core::StampClock) or later:
  // by this store, or its folder's birth time says so (where the file
  // system keeps one).
  bool MadeSince(std::string_view id, int64_t wall_ns) const;
  // The replies of the thread routes, as jsonutil::Marshal writes them: the
  // JSON array of ListSessions' records (appended to `out`), and the record
  // AppendMessages saved. Each record's text is kept beside it in memory, so
  // a reply of unchanged threads is a copy.
  core::Status AppendSessionsJSON(const core::ContextPtr& ctx, std::string& out);
  // The whole body of the list route: {"sessions": that array} and a line
  // end. Kept and handed out as it is until a thread changes; shared and
  // read-only.
  core::Result<std::shared_ptr<const KeptReply>> SessionsReply(const core::ContextPtr& ctx);
  core::Result<std::string> AppendMessagesJSON(const core::ContextPtr& ctx, std::string_view id,
                                               const std::vector<Message>& messages,
                                               std::string_view goal_update);
  core::Result<std::string> ReadDoc(const core::ContextPtr& ctx, const std::string& id,
                                    std::string_view name) override;
  core::Status RecordSourceTreeReview(const std::string& workspace, std::string_view head,
                                      std::string_view fingerprint) override;
  core::Status SaveDoc(const core::ContextPtr& ctx, const std::string& id, std::string_view name,
                       std::string_view content) override;
  core::Status SaveSession(const core::ContextPtr& ctx, Session& record) override;
  std::string SessionDir(std::string_view id) const override;
  core::Result<Session> SetArchived(const core::ContextPtr& ctx, std::string_view id,
                                    bool archived) override;
  provenance::Proofs FolderProofs() override;
  std::shared_ptr<provenance::Ledger> FolderLedger() override;

  // Files of the thread folder (not folders), sorted by name; a missing
  // folder gives an empty list.
  core::Result<std::vector<FileInfo>> ListSessionFiles(const core::ContextPtr& ctx,
                                                       const std::string& id);

  // Removes the mirror folders under <ws>/docs/loops that provably belong to
  // threads that are gone (or archived while loop docs are not kept). Run
  // once after a workspace is selected. What the list reply knew of each
  // thread (made first where there is none) answers for the threads it
  // shows; only a thread whose mirror may go is read.
  core::Status PruneLoopMirrors(const core::ContextPtr& ctx);

  // The preset thread of a kind, made when missing.
  core::Result<Session> EnsurePresetThreadSession(const core::ContextPtr& ctx,
                                                  std::string_view kind);
  bool IsPresetThreadSession(std::string_view id);

  // The records kept in memory and what they hold (by thread_lru.h's count).
  struct CacheUse {
    size_t threads = 0;
    size_t bytes = 0;
    size_t known = 0;            // threads the last list reply knew of (its memo)
    size_t reply_bytes = 0;      // the list reply kept
    bool reply_in_file = false;  // in a file of its own, not in memory
    size_t watched = 0;          // thread folders the kernel watches
    size_t looked_at = 0;        // thread folders the last list reply looked into
  };
  CacheUse CacheUsage() const;

 private:
  std::string workspaceRoot();
  // Where the store's writes and removals stop following links: the
  // workspace folder when the store's folder lies in it (a committed link
  // at .quendal or below never carries them out of it), else the store's
  // folder as named.
  core::PathBelow anchorLocked() const;  // under the store lock
  core::PathBelow anchor() const;
  std::string sessionFile(std::string_view id) const;
  // Whether a record read from its file is kept: always, as a listing of
  // every thread keeps them (ThreadLRU::PutListed), or not at all.
  enum class KeepRead { kAlways, kListed, kNever };
  // The thread as its file holds it now: from memory while the file is
  // unchanged, else read and decoded (and kept as `keep` says). `on_disk`
  // is the file's identity when the caller has just looked. `text`, when
  // given, receives the file's text if it was read.
  core::Result<std::shared_ptr<const CachedThread>> cachedThread(
      const std::string& id, const FileIdentity* on_disk = nullptr,
      KeepRead keep = KeepRead::kAlways, bool* kept = nullptr, std::string* text = nullptr);
  // Stamps, encodes and writes the entry's record, then makes the entry the
  // cached one. `copied_from` is the cached entry whose messages the record
  // starts with, unchanged (an append), or nullptr.
  // Writes the record (in the folder `folder`, the thread's own when
  // blank) and caches it.
  core::Status saveEntry(const std::shared_ptr<CachedThread>& next, const CachedThread* copied_from,
                         std::string_view folder = {});
  core::Result<std::shared_ptr<const CachedThread>> appendEntry(
      const core::ContextPtr& ctx, std::string_view id, const std::vector<Message>& messages,
      std::string_view goal_update);
  // What a listing hands out of the threads it does not keep in memory:
  // whole records, the reply forms only, or the ids only (ListingForm). A
  // listing for the reply keeps no record it read: the reply it leaves has
  // them all.
  enum class ListingUse { kRecords, kReplies, kIds };
  // The visible threads, newest first.
  core::Result<Listing> listEntries(ListingUse use);
  // The same for the list reply, from the last reply's memo and the threads
  // of these names (the folders that changed since it was made) alone.
  core::Result<Listing> changedEntries(const std::set<std::string>& names);
  core::Result<std::vector<ActivityEvent>> readActivityLocked(const std::string& id);
  core::Status saveDocLocked(const std::string& id, const std::string& name,
                             std::string_view content);
  void mirrorMarkdown(const std::string& id, const std::string& name, std::string_view content);
  // Records that the store made the mirror folder of the thread, with its
  // origin (mirror.cc); under the store lock.
  void recordMirrorLocked(const std::string& id, const core::FileOrigin& origin);
  // Moves the records an earlier version kept in one file into one file
  // per thread, once per store; under the store lock.
  void moveOldMirrorRecordsLocked();
  // The mirror folder of the thread as the store made it, if it made one.
  std::optional<core::FileOrigin> madeMirror(const std::string& id);
  void removeLoopMirror(const std::string& id, const std::optional<core::FileOrigin>& made);
  // Drops the records of these mirror folders.
  void forgetMirrors(const std::vector<std::string>& ids);
  // Whether the last list reply knew the thread as archived; nullopt where
  // it knew nothing of it.
  std::optional<bool> listedArchived(std::string_view id) const;

  const std::string root_;
  mutable std::mutex mu_;  // the store lock
  std::string workspace_root_;
  std::shared_ptr<const provenance::Key> proof_key_;
  std::shared_ptr<provenance::Ledger> ledger_;
  bool keep_loop_docs_ = false;
  bool mirror_records_moved_ = false;
  ActivityNotifyFn activity_notify_;
  ThreadNotifyFn thread_notify_;
  // Tells thread_notify_, outside the store lock.
  void notifyThread(ThreadChange::Kind kind, std::string_view id,
                    std::shared_ptr<const Session> record);
  // Thread id to its record as last read or written, the least recently
  // used let go of past the bound; under the store lock.
  std::unique_ptr<ThreadLRU> threads_;
  // What the last list reply knew of every thread, and that reply;
  // replaced by a reply that knew more or otherwise, under the store lock.
  // It stands for the threads as they are while the watch's generation and
  // the preset files are those it was made at.
  std::unique_ptr<ThreadWatch> watch_;
  std::shared_ptr<const ListingMemo> listing_memo_;
  // Held by a list reply from its look at the watch to its end (before the
  // store lock).
  std::mutex listing_mu_;
  // The threads this store made, by id; under the store lock.
  std::set<std::string, std::less<>> made_here_;
  std::optional<uint64_t> listing_generation_;
  std::vector<core::FileStamp> listing_presets_;
  // The thread folders that may have changed since the last list reply (all
  // of them where the watch cannot tell); under listing_mu_.
  std::set<std::string> unlisted_;
  bool unlisted_all_ = true;
  std::atomic<size_t> looked_at_{0};
};

}  // namespace docs
