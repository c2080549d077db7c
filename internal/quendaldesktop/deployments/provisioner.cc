#include "internal/quendaldesktop/deployments/provisioner.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <mutex>
#include <set>

#include "internal/quendaldesktop/deployments/dockerfile.h"
#include "internal/quendaldesktop/deployments/redact.h"
#include "internal/quendaldesktop/deployments/runtime.h"
#include "internal/quendaldesktop/localenv/localenv.h"
#include "internal/quendaldesktop/provenance/provenance.h"
#include "internal/quendaldesktop/safepath/beneath.h"
#include "internal/quendaldesktop/safepath/reader.h"
#include "internal/quendaldesktop/safepath/safepath.h"
#include "internal/shared/core/files.h"
#include "internal/shared/core/hash.h"
#include "internal/shared/core/log.h"
#include "internal/shared/core/removal.h"
#include "internal/shared/core/strings.h"
#include "internal/shared/core/uuid.h"
#include "internal/shared/jsonutil/json.h"
#include "internal/shared/secrets/secrets.h"

namespace quendaldesktop::deployments {
namespace {

constexpr std::string_view kInspectFormat =
    "{{.State.Running}} {{.State.ExitCode}} {{.RestartCount}}";
// The environment a container was started with, as a JSON list of NAME=VALUE.
constexpr std::string_view kEnvFormat = "{{json .Config.Env}}";
// Every container a deployment starts carries its id under this label, for
// the user; what makes it ours is the owner label (Store::OwnerLabel).
constexpr std::string_view kDeploymentLabel = "quendal.deployment";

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

// The user's Dockerfile as a repair reads and writes it: in its folder
// opened inside the workspace, the file itself never through a link.
const core::ErrorKind kErrDockerfileLink{"the Dockerfile is a link"};
const core::ErrorKind kErrDockerfileChanged{"the Dockerfile changed"};

struct DockerfileAt {
  core::Fd dir;
  std::string name;
  std::string shown;
};

core::Result<DockerfileAt> openDockerfileDir(const std::string& workspace,
                                             const std::string& path) {
  auto [dir, name] = TRY(safepath::OpenParentBelow(workspace, path));
  return DockerfileAt{std::move(dir), std::move(name), path};
}

// Its text, its permission bits in `mode`, and the version read in `read`.
core::Result<std::string> readDockerfileAt(const DockerfileAt& at, mode_t* mode = nullptr,
                                           safepath::AsRead* read = nullptr) {
  core::Fd fd(
      ::openat(at.dir.get(), at.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    if (errno == ELOOP)
      return core::Fail(core::Error(at.shown + " is a link", &kErrDockerfileLink));
    return core::Fail(core::ErrnoError("open", at.shown, errno));
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return core::Fail(core::ErrnoError("stat", at.shown, errno));
  if (!S_ISREG(st.st_mode)) return core::Fail(at.shown + " is not a regular file");
  if (mode) *mode = st.st_mode & 0777;
  std::string text = TRY(core::ReadAll(fd.get(), at.shown, st.st_size));
  if (read) *read = safepath::AsRead::Of(fd.get());
  return text;
}

core::Result<std::string> readDockerfile(const std::string& workspace, const std::string& path) {
  DockerfileAt at = TRY(openDockerfileDir(workspace, path));
  return readDockerfileAt(at);
}

// Writes `text` over the Dockerfile only while it still holds `expected`
// (what the program last wrote or read there), keeping its mode: a version
// the user saved meanwhile is never written over (kErrDockerfileChanged).
core::Status writeDockerfileIfStill(const std::string& workspace, const std::string& path,
                                    std::string_view expected, const std::string& text) {
  DockerfileAt at = TRY(openDockerfileDir(workspace, path));
  mode_t mode = 0644;
  safepath::AsRead read;
  std::string now = TRY(readDockerfileAt(at, &mode, &read));
  if (now != expected) return core::Fail(kErrDockerfileChanged);
  // Looked at again right before the rename: a save landing while the new
  // text is written stays too.
  return core::WriteFileAtIf(at.dir.get(), at.name, text, mode, nullptr, path,
                             [&]() -> core::Status {
                               auto there = TRY(safepath::AsRead::At(at.dir.get(), at.name, path));
                               if (!there.exists || there.stamp != read.stamp) {
                                 return core::Fail(kErrDockerfileChanged);
                               }
                               return {};
                             });
}

// Ids we made are UUIDs; a record edited by hand may hold anything, which
// then is not put into a filter or a folder name.
bool plainID(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
  }
  return true;
}

// The path as the user finds it from the workspace.
std::string shownPath(const std::string& workspace, const std::string& path) {
  std::string_view rel = core::TrimPrefix(path, core::CleanPath(workspace) + "/");
  return std::string(rel);
}

// Held by a deployment's pipeline (or its recovery) for its whole run, in
// the deployment's folder: a start finds which records no living pipeline
// holds.
constexpr std::string_view kPipelineLock = "pipeline.lock";
// What a repair of the Dockerfile recorded, in the deployment's folder, and
// the user's Dockerfile as it was before the repair's first fix.
constexpr std::string_view kRepairRecord = "repair.json";
constexpr std::string_view kOriginal = "Dockerfile.before-fix-1";
// The build's own files (the ignore list, docker's copy of the Dockerfile),
// in the deployment's folder.
constexpr std::string_view kBuildDir = "build";

// Never in a build context: the program's folder, at the context's top and
// below it, with all it holds.
constexpr std::string_view kOwnIgnoreRules =
    "# Quendal Desktop: its own folder (variables, threads, records) never "
    "enters an image.\n"
    ".quendal\n.quendal/**\n**/.quendal\n**/.quendal/**\n";

// The statuses of a deployment whose pipeline was still at work.
bool inFlight(std::string_view status) {
  return status == "queued" || status == "detecting" || status == "building" ||
         status == "deploying";
}

// What the pipeline was doing at that status, for the user.
std::string_view stepOf(std::string_view status) {
  if (status == "queued") return "the wait to start";
  if (status == "detecting") return "the container tool check";
  if (status == "building") return "the image build";
  return "the container start";
}

// The lock of one Dockerfile, by its path from the workspace: one repair at
// a time, across deployments and processes.
std::string dockerfileLock(std::string_view rel) {
  return "dockerfile-" + core::SHA256Hex(rel).substr(0, 16) + ".lock";
}

// A repair's record: which Dockerfile, where its original is kept (and its
// SHA-256), and every version the repair wrote (so the file is put back
// only while it holds one of them).
struct RepairRecord {
  std::string dockerfile;  // from the workspace
  int64_t attempts = 0;    // the AI's versions, Dockerfile.ai-fix-1 and on
  std::vector<std::string> written;
  bool settled = false;
  std::string original;
};

jsonutil::Json ToJson(const RepairRecord& r) {
  return jsonutil::Object()
      .Put("dockerfile", r.dockerfile)
      .Put("attempts", r.attempts)
      .Put("written", r.written)
      .Put("settled", r.settled)
      .Put("original", r.original);
}

core::Status FromJson(const jsonutil::Json& j, RepairRecord& r) {
  jsonutil::ObjectReader rd(j);
  rd("dockerfile", r.dockerfile)("attempts", r.attempts)("written", r.written)(
      "settled", r.settled)("original", r.original);
  return rd.status();
}

// The record a repair acts on is the one in the application's folder: the
// copy in the deployment's folder of the workspace is for the user, and a
// record found only there (one that came with the folder, or an earlier
// version's) puts nothing back.
std::string ownRepairName(std::string_view id) { return std::string(id) + ".repair.json"; }

core::Result<RepairRecord> loadRepair(Store& store, std::string_view id) {
  std::string text = TRY(store.ReadAppRecord(ownRepairName(id)));
  RepairRecord r;
  TRY(jsonutil::Unmarshal(text, r));
  return r;
}

// The application folder's record first (no write of the Dockerfile comes
// before it), then the user's copy; a settled repair needs no record of
// ours any more.
core::Status saveRepair(Store& store, std::string_view id, const RepairRecord& r) {
  const std::string text = jsonutil::MarshalFile(ToJson(r));
  if (r.settled) {
    if (auto st = store.RemoveAppRecord(ownRepairName(id)); !st) {
      core::Logf("deployments: {}", st.error().message());
    }
  } else {
    TRY(store.WriteAppRecord(ownRepairName(id), text));
  }
  return store.WriteOwnFile(std::string(id) + "/" + std::string(kRepairRecord), text);
}

// What a taken-over container may be used for, each asked on its own.
bool knownAct(std::string_view act) {
  return act == kActRead || act == kActStop || act == kActRemove;
}

// The act as the question and the event say it.
std::string_view actVerb(std::string_view act) {
  if (act == kActRead) return "read the logs of";
  if (act == kActStop) return "stop";
  return "remove";
}

// Who a container is, for the question about taking it over and for
// telling the container taken over from another of the same name later.
constexpr std::string_view kIdentityFormat = "{{.Id}}\t{{.Config.Image}}\t{{.State.Running}}";

// The container the user took over for a deployment, kept in the
// application's folder (never the workspace): its name and the id it had
// when the question named it.
struct TakenOver {
  std::string container;
  std::string container_id;
  std::string image;
  // What the user said yes to doing with it, each act asked on its own:
  // "read" (its logs), "stop", "remove". A record without any (an earlier
  // version's) allows none.
  std::vector<std::string> acts;
};

jsonutil::Json ToJson(const TakenOver& t) {
  return jsonutil::Object()
      .Put("container", t.container)
      .Put("containerId", t.container_id)
      .Put("image", t.image)
      .Put("acts", t.acts);
}

core::Status FromJson(const jsonutil::Json& j, TakenOver& t) {
  jsonutil::ObjectReader rd(j);
  rd("container", t.container)("containerId", t.container_id)("image", t.image)("acts", t.acts);
  return rd.status();
}

std::string takeoverName(std::string_view id) { return std::string(id) + ".takeover.json"; }

std::optional<TakenOver> loadTakenOver(Store& store, std::string_view id) {
  if (!plainID(id)) return std::nullopt;
  auto text = store.ReadAppRecord(takeoverName(id));
  if (!text) return std::nullopt;
  TakenOver t;
  if (!jsonutil::Unmarshal(*text, t)) return std::nullopt;
  return t;
}

}  // namespace

jsonutil::Json ToJson(const TakeoverOffer& o) {
  return jsonutil::Object()
      .Put("container", o.container)
      .Put("containerId", o.container_id)
      .Put("image", o.image)
      .Put("ports", o.ports)
      .Put("running", o.running)
      .Put("act", o.act)
      .Put("confirmKey", o.confirm_key);
}

core::Status FromJson(const jsonutil::Json& j, CreateRequest& r) {
  jsonutil::ObjectReader rd(j);
  rd("name", r.name)("appPath", r.app_path)("port", r.port)("env", r.env)("agentId", r.agent_id)(
      "confirmMounts", r.confirm_mounts);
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

LocalProvisioner& LocalProvisioner::WithSecretValues(
    std::function<std::vector<std::string>(const core::ContextPtr&)> fn) {
  secret_values_ = std::move(fn);
  return *this;
}

LocalProvisioner& LocalProvisioner::WithTimings(const Timings& t) {
  timings_ = t;
  return *this;
}

core::Status LocalProvisioner::run(const core::ContextPtr& ctx, const container::Runtime& rt,
                                   const std::vector<std::string>& args,
                                   container::CommandResult& out,
                                   const std::map<std::string, std::string>& env,
                                   const std::vector<std::string>& tool_env) const {
  container::RunOptions opts;
  opts.timeout = timings_.command_limit;
  opts.redact = SecretEnvValues(env);
  opts.env = tool_env;
  return container::Run(ctx, rt, args, out, opts);
}

jsonutil::Json ToJson(const MountsQuestion& q) {
  return jsonutil::Object()
      .Put("tool", q.tool)
      .Put("mounts", q.mounts)
      .Put("confirmKey", q.confirm_key);
}

std::string mountsRefusal(const MountsQuestion& q, bool after_repair) {
  const std::string mounts = core::Join(q.mounts, "; ");
  if (after_repair) {
    return fmt::format(
        "The Dockerfile now mounts {} during its build, which the question before the build did "
        "not name; {} follows a link in a mount's source out of the build's copy, so it was not "
        "built: deploy again to be asked about it",
        mounts, q.tool);
  }
  return fmt::format(
      "The Dockerfile mounts {} during its build. {} follows a link in a mount's source out of "
      "the build's copy (fixed in podman 5.0.1), so a step of this Dockerfile could read any file "
      "you can read and put it into the image: it is built only after you said yes to that",
      mounts, q.tool);
}

core::Result<safepath::FolderReader> LocalProvisioner::appFolder(const std::string& folder) const {
  const std::string ws = core::CleanPath(workspace_);
  const std::string dir = core::CleanPath(folder);
  if (dir != ws && !core::PathWithin(dir, ws)) {
    return core::Fail("path escapes the workspace: " + core::GoQuote(folder));
  }
  return safepath::FolderReader::Open(ws, dir == ws ? "" : dir.substr(ws.size() + 1));
}

core::Result<std::optional<MountsQuestion>> LocalProvisioner::mountsQuestionOf(
    const core::ContextPtr& ctx, const container::Runtime& rt, std::string_view app_path,
    std::string_view dockerfile_text) const {
  std::vector<std::string> mounts = DockerfileMounts(dockerfile_text);
  if (mounts.empty()) return std::optional<MountsQuestion>();
  auto version = container::Version(ctx, rt);
  if (version && container::MountSourcesConfined(rt, *version)) {
    return std::optional<MountsQuestion>();
  }
  MountsQuestion q;
  q.tool = rt.name + (version ? " " + *version : " (its version could not be told)");
  q.mounts = std::move(mounts);
  q.confirm_key =
      provenance::QuestionKey("build-mounts", app_path, q.tool + "\n" + core::Join(q.mounts, "\n"));
  return std::optional<MountsQuestion>(std::move(q));
}

core::Result<std::optional<MountsQuestion>> LocalProvisioner::mountsQuestion(
    const core::ContextPtr& ctx, const safepath::FolderReader& app,
    std::string_view app_path) const {
  auto text = app.ReadFile("Dockerfile");
  // No Dockerfile to read: the pipeline says so.
  if (!text) return std::optional<MountsQuestion>();
  auto rt = container::Detect();
  if (!rt) return std::optional<MountsQuestion>();
  return mountsQuestionOf(ctx, *rt, app_path, *text);
}

core::Result<std::optional<MountsQuestion>> LocalProvisioner::MountsQuestionFor(
    const core::ContextPtr& ctx, std::string_view app_path) {
  std::string rel(core::TrimChars(core::TrimSpace(app_path), "/"));
  if (rel.empty()) rel = ".";
  safepath::FolderReader app = TRY(safepath::FolderReader::Open(workspace_, rel));
  return mountsQuestion(ctx, app, rel);
}

// ---- Variables ---------------------------------------------------------------

namespace {

// The file of a deployment's variables in its folder of the application's.
constexpr std::string_view kVariablesFile = "run.env";

// A value a line of the tool's variables file holds as it is: the tools
// read the file line by line, and docker refuses bytes that are not UTF-8.
bool fitsOnALine(std::string_view v) {
  return v.find_first_of("\r\n") == std::string_view::npos && core::ToValidUTF8(v) == v;
}

}  // namespace

void LocalProvisioner::Variables::Remove() {
  if (!dir || file.empty()) return;
  (void)core::RemoveAt(dir->get(), file);
  file.clear();
}

core::Result<LocalProvisioner::Variables> LocalProvisioner::variablesFor(
    const container::Runtime& rt, const Deployment& d) const {
  (void)rt;
  Variables out;
  std::string lines;
  for (const auto& [key, value] : d.env) {
    if (core::TrimSpace(key).empty()) continue;
    if (fitsOnALine(value)) {
      lines += key + "=" + value + "\n";
    } else {
      out.args.insert(out.args.end(), {"-e", key});
      out.tool_env.push_back(key + "=" + value);
    }
  }
  if (lines.empty()) return out;
  if (!store_) return core::Fail("deployments store is not available");
  out.dir = std::make_shared<core::Fd>(TRY(store_->MakeAppDir(d.id)));
  TRY(core::WriteFileAt(out.dir->get(), kVariablesFile, lines, 0600, nullptr,
                        core::JoinPath(store_->AppDirPath(d.id), kVariablesFile)));
  out.file = std::string(kVariablesFile);
  out.args.insert(out.args.begin(),
                  {"--env-file", core::JoinPath(store_->AppDirPath(d.id), kVariablesFile)});
  return out;
}

// ---- Create ------------------------------------------------------------------

core::Result<Deployment> LocalProvisioner::Create(const core::ContextPtr& ctx,
                                                  const CreateRequest& req) {
  if (!store_) return core::Fail("deployments store is not available");
  std::string name(core::TrimSpace(req.name));
  if (name.empty()) name = "local app";
  std::string app_path(core::TrimChars(core::TrimSpace(req.app_path), "/"));
  if (app_path.empty() || app_path == ".") app_path = ".";
  // The application's folder as the one reader reaches it: never the
  // program's folder or a git folder, whatever leads there.
  auto app = safepath::FolderReader::Open(workspace_, app_path);
  if (!app) return std::unexpected(app.error());
  // 0 (or no "port") means the default 3000; anything else must be a port.
  if (req.port < 0 || req.port > 65535) {
    return core::Failf("port must be between 1 and 65535: {}", req.port);
  }
  // Each variable goes to the container tool by its name: a name that is
  // not a variable name (one that starts with "-" would be read as an
  // option, one with "=" would be a value) is refused. Blank names are left
  // out as before.
  for (const auto& [key, value] : req.env) {
    if (core::TrimSpace(key).empty()) continue;
    if (!localenv::ValidKey(key) || key != core::TrimSpace(key)) {
      return core::Fail("invalid variable name: " + core::GoQuote(key));
    }
  }

  // A Dockerfile that mounts sources during its build, with a tool that may
  // follow a link in one out of the build's copy: built only after the
  // user's answer to the question that names the mounts.
  auto question = mountsQuestion(ctx, *app, app_path);
  if (!question) return std::unexpected(question.error());
  if (*question && (*question)->confirm_key != core::TrimSpace(req.confirm_mounts)) {
    return core::Fail(core::Error(mountsRefusal(**question, false), &kErrBuildMounts));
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

  // The pipeline holds its lock from before the record exists to its end,
  // so a start never takes a living deployment for one left behind.
  std::shared_ptr<core::Fd> held = TRY(store_->TryLock(d.id + "/" + std::string(kPipelineLock)));
  if (!held) return core::Fail("deployment " + d.id + " is held by another pipeline");
  Deployment stored = TRY(
      store_->Create(ctx, {NewEvent(d.id, d.revision, "queued", "info", "Deployment queued")}, d));
  // The pipeline works on its own copy with the real variable values (the
  // store keeps secret ones masked). It must not own the store that owns
  // its task, so it holds the store without a reference count.
  LocalProvisioner pipeline = *this;
  pipeline.store_ = std::shared_ptr<Store>(std::shared_ptr<Store>(), store_.get());
  pipeline.mounts_answer_ = *question ? (*question)->confirm_key : "";
  d.created_at = stored.created_at;
  d.updated_at = stored.updated_at;
  bool started = store_->pipelines().Start(
      d.id, [pipeline = std::move(pipeline), d, held](const core::ContextPtr& task_ctx) mutable {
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
  const std::string name = ContainerName(d.name, d.id);
  // An ended pipeline says so. A stop or destroy that ended it then acts on
  // the container and records the outcome; otherwise (the workspace closed)
  // the pipeline removes what it may have started and fails the record.
  auto cancelled = [&](bool started) {
    CancelNote note = CancelReason(ctx).value_or(CancelNote{"cancelled", false});
    const std::string msg = "Deployment pipeline cancelled: " + note.why;
    if (note.settled_by_caller) return emit(d.status, "warning", msg);
    if (started) {
      core::ScopedContext cleanup(
          core::WithTimeout(core::Context::Background(), timings_.cleanup_limit));
      if (auto rt = container::Detect()) {
        // The one it may have made carries our label; a container of that
        // name without it is not ours.
        for (const auto& made : containersOf(cleanup.get(), *rt, d, kActRemove)) {
          container::CommandResult removed;
          (void)run(cleanup.get(), *rt, {"rm", "-f", made}, removed);
        }
      }
    }
    fail(msg);
  };

  emit("detecting", "info", "Detecting Docker or Podman");
  auto rt = container::Detect();
  if (!rt) return emit("unavailable", "error", rt.error().message());
  d.runtime = rt->name;
  // The container it starts carries this label: without it, no later stop,
  // destroy or start could tell the container as ours.
  auto owner = store_->OwnerLabel(d.id);
  if (!owner) return fail("cannot label the deployment's container: " + owner.error().message());

  auto app = safepath::FolderReader::Open(workspace_, d.app_path);
  if (!app) return fail(app.error().message());
  auto folder = safepath::Resolve(workspace_, d.app_path);
  if (!folder) return fail(folder.error().message());
  auto dockerfile = safepath::Resolve(workspace_, core::JoinPath(d.app_path, "Dockerfile"));
  if (!dockerfile) return fail(dockerfile.error().message());
  if (auto there = app->OpenFile("Dockerfile"); !there) {
    if (there.error().Is(safepath::kErrLeftOut)) {
      return fail("The Dockerfile of " + d.app_path + " is not built: " + there.error().message() +
                  ".");
    }
    return fail("No Dockerfile in " + d.app_path +
                " — a deployment builds and runs one in a container: add a Dockerfile there, or "
                "run the app from the Terminal or the Commands panel instead.");
  }

  const std::string image = ImageTag(d.name, d.id);
  auto host_port = container::FreePort();
  if (!host_port) return fail(host_port.error().message());

  emit("building", "info", "Building local image");
  if (auto st = buildWithAutoFix(ctx, *rt, d, emit, *dockerfile, image, *folder); !st) {
    if (ctx->Done()) return cancelled(false);
    return fail("build failed after auto-fix attempts: " + st.error().message());
  }

  if (ctx->Done()) return cancelled(false);
  emit("deploying", "info", "Starting local container");
  std::vector<std::string> args = {"run",     "-d",
                                   "--name",  name,
                                   "--label", fmt::format("{}={}", kDeploymentLabel, d.id),
                                   "--label", *owner,
                                   "-p",      fmt::format("{}:{}", *host_port, d.port)};
  // No value stands in the arguments, which every local user can read in
  // /proc while the tool runs, whatever its name: every variable goes by
  // name, its value in an owner-only file of the application's folder
  // (--env-file), or, for one a line of that file cannot hold, in the
  // tool's own environment ("-e NAME"; podman and docker alike).
  auto vars = variablesFor(*rt, d);
  if (!vars) return fail("cannot hand the variables to the container: " + vars.error().message());
  args.insert(args.end(), vars->args.begin(), vars->args.end());
  args.push_back(image);
  container::CommandResult out;
  auto started = run(ctx, *rt, args, out, d.env, vars->tool_env);
  vars->Remove();
  if (!started) {
    if (ctx->Done()) return cancelled(true);
    return fail(started.error().message());
  }
  d.image = image;
  d.container_name = name;
  d.container_id = std::string(core::TrimSpace(out.stdout_text));

  if (auto st = verifyHealth(ctx, *rt, name); !st) {
    if (ctx->Done()) return cancelled(true);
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
  Repair repair;
  core::Status st = buildAttempts(ctx, rt, d, emit, dockerfile, image, folder, repair);
  if (repair.written.empty()) return st;
  if (st) {
    // The fix that built stays; the repair is over.
    if (auto r = loadRepair(*store_, d.id)) {
      r->settled = true;
      (void)saveRepair(*store_, d.id, *r);
    }
    return st;
  }
  // No working build came of it (failed, or the pipeline was ended): the
  // user's file goes back as it was.
  emit("building", "warning", putBackDockerfile(d.id));
  return st;
}

core::Status LocalProvisioner::buildAttempts(const core::ContextPtr& ctx,
                                             const container::Runtime& rt, const Deployment& d,
                                             const Emitter& emit, const std::string& dockerfile,
                                             const std::string& image, const std::string& folder,
                                             Repair& repair) {
  const bool can_repair = agent_ || resolve_agent_;
  auto app = appFolder(folder);
  const std::string language = app ? detectLanguage(*app) : "";
  repair.rel = shownPath(workspace_, dockerfile);
  // What the one reader leaves out of the build and of the prompt, each
  // said once.
  std::set<std::string> said;
  auto tell = [&](std::string_view where, const std::string& sentence) {
    if (said.insert(sentence).second) {
      emit("building", "warning", fmt::format("Left out of {}: {}.", where, sentence));
    }
  };
  for (int attempt = 1; attempt <= maxBuildFixAttempts; ++attempt) {
    if (attempt > 1) {
      emit("building", "info",
           fmt::format("Rebuilding (attempt {}/{}) after AI fix…", attempt, maxBuildFixAttempts));
    }
    container::CommandResult out;
    core::Status st;
    {
      // The copy it builds from goes as soon as the build has ended.
      BuildCommand build = TRY(buildCommand(ctx, rt, d.id, dockerfile, image, folder));
      for (const auto& link : build.context->dropped_links()) {
        tell("the build", "the link " + link +
                              " leads outside the application's folder, so the build does not "
                              "get it");
      }
      for (const auto& sentence : build.context->left_out()) tell("the build", sentence);
      // What the Dockerfile that is built now mounts, when the tool may
      // follow a link out of a mount's source: only what the user's answer
      // named.
      auto question = mountsQuestionOf(ctx, rt, d.app_path, build.dockerfile_text);
      if (!question) return std::unexpected(question.error());
      if (*question && (*question)->confirm_key != mounts_answer_) {
        const std::string why = mountsRefusal(**question, attempt > 1);
        emit("building", "warning", why);
        return core::Fail(why);
      }
      st = run(ctx, rt, build.args, out, d.env, build.env);
    }
    if (st) {
      if (attempt > 1) {
        emit("building", "info", fmt::format("Build succeeded after {} attempt(s).", attempt));
      }
      return {};
    }
    // A cancelled pipeline asks no one for repairs.
    if (!can_repair || attempt == maxBuildFixAttempts || ctx->Done()) return st;
    // What the build printed goes to a model: no secret of the deployment,
    // of the workspace's variables or of the program's goes with it (a step
    // may have printed one).
    std::vector<std::string> known = SecretEnvValues(d.env);
    for (auto& v : store_->SecretValues(d.id)) known.push_back(std::move(v));
    if (secret_values_) {
      for (auto& v : secret_values_(ctx)) known.push_back(std::move(v));
    }
    const std::string build_error = secrets::MaskOutput(
        st.error().message() + "\n" +
            std::string(core::TrimSpace(out.stderr_text + "\n" + out.stdout_text)),
        known);
    // A Dockerfile cannot mend a registry, the network or the engine.
    if (std::string why = BuildFailureOutsideDockerfile(build_error); !why.empty()) {
      emit("building", "warning",
           "Build failed for a reason outside the Dockerfile (" + why +
               ") — the Dockerfile is left as it is.");
      return st;
    }
    // One repair of a Dockerfile at a time: another deployment of the same
    // folder leaves it alone.
    if (!repair.lock) {
      auto lock = store_->TryLock(dockerfileLock(repair.rel));
      if (!lock || !*lock) {
        emit("building", "warning",
             lock ? "Another deployment is repairing " + repair.rel +
                        ", so this one leaves it as it is."
                  : "Could not lock " + repair.rel + " for a repair: " + lock.error().message());
        return st;
      }
      repair.lock = *lock;
    }
    // The file as the repair finds it: a link is not rewritten, and after a
    // fix it must still hold what the program wrote (what the user saved
    // while the build ran stays, and so does the rest of the repair).
    auto current = readDockerfile(workspace_, dockerfile);
    if (!current) {
      emit("building", "warning",
           current.error().Is(kErrDockerfileLink)
               ? repair.rel + " is a link, so the AI does not rewrite it — a manual fix is needed."
               : "Could not read " + repair.rel + " for a repair: " + current.error().message());
      return st;
    }
    if (!repair.written.empty() && core::SHA256Hex(*current) != repair.written.back()) {
      emit("building", "warning",
           repair.rel +
               " was changed while the build ran, so the AI does not rewrite it: your version "
               "stays in " +
               repair.rel + ".");
      return st;
    }
    const std::string before = std::move(*current);
    // Said only when there is an agent to ask.
    if (!agentFor(ctx)) {
      emit("building", "warning", "AI could not produce a Dockerfile fix: no agent configured");
      return st;
    }
    emit("building", "warning",
         fmt::format("Build failed — asking AI to repair the Dockerfile (attempt {}/{})…", attempt,
                     maxBuildFixAttempts));
    std::vector<std::string> left_out;
    auto fixed = fixDockerfileWithAI(ctx, dockerfile, language, d.port, build_error, &left_out);
    for (const auto& sentence : left_out) tell("what the AI is shown", sentence);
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
    if (auto w = rewriteDockerfile(d.id, attempt, dockerfile, before, *fixed, repair); !w) {
      // What the user wrote while the model worked stays.
      emit("building", "warning",
           w.error().Is(kErrDockerfileChanged)
               ? "The Dockerfile changed while the AI worked on it, so the AI fix was not "
                 "written: your version stays in " +
                     repair.rel + "."
               : "Could not write the AI Dockerfile fix: " + w.error().message());
      return st;
    }
    emit("building", "info",
         "AI updated the Dockerfile — retrying the build… The previous Dockerfile is kept at " +
             shownPath(workspace_,
                       core::JoinPath(store_->root(),
                                      fmt::format("{}/Dockerfile.before-fix-{}", d.id, attempt))) +
             ".");
  }
  return {};
}

core::Result<LocalProvisioner::BuildCommand> LocalProvisioner::buildCommand(
    const core::ContextPtr& ctx, const container::Runtime& rt, std::string_view id,
    const std::string& dockerfile, const std::string& image, const std::string& folder) const {
  if (!store_) return core::Fail("deployments store is not available");
  if (!plainID(id)) return core::Fail("invalid deployment id: " + core::GoQuote(id));
  // Everything the build gets comes through the one reader of the
  // application's folder.
  safepath::FolderReader app = TRY(appFolder(folder));
  // The user's rules, from the file the tool itself would read.
  std::vector<std::string> theirs;
  if (rt.name == "docker") {
    theirs = {core::BaseName(dockerfile) + ".dockerignore", ".dockerignore"};
  } else {
    theirs = {".containerignore", ".dockerignore"};
  }
  std::string rules;
  for (const auto& name : theirs) {
    struct stat st;
    if (::fstatat(app.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    auto text = app.ReadFile(name);
    if (!text) {
      return core::Fail("cannot read " + shownPath(workspace_, core::JoinPath(folder, name)) +
                        ": " + text.error().message());
    }
    rules = std::move(*text);
    if (!rules.empty() && !rules.ends_with("\n")) rules += "\n";
    break;
  }
  const std::string users_rules = rules;
  rules += kOwnIgnoreRules;

  BuildCommand cmd;
  // The Dockerfile the tool builds is the one read here (and judged for
  // its mounts), in the build's own folder: nothing can change it between.
  cmd.dockerfile_text = TRY(app.ReadFile(core::BaseName(dockerfile)));
  const std::string dir = fmt::format("{}/{}", id, kBuildDir);
  const std::string ignore = dir + "/Dockerfile.dockerignore";
  TRY(store_->WriteOwnFile(ignore, rules, 0600));
  TRY(store_->WriteOwnFile(dir + "/Dockerfile", cmd.dockerfile_text, 0600));
  const std::string built_from = core::JoinPath(store_->root(), dir + "/Dockerfile");
  // The copy lies outside the workspace, in the application's folder: no
  // link in it can climb to the workspace's .quendal.
  core::Fd build_dir = TRY(store_->MakeAppDir(id));
  cmd.context.emplace(
      TRY(BuildContext::Make(ctx, build_dir.get(), store_->AppDirPath(id), app, users_rules)));
  const std::string& context = cmd.context->path();
  if (rt.name == "docker") {
    // docker takes no ignore file on its command line: BuildKit reads the
    // one beside the Dockerfile in place of the folder's, and BuildKit is
    // asked for (without it the build fails rather than send everything).
    cmd.args = {"build", "-t", image, "-f", built_from, context};
    cmd.env = {"DOCKER_BUILDKIT=1"};
  } else {
    cmd.args = {"build",
                "-t",
                image,
                "-f",
                built_from,
                "--ignorefile",
                core::JoinPath(store_->root(), ignore),
                context};
  }
  return cmd;
}

core::Status LocalProvisioner::rewriteDockerfile(std::string_view id, int attempt,
                                                 const std::string& dockerfile,
                                                 const std::string& before,
                                                 const std::string& fixed, Repair& repair) const {
  if (!store_) return core::Fail("deployments store is not available");
  if (!plainID(id)) return core::Fail("invalid deployment id: " + core::GoQuote(id));
  const std::string folder(id);
  // The version the fix replaces, the fix itself, and the record naming
  // every version written, all on disk before the user's file changes.
  TRY(store_->WriteOwnFile(fmt::format("{}/Dockerfile.before-fix-{}", folder, attempt), before));
  TRY(store_->WriteOwnFile(fmt::format("{}/Dockerfile.ai-fix-{}", folder, attempt), fixed));
  const std::string original = repair.original.empty() ? core::SHA256Hex(before) : repair.original;
  std::vector<std::string> written = repair.written;
  written.push_back(core::SHA256Hex(fixed));
  TRY(saveRepair(*store_, id, RepairRecord{repair.rel, attempt, written, false, original}));
  if (auto w = writeDockerfileIfStill(workspace_, dockerfile, before, fixed); !w) {
    // Not written: the record names only what the file did hold, and with
    // nothing written there is nothing to put back.
    (void)saveRepair(
        *store_, id,
        RepairRecord{repair.rel, attempt, repair.written, repair.written.empty(), original});
    return w;
  }
  repair.original = original;
  repair.written = std::move(written);
  return {};
}

std::string LocalProvisioner::putBackDockerfile(std::string_view id) const {
  auto own = loadRepair(*store_, id);
  if (!own) return "Could not read what the Dockerfile repair recorded: " + own.error().message();
  RepairRecord r = std::move(*own);
  const std::string kept =
      shownPath(workspace_, core::JoinPath(store_->root(), std::string(id))) + "/";
  const std::string attempts =
      r.attempts > 1 ? fmt::format(
                           "the AI's attempts are kept at {0}Dockerfile.ai-fix-1 to "
                           "Dockerfile.ai-fix-{1}",
                           kept, r.attempts)
                     : fmt::format("the AI's attempt is kept at {}Dockerfile.ai-fix-1", kept);
  std::string msg;
  const std::string path = core::JoinPath(workspace_, r.dockerfile);
  auto current = readDockerfile(workspace_, path);
  auto original = store_->ReadOwnFile(std::string(id) + "/" + std::string(kOriginal));
  if (core::BaseName(r.dockerfile) != "Dockerfile" || core::IsAbsPath(r.dockerfile)) {
    msg = "The repair's record names no Dockerfile of the workspace (" +
          core::GoQuote(r.dockerfile) + "), so nothing was put back";
  } else if (!current) {
    msg = fmt::format(
        "{} could not be read, so it was not put back ({}); your original is kept at "
        "{}{} and {}",
        r.dockerfile, current.error().message(), kept, kOriginal, attempts);
  } else if (r.written.empty() || core::SHA256Hex(*current) != r.written.back()) {
    msg = fmt::format(
        "{} was changed after the AI's last fix, so it is left as it is; your original is kept "
        "at {}{} and {}",
        r.dockerfile, kept, kOriginal, attempts);
  } else if (!original) {
    msg = fmt::format("Your original {} could not be read, so it was not put back ({}); {}",
                      r.dockerfile, original.error().message(), attempts);
  } else if (core::SHA256Hex(*original) != r.original) {
    msg = fmt::format(
        "{}{} is not the original the repair kept (it was changed or replaced), so {} was not "
        "put back from it and stays as the AI's last fix left it; {}",
        kept, kOriginal, r.dockerfile, attempts);
  } else if (auto w = writeDockerfileIfStill(workspace_, path, *current, *original); !w) {
    msg = w.error().Is(kErrDockerfileChanged)
              ? fmt::format(
                    "{} was changed after the AI's last fix, so it is left as it is; your "
                    "original is kept at {}{} and {}",
                    r.dockerfile, kept, kOriginal, attempts)
              : fmt::format("{} could not be put back ({}); your original is kept at {}{} and {}",
                            r.dockerfile, w.error().message(), kept, kOriginal, attempts);
  } else {
    msg = fmt::format(
        "The AI's fixes did not lead to a working build, so {} was put back as it "
        "was; {}",
        r.dockerfile, attempts);
  }
  r.settled = true;
  (void)saveRepair(*store_, id, r);
  return msg + ".";
}

std::string LocalProvisioner::unprovenRepair(std::string_view id, const core::Error& why) const {
  const std::string rel = std::string(id) + "/" + std::string(kRepairRecord);
  const std::string shown = shownPath(workspace_, core::JoinPath(store_->root(), rel));
  const bool none = why.Is(core::kNotExist);
  if (!none) {
    core::Logf("deployments: the record of {}'s Dockerfile repair in {} could not be read: {}",
               core::GoQuote(id), store_->AppRecordPath(ownRepairName(id)), why.message());
  }
  RepairRecord r;
  auto text = store_->ReadOwnFile(rel);
  if (!text || !jsonutil::Unmarshal(*text, r) || r.settled) return "";
  core::Logf(
      "deployments: ignoring {}: {}; nothing is put back from it, and it stays where it is with "
      "the files it names",
      shown,
      none ? "the application's folder holds no record of that repair (it came with the folder, "
             "or an earlier version wrote it)"
           : "this program's own record of the repair could not be read");
  return fmt::format(
      "{} names a Dockerfile repair that this program {}, so nothing was put back from it (it "
      "may have come with the folder); it and the files it names stay where they are",
      shown, none ? "has no record of" : "could not read its own record of");
}

core::Status LocalProvisioner::verifyHealth(const core::ContextPtr& ctx,
                                            const container::Runtime& rt, const std::string& name) {
  const auto end = timings_.now() + timings_.health_watch;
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
    if (timings_.now() >= end) return {};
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

std::vector<std::string> LocalProvisioner::containersOf(const core::ContextPtr& ctx,
                                                        const container::Runtime& rt,
                                                        const Deployment& d,
                                                        std::string_view act) const {
  std::vector<std::string> found;
  // Only what carries our label for this deployment: a name in the record
  // (which may have come with the folder) makes no container ours.
  auto label = store_->OwnerLabel(d.id);
  if (!label) {
    core::Logf("deployments: no container of {} can be told as ours: {}", core::GoQuote(d.id),
               label.error().message());
    return found;
  }
  container::CommandResult listed;
  if (!run(ctx, rt, {"ps", "-a", "--filter", "label=" + *label, "--format", "{{.Names}}"},
           listed)) {
    return found;
  }
  for (auto& line : core::Split(listed.stdout_text, "\n")) {
    for (auto& n : core::Split(line, ",")) {
      std::string_view t = core::TrimSpace(n);
      if (ValidContainerName(t) && std::ranges::find(found, t) == found.end()) {
        found.emplace_back(t);
      }
    }
  }
  // The one the user took over, by the name the question named, while it
  // is still that container.
  if (auto taken = loadTakenOver(*store_, d.id);
      taken && ValidContainerName(taken->container) &&
      std::ranges::find(found, taken->container) == found.end() &&
      (act.empty() ? !taken->acts.empty()
                   : std::ranges::find(taken->acts, act) != taken->acts.end())) {
    container::CommandResult who;
    const bool same =
        run(ctx, rt, {"inspect", "-f", std::string(kIdentityFormat), taken->container}, who) &&
        core::Split(std::string(core::TrimSpace(who.stdout_text)), "\t").front() ==
            taken->container_id;
    if (same) {
      found.push_back(taken->container);
    } else {
      core::Logf(
          "deployments: the container {} taken over for {} is gone or is another container now; "
          "left alone",
          taken->container, core::GoQuote(d.id));
    }
  }
  return found;
}

std::optional<TakeoverOffer> LocalProvisioner::offerFor(const core::ContextPtr& ctx,
                                                        const container::Runtime& rt,
                                                        const Deployment& d,
                                                        const std::vector<std::string>& ours,
                                                        std::string_view act) const {
  std::string name;
  if (!d.container_name.empty()) {
    if (ValidContainerName(d.container_name)) name = d.container_name;
  } else if (d.status == "deploying" && plainID(d.id)) {
    // Caught between starting the container and recording its name.
    name = ContainerName(d.name, d.id);
  }
  if (name.empty() || std::ranges::find(ours, name) != ours.end()) return std::nullopt;
  container::CommandResult who;
  if (!run(ctx, rt, {"inspect", "-f", std::string(kIdentityFormat), name}, who)) {
    return std::nullopt;  // no such container
  }
  auto fields = core::Split(std::string(core::TrimSpace(who.stdout_text)), "\t");
  if (fields.size() != 3 || core::TrimSpace(fields[0]).empty()) return std::nullopt;
  TakeoverOffer o;
  o.container = name;
  o.container_id = core::TrimSpaceCopy(fields[0]);
  o.image = core::TrimSpaceCopy(fields[1]);
  o.running = core::TrimSpace(fields[2]) == "true";
  container::CommandResult published;
  if (run(ctx, rt, {"port", name}, published)) {
    std::vector<std::string> lines;
    for (auto& line : core::Split(published.stdout_text, "\n")) {
      if (auto t = core::TrimSpace(line); !t.empty()) lines.emplace_back(t);
    }
    o.ports = core::Join(lines, "; ");
  }
  o.act = std::string(act);
  o.confirm_key = provenance::QuestionKey(
      "container", d.id,
      o.container + "\n" + o.container_id + "\n" + o.image + "\n" + std::string(act));
  return o;
}

namespace {

// What a request that did nothing because the record names a container of
// another's says, and logs.
core::Error notOursError(const Deployment& d, const TakeoverOffer& o, std::string_view action) {
  core::Logf(
      "deployments: the record {} names the container {}, which does not carry this program's "
      "label for it; nothing was {}",
      core::GoQuote(d.id), o.container, action);
  return core::Error(
      fmt::format("the container {} that this deployment's record names does not carry this "
                  "program's label (an earlier version started it, or something else did), so "
                  "nothing was {}; take it over to act on it by that name",
                  o.container, action),
      &kErrContainerNotOurs);
}

}  // namespace

core::Result<std::optional<TakeoverOffer>> LocalProvisioner::Offer(const core::ContextPtr& ctx,
                                                                   std::string_view id,
                                                                   std::string_view act) {
  if (!store_) return core::Fail("deployments store is not available");
  if (!knownAct(act)) return core::Fail("unknown act: " + core::GoQuote(act));
  Deployment d = TRY(store_->Get(ctx, id));
  auto rt = container::Detect();
  if (!rt || (!d.runtime.empty() && d.runtime != rt->name)) return std::optional<TakeoverOffer>();
  return offerFor(ctx, *rt, d, containersOf(ctx, *rt, d, act), act);
}

core::Result<Deployment> LocalProvisioner::TakeOver(const core::ContextPtr& ctx,
                                                    std::string_view id,
                                                    std::string_view confirm_key,
                                                    std::string_view act) {
  if (!store_) return core::Fail("deployments store is not available");
  if (!knownAct(act)) return core::Fail("unknown act: " + core::GoQuote(act));
  Deployment d = TRY(store_->Get(ctx, id));
  if (!plainID(d.id)) return core::Fail("invalid deployment id: " + core::GoQuote(d.id));
  container::Runtime rt = TRY(container::Detect());
  if (!d.runtime.empty() && d.runtime != rt.name) return core::Fail(kErrTakeoverChanged);
  auto offer = offerFor(ctx, rt, d, containersOf(ctx, rt, d, act), act);
  if (!offer || offer->confirm_key != core::TrimSpace(confirm_key)) {
    return core::Fail(kErrTakeoverChanged);
  }
  // The answer is for this act on this container: what was said yes to
  // before for the same container stays, another container's goes.
  TakenOver taken{offer->container, offer->container_id, offer->image, {}};
  if (auto before = loadTakenOver(*store_, d.id); before && before->container == taken.container &&
                                                  before->container_id == taken.container_id) {
    taken.acts = before->acts;
  }
  if (std::ranges::find(taken.acts, act) == taken.acts.end()) taken.acts.emplace_back(act);
  TRY(store_->WriteAppRecord(takeoverName(d.id), jsonutil::MarshalFile(ToJson(taken))));
  core::Logf("deployments: {} took over the container {} ({}) to {} it at the user's word",
             core::GoQuote(d.id), offer->container, offer->container_id, actVerb(act));
  Deployment stored = TRY(store_->Update(
      ctx,
      {NewEvent(d.id, d.revision, d.status, "info",
                fmt::format("The container {} (image {}{}) was taken over at your word to {} it: "
                            "this deployment may {} it by that name from now on, and asks before "
                            "anything else",
                            offer->container, offer->image.empty() ? "unknown" : offer->image,
                            offer->ports.empty() ? "" : ", " + offer->ports, actVerb(act),
                            actVerb(act)))},
      d));
  // One caught mid-start is settled now that its container counts.
  if (inFlight(stored.status)) {
    Recover(ctx);
    store_->pipelines().Wait(stored.id);
    stored = TRY(store_->Get(ctx, stored.id));
  }
  return stored;
}

core::Result<Deployment> LocalProvisioner::finish(const core::ContextPtr& ctx, std::string_view id,
                                                  std::string_view command, std::string_view status,
                                                  std::string_view level,
                                                  std::string_view message) {
  if (!store_) return core::Fail("deployments store is not available");
  auto known = store_->Get(ctx, id);
  if (!known) return known;
  const bool remove = command == "rm";
  // A container of another's that the record names: nothing is done, and
  // the record keeps its status (the reply offers to take it over).
  if (auto rt = container::Detect(); rt && (known->runtime.empty() || known->runtime == rt->name)) {
    const std::string_view act = remove ? kActRemove : kActStop;
    if (auto offer = offerFor(ctx, *rt, *known, containersOf(ctx, *rt, *known, act), act)) {
      return core::Fail(notOursError(*known, *offer, remove ? "removed" : "stopped"));
    }
  }
  // A pipeline still at work would store its own copy after this request;
  // it ends first, so the status set here stays.
  store_->pipelines().Cancel(std::string(id), remove ? "destroy requested" : "stop requested");
  Deployment d = TRY(store_->Get(ctx, id));

  // What was done to which container, for the event and the user.
  std::string outcome;
  std::string event_level(level);
  // A container the record names that could not be removed: the record is
  // not destroyed, so the user can try again.
  bool left_behind = false;
  const bool has_container = !d.container_name.empty() || !d.container_id.empty();
  auto rt = container::Detect();
  if (!rt) {
    outcome = "no container runtime found, so no container was touched";
    left_behind = has_container;
  } else if (!d.runtime.empty() && d.runtime != rt->name) {
    outcome = fmt::format(
        "its container was made with {}, but {} is the tool found now, so no "
        "container was touched",
        d.runtime, rt->name);
    left_behind = has_container;
  } else {
    std::vector<std::string> done, failed;
    const std::vector<std::string> ours = containersOf(ctx, *rt, d, remove ? kActRemove : kActStop);
    for (const auto& name : ours) {
      container::CommandResult out;
      std::vector<std::string> args = remove ? std::vector<std::string>{"rm", "-f", name}
                                             : std::vector<std::string>{"stop", name};
      if (auto st = run(ctx, *rt, args, out); st) {
        done.push_back(name);
      } else {
        failed.push_back(name + " (" + st.error().message() + ")");
      }
    }
    const std::string verb = remove ? "removed" : "stopped";
    if (!done.empty()) outcome = fmt::format("{} container {}", verb, core::Join(done, ", "));
    if (!failed.empty()) {
      if (!outcome.empty()) outcome += "; ";
      outcome += fmt::format("could not {} container {}", remove ? "remove" : "stop",
                             core::Join(failed, ", "));
      event_level = "error";
      d.error = fmt::format("{}: {}", message, outcome);
      left_behind = true;
    }
    if (outcome.empty()) outcome = remove ? "no container to remove" : "no container to stop";
  }
  if (remove && left_behind) {
    d.status = "failed";
    d.error = fmt::format("Deployment not destroyed: {} — destroy it again to retry", outcome);
    return store_->Update(ctx, {NewEvent(d.id, d.revision, "failed", "error", d.error)}, d);
  }
  d.status = std::string(status);
  // Done: an error of an earlier attempt no longer holds.
  if (remove) d.error.clear();
  return store_->Update(
      ctx,
      {NewEvent(d.id, d.revision, status, event_level, fmt::format("{}: {}", message, outcome))},
      d);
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
  if (d.runtime.empty()) return core::Fail("deployment has no running container yet");
  if (!d.container_name.empty() && !ValidContainerName(d.container_name)) {
    return core::Fail("invalid container name: " + core::GoQuote(d.container_name));
  }
  container::Runtime rt = TRY(container::Detect());
  // Only a container of ours (or one taken over to be read) is read: a
  // record that came with the folder can name any container of the
  // machine. One caught mid-start, before its container's name was
  // recorded, offers the container it would have started, as its start's
  // event does.
  const std::vector<std::string> ours = containersOf(ctx, rt, d, kActRead);
  if (ours.empty()) {
    if (auto offer = offerFor(ctx, rt, d, ours, kActRead)) {
      return core::Fail(notOursError(d, *offer, "read"));
    }
    return core::Fail("deployment has no running container yet");
  }
  const std::string name =
      std::ranges::find(ours, d.container_name) != ours.end() ? d.container_name : ours.front();
  // The container's own secret values (known also after a restart) and the
  // ones this store saw are masked in what the user gets.
  std::vector<std::string> secrets = store_->SecretValues(d.id);
  container::CommandResult env_out;
  if (run(ctx, rt, {"inspect", "-f", std::string(kEnvFormat), name}, env_out)) {
    std::vector<std::string> pairs;
    if (jsonutil::Unmarshal(core::TrimSpace(env_out.stdout_text), pairs)) {
      std::map<std::string, std::string> env;
      for (const auto& p : pairs) {
        if (size_t eq = p.find('='); eq != std::string::npos)
          env[p.substr(0, eq)] = p.substr(eq + 1);
      }
      for (auto& v : SecretEnvValues(env)) secrets.push_back(std::move(v));
    }
  }
  container::CommandResult out;
  container::RunOptions opts;
  opts.timeout = timings_.command_limit;
  opts.redact = secrets;
  if (auto st = container::Run(ctx, rt, {"logs", "--tail", "200", name}, out, opts); !st) {
    return core::Fail(RedactText(st.error().message(), secrets));
  }
  return RedactText(joinedOutput(out), secrets);
}

// ---- Recovery after a start ---------------------------------------------------

void LocalProvisioner::Recover(const core::ContextPtr& ctx) {
  if (!store_) return;
  auto list = store_->List(ctx);
  if (!list) {
    core::Logf("deployments: the unfinished deployments were not settled: {}",
               list.error().message());
    return;
  }
  for (auto& d : *list) {
    if (!inFlight(d.status)) continue;
    // As for a pipeline: the store owns the task, which holds it without a
    // reference count.
    LocalProvisioner task = *this;
    task.store_ = std::shared_ptr<Store>(std::shared_ptr<Store>(), store_.get());
    store_->pipelines().Start(d.id, [task = std::move(task), d](const core::ContextPtr& c) mutable {
      task.recoverOne(c, std::move(d));
    });
  }
}

void LocalProvisioner::recoverOne(const core::ContextPtr& ctx, Deployment d) {
  std::shared_ptr<core::Fd> held;
  if (plainID(d.id)) {
    auto lock = store_->TryLock(d.id + "/" + std::string(kPipelineLock));
    if (!lock) {
      core::Logf("deployments: {} was not settled: {}", d.id, lock.error().message());
      return;
    }
    // A living pipeline (of another window or process) holds it.
    if (!*lock) return;
    held = *lock;
    // Read again under the lock: what its pipeline stored last counts.
    auto fresh = store_->Get(ctx, d.id);
    if (!fresh || !inFlight(fresh->status)) return;
    d = std::move(*fresh);
  }
  std::vector<Event> events;
  auto note = [&](std::string_view status, std::string_view level, std::string_view msg) {
    events.push_back(NewEvent(d.id, d.revision, status, level, msg));
  };
  const std::string during = fmt::format("The program stopped during {}", stepOf(d.status));

  // A repair that had rewritten the Dockerfile when the program stopped:
  // only one this program recorded in the application's folder.
  if (held) {
    if (auto own = loadRepair(*store_, d.id); !own) {
      if (std::string why = unprovenRepair(d.id, own.error()); !why.empty()) {
        note("building", "warning", why);
      }
    } else if (!own->settled) {
      auto lock = store_->TryLock(dockerfileLock(own->dockerfile));
      if (lock && *lock) note("building", "warning", putBackDockerfile(d.id));
    }
    // The copies its builds were made from.
    const core::PathBelow at = store_->below();
    if (auto build = core::OpenDirBelow(at.base, at.Sub(d.id + "/" + std::string(kBuildDir)))) {
      RemoveLeftoverContexts(build->get());
    }
    if (auto build = store_->OpenAppDir(d.id)) {
      RemoveLeftoverContexts(build->get());
      // The variables file a start cut short left.
      (void)core::RemoveAt(build->get(), kVariablesFile);
    }
  }

  // A container it started: recorded with its URL while it runs, else it
  // is left to stop and destroy.
  auto rt = container::Detect();
  if (d.status == "deploying" && rt && (d.runtime.empty() || d.runtime == rt->name)) {
    // Adopted as its container: one with our label, or one the user took
    // over for it; stopped only when it may be stopped.
    const std::vector<std::string> ours = containersOf(ctx, *rt, d, "");
    const std::vector<std::string> stoppable = containersOf(ctx, *rt, d, kActStop);
    for (const auto& name : ours) {
      container::CommandResult state;
      if (!run(ctx, *rt, {"inspect", "-f", std::string(kInspectFormat), name}, state)) continue;
      auto fields = core::Fields(core::TrimSpace(state.stdout_text));
      if (fields.empty() || fields[0] != "true") continue;
      container::CommandResult port;
      int64_t host_port = 0;
      if (run(ctx, *rt, {"port", name, fmt::format("{}/tcp", d.port)}, port)) {
        std::string_view first = core::TrimSpace(port.stdout_text);
        first = first.substr(0, first.find('\n'));
        if (size_t colon = first.rfind(':'); colon != std::string_view::npos) {
          host_port = leadingNumber(first.substr(colon + 1));
        }
      }
      if (host_port > 0 && host_port <= 65535) {
        d.runtime = rt->name;
        d.container_name = name;
        d.image = ImageTag(d.name, d.id);
        d.public_url = fmt::format("http://127.0.0.1:{}", host_port);
        d.status = "running";
        d.error.clear();
        note("running", "info",
             fmt::format("{}; its container {} was found running, so the deployment is recorded "
                         "as running at {}",
                         during, name, d.public_url));
        (void)store_->Update(ctx, events, d);
        return;
      }
      if (std::ranges::find(stoppable, name) == stoppable.end()) {
        note("deploying", "warning",
             fmt::format("Its container {} was found running without a port that could be read; "
                         "it was left running, as it was not taken over to be stopped",
                         name));
        continue;
      }
      container::CommandResult stopped;
      auto st = run(ctx, *rt, {"stop", name}, stopped);
      note("deploying", st ? "warning" : "error",
           st ? fmt::format("Its container {} was found running without a port that could be "
                            "read, so it was stopped",
                            name)
              : fmt::format("Its container {} was found running without a port that could be "
                            "read, and could not be stopped: {}",
                            name, st.error().message()));
    }
    // A container of another's that the record names (an earlier version
    // started it before containers carried our label): while it runs, the
    // deployment is not said to have failed; it waits for the user.
    if (auto offer = offerFor(ctx, *rt, d, ours, kActRead)) {
      if (offer->running) {
        const std::string why = fmt::format(
            "{}; the container {} that its record names runs, but it does not carry this "
            "program's label (an earlier version started it, or something else did), so it was "
            "left as it is and the deployment waits: take the container over to stop, remove or "
            "read it",
            during, offer->container);
        core::Logf("deployments: {}: {}", core::GoQuote(d.id), why);
        auto said = store_->Events(ctx, d.id);
        const bool again =
            said && std::ranges::any_of(*said, [&](const Event& e) { return e.message == why; });
        if (!again) {
          note(d.status, "warning", why);
          (void)store_->Update(ctx, events, d);
        }
        return;
      }
      note("deploying", "warning",
           fmt::format("Its record names the container {}, which does not carry this program's "
                       "label; it was left as it is",
                       offer->container));
    }
  }
  d.status = "failed";
  d.error = during + ", so the deployment did not finish";
  note("failed", "error", d.error);
  (void)store_->Update(ctx, events, d);
}

std::string detectLanguage(const safepath::FolderReader& app) {
  static constexpr std::pair<std::string_view, std::string_view> kMarkers[] = {
      {"go.mod", "go"},
      {"package.json", "node"},
      {"requirements.txt", "python"},
      {"pyproject.toml", "python"},
      {"Cargo.toml", "rust"},
      {"pom.xml", "java"},
      {"Gemfile", "ruby"}};
  for (const auto& [file, language] : kMarkers) {
    if (app.IsFile(file)) return std::string(language);
  }
  return "";
}

}  // namespace quendaldesktop::deployments
