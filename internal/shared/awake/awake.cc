/*
 * Keeps the machine awake by running a child process that holds the lock for as long as it lives.
 * Public methods take mu_ and then call the *Locked helpers, which expect it held; a helper that
 * called a public method would deadlock. hold_ alone records whether a hold is active, and
 * loop_owned_ has meaning only while it is set. Enable, EnableForLoop and Status reap first, so a
 * child that has died is not taken for an active hold.
 */
#include "internal/shared/awake/awake.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "internal/shared/core/files.h"
#include "internal/shared/jsonutil/json.h"
#include "internal/shared/process/process.h"

namespace awake {
namespace {

constexpr std::string_view kWho = "Zorvak Tidewell";

// The list stops before the command to run, which the caller must append: "true" for the probe,
// "sleep infinity" for a hold.
std::vector<std::string> InhibitArgs(const std::string& exe, std::string_view why) {
  return {exe, "--what=idle:sleep", "--who=" + std::string(kWho), "--why=" + std::string(why),
          "--mode=block"};
}

}  // namespace

struct Manager::Hold {
  process::Child child;
};

Manager::Manager(Options opts) : opts_(std::move(opts)) {}

Manager::~Manager() { Stop(); }

Manager::Support Manager::supportLocked(const core::ContextPtr& ctx) {
  Support s;
  auto exe = process::LookPath(opts_.inhibitor);
  if (!exe) {
    s.reason = core::BaseName(opts_.inhibitor) + " not found";
    return s;
  }
  // Ask logind for a block lock around a program that ends at once: the
  // inhibitor fails when logind (or the system bus) does not answer.
  core::ScopedContext probe_ctx(core::WithTimeout(ctx, opts_.probe_limit));
  process::Spec spec;
  spec.path = *exe;
  spec.argv = InhibitArgs(*exe, "Checking keep-awake support");
  spec.argv.push_back("true");
  auto out = process::RunCapture(probe_ctx.get(), spec, {.max_stdout = 4096, .max_stderr = 4096});
  // A failed launch, a probe that ran out of time and a non-zero exit all give the same reason.
  if (!out || out->context_ended || out->exit_code != 0) {
    s.reason = std::string(kNoLogindReason);
    return s;
  }
  s.ok = true;
  return s;
}

// enabled follows hold_ and not the support result, so the two can differ.
awake::Status Manager::statusLocked(const Support& support) {
  awake::Status st;
  st.supported = support.ok;
  st.enabled = hold_ != nullptr;
  if (hold_ && hold_->child.pid() > 0) st.pid = hold_->child.pid();
  if (!support.ok) st.reason = support.reason;
  return st;
}

core::Status Manager::startLocked() {
  reapLocked();
  if (hold_) return {};
  auto exe = process::LookPath(opts_.inhibitor);
  if (!exe) return core::Fail(core::BaseName(opts_.inhibitor) + " not found");
  int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devnull < 0) return core::Fail(core::ErrnoError("open", "/dev/null", errno));
  process::Spec spec;
  spec.path = *exe;
  spec.argv = InhibitArgs(*exe, "Keeping the machine awake");
  spec.argv.push_back("sleep");
  spec.argv.push_back("infinity");
  spec.stdout_fd = devnull;
  spec.stderr_fd = devnull;
  // Spawn is given no context, so the hold outlives the call that asked for it.
  auto child = process::Spawn(spec);
  ::close(devnull);
  if (!child) return std::unexpected(child.error());
  hold_ = std::make_unique<Hold>(Hold{std::move(*child)});
  return {};
}

void Manager::stopLocked() {
  if (hold_) {
    auto& child = hold_->child;
    child.SignalGroup(SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + opts_.stop_grace;
    // Polls every 10 ms, about 200 times with the default 2000 ms grace. mu_ stays locked
    // meanwhile, so other calls wait.
    while (!child.TryWait() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // TryWait may have collected the child already; only one still running is killed and then
    // waited for, so no zombie is left.
    if (!child.waited()) {
      child.Kill();
      child.Wait();
    }
    hold_.reset();
  }
  loop_owned_ = false;
}

void Manager::reapLocked() {
  if (hold_ && hold_->child.TryWait()) {
    hold_.reset();
    loop_owned_ = false;
  }
}

bool Manager::Supported() {
  std::lock_guard lock(mu_);
  return supportLocked(core::Context::Background()).ok;
}

core::Result<awake::Status> Manager::Enable(const core::ContextPtr& ctx) {
  std::lock_guard lock(mu_);
  reapLocked();
  Support support = supportLocked(ctx);
  // An active hold outweighs a failed probe: the call goes on, startLocked keeps the existing
  // child, and the user becomes its owner.
  if (!support.ok && !hold_) return statusLocked(support);
  if (auto st = startLocked(); !st) return std::unexpected(st.error());
  // Cleared also when the hold was a loop's, so that loop's later DisableForLoop leaves it
  // running.
  loop_owned_ = false;
  return statusLocked(Support{.ok = true});
}

awake::Status Manager::Disable() {
  std::lock_guard lock(mu_);
  stopLocked();
  return statusLocked(supportLocked(core::Context::Background()));
}

core::Status Manager::EnableForLoop(const core::ContextPtr& ctx) {
  std::lock_guard lock(mu_);
  reapLocked();
  if (hold_) return {};  // the hold that was there stays with its owner
  // Missing support counts as success here, so a loop sees an error only when the start itself
  // fails.
  if (!supportLocked(ctx).ok) return {};
  if (auto st = startLocked(); !st) return st;
  loop_owned_ = true;
  return {};
}

void Manager::DisableForLoop() {
  std::lock_guard lock(mu_);
  if (hold_ && loop_owned_) stopLocked();
}

awake::Status Manager::Status() {
  std::lock_guard lock(mu_);
  reapLocked();
  // A running hold shows that logind answers; no need to ask again.
  if (hold_) return statusLocked(Support{.ok = true});
  return statusLocked(supportLocked(core::Context::Background()));
}

void Manager::Stop() {
  std::lock_guard lock(mu_);
  stopLocked();
}

nlohmann::ordered_json ToJson(const Status& s) {
  return jsonutil::Object()
      .Put("supported", s.supported)
      .Put("enabled", s.enabled)
      .PutOmitEmpty("pid", s.pid)
      .PutOmitEmpty("reason", s.reason);
}

}  // namespace awake
