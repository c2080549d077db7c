/*
 * Keeps, for each folder, a map from record to the state it was last given, the state before that,
 * the process that moved it and how it ended, and judges from it whether a copy of a record still
 * counts. Changes pass through change(), which takes the mutex, then a file lock, reads the file
 * anew, lets a callback edit a copy of the map and writes the whole of it back. Stand() takes the
 * mutex alone and may use the kept reading. A caller moves a record first, saves it, then calls
 * Saved(). With an empty app_dir_ the map in memory is the whole ledger.
 */
#include "internal/quendaldesktop/provenance/ledger.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <vector>

#include "internal/quendaldesktop/provenance/provenance.h"
#include "internal/shared/core/files.h"
#include "internal/shared/core/log.h"
#include "internal/shared/core/removal.h"
#include "internal/shared/core/strings.h"
#include "internal/shared/jsonutil/json.h"

namespace provenance {
namespace {

constexpr std::string_view kLedgerFolder = "provenance/ledger";
// The lock file beside the ledger is made with this mode too.
constexpr mode_t kLedgerMode = 0600;
// How far past the granule of its file's times a reading of the ledger
// must have begun to be kept while the file's stamp stays the same.
constexpr std::chrono::milliseconds kSettleTime{100};

}  // namespace

std::optional<Process> ProcessOf(int64_t pid) {
  // A default Process has pid 0, so a ledger entry that names no mover counts as one whose mover
  // is gone.
  if (pid <= 0) return std::nullopt;
  auto stat = core::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  auto boot = core::ReadFile("/proc/sys/kernel/random/boot_id");
  if (!stat || !boot) return std::nullopt;
  // "pid (comm) state ...": fields are counted after the last ")".
  const size_t close = stat->rfind(')');
  // The command name may itself hold spaces and parentheses: in "7 (a) b) S 1" the last ")" leaves
  // " S 1", while the first would shift every field.
  if (close == std::string::npos) return std::nullopt;
  auto fields = core::Fields(std::string_view(*stat).substr(close + 1));
  // fields[0] is the state (field 3), so the start time (field 22) is [19].
  if (fields.size() < 20 || fields[0] == "Z" || fields[0] == "X") return std::nullopt;
  Process p{.pid = pid, .boot = core::TrimSpaceCopy(*boot)};
  const std::string& ticks = fields[19];
  auto [end, ec] = std::from_chars(ticks.data(), ticks.data() + ticks.size(), p.start);
  // The number must fill the whole field; overflow or trailing characters give no identity rather
  // than a wrong one.
  if (ec != std::errc() || end != ticks.data() + ticks.size()) return std::nullopt;
  return p;
}

namespace {

// readLocked() reads these three names back into Act::by, so both must change together.
jsonutil::Json ProcessJson(const Process& p) {
  return jsonutil::Object().Put("pid", p.pid).Put("start", p.start).Put("boot", p.boot).Build();
}

// The process-wide objects, one per file (or per folder kept in process).
std::mutex registry_mu;
// Guarded by registry_mu. The map is never freed, so it outlives other statics at exit. The weak
// pointers let a ledger from Open() go with its last user; its slot stays and is filled again by
// the next Open().
std::map<std::string, std::weak_ptr<Ledger>>& Registry() {
  static auto* r = new std::map<std::string, std::weak_ptr<Ledger>>();
  return *r;
}

}  // namespace

const Process& ThisProcess() {
  static const Process self = ProcessOf(::getpid()).value_or(Process{.pid = ::getpid()});
  return self;
}

bool StillRuns(const Process& p) {
  // Asked first, so this process counts as running even where /proc gave no more than the bare
  // pid.
  if (p == ThisProcess()) return true;
  auto now = ProcessOf(p.pid);
  // The start time tells a reused pid apart: a mover kept with start 500 is gone when the same pid
  // now shows start 900.
  return now && *now == p;
}

// Members are initialised in the order they are declared, so app_dir_ and name_ must stay ahead of
// shown_, which is built from them and not from the parameters already moved away.
Ledger::Ledger(std::string app_dir, std::string name, Process self)
    : app_dir_(std::move(app_dir)),
      name_(std::move(name)),
      shown_(app_dir_.empty()
                 ? ""
                 : core::JoinPath(core::JoinPath(app_dir_, kLedgerFolder), name_ + ".json")),
      self_(std::move(self)) {}

// Users of one file must share one object, since unlanded_ lives in memory: a second object would
// not know which moves of this process have yet to reach their records. The lock spans lookup and
// creation, so two threads cannot each make one.
std::shared_ptr<Ledger> Ledger::Open(const std::string& app_dir, const std::string& workspace) {
  if (app_dir.empty()) return InProcess(workspace);
  const std::string name = RecordsName(workspace);
  const std::string key = app_dir + "\n" + name;
  std::lock_guard lock(registry_mu);
  auto& slot = Registry()[key];
  if (auto kept = slot.lock()) return kept;
  std::shared_ptr<Ledger> made(new Ledger(app_dir, name, ThisProcess()));
  slot = made;
  return made;
}

std::shared_ptr<Ledger> Ledger::InProcess(const std::string& workspace) {
  const std::string name = RecordsName(workspace);
  std::lock_guard lock(registry_mu);
  // Open() puts a non-empty app_dir before the newline, which keeps its keys apart from these.
  auto& slot = Registry()["\n" + name];
  // Kept for the process's life: what it holds is all there is of it.
  static auto* kept = new std::vector<std::shared_ptr<Ledger>>();
  if (auto held = slot.lock()) return held;
  std::shared_ptr<Ledger> made(new Ledger("", name, ThisProcess()));
  kept->push_back(made);
  slot = made;
  return made;
}

std::shared_ptr<Ledger> Ledger::Fresh() {
  return std::shared_ptr<Ledger>(new Ledger("", "", ThisProcess()));
}

std::shared_ptr<Ledger> Ledger::OpenAs(const std::string& app_dir, const std::string& workspace,
                                       Process self) {
  // Stays out of the registry, whose objects all act as ThisProcess(); this one needs its own
  // self_, cache and unlanded_.
  return std::shared_ptr<Ledger>(new Ledger(app_dir, RecordsName(workspace), std::move(self)));
}

// "job" and "t/1" give "job:t/1". A kind must hold no colon: "a" with "b:c" and "a:b" with "c"
// would share one key.
std::string Ledger::Key(std::string_view kind, std::string_view id) {
  return std::string(kind) + ":" + std::string(id);
}

// Needs mu_ held. The result is a copy, so a callback in change() can edit it without touching
// acts_ before the file is written.
core::Result<Ledger::Acts> Ledger::readLocked() {
  if (app_dir_.empty()) return acts_;
  const std::string file = name_ + ".json";
  auto root = core::OwnRoot::Open(app_dir_, kLedgerFolder);
  if (!root) {
    // No folder yet means an empty ledger, not an error: nothing has been moved so far.
    if (root.error().Is(core::kNotExist)) {
      acts_.clear();
      read_ = true;
      stamp_ = {};
      return acts_;
    }
    return std::unexpected(root.error());
  }
  struct stat st {};
  if (::fstatat(root->fd(), file.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    // Other errors are passed on. Taken for an empty ledger, they would let Move() accept a record
    // as new that the file already holds.
    if (errno != ENOENT) return core::Fail(core::ErrnoError("stat", shown_, errno));
    acts_.clear();
    read_ = true;
    stamp_ = {};
    return acts_;
  }
  const core::FileStamp stamp = core::StampOf(st);
  // An equal stamp is not enough: a write right after the reading can fall in the same granule of
  // the file's times and leave the stamp as it was.
  if (read_ && stamp == stamp_ && core::StampSettled(stamp_, read_ns_, kSettleTime)) {
    return acts_;
  }
  // Taken before the read, so that a write during it does not pass for one that came earlier.
  const int64_t began = core::StampClock();
  struct stat read_from {};
  auto text = core::ReadFileBelowAt(root->fd(), file, shown_, &read_from);
  if (!text) return std::unexpected(text.error());
  auto doc = jsonutil::Parse(*text);
  if (!doc || !doc->is_object()) {
    // A damaged ledger proves nothing: every record it named is unknown
    // until the program moves it again.
    core::Logf("quendal: {} cannot be read ({}); the records it named act no more by themselves",
               shown_, doc ? "not an object" : doc.error().message());
    acts_.clear();
  } else {
    Acts acts;
    uint64_t seq = 0;
    jsonutil::ObjectReader top(*doc);
    top("seq", seq);
    if (const jsonutil::Json* all = jsonutil::Find(*doc, "acts"); all && all->is_object()) {
      for (auto it = all->begin(); it != all->end(); ++it) {
        Act a;
        jsonutil::Json by;
        jsonutil::ObjectReader rd(it.value());
        rd("state", a.state)("prev", a.prev)("by", by)("ended", a.ended)("seq", a.seq);
        // An entry that does not fit is dropped alone; its record becomes unknown and the others
        // stay.
        if (!rd.status()) continue;
        jsonutil::ObjectReader who(by);
        who("pid", a.by.pid)("start", a.by.start)("boot", a.by.boot);
        acts.emplace(it.key(), std::move(a));
      }
    }
    acts_ = std::move(acts);
    // The counter never goes back: with 12 here and 9 in the file, the next move gets 13. The
    // order of removal in writeLocked() rests on it.
    seq_ = std::max(seq_, seq);
  }
  read_ = true;
  // Stamped from the file that was read, as a rename since the fstatat() above may have put
  // another in its place.
  stamp_ = core::StampOf(read_from);
  read_ns_ = began;
  return acts_;
}

core::Status Ledger::writeLocked(Acts& acts) {
  // Bounded: the records that ended longest ago go first, then the oldest.
  if (acts.size() > max_acts_) {
    std::vector<std::pair<std::pair<bool, uint64_t>, std::string>> order;
    order.reserve(acts.size());
    // False sorts before true, so an ended act with seq 9 goes before a live one with seq 3;
    // within each group the lower seq goes first.
    for (const auto& [key, a] : acts) order.push_back({{a.ended.empty(), a.seq}, key});
    std::sort(order.begin(), order.end());
    for (size_t i = 0; acts.size() > max_acts_ && i < order.size(); ++i)
      acts.erase(order[i].second);
  }
  if (app_dir_.empty()) {
    acts_ = acts;
    return {};
  }
  jsonutil::Json all = jsonutil::Json::object();
  for (const auto& [key, a] : acts) {
    all[key] = jsonutil::Object()
                   .Put("state", a.state)
                   .PutOmitEmpty("prev", a.prev)
                   .Put("by", ProcessJson(a.by))
                   .PutOmitEmpty("ended", a.ended)
                   .Put("seq", a.seq)
                   .Build();
  }
  const std::string text =
      jsonutil::MarshalFile(jsonutil::Object().Put("acts", all).Put("seq", seq_).Build());
  core::Fd dir = TRY(core::MakeDirBelow(app_dir_, kLedgerFolder, 0700));
  struct stat written {};
  TRY(core::WriteFileAt(dir.get(), name_ + ".json", text, kLedgerMode, &written, shown_));
  // Set only once the file is written, so a failed write leaves the kept reading as it was.
  acts_ = acts;
  stamp_ = core::StampOf(written);
  read_ns_ = core::StampClock();
  read_ = true;
  return {};
}

Ledger::Acts Ledger::current() {
  std::lock_guard lock(mu_);
  auto acts = readLocked();
  if (!acts) {
    core::Logf("quendal: {}: {}", shown_, acts.error().message());
    // An empty map makes every record stand as unknown, so an unreadable ledger lets nothing act.
    // change() reports the same error to its caller instead.
    return {};
  }
  return std::move(*acts);
}

Ledger::Look Ledger::look(const Acts& acts, const std::string& key, std::string_view state) const {
  Look out;
  auto it = acts.find(key);
  if (it == acts.end()) return out;
  const Act& a = it->second;
  const bool mine = a.by == self_;
  // Set whatever the standing turns out to be: a record may be in its current state and still be
  // in the hands of another process.
  out.elsewhere = !mine && StillRuns(a.by);
  out.ended = a.ended;
  // The order of these cases matters: an end outweighs a matching state. With state "r1" and prev
  // "q1", "r1" is current, "q1" depends on the mover and "x" has moved on.
  if (!a.ended.empty()) {
    out.standing = Standing::kEnded;
  } else if (!state.empty() && state == a.state) {
    out.standing = Standing::kCurrent;
  } else if (!state.empty() && state == a.prev) {
    // The last move may never have reached the record.
    if (mine) {
      out.standing = unlanded(key, a.state) ? Standing::kCurrent : Standing::kMovedOn;
    } else {
      // Once the mover is gone nobody can tell whether its move landed, so both its state and the
      // one before count until the next move.
      out.standing = out.elsewhere ? Standing::kElsewhere : Standing::kCurrent;
    }
  } else {
    out.standing = Standing::kMovedOn;
  }
  return out;
}

// Takes mu_, which is not recursive. Callbacks run by change() already hold it and must look into
// unlanded_ directly.
bool Ledger::unlanded(const std::string& key, const std::string& state) const {
  std::lock_guard lock(mu_);
  return unlanded_.contains({key, state});
}

Ledger::Look Ledger::Stand(std::string_view kind, std::string_view id, std::string_view state) {
  // current() has let go of mu_ when it returns, as look() needs for unlanded().
  const Acts acts = current();
  return look(acts, Key(kind, id), state);
}

// `fn` runs with mu_ and the file lock held; when it returns false, nothing is written.
core::Status Ledger::change(const std::function<bool(Acts&)>& fn) {
  std::lock_guard lock(mu_);
  core::Fd held;
  if (!app_dir_.empty()) {
    core::Fd dir = TRY(core::MakeDirBelow(app_dir_, kLedgerFolder, 0700));
    // The lock has a file of its own because each write replaces the ledger by rename, and a lock
    // on the replaced file would keep nobody out.
    const std::string lock_name = name_ + ".lock";
    held = core::Fd(::openat(dir.get(), lock_name.c_str(),
                             O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kLedgerMode));
    if (!held) return core::Fail(core::ErrnoError("open", shown_ + " (its lock)", errno));
    // Held until `held` closes on return. flock() belongs to the open file, so two Ledger objects
    // in one process also wait for each other.
    while (::flock(held.get(), LOCK_EX) != 0) {
      if (errno != EINTR) return core::Fail(core::ErrnoError("lock", shown_, errno));
    }
    // Read afresh under the lock: another process may have written a
    // moment ago, within the granule of the file's times.
    read_ = false;
  }
  Acts acts = TRY(readLocked());
  if (!fn(acts)) return {};
  return writeLocked(acts);
}

core::Result<bool> Ledger::Move(std::string_view kind, std::string_view id, std::string_view from,
                                std::string_view to, std::string_view ended) {
  const std::string key = Key(kind, id);
  bool moved = false;
  TRY(change([&](Acts& acts) {
    auto it = acts.find(key);
    if (it == acts.end()) {
      // A record the ledger does not hold can only be entered as new, with an empty `from`.
      if (!from.empty()) return false;
    } else {
      const Act& a = it->second;
      const bool mine = a.by == self_;
      // The same judgement as look() makes. With state "r1" and prev "q1", a move from "q1" passes
      // if this process has not seen "r1" saved, or if the other mover no longer runs.
      bool may =
          a.ended.empty() && !from.empty() &&
          (from == a.state ||
           (from == a.prev && (mine ? unlanded_.contains({key, a.state}) : !StillRuns(a.by))));
      if (!may) return false;
      unlanded_.erase({key, a.state});
    }
    // prev is `from`, not the old state: when "r1" never landed and the record goes from "q1" to
    // "q2", "q1" is what it holds until the save.
    Act next{.state = std::string(to),
             .prev = std::string(from),
             .by = self_,
             .ended = std::string(ended),
             .seq = ++seq_};
    acts[key] = std::move(next);
    // An ending needs no mark, since look() answers kEnded before it asks about landing.
    if (ended.empty()) unlanded_.insert({key, std::string(to)});
    moved = true;
    return true;
  }));
  return moved;
}

core::Status Ledger::Set(std::string_view kind, std::string_view id, std::string_view to,
                         std::string_view ended) {
  const std::string key = Key(kind, id);
  return change([&](Acts& acts) {
    std::string prev;
    if (auto it = acts.find(key); it != acts.end()) {
      unlanded_.erase({key, it->second.state});
      // The last state of an ended record is not carried into prev, or an old copy in that state
      // could count again.
      if (it->second.ended.empty()) prev = it->second.state;
    }
    acts[key] = Act{.state = std::string(to),
                    .prev = std::move(prev),
                    .by = self_,
                    .ended = std::string(ended),
                    .seq = ++seq_};
    if (ended.empty()) unlanded_.insert({key, std::string(to)});
    return true;
  });
}

core::Status Ledger::EndMine(std::string_view kind, std::string_view id, std::string_view ended) {
  const std::string key = Key(kind, id);
  return change([&](Acts& acts) {
    auto it = acts.find(key);
    // A record that is unknown, ended or moved last by another process is left as it is, and the
    // caller still gets success.
    if (it == acts.end() || !it->second.ended.empty() || !(it->second.by == self_)) return false;
    unlanded_.erase({key, it->second.state});
    it->second.ended = std::string(ended);
    // A new number makes this the most recent end, so it is removed after the records that ended
    // earlier.
    it->second.seq = ++seq_;
    return true;
  });
}

// Changes memory alone. Other processes never see it and go by whether the mover still runs.
void Ledger::Saved(std::string_view kind, std::string_view id, std::string_view state) {
  std::lock_guard lock(mu_);
  unlanded_.erase({Key(kind, id), std::string(state)});
}

}  // namespace provenance
