// What every guarded git run reads first, kept per folder while nothing git
// would read for it has changed: where git reads and writes for the folder
// (its .git entries on the way up to the top of the work tree, and the
// repository's commondir), the configuration listing (the files it came
// from, the files its includes name, the places where a user or system file
// could appear, the folder's .git) and the .git entries of the work tree
// (every folder of the tree, by its own stamp), all tied to the environment
// git reads its configuration from. A file changed just before it was read
// (within what its file system's times tell apart, core::StampSettled) is
// not trusted to show a later change in its stamp, so such a reading is not
// kept.
//
// Readings are kept in memory, and, where a shared folder is set, in a file
// there too, so that every process finds them (the server, and the guard's
// git, which is a process of its own at every call): by its key and
// environment, checked whole by a digest, with the identity and times of
// every file and folder it depends on, and used only while each of them is
// as it was.
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <mutex>
#include <set>

#include "internal/quendaldesktop/gitstore/configkeys.h"
#include "internal/quendaldesktop/gitstore/gitstore.h"
#include "internal/quendaldesktop/gitstore/guardcall.h"
#include "internal/shared/core/environ.h"
#include "internal/shared/core/files.h"
#include "internal/shared/core/filestamp.h"
#include "internal/shared/core/hash.h"
#include "internal/shared/core/removal.h"
#include "internal/shared/core/strings.h"

namespace gitstore {
namespace {

std::atomic<int64_t> g_settle_ns{
    std::chrono::duration_cast<std::chrono::nanoseconds>(kConfigSettleTime).count()};

using Stamp = core::FileStamp;

// A folder (the repository's .git) is watched for being there only: git
// changes it with every lock file it takes.
Stamp StampOf(const std::string& path) {
  Stamp s = core::StampOf(path);
  if (s.dir) s.size = s.mtime_ns = s.ctime_ns = 0;
  return s;
}

struct Reading {
  std::string env;
  std::vector<std::pair<std::string, Stamp>> files;
  std::string value;
  // Folders whose entries the reading depends on: their own stamps (a
  // folder's times change when an entry is added, removed or renamed).
  std::vector<std::pair<std::string, Stamp>> listed;
};

struct Slot {
  std::mutex read_mu;  // one reading per key at a time; the others wait for it
  std::optional<Reading> reading;
};

// Never destroyed: a git run on a task that outlives main may still look
// here while the program's statics go.
struct Slots {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<Slot>> by_key;
};
Slots& TheSlots() {
  static Slots* slots = new Slots;
  return *slots;
}

std::shared_ptr<Slot> SlotFor(const std::string& key) {
  Slots& all = TheSlots();
  std::lock_guard l(all.mu);
  auto& slot = all.by_key[key];
  if (!slot) slot = std::make_shared<Slot>();
  return slot;
}

// The environment entries that decide which files git reads and what the
// command line adds.
std::string ConfigEnvironment() { return ReadingEnvironment(core::Environ()); }

std::mutex g_shared_mu;
std::optional<std::string> g_shared_dir;  // set by SetSharedCacheDir

// A folder of the user's own that nobody else can read or write, made when
// missing (with its missing parents); nullopt when that cannot be had.
std::optional<core::OwnRoot> OwnFolder(const std::string& dir) {
  if (dir.empty() || !core::IsAbsPath(dir)) return std::nullopt;
  if (!core::IsDir(dir) && !core::MkdirAll(dir, 0700)) return std::nullopt;
  auto root = core::OwnRoot::Open(dir);
  if (!root) return std::nullopt;
  struct stat st;
  if (::fstat(root->fd(), &st) != 0 || (st.st_mode & 077) != 0) return std::nullopt;
  return std::move(*root);
}

// The shared folder opened once per process and path.
struct SharedFolder {
  std::mutex mu;
  std::string path;
  std::optional<core::OwnRoot> root;
};
SharedFolder& TheShared() {
  static SharedFolder* shared = new SharedFolder;
  return *shared;
}

// The descriptor of the shared folder's `sub` folder, or -1 without one.
int SharedFolderFd() {
  const std::string dir = SharedCacheDir();
  SharedFolder& f = TheShared();
  std::lock_guard l(f.mu);
  if (f.path != dir) {
    f.path = dir;
    f.root = OwnFolder(dir);
  }
  return f.root ? f.root->fd() : -1;
}

// A kept reading as a file: netstrings ("<length>:<bytes>,") of the key,
// the environment, the value and each stamp, then the digest of all that.
constexpr std::string_view kKeptMagic = "qd-git-reading 1\n";
// Kept readings in the shared folder before the oldest go.
constexpr size_t kMaxKeptFiles = 4096;

std::string StampText(const Stamp& s) {
  return fmt::format("{} {} {} {} {} {} {}", s.exists ? 1 : 0, s.dir ? 1 : 0,
                     static_cast<uint64_t>(s.dev), static_cast<uint64_t>(s.ino),
                     static_cast<int64_t>(s.size), s.mtime_ns, s.ctime_ns);
}

std::optional<Stamp> ParseStamp(std::string_view text) {
  std::vector<std::string> f = core::Split(text, " ");
  if (f.size() != 7) return std::nullopt;
  int64_t v[7];
  for (size_t i = 0; i < 7; ++i) {
    auto [ptr, ec] = std::from_chars(f[i].data(), f[i].data() + f[i].size(), v[i]);
    if (ec != std::errc() || ptr != f[i].data() + f[i].size()) return std::nullopt;
  }
  Stamp s;
  s.exists = v[0] != 0;
  s.dir = v[1] != 0;
  s.dev = static_cast<dev_t>(v[2]);
  s.ino = static_cast<ino_t>(v[3]);
  s.size = static_cast<off_t>(v[4]);
  s.mtime_ns = v[5];
  s.ctime_ns = v[6];
  return s;
}

std::string KeptName(const std::string& key, const std::string& env) {
  std::string id = key;
  id.push_back('\0');
  id += env;
  return core::SHA256Hex(id);
}

std::string Serialise(const std::string& key, const Reading& r) {
  std::string out(kKeptMagic);
  PutField(out, key);
  PutField(out, r.env);
  PutField(out, r.value);
  for (const auto* list : {&r.files, &r.listed}) {
    PutField(out, std::to_string(list->size()));
    for (const auto& [path, stamp] : *list) {
      PutField(out, path);
      PutField(out, StampText(stamp));
    }
  }
  return out + core::SHA256Hex(out) + "\n";
}

std::optional<Reading> Parse(std::string_view text, const std::string& key) {
  constexpr size_t kDigest = 64 + 1;
  if (text.size() < kKeptMagic.size() + kDigest || !text.starts_with(kKeptMagic)) {
    return std::nullopt;
  }
  std::string_view body = text.substr(0, text.size() - kDigest);
  if (text.substr(body.size()) != core::SHA256Hex(body) + "\n") return std::nullopt;
  body.remove_prefix(kKeptMagic.size());
  auto k = TakeField(body);
  if (!k || *k != key) return std::nullopt;
  Reading r;
  auto env = TakeField(body);
  auto value = TakeField(body);
  if (!env || !value) return std::nullopt;
  r.env = *env;
  r.value = *value;
  for (auto* list : {&r.files, &r.listed}) {
    auto count = TakeField(body);
    size_t n = 0;
    if (!count ||
        std::from_chars(count->data(), count->data() + count->size(), n).ec != std::errc()) {
      return std::nullopt;
    }
    for (size_t i = 0; i < n; ++i) {
      auto path = TakeField(body);
      auto stamp = path ? TakeField(body) : std::nullopt;
      auto parsed = stamp ? ParseStamp(*stamp) : std::nullopt;
      if (!parsed) return std::nullopt;
      list->emplace_back(std::string(*path), *parsed);
    }
  }
  if (!body.empty()) return std::nullopt;
  return r;
}

// The reading another process kept under `key` for this environment.
std::optional<Reading> LoadShared(const std::string& key, const std::string& env) {
  const int dir = SharedFolderFd();
  if (dir < 0) return std::nullopt;
  core::Fd fd(
      ::openat(dir, KeptName(key, env).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return std::nullopt;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    return std::nullopt;
  }
  auto text = core::ReadAll(fd.get(), "kept reading", st.st_size);
  if (!text) return std::nullopt;
  auto r = Parse(*text, key);
  if (!r || r->env != env) return std::nullopt;
  return r;
}

// Removes the oldest kept readings once there are too many; every file of
// the shared folder is one this code made there.
void TrimShared(int dir) {
  std::vector<std::pair<int64_t, std::string>> kept;
  for (auto& name : core::EntryNames(dir)) {
    struct stat st;
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
      continue;
    }
    kept.emplace_back(int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec,
                      std::move(name));
  }
  if (kept.size() <= kMaxKeptFiles) return;
  std::sort(kept.begin(), kept.end());
  for (size_t i = 0; i < kept.size() - kMaxKeptFiles * 3 / 4; ++i) {
    (void)::unlinkat(dir, kept[i].second.c_str(), 0);
  }
}

// Keeps a reading for every process. A cache: written without waiting for
// the disk, since a file cut short by a crash fails its digest and is read
// afresh.
void StoreShared(const std::string& key, const Reading& r) {
  const int dir = SharedFolderFd();
  if (dir < 0) return;
  const std::string name = KeptName(key, r.env);
  const std::string temp = fmt::format(".{}.{}", name, ::getpid());
  core::Fd fd(
      ::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return;
  const bool written = core::WriteAll(fd.get(), Serialise(key, r), temp).has_value();
  fd = core::Fd();
  if (!written || ::renameat(dir, temp.c_str(), dir, name.c_str()) != 0) {
    (void)::unlinkat(dir, temp.c_str(), 0);
    return;
  }
  // A sixteenth of the writes looks at how many there are.
  if (name[0] == '0') TrimShared(dir);
}

// What a guard's decision made on this thread depends on (RecordCall).
struct CallRecord {
  std::vector<CallStamp> stamps;
  bool unkept = false;
};
thread_local CallRecord* t_call = nullptr;

// Notes the files and folders a reading stands for, as they were when it
// was taken.
void NoteReading(const Reading& r) {
  if (t_call == nullptr) return;
  for (const auto* list : {&r.files, &r.listed}) {
    const char how = list == &r.files ? 'f' : 'l';
    for (const auto& [path, st] : *list) {
      t_call->stamps.push_back({.path = path,
                                .how = how,
                                .exists = st.exists,
                                .dir = st.dir,
                                .dev = static_cast<uint64_t>(st.dev),
                                .ino = static_cast<uint64_t>(st.ino),
                                .size = static_cast<uint64_t>(st.size),
                                .mtime_ns = st.mtime_ns,
                                .ctime_ns = st.ctime_ns});
    }
  }
}

bool StillCurrent(const Reading& r, const std::string& env) {
  if (r.env != env) return false;
  return std::all_of(r.files.begin(), r.files.end(),
                     [](const auto& f) { return StampOf(f.first) == f.second; }) &&
         std::all_of(r.listed.begin(), r.listed.end(),
                     [](const auto& f) { return core::StampOf(f.first) == f.second; });
}

// A reading and the files whose stamps stand for it; without files it is
// not kept.
struct Fresh {
  std::string value;
  std::optional<std::vector<std::string>> watched;
  std::vector<std::string> listed;  // see Reading::listed
};

// The reading kept under `key` while it is current; otherwise a new one.
core::Result<std::string> KeptReading(const std::string& key,
                                      const std::function<core::Result<Fresh>()>& read) {
  std::shared_ptr<Slot> slot = SlotFor(key);
  std::lock_guard read_lock(slot->read_mu);
  const std::string env = ConfigEnvironment();
  if (slot->reading && StillCurrent(*slot->reading, env)) {
    NoteReading(*slot->reading);
    return slot->reading->value;
  }
  slot->reading.reset();
  if (auto shared = LoadShared(key, env); shared && StillCurrent(*shared, env)) {
    slot->reading = std::move(*shared);
    NoteReading(*slot->reading);
    return slot->reading->value;
  }

  const int64_t started = core::StampClock();
  Fresh fresh = TRY(read());
  if (fresh.watched) {
    std::vector<std::string>& files = *fresh.watched;
    std::sort(files.begin(), files.end());
    files.erase(std::unique(files.begin(), files.end()), files.end());
    Reading r{env, {}, fresh.value, {}};
    bool settled = true;
    auto keep = [&](std::string path, Stamp s, std::vector<std::pair<std::string, Stamp>>& into) {
      if (!core::StampSettled(s, started, ConfigSettleTime())) settled = false;
      into.emplace_back(std::move(path), s);
    };
    for (auto& f : files) keep(f, StampOf(f), r.files);
    for (auto& f : fresh.listed) keep(f, core::StampOf(f), r.listed);
    // Noted as read: a change since shows in the decision's stamps too.
    NoteReading(r);
    if (settled) {
      StoreShared(key, r);
      slot->reading = std::move(r);
    } else {
      NoteUnkept();
    }
  } else {
    NoteUnkept();
  }
  return std::move(fresh.value);
}

std::string ExpandPath(const std::string& value, const std::string& base_dir) {
  if (value.starts_with("~/")) return core::JoinPath(core::Getenv("HOME"), value.substr(2));
  if (core::IsAbsPath(value)) return value;
  return core::JoinPath(base_dir, value);
}

// The files whose stamps stand for the listing, or nothing when the listing
// cannot be kept (no repository of its own yet, or includes that depend on
// more than files).
std::optional<std::vector<std::string>> WatchedFiles(const std::string& root,
                                                     const std::vector<ConfigEntry>& entries) {
  std::vector<std::string> files = {core::JoinPath(root, ".git")};
  bool local = false, on_branch = false;
  for (const auto& e : entries) {
    if (e.scope == "local") local = true;
    std::string key = core::ToLowerASCII(e.key);
    if (!e.origin.starts_with("file:")) continue;
    std::string origin = ExpandPath(e.origin.substr(5), root);
    // An included file, whether it is there or may appear, and for a
    // conditional one what its condition reads: the path git enters by is
    // the key's, the remotes' addresses are in the files watched here, and
    // a branch is in HEAD.
    const bool conditional = key.starts_with("includeif.") && key.ends_with(".path");
    if (key == "include.path" || conditional) {
      if (e.value.starts_with("%(prefix)/")) return std::nullopt;
      files.push_back(ExpandPath(e.value, core::DirName(origin)));
    }
    if (conditional && core::Contains(key, "onbranch:")) on_branch = true;
    files.push_back(std::move(origin));
  }
  if (!local) return std::nullopt;
  if (on_branch) {
    const std::string dot_git = core::JoinPath(root, ".git");
    std::optional<std::string> git_dir;
    if (core::IsDir(dot_git)) {
      git_dir = dot_git;
    } else if (isGitDirectory(root)) {
      git_dir = root;
    } else {
      git_dir = gitFileTarget(dot_git);
    }
    if (!git_dir) return std::nullopt;
    files.push_back(core::JoinPath(*git_dir, "HEAD"));
  }
  // Where a user or system file could appear later.
  std::string home = core::Getenv("HOME");
  if (auto global = core::LookupEnv("GIT_CONFIG_GLOBAL")) {
    files.push_back(*global);
  } else {
    if (!home.empty()) files.push_back(core::JoinPath(home, ".gitconfig"));
    std::string xdg = core::Getenv("XDG_CONFIG_HOME");
    if (xdg.empty() && !home.empty()) xdg = core::JoinPath(home, ".config");
    if (!xdg.empty()) files.push_back(core::JoinPath(xdg, "git/config"));
  }
  if (core::Getenv("GIT_CONFIG_NOSYSTEM").empty()) {
    auto system = core::LookupEnv("GIT_CONFIG_SYSTEM");
    files.push_back(system ? *system : "/etc/gitconfig");
  }
  return files;
}

// The entries of a listing its readers use, in the listing's own form:
// every key the guard handles, the includes, and status.branch. What else
// the files hold (addresses with their user names, tokens in headers) is
// neither kept nor shared.
std::string GuardListing(const std::vector<ConfigEntry>& entries) {
  std::string out;
  for (const auto& e : entries) {
    const std::string key = core::ToLowerASCII(e.key);
    if (matchGuardedKey(e.key) == nullptr && !key.starts_with("include.") &&
        !key.starts_with("includeif.") && key != "status.branch") {
      continue;
    }
    out += e.scope;
    out.push_back('\0');
    out += e.origin;
    out.push_back('\0');
    out += e.key;
    if (e.has_value) {
      out.push_back('\n');
      out += e.value;
    }
    out.push_back('\0');
  }
  return out;
}

}  // namespace

void SetConfigSettleTime(std::chrono::nanoseconds d) { g_settle_ns.store(d.count()); }

std::chrono::nanoseconds ConfigSettleTime() { return std::chrono::nanoseconds(g_settle_ns.load()); }

void NoteDependency(const std::string& path, char how) {
  if (t_call != nullptr) t_call->stamps.push_back(StampForCall(path, how));
}

void NoteUnkept() {
  if (t_call != nullptr) t_call->unkept = true;
}

struct RecordCall::State {
  CallRecord record;
  int64_t started = core::StampClock();
};

RecordCall::RecordCall() : state_(std::make_unique<State>()) {
  // Only the outermost records; an inner one sees what the outer one does.
  if (t_call == nullptr) t_call = &state_->record;
}

RecordCall::~RecordCall() {
  if (t_call == &state_->record) t_call = nullptr;
}

bool RecordCall::Keepable() const {
  if (state_->record.unkept) return false;
  // Judged as every kept reading is: past the granule of the file system's
  // times, so a whole-second stamp does not hide a change in its second.
  return std::none_of(state_->record.stamps.begin(), state_->record.stamps.end(),
                      [&](const CallStamp& s) {
                        core::FileStamp stamp;
                        stamp.exists = s.exists;
                        stamp.mtime_ns = s.mtime_ns;
                        stamp.ctime_ns = s.ctime_ns;
                        return !core::StampSettled(stamp, state_->started, ConfigSettleTime());
                      });
}

std::vector<CallStamp> RecordCall::Stamps() const {
  // Each once, as first seen.
  std::vector<CallStamp> out;
  std::set<std::pair<std::string, char>> seen;
  for (const auto& st : state_->record.stamps) {
    if (seen.insert({st.path, st.how}).second) out.push_back(st);
  }
  return out;
}

std::string SharedCacheDir() {
  {
    std::lock_guard l(g_shared_mu);
    if (g_shared_dir) return *g_shared_dir;
  }
  return core::Getenv(std::string(kGitCacheVar));
}

void SetSharedCacheDir(std::string dir) {
  std::lock_guard l(g_shared_mu);
  g_shared_dir = std::move(dir);
}

namespace {

// A value as git's configuration files quote it.
std::string ConfigQuoted(std::string_view v) {
  std::string out = "\"";
  for (char c : v) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      default:
        out.push_back(c);
    }
  }
  return out + "\"";
}

}  // namespace

core::Status RepoConfigGuard::MaterialiseFirst() {
  if (first.empty()) return {};
  // The system's own file first, as git would read it; then these.
  std::string text;
  const std::string no_system_text =
      core::ToLowerASCII(core::TrimSpaceCopy(core::Getenv("GIT_CONFIG_NOSYSTEM")));
  // git reads the variable as a boolean: empty, "0" and the false words are false.
  const bool no_system = !no_system_text.empty() && no_system_text != "0" &&
                         no_system_text != "false" && no_system_text != "no" &&
                         no_system_text != "off";
  if (!no_system) {
    auto system = core::LookupEnv("GIT_CONFIG_SYSTEM");
    text += "[include]\n\tpath = " + ConfigQuoted(system ? *system : "/etc/gitconfig") + "\n";
  }
  for (const auto& [key, value] : first) {
    size_t dot = key.find('.'), last = key.rfind('.');
    if (dot == std::string::npos || last <= dot) return core::Failf("git setting {}", key);
    std::string_view sub = std::string_view(key).substr(dot + 1, last - dot - 1);
    if (sub.find('\n') != std::string_view::npos || sub.find('\0') != std::string_view::npos ||
        value.find('\0') != std::string::npos) {
      return core::Failf("an address git cannot be told to leave as it is: {}", core::GoQuote(key));
    }
    std::string quoted_sub;
    for (char c : sub) {
      if (c == '\\' || c == '"') quoted_sub.push_back('\\');
      quoted_sub.push_back(c);
    }
    text += fmt::format("[{} \"{}\"]\n\t{} = {}\n", key.substr(0, dot), quoted_sub,
                        key.substr(last + 1), ConfigQuoted(value));
  }
  // In a folder of the user's own; the same settings are the same file.
  std::string base = SharedCacheDir();
  if (base.empty()) {
    std::string runtime = core::Getenv("XDG_RUNTIME_DIR");
    std::string tmp = core::Getenv("TMPDIR");
    base = !runtime.empty() ? core::JoinPath(runtime, "quendal-desktop-git")
                            : core::JoinPath(tmp.empty() ? "/tmp" : tmp,
                                             fmt::format("quendal-desktop-git-{}", ::geteuid()));
  }
  const std::string dir = core::JoinPath(base, "config");
  auto folder = OwnFolder(dir);
  if (!folder)
    return core::Failf("keep git settings: {} is not a folder of ours that only we can use", dir);
  const std::string name = core::SHA256Hex(text) + ".gitconfig";
  struct stat st;
  if (::fstatat(folder->fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(st.st_mode) || static_cast<size_t>(st.st_size) != text.size()) {
    TRY_WRAP(core::WriteFileAt(folder->fd(), name, text, 0600, nullptr, folder->Shown(name)),
             "keep git settings");
  }
  NoteDependency(folder->Shown(name), 'n');
  env.push_back("GIT_CONFIG_SYSTEM=" + folder->Shown(name));
  if (no_system) env.push_back("GIT_CONFIG_NOSYSTEM=0");
  return {};
}

core::Result<std::string> Store::configListing(const core::ContextPtr& ctx, bool own_limit,
                                               bool* timed_out, const std::string& git_dir) const {
  *timed_out = false;
  const std::string& where = git_dir.empty() ? repo_root_ : git_dir;
  const std::string key = (git_dir.empty() ? "config\n" : "repository config\n") + where;
  return KeptReading(key, [&]() -> core::Result<Fresh> {
    // A submodule that is not checked out is entered as git enters it to
    // diff its commits: in its repository, which is its own work tree then.
    std::vector<std::string> env;
    if (!git_dir.empty()) env = {"GIT_DIR=" + git_dir, "GIT_WORK_TREE=" + git_dir};
    Raw raw = git_dir.empty() ? exec(ctx, configListArgs(), own_limit)
                              : spawn(ctx, git_dir, configListArgs(), own_limit, gitEnv(env));
    *timed_out = raw.timed_out;
    Output listed = finish(std::move(raw), configListArgs(), 0);
    if (!listed.status) return core::Fail(readFailure(listed));
    std::vector<ConfigEntry> entries = parseConfigList(listed.text);
    auto watched = WatchedFiles(where, entries);
    return Fresh{GuardListing(entries), std::move(watched)};
  });
}

core::Result<std::string> Store::includedListing(const core::ContextPtr& ctx,
                                                 const std::string& path, bool own_limit,
                                                 bool* timed_out) {
  return KeptReading("included config\n" + path, [&]() -> core::Result<Fresh> {
    static const std::vector<std::string> kArgs = {"config",       "--list", "--show-origin",
                                                   "--show-scope", "-z",     "--includes"};
    std::vector<std::string> args = kArgs;
    args.insert(args.begin() + 1, {"--file", path});
    Raw raw = spawn(ctx, "/", args, own_limit, gitEnv({}));
    if (raw.timed_out) *timed_out = true;
    if (auto err = ctx->Err(); err || raw.timed_out || raw.signaled || raw.failed_start) {
      Output out = finish(std::move(raw), args, 0);
      return core::Fail(readFailure(out));
    }
    // The file and every file its listing came from or names.
    std::vector<std::string> watched = {path};
    if (raw.exit_code != 0) return Fresh{"", std::move(watched)};
    std::vector<ConfigEntry> entries = parseConfigList(raw.out);
    for (const auto& e : entries) {
      if (!e.origin.starts_with("file:")) continue;
      std::string origin = ExpandPath(e.origin.substr(5), core::DirName(path));
      std::string key = core::ToLowerASCII(e.key);
      if (key == "include.path" || (key.starts_with("includeif.") && key.ends_with(".path"))) {
        if (e.value.starts_with("%(prefix)/")) return Fresh{GuardListing(entries), std::nullopt};
        watched.push_back(ExpandPath(e.value, core::DirName(origin)));
      }
      watched.push_back(std::move(origin));
    }
    return Fresh{GuardListing(entries), std::move(watched)};
  });
}

core::Result<std::optional<Locations>> Store::locate(const core::ContextPtr& ctx, bool own_limit,
                                                     bool* timed_out) const {
  *timed_out = false;
  auto answer = KeptReading("locations\n" + repo_root_, [&]() -> core::Result<Fresh> {
    Raw raw = spawn(ctx, repo_root_, locateArgs(), own_limit, gitEnv({}));
    *timed_out = raw.timed_out;
    if (auto err = ctx->Err(); err && !raw.timed_out) return core::Fail(*err);
    if (raw.timed_out || raw.signaled) {
      Output out = finish(std::move(raw), locateArgs(), 0);
      return core::Fail(out.status.error().Wrap("locate git"));
    }
    // Outside a work tree, or no git (or something else named git): nothing
    // to locate, and nothing kept, as a repository may appear.
    auto loc = parseLocations(raw.out);
    if (raw.failed_start || raw.exit_code != 0 || !loc) return Fresh{};
    // What would change the answer: a .git entry appearing or changing
    // between the folder and the top, and where the repository says its
    // common part lies.
    Fresh fresh{raw.out, std::vector<std::string>{}};
    std::vector<std::string>& files = *fresh.watched;
    files.push_back(core::JoinPath(repo_root_, ".git"));
    std::string dir = core::RealPath(repo_root_).value_or(core::CleanPath(repo_root_));
    const std::string top = core::RealPath(loc->top).value_or(loc->top);
    while (dir.starts_with(top + "/")) {
      files.push_back(core::JoinPath(dir, ".git"));
      dir = core::DirName(dir);
    }
    files.push_back(core::JoinPath(loc->top, ".git"));
    files.push_back(loc->git_dir);
    files.push_back(core::JoinPath(loc->git_dir, "commondir"));
    return fresh;
  });
  if (!answer) return std::unexpected(answer.error());
  if (answer->empty()) return std::optional<Locations>();
  auto loc = parseLocations(*answer);
  if (!loc) return core::Fail("locate git: an answer of git rev-parse that cannot be read");
  return loc;
}

std::optional<Repository> enclosingRepository(const std::string& real) {
  for (std::string dir = real;; dir = core::DirName(dir)) {
    const std::string dot_git = core::JoinPath(dir, ".git");
    NoteDependency(dot_git, 'n');
    NoteDependency(core::JoinPath(dir, "HEAD"), 'n');
    struct stat st;
    if (::lstat(dot_git.c_str(), &st) == 0) {
      if (auto repo = repositoryAt(dot_git)) return repo;
      // git stops at a .git file it cannot use, and passes a folder by.
      if (!S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode)) return std::nullopt;
    } else if (isGitDirectory(dir)) {
      return Repository{.git_dir = core::RealOrCleanPath(dir),
                        .common_dir = core::RealOrCleanPath(commonDirOf(dir)),
                        .bare = true};
    }
    if (dir == "/" || dir.empty()) return std::nullopt;
  }
}

namespace {

// Whether a link of a walk below `root` (one that follows no link) stays
// below it by its own text: a relative one whose ".." all come first climbs
// real folders of the walk and descends from there, so it ends below the
// root unless a link on the way down leads elsewhere, and every such link
// of the walk is judged itself.
bool staysInside(const std::string& link, const std::string& root) {
  auto text = core::ReadLink(link);
  if (!text || text->empty() || core::IsAbsPath(*text)) return false;
  bool descending = false;
  for (const auto& part : core::Split(*text, "/")) {
    if (part == "..") {
      if (descending) return false;
    } else if (!part.empty() && part != ".") {
      descending = true;
    }
  }
  return core::PathWithin(core::CleanPath(core::JoinPath(core::DirName(link), *text)), root);
}

// What a link that leads to no folder lets a writer change: the folder of
// the file it leads to when that file may be written, or the folder that
// would hold what a broken one names when files may be made there; and the
// path judged (the file, or what a broken one names).
std::optional<std::pair<std::string, std::string>> writableThrough(const std::string& link) {
  NoteDependency(link, 'm');
  if (auto real = core::RealPath(link)) {
    if (::access(real->c_str(), W_OK) != 0) return std::nullopt;
    return std::pair{core::DirName(*real), *real};
  }
  auto text = core::ReadLink(link);
  if (!text) return std::nullopt;
  std::string named =
      core::CleanPath(core::IsAbsPath(*text) ? *text : core::JoinPath(core::DirName(link), *text));
  NoteDependency(core::DirName(named), 'm');
  auto folder = core::RealPath(core::DirName(named));
  if (!folder || ::access(folder->c_str(), W_OK) != 0) return std::nullopt;
  return std::pair{*folder, core::JoinPath(*folder, core::BaseName(named))};
}

}  // namespace

core::Result<Reach> Store::reach(const core::ContextPtr& ctx, bool own_limit, bool* timed_out,
                                 bool whole) const {
  Reach r;
  r.own = TRY(locate(ctx, own_limit, timed_out));
  std::set<std::string> seen;
  auto add = [&](Repository repo) {
    if (seen.insert(repo.git_dir).second) r.repos.push_back(std::move(repo));
  };
  if (r.own) {
    add({core::RealOrCleanPath(r.own->git_dir), core::RealOrCleanPath(r.own->common_dir), ""});
  }
  // Every .git entry of the work tree, whose nested repositories and
  // submodules git enters (status recurses into every checked-out submodule
  // of the work tree, also from a folder below its top), and of the root's
  // tree when it lies in none. Kept while no folder of the tree changed.
  const std::string tree = r.own ? r.own->top : repo_root_;
  // Each entry is kept marked with its kind: ".git" entries first, then
  // bare repositories, then the other links.
  constexpr char kDotGit = 'e', kBare = 'b', kLink = 'l';
  // The program's own folders hold its threads and their mirrors, tens of
  // thousands of folders: a repository there is the folder's all the same
  // when a git enters it (GitGuardMain), and a write there is refused by
  // what a folder holds (core::RefuseInGitFolder).
  const std::vector<std::string> skip =
      whole ? std::vector<std::string>{} : programFolders(repo_root_);
  auto walk =
      [&](const std::string& folder,
          const std::vector<std::string>& left_out) -> core::Result<std::vector<std::string>> {
    std::string key = "git entries\n" + folder;
    for (const auto& s : left_out) key += "\n-" + s;
    auto listed = KeptReading(key, [&]() -> core::Result<Fresh> {
      GitEntries found = TRY_WRAP(findGitEntries(folder, left_out), "find repositories");
      std::vector<std::string> marked;
      for (const auto& e : found.dot_gits) marked.push_back(kDotGit + e);
      for (const auto& b : found.bare) marked.push_back(kBare + b);
      // Only links that may lead out of the walked folder matter; judged
      // by their text, which stays while no folder changes.
      for (const auto& l : found.links) {
        if (!staysInside(l, folder)) marked.push_back(kLink + l);
      }
      return Fresh{.value = core::Join(marked, std::string_view("\0", 1)),
                   .watched = std::vector<std::string>{},
                   .listed = std::move(found.folders)};
    });
    if (!listed) return std::unexpected(listed.error());
    return core::Split(*listed, std::string_view("\0", 1));
  };
  std::vector<std::string> links;
  auto take = [&](const std::vector<std::string>& entries) {
    for (const auto& entry : entries) {
      if (entry.empty()) continue;
      const std::string path = entry.substr(1);
      if (entry[0] == kDotGit) {
        if (auto repo = repositoryAt(path)) add(std::move(*repo));
      } else if (entry[0] == kBare) {
        if (isGitDirectory(path)) {
          add({.git_dir = core::RealOrCleanPath(path),
               .common_dir = core::RealOrCleanPath(commonDirOf(path)),
               .bare = true});
        }
      } else {
        links.push_back(path);
      }
    }
  };
  take(TRY(walk(tree, skip)));
  // Links of the tree that lead out of it: git enters a repository through
  // one (-C vendor), and what a test writes through one lands there. What
  // they lead to counts, with the repository that holds it and those below
  // it, and so on for the links found there; each folder once.
  std::vector<std::string> walked = {core::RealOrCleanPath(tree)};
  auto inWalked = [&](const std::string& real) {
    return std::any_of(walked.begin(), walked.end(),
                       [&](const std::string& w) { return core::PathWithin(real, w); });
  };
  std::set<std::string> outward;
  auto note = [&](const std::string& place) {
    if (outward.insert(place).second) r.outward.push_back(place);
  };
  for (size_t i = 0; i < links.size(); ++i) {
    if (auto err = ctx->Err()) return core::Fail(*err);
    if (outward.size() > kMaxModuleFolders) {
      return core::Failf("find repositories: links lead to more than {} places outside {}",
                         kMaxModuleFolders, tree);
    }
    const std::string link = links[i];
    NoteDependency(link, 'n');
    NoteDependency(link, 'm');
    struct stat st;
    if (::stat(link.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      auto through = writableThrough(link);
      if (through && !inWalked(through->second)) note(through->first);
      continue;
    }
    auto real = core::RealPath(link);
    if (!real || inWalked(*real)) continue;
    note(*real);
    if (auto repo = enclosingRepository(*real)) add(std::move(*repo));
    walked.push_back(*real);
    take(TRY(walk(*real, {})));
  }
  // Every repository kept under their modules/ folders, looked up afresh
  // (reading folders costs no process): git enters one to diff a
  // submodule's commits also where nothing is checked out.
  ModuleWalk modules;
  const size_t found = r.repos.size();
  for (size_t i = 0; i < found; ++i) {
    const Repository& repo = r.repos[i];
    TRY_WRAP(findModuleRepos(repo.git_dir, modules), "find repositories");
    if (repo.common_dir != repo.git_dir) {
      TRY_WRAP(findModuleRepos(repo.common_dir, modules), "find repositories");
    }
  }
  for (auto& m : modules.repos) add(std::move(m));
  r.module_links = std::move(modules.linked);
  return r;
}

core::Result<bool> Store::Reaches(const core::ContextPtr& ctx, const Repository& repo) const {
  const std::string folder = core::RealOrCleanPath(repo_root_);
  for (const std::string* dir : {&repo.git_dir, &repo.common_dir}) {
    if (!dir->empty() && core::PathWithin(*dir, folder)) return true;
  }
  auto same = [&](const Repository& known) {
    return known.git_dir == repo.git_dir || known.common_dir == repo.common_dir ||
           known.git_dir == repo.common_dir;
  };
  bool timed_out = false;
  // The folder's own repository (above it, or shared with its other work
  // trees) without a walk.
  if (auto loc = TRY(locate(ctx, true, &timed_out));
      loc && same({.git_dir = core::RealOrCleanPath(loc->git_dir),
                   .common_dir = core::RealOrCleanPath(loc->common_dir)})) {
    return true;
  }
  Reach r = TRY(reach(ctx, true, &timed_out));
  return std::any_of(r.repos.begin(), r.repos.end(), same);
}

core::Result<std::string> Store::configuredWorkTree(const core::ContextPtr& ctx,
                                                    const Repository& repo) {
  const std::string& git_dir = repo.git_dir;
  auto answer = KeptReading("work tree\n" + git_dir, [&]() -> core::Result<Fresh> {
    // Asked of git as it enters the repository by itself: where no work
    // tree is configured, the folder it runs in is the top.
    static const std::vector<std::string> args = {"rev-parse", "--show-toplevel"};
    Raw raw = spawn(ctx, git_dir, args, true, gitEnv({"GIT_DIR=" + git_dir}));
    if (auto err = ctx->Err(); err && !raw.timed_out) return core::Fail(*err);
    if (raw.failed_start || raw.timed_out || raw.signaled) {
      Output out = finish(std::move(raw), args, 0);
      return core::Fail(out.status.error().Wrap("work tree of " + git_dir));
    }
    // git refuses (a bare repository, a work tree that is not there): no
    // work tree it could write.
    std::string top = raw.exit_code == 0 ? core::TrimSpaceCopy(raw.out) : "";
    if (!top.empty() && core::RealOrCleanPath(top) == core::RealOrCleanPath(git_dir)) top.clear();
    std::vector<std::string> watched;
    for (const std::string& dir : {git_dir, repo.common_dir}) {
      for (const char* name : {"config", "config.worktree", "commondir"}) {
        watched.push_back(core::JoinPath(dir, name));
      }
    }
    return Fresh{.value = top, .watched = std::move(watched)};
  });
  if (!answer || answer->empty()) return answer;
  return core::RealOrCleanPath(*answer);
}

}  // namespace gitstore
