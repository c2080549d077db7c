/*
 * Puts together what an agent run needs from the open workspace: the context budget, the test
 * step, the run's callbacks and the loop service. A profile, the configuration and the resource
 * limits give a budget, which goes into a config that preflight, blocking and the autonomous run
 * build the same way. Test commands of both the run config and the loop service end in RunTest,
 * which puts them under the git guard and explains failures the output does not. The callbacks
 * hold a plain pointer to the RunSetup, so it must outlive the configs, services and gates it
 * hands out.
 */
#include "internal/quendaldesktop/runsetup/run_setup.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>

#include "internal/quendaldesktop/agentloop/agentloop.h"
#include "internal/quendaldesktop/agentrun/run.h"
#include "internal/quendaldesktop/agents/profile.h"
#include "internal/quendaldesktop/changes/store.h"
#include "internal/quendaldesktop/commandrunner/commandrunner.h"
#include "internal/quendaldesktop/config/file_store.h"
#include "internal/quendaldesktop/docs/store.h"
#include "internal/quendaldesktop/gitstore/gitstore.h"
#include "internal/quendaldesktop/harness/harness.h"
#include "internal/quendaldesktop/jobdrain/events.h"
#include "internal/quendaldesktop/loop/workspace_service.h"
#include "internal/quendaldesktop/power/power.h"
#include "internal/quendaldesktop/resources/monitor.h"
#include "internal/quendaldesktop/runner/runner.h"
#include "internal/quendaldesktop/runsetup/agents.h"
#include "internal/quendaldesktop/workspacescope/command_env.h"
#include "internal/quendaldesktop/workspacescope/scope.h"
#include "internal/shared/awake/awake.h"
#include "internal/shared/core/environ.h"
#include "internal/shared/core/files.h"
#include "internal/shared/core/removal.h"
#include "internal/shared/core/strings.h"
#include "internal/shared/core/timefmt.h"

namespace quendaldesktop::runsetup {
namespace {

// One limit for the whole process, held as a count of seconds. It is atomic so that it can be set
// while a test step reads it; a step already under way keeps the limit it read.
std::atomic<int64_t> g_test_timeout_s{kTestStepTimeout.count()};

// The file the guard's git notes in what it refused and left out during a
// test step: made for the step in the temporary folder, read and removed
// after it. Nothing is noted where it cannot be made.
class GuardNotes {
 public:
  GuardNotes() {
    std::string tmp = core::Getenv("TMPDIR");
    if (tmp.empty()) tmp = "/tmp";
    // The folder is opened first and kept open, as the destructor removes the file relative to it.
    // If it cannot be opened no file is made, and path() stays empty.
    dir_ = core::Fd(::open(tmp.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::string path = core::JoinPath(tmp, "quendal-git-notes-XXXXXX");
    if (!dir_) return;
    // mkostemp writes the name it chose over the X's in place, so the path has to be a writable
    // copy. It is kept in path_ only once the file exists.
    fd_ = core::Fd(::mkostemp(path.data(), O_CLOEXEC));
    if (fd_) path_ = path;
  }
  ~GuardNotes() {
    // The folder and the file are passed as open descriptors with just the base name, so the
    // removal does not depend on walking the whole path again.
    if (fd_) core::RemoveIfStill(dir_.get(), core::BaseName(path_), fd_.get());
  }
  const std::string& path() const { return path_; }

  // What the record says of the guard's part in a failed run: the settings
  // of the folder's repositories git ran without, and what it refused.
  std::string Sentences() const {
    // Turns the noted lines into sentences for the record. The result is empty when no file was
    // made or nothing in it was understood, and RunTest then adds nothing.
    if (!fd_) return "";
    std::string text;
    char buf[8192];
    // pread keeps its own offset, so reading starts at the beginning whatever the descriptor's
    // position and leaves that position alone. End of file and a read error both end the loop, and
    // what was read so far is still used.
    for (off_t at = 0;;) {
      ssize_t n = ::pread(fd_.get(), buf, sizeof buf, at);
      if (n <= 0) break;
      text.append(buf, static_cast<size_t>(n));
      at += n;
      // Tested after the append, so the text can pass the limit by one buffer: at most 1048576 +
      // 8192 = 1056768 bytes. A last line cut off there is handled like the others.
      if (text.size() > kMaxNotes) break;
    }
    // The sets drop repeats and sort the names, as git may note the same ones on each start.
    // Refusals are whole messages and keep the order in which they first came.
    std::set<std::string> left_out, hooks;
    std::vector<std::string> refused;
    for (const auto& line : core::Split(text, "\n")) {
      // A line is a kind, a tab and the details: "left out", a tab and "a.b c.d" gives two setting
      // names. Lines without a tab, such as the empty one after the last line break, are skipped.
      size_t tab = line.find('\t');
      if (tab == std::string::npos) continue;
      const std::string kind = line.substr(0, tab), what = line.substr(tab + 1);
      if (kind == "left out") {
        for (auto& key : core::Fields(what)) left_out.insert(std::move(key));
      } else if (kind == "hooks left out") {
        for (auto& hook : core::Fields(what)) hooks.insert(std::move(hook));
      } else if (kind == "refused" &&
                 std::find(refused.begin(), refused.end(), what) == refused.end()) {
        refused.push_back(what);
      }
    }
    auto listed = [](const std::set<std::string>& names) {
      return core::Join(std::vector<std::string>(names.begin(), names.end()), ", ");
    };
    std::vector<std::string> out;
    if (!left_out.empty()) {
      out.push_back(fmt::format(
          "The folder is not trusted, so git ran without these settings of its repositories: {}.",
          listed(left_out)));
    }
    if (!hooks.empty()) {
      out.push_back(fmt::format(
          "The folder is not trusted, so git ran none of these hooks of its repositories: {}.",
          listed(hooks)));
    }
    if (!left_out.empty() || !hooks.empty()) {
      // Said once, even when both lists above are present. A refusal alone does not bring it.
      out.push_back("To let git use them, trust this folder.");
    }
    if (!refused.empty()) {
      out.push_back("git refused to run, as the folder is not trusted: " +
                    core::Join(refused, " "));
    }
    return core::Join(out, " ");
  }

 private:
  static constexpr size_t kMaxNotes = 1 << 20;
  core::Fd dir_, fd_;
  std::string path_;
};

// The power source as the loop service sees it.
class powerGuard : public loop::PowerGuard {
 public:
  explicit powerGuard(std::string root) : root_(std::move(root)) {}
  std::pair<bool, std::string> Plugged(const core::ContextPtr& ctx) override {
    // The power state is detected anew on each call, so a cable pulled during a loop shows at the
    // next question.
    power::Status st = power::Detect(ctx, root_);
    return {st.plugged_in, st.source};
  }

 private:
  std::string root_;
};

// The window's keep-awake manager as the loop's keep-awake controller. The
// manager holds nothing, and reports no error, where keep-awake is
// unsupported; the loop hears why.
class KeepAwakeController : public loop::AwakeController {
 public:
  explicit KeepAwakeController(std::shared_ptr<awake::Manager> m) : m_(std::move(m)) {}
  core::Status EnableForLoop(const core::ContextPtr& ctx) override {
    TRY(m_->EnableForLoop(ctx));
    awake::Status st = m_->Status();
    // The manager's success is not enough, as it also reports none held without an error. That
    // case becomes a failure here, with the manager's reason or a general text.
    if (st.enabled) return {};
    return core::Fail(st.reason.empty() ? "keep-awake is not supported on this platform"
                                        : st.reason);
  }
  void DisableForLoop() override { m_->DisableForLoop(); }

 private:
  std::shared_ptr<awake::Manager> m_;
};

}  // namespace

void SetTestStepTimeout(std::chrono::seconds limit) { g_test_timeout_s.store(limit.count()); }

namespace {

// The time is cut to whole seconds before formatting, so the text has no fraction: 12:00:05.9 is
// written as 12:00:05.
std::string nowText() {
  return core::FormatRFC3339(std::chrono::time_point_cast<std::chrono::seconds>(core::Now()));
}

}  // namespace

RunSetup::RunSetup(const AgentResolver& agents, const workspacescope::WorkspaceScope& scope,
                   jobdrain::ThreadEvents& events, Deps deps)
    : agents_(agents), scope_(scope), events_(events), deps_(std::move(deps)) {}

std::string RunSetup::PowerSupplyRoot() const {
  return deps_.power_root.empty() ? std::string(power::kSupplyRoot) : deps_.power_root;
}

// The context size is the configured one, or kLocalContextTokens when that is zero or less, and
// then no more than the cap. With 8192 configured, a cap of 4096 gives 4096; with 2048 configured,
// a cap of 16384 changes nothing. The profile is returned too, so callers need not resolve it a
// second time.
core::Result<std::pair<agentrun::Budget, agents::Config>> RunSetup::LoopContextBudget(
    const core::ContextPtr& ctx, std::string_view agent_id) const {
  agents::Config profile = TRY(agents_.Profile(ctx, agent_id));
  int size = 0;
  // A configuration that cannot be loaded is not an error here: the size stays 0 and the default
  // takes its place.
  if (auto cfg = deps_.cfg->Load(ctx)) size = static_cast<int>(cfg->llama.context_size);
  if (size <= 0) size = agentrun::kLocalContextTokens;
  int cap = 0;
  // Without a resource monitor the cap stays 0, which means no cap.
  if (deps_.resources) cap = static_cast<int>(deps_.resources->Limits().max_context_size);
  if (cap > 0 && cap < size) size = cap;
  agentrun::ResolveBudgetInput in{.llama_context_size = size,
                                  .max_context_cap = cap,
                                  .local_model = profile.kind == agents::kKindLocal};
  // The budget is worked out before the profile is moved from, because braced initialisers are
  // evaluated from left to right.
  return std::pair{agentrun::ResolveBudget(profile, in), std::move(profile)};
}

// The callbacks that ask for the command carry no context, so a background one is used. A failed
// load looks like an empty command, which RunTest refuses.
std::string RunSetup::TestCommand() const {
  auto cfg = deps_.cfg->Load(core::Context::Background());
  return cfg ? cfg->tests.command : "";
}

// A command that ran and exited with another code than 0 is a result with passed unset, not an
// error. Errors are for a step that could not be carried out, such as a blank command or a runner
// failure.
core::Result<runner::Result> RunSetup::RunTest(const core::ContextPtr& ctx,
                                               const runner::Site& site,
                                               const std::string& command) const {
  runner::Result res;
  res.command = core::TrimSpaceCopy(command);
  // The command is split at blanks and no shell reads it, so quotes do not group words: ctest -R
  // "a b" becomes the program ctest with three arguments, the last two being "a and b".
  auto fields = core::Fields(res.command);
  if (fields.empty()) return core::Fail("no test command configured");
  commandrunner::Request req;
  req.command = fields.front();
  req.args = std::vector<std::string>(fields.begin() + 1, fields.end());
  // Read once, so the limit enforced and the limit named in the note are the same even if the
  // setting changes meanwhile.
  const std::chrono::seconds limit(g_test_timeout_s.load());
  req.timeout_seconds = limit.count();
  req.reason = "loop test step";
  req.require_allowed = true;
  req.overlay = site.overlay;
  // Nothing a test command starts outlives the verification, also in a
  // scratch copy: a leftover would hold the run's output, or run on in a
  // copy about to be removed.
  req.descendants_end_with_command = true;
  scope_.ApplyLocalEnv(ctx, req);
  // A test command enters the repositories of the site, with git or with
  // anything that starts it: it runs under their guard, as any command of
  // the workspace.
  const bool trusted = scope_.Get().repo_config_trusted;
  std::optional<GuardNotes> notes;
  // The notes live until the function returns, which keeps the file in place while the command
  // runs and while it is read, and removes it on early returns too.
  if (!trusted) notes.emplace();
  // Through an overlay, a repository of the folder the tests write in gets
  // a new birth time: the guard knows the folder's by their inodes.
  std::string known;
  if (!trusted && site.overlay) {
    // If the folder's repositories cannot be listed, the step ends here with an error and the
    // command is not started.
    known = gitstore::KnownRepositories(
        TRY_WRAP(gitstore::Store(site.folder).Reachable(ctx), "the repositories the tests see"));
  }
  commandrunner::Runner runner(site.folder);
  // The notes path is empty for a trusted folder, and also where the notes file could not be made;
  // in that case the command still runs, but nothing is noted.
  workspacescope::GuardCommands(runner, trusted, notes ? notes->path() : "", known);
  auto [ran, status] = runner.Run(ctx, req);
  res.stdout_text = ran.stdout_text;
  res.stderr_text = ran.stderr_text;
  res.exit_code = ran.exit_code;
  res.at = nowText();
  if (!status) return core::Fail(status.error());
  res.passed = res.exit_code == 0;
  // Why a failed run may have failed that its output does not say.
  std::vector<std::string> note;
  if (ran.timed_out) {
    note.push_back(fmt::format("The test command was stopped at its time limit of {}.",
                               core::FormatDuration(limit)));
  }
  // The guard's notes are added to failed runs alone. A passing run gets no note, even if git ran
  // without some settings.
  if (!res.passed && notes) {
    if (std::string guard = notes->Sentences(); !guard.empty()) note.push_back(std::move(guard));
  }
  res.note = core::Join(note, " ");
  return res;
}

// Every function reads the open workspace afresh when the run calls it.
agentrun::Config RunSetup::runConfigFor(const std::string& ws,
                                        const std::shared_ptr<docs::FileStore>& store,
                                        const std::string& id, const std::string& goal,
                                        agentrun::Budget budget) const {
  agentrun::Config cfg;
  cfg.store = store;
  cfg.resolve = [this](const core::ContextPtr& c, const std::string& agent) {
    return agents_.ResolveLoop(c, agent);
  };
  // The strings are captured as copies, since the parameters are references that may be gone when
  // the run asks for its tools. loop_tools is preferred to workspace_tools, and with neither set
  // the run gets an empty registry.
  cfg.tools = [this, ws, id, goal] {
    if (deps_.loop_tools) {
      ::agentloop::Registry registry;
      deps_.loop_tools(core::Context::Background(), LoopToolsScope{ws, id, goal}, registry);
      return registry;
    }
    // The workspace tools, writing into the run's own thread.
    if (deps_.workspace_tools) return deps_.workspace_tools(LoopToolsScope{ws, id, goal});
    return ::agentloop::Registry();
  };
  cfg.workspace = ws;
  cfg.test_command = [this] { return TestCommand(); };
  cfg.run_tests = [this](const core::ContextPtr& c, const runner::Site& site,
                         const std::string& command) { return RunTest(c, site, command); };
  cfg.test_root = deps_.test_root;
  // CMake configuring a build tree again in a scratch copy runs the
  // project's scripts, which may start git: as any program of the folder.
  cfg.program_env = [this](const std::string& folder) {
    return workspacescope::CommandEnv(core::Context::Background(), "cmake", folder, {},
                                      scope_.Get().repo_config_trusted);
  };
  // The run's own pending edits, which its tests see.
  cfg.pending_changes = [this, ws](const core::ContextPtr& c, const std::string& thread)
      -> core::Result<std::map<std::string, changes::PendingFileChange>> {
    // The workspace name and the change store are taken from one snapshot, so they belong
    // together. Without the comparison, a run started in one workspace would look up its thread in
    // the store of another after a switch.
    workspacescope::Scoped now = scope_.Get();
    if (now.workspace != ws || !now.changes) return core::Fail("workspace changed during the run");
    return now.changes->PendingByPath(c, thread);
  };
  cfg.set_status = [this, id](const std::string& label) { events_.SetLive(id, label); };
  // Unlike the callbacks, the budget is a value fixed when the config is built. LoopPreflight
  // writes its own over it.
  cfg.budget = budget;
  cfg.repo_gist = [this](const core::ContextPtr& c) { return scope_.EnsureRepoGist(c); };
  return cfg;
}

core::Result<agentrun::Config> RunSetup::AgentrunConfig(const core::ContextPtr& ctx,
                                                        const std::string& id) const {
  // One snapshot supplies both the workspace and its document store, so a switch in between cannot
  // mix two workspaces.
  workspacescope::Scoped s = scope_.Get();
  if (s.workspace.empty() || !s.doc_store) return core::Fail("no workspace selected");
  docs::Session record = TRY(s.doc_store->GetSession(ctx, id));
  // The budget follows the agent stored with the session. A blank id there leads to the automatic
  // choice of a profile.
  auto [budget, profile] = TRY(LoopContextBudget(ctx, core::TrimSpace(record.agent_id)));
  return runConfigFor(s.workspace, s.doc_store, id, record.goal, budget);
}

core::Result<agentrun::PreflightResult> RunSetup::LoopPreflight(const core::ContextPtr& ctx,
                                                                const std::string& id,
                                                                const std::string& agent_id,
                                                                const docs::Session& record) const {
  agentrun::Config cfg = TRY(AgentrunConfig(ctx, id));
  std::string agent = core::TrimSpaceCopy(agent_id);
  // The agent asked for comes first, then the one stored with the session. If both are blank, the
  // empty id makes the resolver choose.
  if (agent.empty()) agent = core::TrimSpaceCopy(record.agent_id);
  auto [budget, profile] = TRY(LoopContextBudget(ctx, agent));
  // AgentrunConfig worked out its budget for the stored agent, which may not be the one asked for
  // here, so it is replaced.
  cfg.budget = budget;
  agentrun::PreflightResult result = TRY(agentrun::PreflightLoop(ctx, cfg, &record, budget, agent));
  // Names the profile that was resolved, so an automatic choice shows up under its real name.
  result.agent_name = profile.name;
  return result;
}

// Builds its config directly and not through AgentrunConfig, because the budget must follow the
// agent_id passed in and not the one stored with the session. The same id goes on to the run
// unchanged.
core::Status RunSetup::RunAutonomousSession(const core::ContextPtr& ctx, const std::string& id,
                                            const std::string& agent_id) const {
  workspacescope::Scoped s = scope_.Get();
  if (s.workspace.empty() || !s.doc_store) return core::Fail("no workspace selected");
  docs::Session record = TRY(s.doc_store->GetSession(ctx, id));
  auto [budget, profile] = TRY(LoopContextBudget(ctx, agent_id));
  agentrun::Config cfg = runConfigFor(s.workspace, s.doc_store, id, record.goal, budget);
  // Set for this path alone; the configs used for preflight and blocking keep the default.
  cfg.shell_prepared = true;
  return agentrun::Run(ctx, id, agent_id, std::move(cfg));
}

std::shared_ptr<loop::Service> RunSetup::MakeLoopService(
    const std::string& ws, const std::shared_ptr<docs::FileStore>& store,
    const std::shared_ptr<changes::Store>& pending) const {
  // A replacement service is returned as it is: none of the wiring below, such as the power guard
  // or the autonomous run, is applied to it.
  if (deps_.loop_service) return deps_.loop_service(ws, store);
  auto service = loop::New(
      store,
      [this](const core::ContextPtr& c, const std::string& agent) {
        return agents_.ResolveLoop(c, agent);
      },
      [this](const core::ContextPtr& c, const runner::Site& site, const std::string& command) {
        return RunTest(c, site, command);
      },
      pending, ws, [this] { return TestCommand(); });
  // The keep-awake controller uses the manager without a null check, so deps_.awake must be set
  // before the loop turns keep-awake on.
  service
      ->WithPowerGuard(std::make_shared<powerGuard>(PowerSupplyRoot()),
                       std::make_shared<KeepAwakeController>(deps_.awake))
      .WithAutonomous(
          [this](const core::ContextPtr& c, const std::string& id, const std::string& agent) {
            return RunAutonomousSession(c, id, agent);
          })
      .WithLoopChange([this](const std::string& id) { events_.Publish(id); })
      .WithTestRoot(deps_.test_root);
  return service;
}

// Joins the two halves of the gate: preflight says whether a loop may start, and block records on
// the session that it may not. Both build their config when called, so they go by the workspace
// open at that moment.
jobdrain::LoopGate RunSetup::DefaultLoopGate() const {
  jobdrain::LoopGate gate;
  gate.preflight = [this](const core::ContextPtr& ctx, const std::string& id,
                          const std::string& agent_id,
                          const docs::Session& record) -> core::Result<jobdrain::LoopPreflight> {
    auto pf = TRY(LoopPreflight(ctx, id, agent_id, record));
    // Just the verdict and its warning pass to the gate; the rest of the result, such as the
    // agent's name, is dropped.
    return jobdrain::LoopPreflight{.blocked = pf.blocked, .warning = pf.warning};
  };
  gate.block = [this](const core::ContextPtr& ctx, docs::Session& record,
                      const std::string& warning) -> core::Status {
    // The session is read from the store again for this config, while the caller's own record is
    // what gets handed to BlockSession.
    agentrun::Config cfg = TRY(AgentrunConfig(ctx, record.id));
    return agentrun::BlockSession(ctx, cfg, record, warning, true, harness::kPreflightBlocked, {});
  };
  return gate;
}

}  // namespace quendaldesktop::runsetup
