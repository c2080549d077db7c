// Local container deployments: an application folder of the workspace is
// built into an image with its own Dockerfile (repaired by an agent between
// failed builds when one is available), started on a free local port and
// watched for a while before it counts as running. Each created deployment
// runs its pipeline on a task owned by the workspace's deployments store.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/quendaldesktop/deployments/build_context.h"
#include "internal/quendaldesktop/deployments/store.h"
#include "internal/quendaldesktop/safepath/reader.h"
#include "internal/shared/container/container.h"
#include "internal/shared/core/context.h"
#include "internal/shared/core/error.h"
#include "internal/shared/jsonutil/json.h"

namespace agents {
class Agent;
}

namespace quendaldesktop::deployments {

// The most image builds one pipeline runs (so at most 4 repairs).
inline constexpr int maxBuildFixAttempts = 5;

using AgentResolver =
    std::function<core::Result<std::shared_ptr<agents::Agent>>(const core::ContextPtr&)>;

// The body of a create.
struct CreateRequest {
  std::string name;
  std::string app_path;  // "appPath", relative to the workspace
  int64_t port = 0;      // the port the application listens on
  std::map<std::string, std::string> env;
  std::string agent_id;  // "agentId"; the route turns it into a resolver
  // "confirmMounts": the key of the question about what the Dockerfile
  // mounts during its build (MountsQuestion), when the user said yes.
  std::string confirm_mounts;
};
core::Status FromJson(const jsonutil::Json& j, CreateRequest& r);

// A container a deployment's record names that does not carry this
// program's label for it (an earlier version started it before containers
// carried one, or the record came with the folder): what the question about
// taking it over names. Nothing is stopped, removed or read of it before
// the user said yes to that question.
// What a container taken over may be used for; the user is asked about
// each on its own.
inline constexpr std::string_view kActRead = "read";
inline constexpr std::string_view kActStop = "stop";
inline constexpr std::string_view kActRemove = "remove";

struct TakeoverOffer {
  std::string container;     // its name
  std::string container_id;  // the runtime's id of it
  std::string image;
  std::string ports;  // its published ports as the tool lists them, "; " between
  bool running = false;
  std::string act;          // what the question asks to do with it (kActRead, ...)
  std::string confirm_key;  // the key of the question about exactly this
};
jsonutil::Json ToJson(const TakeoverOffer& o);

// The record names a container that is not this program's: the request did
// nothing (the reply carries the offer to take it over).
inline const core::ErrorKind kErrContainerNotOurs{"the container is not this program's"};
// The container is no longer the one the question about taking it over named.
inline const core::ErrorKind kErrTakeoverChanged{
    "the container changed since the question was asked"};

// What the question before a build names: the sources the Dockerfile
// mounts during its build, with a container tool that may follow a link in
// a mount's source out of the build's copy (podman before 5.0.1).
struct MountsQuestion {
  std::string tool;                 // "podman 4.3.1"
  std::vector<std::string> mounts;  // each as the Dockerfile writes it
  std::string confirm_key;          // the key of the question about exactly this
};
jsonutil::Json ToJson(const MountsQuestion& q);

// The Dockerfile mounts sources during its build and the tool may carry
// one out of the build's copy: nothing was created or built (the reply
// carries the question; Create again with its key once the user said yes).
inline const core::ErrorKind kErrBuildMounts{"the Dockerfile mounts sources during its build"};

// Time limits of the pipelines.
struct Timings {
  std::chrono::nanoseconds health_watch = std::chrono::seconds(18);
  std::chrono::nanoseconds health_poll = std::chrono::seconds(2);
  std::chrono::nanoseconds command_limit = container::kRunTimeout;
  // Log read and removal of an unhealthy container, also after the pipeline
  // was cancelled.
  std::chrono::nanoseconds cleanup_limit = std::chrono::minutes(1);
  // What the health watch is measured with; tests give a clock of their own.
  std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now;
};
// The timings new provisioners get (tests shorten them).
Timings DefaultTimings();
void SetDefaultTimings(const Timings& t);

class LocalProvisioner {
 public:
  LocalProvisioner(std::string workspace, std::shared_ptr<Store> store);

  LocalProvisioner& WithAgentResolver(AgentResolver fn);
  // The secret values of the workspace's variables, masked (beside the
  // deployment's own, and every value the program holds) in the build
  // output a repair sends to the model.
  LocalProvisioner& WithSecretValues(
      std::function<std::vector<std::string>(const core::ContextPtr&)> fn);
  LocalProvisioner& WithTimings(const Timings& t);

  // Stores the queued record and starts its pipeline; returns at once.
  core::Result<Deployment> Create(const core::ContextPtr& ctx, const CreateRequest& req);
  // End a running pipeline of the deployment, stop or remove its containers
  // (those that carry this program's label for it, and the one the user
  // took over) and mark the record; its event says what was stopped or
  // removed. The record and its events stay. When the record names a
  // container of another's that exists, nothing is done and the record
  // keeps its status: kErrContainerNotOurs (Offer says what to ask).
  core::Result<Deployment> Stop(const core::ContextPtr& ctx, std::string_view id);
  core::Result<Deployment> Destroy(const core::ContextPtr& ctx, std::string_view id);
  // The last 200 lines of output of the deployment's container (of ours, or
  // taken over), secret values masked; kErrContainerNotOurs as for Stop.
  core::Result<std::string> Logs(const core::ContextPtr& ctx, std::string_view id);
  // The question a create of the application folder `app_path` needs
  // before its build, when it needs one.
  core::Result<std::optional<MountsQuestion>> MountsQuestionFor(const core::ContextPtr& ctx,
                                                                std::string_view app_path);
  // The container the record names that is not this program's and exists,
  // as the question about taking it over to do `act` with it (kActRead,
  // kActStop, kActRemove) names it; nullopt when there is none (no such
  // container, or it is ours, or it was taken over for that act).
  core::Result<std::optional<TakeoverOffer>> Offer(const core::ContextPtr& ctx, std::string_view id,
                                                   std::string_view act);
  // The user's answer to that question: from now on the deployment does
  // that act (and only the acts answered for) with that container by its
  // name, while it is the same container. A record caught mid-start is
  // settled afresh. kErrTakeoverChanged when the offer is not the one asked
  // about.
  core::Result<Deployment> TakeOver(const core::ContextPtr& ctx, std::string_view id,
                                    std::string_view confirm_key, std::string_view act);
  // After a start: each deployment whose record says it was still at work
  // (queued, detecting, building, deploying) while no pipeline holds it (the
  // program was stopped or killed midway) is settled on a task of the
  // store's: a Dockerfile its repair left rewritten is put back (when the
  // application's folder holds the repair's record), a
  // container of its own found running is recorded as running with its URL
  // (or stopped when its port cannot be read), and otherwise the record
  // ends as failed ("The program stopped during …").
  void Recover(const core::ContextPtr& ctx);

  // A repaired Dockerfile from the agent for a failed build (writes nothing).
  core::Result<std::string> fixDockerfileWithAI(const core::ContextPtr& ctx,
                                                const std::string& dockerfile_path,
                                                std::string_view language, int64_t port,
                                                std::string_view build_error,
                                                std::vector<std::string>* left_out = nullptr);

 private:
  using Emitter =
      std::function<void(std::string_view status, std::string_view level, std::string_view msg)>;

  // What a repair of the Dockerfile did so far in one pipeline.
  struct Repair {
    std::string rel;                   // the Dockerfile, from the workspace
    std::shared_ptr<core::Fd> lock;    // no other deployment rewrites it meanwhile
    std::vector<std::string> written;  // SHA-256 of each version written
    std::string original;              // SHA-256 of the file before the first fix
  };
  // One build: its arguments, the environment it adds, and the copy of the
  // application folder it builds from (removed when the build is done).
  struct BuildCommand {
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::optional<BuildContext> context;
    std::string dockerfile_text;  // the Dockerfile the tool builds
  };
  // How the variables reach the container tool: the arguments that name
  // them, the values the tool's environment holds, and the owner-only file
  // that holds the others (removed once the tool has read it).
  struct Variables {
    std::vector<std::string> args;
    std::vector<std::string> tool_env;
    std::shared_ptr<core::Fd> dir;  // the folder of the file, when there is one
    std::string file;
    void Remove();
  };
  core::Result<Variables> variablesFor(const container::Runtime& rt, const Deployment& d) const;
  // The application's folder (`folder`, absolute, inside the workspace) as
  // the one reader reaches it.
  core::Result<safepath::FolderReader> appFolder(const std::string& folder) const;
  core::Result<std::optional<MountsQuestion>> mountsQuestion(const core::ContextPtr& ctx,
                                                             const safepath::FolderReader& app,
                                                             std::string_view app_path) const;
  core::Result<std::optional<MountsQuestion>> mountsQuestionOf(
      const core::ContextPtr& ctx, const container::Runtime& rt, std::string_view app_path,
      std::string_view dockerfile_text) const;

  void provision(const core::ContextPtr& ctx, Deployment record);
  core::Status buildWithAutoFix(const core::ContextPtr& ctx, const container::Runtime& rt,
                                const Deployment& record, const Emitter& emit,
                                const std::string& dockerfile, const std::string& image,
                                const std::string& folder);
  core::Status buildAttempts(const core::ContextPtr& ctx, const container::Runtime& rt,
                             const Deployment& record, const Emitter& emit,
                             const std::string& dockerfile, const std::string& image,
                             const std::string& folder, Repair& repair);
  // The build of a copy of the folder without the program's folder (so no
  // step of the Dockerfile, a RUN with the context mounted included, can
  // read the variables' secret file, threads or records), with the user's
  // .containerignore/.dockerignore rules as they are, and the program's
  // folder in the ignore list after them.
  core::Result<BuildCommand> buildCommand(const core::ContextPtr& ctx, const container::Runtime& rt,
                                          std::string_view id, const std::string& dockerfile,
                                          const std::string& image,
                                          const std::string& folder) const;
  // Records, before the Dockerfile is rewritten, what it held and what is
  // written (durably, so a restart can put it back), then writes the fix.
  core::Status rewriteDockerfile(std::string_view id, int attempt, const std::string& dockerfile,
                                 const std::string& before, const std::string& fixed,
                                 Repair& repair) const;
  // Ends a repair whose builds never passed: the Dockerfile is put back as it
  // was while it still holds a version the repair wrote and the kept original
  // is the one it recorded. Acts only on the repair's record in the
  // application's folder. Says what was done.
  std::string putBackDockerfile(std::string_view id) const;
  // When the deployment's folder holds an unsettled repair record that this
  // program cannot show it wrote (`why`: its own record is missing or could
  // not be read): what the user is told (and the log), else "".
  std::string unprovenRepair(std::string_view id, const core::Error& why) const;
  void recoverOne(const core::ContextPtr& ctx, Deployment d);
  core::Status verifyHealth(const core::ContextPtr& ctx, const container::Runtime& rt,
                            const std::string& name);
  std::shared_ptr<agents::Agent> agentFor(const core::ContextPtr& ctx);
  core::Result<Deployment> finish(const core::ContextPtr& ctx, std::string_view id,
                                  std::string_view command, std::string_view status,
                                  std::string_view level, std::string_view message);
  // The deployment's containers for `act`: those that carry our label for
  // it (Store::OwnerLabel), and the one the user took over for that act
  // ("" for any act: the one a start adopts) while it is still the
  // container taken over; never one only because the record names it.
  std::vector<std::string> containersOf(const core::ContextPtr& ctx, const container::Runtime& rt,
                                        const Deployment& d, std::string_view act) const;
  // The container the record names (or, caught mid-start before it was
  // recorded, the name the pipeline gives it) when it exists and is not
  // among `ours`.
  std::optional<TakeoverOffer> offerFor(const core::ContextPtr& ctx, const container::Runtime& rt,
                                        const Deployment& d, const std::vector<std::string>& ours,
                                        std::string_view act) const;
  core::Status run(const core::ContextPtr& ctx, const container::Runtime& rt,
                   const std::vector<std::string>& args, container::CommandResult& out,
                   const std::map<std::string, std::string>& env = {},
                   const std::vector<std::string>& tool_env = {}) const;

  std::string workspace_;
  std::shared_ptr<Store> store_;
  AgentResolver resolve_agent_;
  std::function<std::vector<std::string>(const core::ContextPtr&)> secret_values_;
  std::shared_ptr<agents::Agent> agent_;
  Timings timings_;
  // The key of the mounts question the user answered yes for this
  // pipeline's builds ("" for none).
  std::string mounts_answer_;
};

// What a refused build says about its mounts (`after_repair`: the
// Dockerfile changed since the question).
std::string mountsRefusal(const MountsQuestion& q, bool after_repair);

inline LocalProvisioner NewLocalProvisioner(std::string workspace, std::shared_ptr<Store> store) {
  return LocalProvisioner(std::move(workspace), std::move(store));
}

// "go", "node", "python", "rust", "java" or "ruby" by the first manifest in
// the folder as its reader reaches it; "" without one.
std::string detectLanguage(const safepath::FolderReader& app);
// The folder's visible entries (at most 60) and its project manifests (each
// cut at 4000 bytes), for the repair prompt, read through the one reader of
// the application's folder (`folder`, inside `workspace`): what it leaves
// out stays out of the prompt and is added to `left_out`.
std::string dockerfileManifestContext(const std::string& workspace, const std::string& folder);
std::string dockerfileManifestContext(const safepath::FolderReader& app,
                                      std::vector<std::string>* left_out);
// The text without a surrounding Markdown fence.
std::string stripCodeFence(std::string_view text);

}  // namespace quendaldesktop::deployments
