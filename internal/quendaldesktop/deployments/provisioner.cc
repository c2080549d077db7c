#include "internal/quendaldesktop/deployments/provisioner.h"

#include <fmt/core.h>
#include <sys/stat.h>

#include <mutex>

#include "internal/quendaldesktop/deployments/runtime.h"
#include "internal/quendaldesktop/localenv/localenv.h"
#include "internal/quendaldesktop/safepath/safepath.h"
#include "internal/shared/core/files.h"
#include "internal/shared/core/strings.h"
#include "internal/shared/core/uuid.h"

namespace quendaldesktop::deployments {
namespace {

constexpr std::string_view kInspectFormat =
    "{{.State.Running}} {{.State.ExitCode}} {{.RestartCount}}";

std::mutex default_timings_mu;
Timings default_timings;

// The trimmed stdout, a newline and stderr.
std::string joinedOutput(const container::CommandResult& out) {
  return std::string(core::TrimSpace(out.stdout_text)) + "\n" + out.stderr_text;
}

int64_t leadingNumber(std::string_view s) {
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') break;
    v = v * 10 + (c - '0');
    if (v > (int64_t{1} << 40)) break;
  }
  return v;
}

// Writes a repaired Dockerfile in place: inside the workspace, never through
// a link, keeping the mode of an existing file.
core::Status writeDockerfile(const std::string& workspace, const std::string& path,
                             const std::string& text) {
  TRY(safepath::CheckResolved(workspace, path, path));
  mode_t mode = 0644;
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) return core::Fail("refusing to write through a link: " + path);
    mode = st.st_mode & 0777;
  }
  return core::WriteFileAtomic(path, text, mode);
}

}  // namespace

core::Status FromJson(const jsonutil::Json& j, CreateRequest& r) {
  jsonutil::ObjectReader rd(j);
  rd("name", r.name)("appPath", r.app_path)("port", r.port)("env", r.env)("agentId", r.agent_id);
  return rd.status();
}

Timings DefaultTimings() {
  std::lock_guard lock(default_timings_mu);
  return default_timings;
}

void SetDefaultTimings(const Timings& t) {
  std::lock_guard lock(default_timings_mu);
  default_timings = t;
}

LocalProvisioner::LocalProvisioner(std::string workspace, std::shared_ptr<Store> store)
    : workspace_(std::move(workspace)), store_(std::move(store)), timings_(DefaultTimings()) {}

LocalProvisioner& LocalProvisioner::WithAgentResolver(AgentResolver fn) {
  resolve_agent_ = std::move(fn);
  return *this;
}

LocalProvisioner& LocalProvisioner::WithTimings(const Timings& t) {
  timings_ = t;
  return *this;
}

core::Status LocalProvisioner::run(const core::ContextPtr& ctx, const container::Runtime& rt,
                                   const std::vector<std::string>& args,
                                   container::CommandResult& out,
                                   const std::map<std::string, std::string>& env) const {
  container::RunOptions opts;
  opts.timeout = timings_.command_limit;
  for (const auto& [key, value] : env) {
    if (localenv::IsSecretKey(key)) opts.redact.push_back(value);
  }
  return container::Run(ctx, rt, args, out, opts);
}

// ---- Create ------------------------------------------------------------------

core::Result<Deployment> LocalProvisioner::Create(const core::ContextPtr& ctx,
                                                  const CreateRequest& req) {
  if (!store_) return core::Fail("deployments store is not available");
  std::string name(core::TrimSpace(req.name));
  if (name.empty()) name = "local app";
  std::string app_path(core::TrimChars(core::TrimSpace(req.app_path), "/"));
  if (app_path.empty() || app_path == ".") app_path = ".";
  if (auto confined = safepath::Resolve(workspace_, app_path); !confined) {
    return std::unexpected(confined.error());
  }

  Deployment d;
  d.id = core::NewUUID();
  d.name = name;
  d.target = "local";
  d.status = "queued";
  d.revision = 1;
  d.workspace = workspace_;
  d.app_path = app_path;
  d.port = req.port < 1 ? 3000 : req.port;
  d.env = req.env;
  d.components.push_back(Component{"app", name, "application", app_path, "", d.port, true});
  d.created_at = d.updated_at = ::deployments::Now();

  Deployment stored = TRY(
      store_->Create(ctx, {NewEvent(d.id, d.revision, "queued", "info", "Deployment queued")}, d));
  // The pipeline works on its own copy with the real variable values (the
  // store keeps secret ones masked). It must not own the store that owns
  // its task, so it holds the store without a reference count.
  LocalProvisioner pipeline = *this;
  pipeline.store_ = std::shared_ptr<Store>(std::shared_ptr<Store>(), store_.get());
  d.created_at = stored.created_at;
  d.updated_at = stored.updated_at;
  bool started = store_->pipelines().Start(
      d.id, [pipeline = std::move(pipeline), d](const core::ContextPtr& task_ctx) mutable {
        pipeline.provision(task_ctx, std::move(d));
      });
  if (!started) {
    Deployment failed = stored;
    failed.status = "failed";
    failed.error = "deployments store is not available";
    (void)store_->Update(ctx, {NewEvent(d.id, d.revision, "failed", "error", failed.error)},
                         failed);
    return core::Fail(failed.error);
  }
  return stored;
}

// ---- Pipeline ----------------------------------------------------------------

void LocalProvisioner::provision(const core::ContextPtr& ctx, Deployment d) {
  // Store failures are dropped: the pipeline goes on with its working copy.
  Emitter emit = [&](std::string_view status, std::string_view level, std::string_view msg) {
    d.status = std::string(status);
    if (level == "error") d.error = std::string(msg);
    (void)store_->Update(ctx, {NewEvent(d.id, d.revision, status, level, msg)}, d);
  };
  auto fail = [&](std::string_view msg) { emit("failed", "error", msg); };

  emit("detecting", "info", "Detecting Docker or Podman");
  auto rt = container::Detect();
  if (!rt) return emit("unavailable", "error", rt.error().message());
  d.runtime = rt->name;

  auto folder = safepath::Resolve(workspace_, d.app_path);
  if (!folder) return fail(folder.error().message());
  auto dockerfile = safepath::Resolve(workspace_, core::JoinPath(d.app_path, "Dockerfile"));
  if (!dockerfile) return fail(dockerfile.error().message());
  if (!core::IsRegularFile(*dockerfile)) {
    return fail("No Dockerfile in " + d.app_path +
                " — use native run commands from the Deploy panel, or add a Dockerfile for "
                "container deploy.");
  }

  const std::string image = ImageTag(d.name, d.id);
  const std::string name = ContainerName(d.name, d.id);
  auto host_port = container::FreePort();
  if (!host_port) return fail(host_port.error().message());

  emit("building", "info", "Building local image");
  if (auto st = buildWithAutoFix(ctx, *rt, d, emit, *dockerfile, image, *folder); !st) {
    return fail("build failed after auto-fix attempts: " + st.error().message());
  }

  emit("deploying", "info", "Starting local container");
  std::vector<std::string> args = {"run", "-d", "--name",
                                   name,  "-p", fmt::format("{}:{}", *host_port, d.port)};
  for (const auto& [key, value] : d.env) {
    if (core::TrimSpace(key).empty()) continue;
    args.push_back("-e");
    args.push_back(key + "=" + value);
  }
  args.push_back(image);
  container::CommandResult out;
  if (auto st = run(ctx, *rt, args, out, d.env); !st) return fail(st.error().message());
  d.image = image;
  d.container_name = name;
  d.container_id = std::string(core::TrimSpace(out.stdout_text));

  if (auto st = verifyHealth(ctx, *rt, name); !st) {
    // The removal runs even when the pipeline itself was cancelled.
    core::ScopedContext cleanup(
        core::WithTimeout(core::Context::Background(), timings_.cleanup_limit));
    container::CommandResult logs;
    (void)run(cleanup.get(), *rt, {"logs", "--tail", "40", name}, logs);
    container::CommandResult removed;
    (void)run(cleanup.get(), *rt, {"rm", "-f", name}, removed);
    return fail(fmt::format("container started but is not healthy: {}\n{}", st.error().message(),
                            joinedOutput(logs)));
  }
  d.public_url = fmt::format("http://127.0.0.1:{}", *host_port);
  d.error.clear();
  emit("running", "info", "Deployment running at " + d.public_url);
}

core::Status LocalProvisioner::buildWithAutoFix(const core::ContextPtr& ctx,
                                                const container::Runtime& rt, const Deployment& d,
                                                const Emitter& emit, const std::string& dockerfile,
                                                const std::string& image,
                                                const std::string& folder) {
  const bool can_repair = agent_ || resolve_agent_;
  const std::string language = detectLanguage(folder);
  for (int attempt = 1; attempt <= maxBuildFixAttempts; ++attempt) {
    if (attempt > 1) {
      emit("building", "info",
           fmt::format("Rebuilding (attempt {}/{}) after AI fix…", attempt, maxBuildFixAttempts));
    }
    container::CommandResult out;
    auto st = run(ctx, rt, {"build", "-t", image, "-f", dockerfile, folder}, out);
    if (st) {
      if (attempt > 1) {
        emit("building", "info", fmt::format("Build succeeded after {} attempt(s).", attempt));
      }
      return {};
    }
    // A cancelled pipeline asks no one for repairs.
    if (!can_repair || attempt == maxBuildFixAttempts || ctx->Done()) return st;
    emit("building", "warning",
         fmt::format("Build failed — asking AI to repair the Dockerfile (attempt {}/{})…", attempt,
                     maxBuildFixAttempts));
    const std::string build_error =
        st.error().message() + "\n" +
        std::string(core::TrimSpace(out.stderr_text + "\n" + out.stdout_text));
    auto current = core::ReadFile(dockerfile);
    const std::string before = current ? *current : "";
    auto fixed = fixDockerfileWithAI(ctx, dockerfile, language, d.port, build_error);
    if (!fixed) {
      emit("building", "warning",
           "AI could not produce a Dockerfile fix: " + fixed.error().message());
      return st;
    }
    if (core::TrimSpace(*fixed) == core::TrimSpace(before)) {
      emit("building", "warning",
           "AI reviewed the Dockerfile but made no changes — a manual fix is needed.");
      return st;
    }
    if (auto w = writeDockerfile(workspace_, dockerfile, *fixed); !w) {
      emit("building", "warning", "Could not write the AI Dockerfile fix: " + w.error().message());
      return st;
    }
    emit("building", "info", "AI updated the Dockerfile — retrying the build…");
  }
  return {};
}

core::Status LocalProvisioner::verifyHealth(const core::ContextPtr& ctx,
                                            const container::Runtime& rt, const std::string& name) {
  const auto end = std::chrono::steady_clock::now() + timings_.health_watch;
  std::optional<int64_t> baseline;
  while (true) {
    if (auto err = ctx->Err()) return core::Fail(*err);
    container::CommandResult out;
    if (run(ctx, rt, {"inspect", "-f", std::string(kInspectFormat), name}, out)) {
      auto fields = core::Fields(core::TrimSpace(out.stdout_text));
      if (fields.size() == 3) {
        const bool running = fields[0] == "true";
        const std::string& exit_code = fields[1];
        const int64_t restarts = leadingNumber(fields[2]);
        if (!running && exit_code != "0") {
          return core::Failf("container exited (exit code {}) — the app crashed on startup",
                             exit_code);
        }
        if (!baseline) baseline = restarts;
        if (restarts - *baseline > 1) {
          return core::Failf(
              "app is restarting repeatedly ({} restarts) — it is crash-looping on startup",
              restarts - *baseline);
        }
      }
    }
    if (std::chrono::steady_clock::now() >= end) return {};
    ctx->WaitFor(timings_.health_poll);
  }
}

std::shared_ptr<agents::Agent> LocalProvisioner::agentFor(const core::ContextPtr& ctx) {
  if (agent_) return agent_;
  if (!resolve_agent_) return nullptr;
  auto a = resolve_agent_(ctx);
  if (a && *a) agent_ = *a;
  return agent_;
}

// ---- Stop, destroy, logs -----------------------------------------------------

core::Result<Deployment> LocalProvisioner::finish(const core::ContextPtr& ctx, std::string_view id,
                                                  std::string_view command, std::string_view status,
                                                  std::string_view level,
                                                  std::string_view message) {
  if (!store_) return core::Fail("deployments store is not available");
  if (auto known = store_->Get(ctx, id); !known) return known;
  // A pipeline still at work would store its own copy after this request;
  // it ends first, so the status set here stays.
  store_->pipelines().Cancel(std::string(id));
  Deployment d = TRY(store_->Get(ctx, id));
  if (!d.container_name.empty() && !d.runtime.empty() && ValidContainerName(d.container_name)) {
    auto rt = container::Detect();
    if (rt && rt->name == d.runtime) {
      std::vector<std::string> args;
      if (command == "rm") {
        args = {"rm", "-f", d.container_name};
      } else {
        args = {"stop", d.container_name};
      }
      container::CommandResult out;
      (void)run(ctx, *rt, args, out);
    }
  }
  d.status = std::string(status);
  return store_->Update(ctx, {NewEvent(d.id, d.revision, status, level, message)}, d);
}

core::Result<Deployment> LocalProvisioner::Stop(const core::ContextPtr& ctx, std::string_view id) {
  return finish(ctx, id, "stop", "stopped", "warning", "Deployment stopped");
}

core::Result<Deployment> LocalProvisioner::Destroy(const core::ContextPtr& ctx,
                                                   std::string_view id) {
  return finish(ctx, id, "rm", "destroyed", "info", "Deployment destroyed");
}

core::Result<std::string> LocalProvisioner::Logs(const core::ContextPtr& ctx, std::string_view id) {
  if (!store_) return core::Fail("deployments store is not available");
  Deployment d = TRY(store_->Get(ctx, id));
  if (d.container_name.empty() || d.runtime.empty()) {
    return core::Fail("deployment has no running container yet");
  }
  if (!ValidContainerName(d.container_name)) {
    return core::Fail("invalid container name: " + core::GoQuote(d.container_name));
  }
  container::Runtime rt = TRY(container::Detect());
  container::CommandResult out;
  TRY(run(ctx, rt, {"logs", "--tail", "200", d.container_name}, out));
  return joinedOutput(out);
}

std::string detectLanguage(const std::string& folder) {
  static constexpr std::pair<std::string_view, std::string_view> kMarkers[] = {
      {"go.mod", "go"},
      {"package.json", "node"},
      {"requirements.txt", "python"},
      {"pyproject.toml", "python"},
      {"Cargo.toml", "rust"},
      {"pom.xml", "java"},
      {"Gemfile", "ruby"}};
  for (const auto& [file, language] : kMarkers) {
    if (core::IsRegularFile(core::JoinPath(folder, file))) return std::string(language);
  }
  return "";
}

}  // namespace quendaldesktop::deployments
