// What the program has done with each record it acts on by itself.
//
// A proof (provenance.h) shows that the program wrote a record, but holds
// for every copy of it: a checkout, a pull or a restored backup can bring
// back an older copy of a thread's record whose queued job already ran, or
// a run's saved place it has long left behind. So the application's folder
// also keeps, per folder (named by its identity, RecordsName), the ledger
// of what each such record has become: the state the program last gave it
// (the proof it carries then), the one before, who moved it, and whether it
// ended. A record acts only in the state the ledger holds for it; an older
// copy, or one of a record the ledger has ended, stays inert.
//
// A move is written before the record that shows it is saved. A move that
// never reached the record (the save failed, or the process was killed in
// between) leaves the record in the state before it: that one still counts
// while the mover is gone or, in the mover's own process, while the move is
// not known to have landed. A move by another process that still runs
// holds the record for that process.
//
// The ledger is bounded (kMaxActs), written whole under a lock across
// processes (temp file and rename, owner-only), and read again only when
// its file changed.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "internal/shared/core/error.h"
#include "internal/shared/core/filestamp.h"

namespace provenance {

// A process as the system tells it apart: a pid alone may be reused.
struct Process {
  int64_t pid = 0;
  uint64_t start = 0;  // clock ticks after boot, field 22 of /proc/<pid>/stat
  std::string boot;    // /proc/sys/kernel/random/boot_id
  bool operator==(const Process&) const = default;
};
// This process.
const Process& ThisProcess();
// The process that runs under `pid` now; nullopt when none does (a zombie
// counts as none) or it cannot be read.
std::optional<Process> ProcessOf(int64_t pid);
// Whether the process still runs (the very one: same boot, pid and start).
bool StillRuns(const Process& p);

// How many records a folder's ledger keeps at most: past it, the records
// that ended longest ago go first, then the oldest. A record the ledger no
// longer holds counts as unknown, which acts on nothing.
inline constexpr size_t kMaxActs = 2048;

class Ledger {
 public:
  // Where a record stands, for the state it holds.
  enum class Standing {
    kCurrent,    // the state the program last gave it, or the one a move that
                 // never reached the record left it in
    kElsewhere,  // another process that still runs is moving it right now
    kMovedOn,    // the program moved it on since: an older copy
    kEnded,      // the program ended it: whatever state, it acts no more
    kUnknown,    // the ledger holds nothing of it
  };
  struct Look {
    Standing standing = Standing::kUnknown;
    // The last move was made by another process that still runs (a
    // running job is that process's to end or give back).
    bool elsewhere = false;
    // How it ended ("done", "error", "cancelled", ...) when it did.
    std::string ended;
  };

  // The ledger of the folder `workspace` in the application's folder
  // (<app_dir>/provenance/ledger/<RecordsName>.json, its lock beside it).
  // One object per file in a process.
  static std::shared_ptr<Ledger> Open(const std::string& app_dir, const std::string& workspace);
  // A ledger this process alone keeps, for a store without an application
  // folder (as in tests): one per folder identity.
  static std::shared_ptr<Ledger> InProcess(const std::string& workspace);
  // A ledger of its own, in this process only.
  static std::shared_ptr<Ledger> Fresh();
  // Tests: the same file seen from another process (`self`).
  static std::shared_ptr<Ledger> OpenAs(const std::string& app_dir, const std::string& workspace,
                                        Process self);

  Ledger(const Ledger&) = delete;
  Ledger& operator=(const Ledger&) = delete;

  // Where the record (`kind`, `id`) in `state` stands.
  Look Stand(std::string_view kind, std::string_view id, std::string_view state);

  // Moves the record from `from` ("" for a record made now, which the
  // ledger must not hold yet) to `to`, or ends it when `ended` is given
  // (`to` may then be ""): only while `from` stands current. False when it
  // does not (nothing is written); an error when the ledger cannot be
  // written, and then the record must not be saved in the new state.
  core::Result<bool> Move(std::string_view kind, std::string_view id, std::string_view from,
                          std::string_view to, std::string_view ended = {});
  // Sets the record's state whatever it was: the user's word on a record
  // (a job the user said to run), or a run's own saved place.
  core::Status Set(std::string_view kind, std::string_view id, std::string_view to,
                   std::string_view ended = {});
  // Ends the record when this process made its last move and it has not
  // ended (a runner ran it to its end, whatever its record says now).
  core::Status EndMine(std::string_view kind, std::string_view id, std::string_view ended);
  // The record was saved holding `state`: the move to it landed.
  void Saved(std::string_view kind, std::string_view id, std::string_view state);

  // Tests: a smaller bound than kMaxActs.
  void SetMaxActsForTesting(size_t n) { max_acts_ = n; }

  // Where the file is ("" for one kept in this process).
  const std::string& path() const { return shown_; }

 private:
  struct Act {
    std::string state;
    std::string prev;
    Process by;
    std::string ended;
    uint64_t seq = 0;
  };
  using Acts = std::map<std::string, Act, std::less<>>;

  Ledger(std::string app_dir, std::string name, Process self);

  static std::string Key(std::string_view kind, std::string_view id);
  core::Result<Acts> readLocked();
  core::Status writeLocked(Acts& acts);
  // The acts as the file holds them now (the kept reading while its file
  // did not change).
  Acts current();
  Look look(const Acts& acts, const std::string& key, std::string_view state) const;
  bool unlanded(const std::string& key, const std::string& state) const;
  bool mayMoveFrom(const Act& act, const std::string& key, std::string_view from) const;
  core::Status change(const std::function<bool(Acts&)>& fn);

  const std::string app_dir_;  // "" in process only
  const std::string name_;
  const std::string shown_;
  const Process self_;

  mutable std::mutex mu_;
  Acts acts_;  // what the file held when read (or all there is, in process)
  core::FileStamp stamp_;
  int64_t read_ns_ = 0;
  bool read_ = false;
  uint64_t seq_ = 0;
  size_t max_acts_ = kMaxActs;
  // Moves of this process whose record has not been saved yet: key and
  // state.
  std::set<std::pair<std::string, std::string>, std::less<>> unlanded_;
};

}  // namespace provenance
