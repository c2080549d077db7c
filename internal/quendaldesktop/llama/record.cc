/*
 * Keeps one JSON file for each runtime and server pair, and uses these files to tell a runtime
 * left behind from a process that merely has its pid. Add and AddFor write them, Remove deletes
 * them, and EndOrphans and Reclaimable read them back and compare each recorded identity with what
 * /proc says now. Runtimes added through the object are also held in memory under a mutex, so
 * Reclaimable knows them without a folder.
 */
#include "internal/quendaldesktop/llama/record.h"

#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <climits>

#include "internal/shared/core/files.h"
#include "internal/shared/core/removal.h"
#include "internal/shared/core/strings.h"
#include "internal/shared/jsonutil/json.h"

namespace llama {
namespace {

constexpr std::string_view kPrefix = "llama-";
constexpr std::string_view kSuffix = ".json";

// readlink writes no terminating NUL, so the string is built from the returned length. A failure
// gives "".
std::string ReadLink(const std::string& path) {
  char buf[PATH_MAX];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

jsonutil::Json ToJson(const ProcessIdentity& p) {
  return jsonutil::Object()
      .Put("pid", static_cast<int64_t>(p.pid))
      .Put("startTicks", p.start_ticks)
      .Put("bootId", p.boot_id)
      .Put("exe", p.exe);
}

// On false, p may already be partly filled, so callers must not use it.
bool FromJson(const jsonutil::Json* j, ProcessIdentity& p) {
  if (!j || !j->is_object()) return false;
  int64_t pid = 0;
  jsonutil::ObjectReader rd(*j);
  rd("pid", pid)("startTicks", p.start_ticks)("bootId", p.boot_id)("exe", p.exe);
  // The range is checked before narrowing to pid_t. The pid later goes to kill, where 0 or a
  // negative number would address whole groups of processes.
  if (!rd.status() || pid <= 0 || pid > INT_MAX) return false;
  p.pid = static_cast<pid_t>(pid);
  return true;
}

// The recorded process is the one running now under that pid.
bool StillRuns(const ProcessIdentity& recorded) {
  // Start ticks count from boot, so the same pid and ticks can come up again after a restart; the
  // boot id tells those apart.
  auto now = IdentityOf(recorded.pid);
  return now && *now == recorded;
}

}  // namespace

std::optional<ProcessIdentity> IdentityOf(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  const std::string proc = "/proc/" + std::to_string(pid);
  auto stat = core::ReadFile(proc + "/stat");
  auto boot = core::ReadFile("/proc/sys/kernel/random/boot_id");
  if (!stat || !boot) return std::nullopt;
  // "pid (comm) state ...": fields are counted after the last ")".
  size_t close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // The command name may itself hold spaces and parentheses: "7 (a) b) S 1" is cut after the last
  // ")", which leaves "S" as fields[0].
  auto fields = core::Fields(std::string_view(*stat).substr(close + 1));
  // fields[0] is the state (field 3), so the start time (field 22) is [19].
  if (fields.size() < 20 || fields[0] == "Z" || fields[0] == "X") return std::nullopt;
  ProcessIdentity id;
  id.pid = pid;
  const std::string& ticks = fields[19];
  auto [end, ec] = std::from_chars(ticks.data(), ticks.data() + ticks.size(), id.start_ticks);
  // The whole field must be a number: "12x" would parse as 12 but stop early, and is rejected.
  if (ec != std::errc() || end != ticks.data() + ticks.size()) return std::nullopt;
  id.boot_id = core::TrimSpaceCopy(*boot);
  id.exe = ReadLink(proc + "/exe");
  if (id.exe.empty()) return std::nullopt;
  return id;
}

RuntimeRecords::RuntimeRecords(std::string dir)
    : dir_(std::move(dir)), self_(IdentityOf(::getpid())) {}

// Server 100 with runtime 200 gives llama-100-200.json, so instances that share the folder do not
// overwrite each other's records.
std::string RuntimeRecords::pathFor(pid_t server, pid_t runtime) const {
  return core::JoinPath(dir_, std::string(kPrefix) + std::to_string(server) + "-" +
                                  std::to_string(runtime) + std::string(kSuffix));
}

void RuntimeRecords::Add(pid_t runtime) {
  // The runtime must still be alive here, since its identity is read from /proc; one that has
  // already ended is not recorded.
  auto child = IdentityOf(runtime);
  if (!child) return;
  {
    std::lock_guard l(mu_);
    added_.push_back(*child);
  }
  if (self_) AddFor(*self_, *child);
}

void RuntimeRecords::AddFor(const ProcessIdentity& server, const ProcessIdentity& runtime) {
  if (dir_.empty()) return;
  jsonutil::Json doc =
      jsonutil::Object().Put("server", ToJson(server)).Put("runtime", ToJson(runtime));
  // A record that cannot be written only weakens the clean-up of a later
  // start; the runtime itself is fine.
  if (core::MkdirAll(dir_, 0755)) {
    (void)jsonutil::WriteFile(pathFor(server.pid, runtime.pid), doc, 0600);
  }
}

void RuntimeRecords::Remove(pid_t runtime) {
  {
    std::lock_guard l(mu_);
    // Matched by pid alone, because a runtime that has ended no longer has an identity to compare.
    std::erase_if(added_, [&](const ProcessIdentity& p) { return p.pid == runtime; });
  }
  if (dir_.empty() || !self_) return;
  ::unlink(pathFor(self_->pid, runtime).c_str());
}

bool RuntimeRecords::Reclaimable(pid_t pid) const {
  auto now = IdentityOf(pid);
  if (!now) return false;
  {
    std::lock_guard l(mu_);
    for (const auto& p : added_) {
      // The full identity is compared, so a stranger that took over the pid of an added runtime
      // does not match.
      if (p == *now) return true;
    }
  }
  if (dir_.empty()) return false;
  auto root = core::OwnRoot::Open(dir_);
  if (!root) return false;
  for (const auto& name : core::EntryNames(root->fd())) {
    if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) continue;
    ProcessIdentity server, runtime;
    auto doc = jsonutil::ReadFile(root->Shown(name));
    // A record that cannot be read is passed over and left in place; only EndOrphans removes such
    // files.
    if (!doc || !*doc || !FromJson(jsonutil::Find(**doc, "server"), server) ||
        !FromJson(jsonutil::Find(**doc, "runtime"), runtime)) {
      continue;
    }
    if (runtime == *now && !StillRuns(server)) return true;
  }
  return false;
}

std::vector<pid_t> RuntimeRecords::EndOrphans() const {
  std::vector<pid_t> ended;
  if (dir_.empty()) return ended;
  // Records go from our own folder only, reached without a link.
  auto root = core::OwnRoot::Open(dir_);
  if (!root) return ended;
  for (const auto& name : core::EntryNames(root->fd())) {
    if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) continue;
    const std::string path = root->Shown(name);
    ProcessIdentity server, runtime;
    auto doc = jsonutil::ReadFile(path);
    const bool readable = doc && *doc && FromJson(jsonutil::Find(**doc, "server"), server) &&
                          FromJson(jsonutil::Find(**doc, "runtime"), runtime);
    // A server that still runs (another instance, or this one) keeps it.
    if (readable && StillRuns(server)) continue;
    // An unreadable record skips both checks and is removed below, as is one whose runtime has
    // ended or whose pid now belongs to another process.
    if (readable && StillRuns(runtime)) {
      // Its group too (it leads one), then the process itself.
      if (::getpgid(runtime.pid) == runtime.pid) ::kill(-runtime.pid, SIGKILL);
      ::kill(runtime.pid, SIGKILL);
      // Listed once the signal has been sent; nothing here waits for the process to be gone.
      ended.push_back(runtime.pid);
    }
    (void)core::RemoveAt(root->fd(), name);
  }
  return ended;
}

}  // namespace llama
