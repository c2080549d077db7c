// Agent resolution over real stores and the real runtime supervisor running
// the fake llama-server.
#include "internal/quendaldesktop/runsetup/agents.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>

#include "internal/quendaldesktop/agents/agent.h"
#include "internal/quendaldesktop/agents/profile.h"
#include "internal/quendaldesktop/config/file_store.h"
#include "internal/quendaldesktop/llama/llama.h"
#include "internal/quendaldesktop/llama/testsupport.h"
#include "internal/quendaldesktop/resources/monitor.h"
#include "internal/shared/ai/chat/llamacpp.h"
#include "internal/shared/core/strings.h"
#include "internal/shared/jsonutil/json.h"
#include "internal/shared/testutil/testutil.h"

namespace quendaldesktop::runsetup {
namespace {

using namespace std::chrono_literals;
using llama::testing::FakeServerPath;
using llama::testing::WaitUntil;

core::ContextPtr Bg() { return core::Context::Background(); }

// Installed models by profile model (or name): a fixed table.
class TableModels : public InstalledModels {
 public:
  // Keyed by the profile's model, or by its name when the profile has no model.
  std::map<std::string, std::string> paths;
  core::Result<std::string> ResolveForAgent(std::string_view name,
                                            std::string_view model) override {
    // The key is matched exactly. Blanks are not trimmed here, though NoInstalledModelError trims
    // them for its message.
    auto it = paths.find(std::string(model.empty() ? name : model));
    if (it == paths.end()) return std::unexpected(NoInstalledModelError(name, model));
    return it->second;
  }
};

// A resolver whose runtime runs the fake llama-server on a free port, with
// short poll intervals, whose agent keys live in a file and whose installed
// models come from a table.
class ResolverTest : public ::testing::Test {
 protected:
  void SetUp() override { Build(llama::testing::FastTimings()); }

  // Runs from SetUp and again for each case of the table test below. Each call makes a new
  // runtime, model table and monitor and picks a new port, but the config, agent and key files
  // stay at the same paths under dir_, so an earlier build's files are opened again.
  void Build(llama::Timings timings) {
    // The resolver was handed its own share of the runtime, so it goes first. Dropping runtime_
    // then gives up the fixture's share with no resolver still able to use it.
    resolver_.reset();
    runtime_.reset();
    port_ = llama::testing::FreeLoopbackPort();
    llama::Options opts;
    opts.timings = timings;
    opts.configured_binary = [] { return FakeServerPath(); };
    const std::string app = dir_.Sub("app");
    cfg_ = config::NewFileStore(app + "/config.json");
    agents_ = std::make_shared<agents::Store>(
        app + "/agents.json", std::make_shared<agents::FileSecretStore>(app + "/agent-keys.json"));
    runtime_ = std::make_shared<llama::Manager>(std::move(opts));
    models_ = std::make_shared<TableModels>();
    monitor_ = std::make_shared<resources::Monitor>(app);
    resolver_ = std::make_unique<AgentResolver>(AgentResolver::Deps{.cfg = cfg_,
                                                                    .agents = agents_,
                                                                    .runtime = runtime_,
                                                                    .installed = models_,
                                                                    .resources = monitor_});
    // Written last because it goes through the config store opened above, and the resolver has to
    // find the port picked for this build there.
    SetLlama(FakeServerPath(), port_, 0);
  }

  void TearDown() override {
    // Ends a server the test left running, so that the process does not outlast the temporary
    // folder its model file lies in.
    if (runtime_) runtime_->Stop(Bg());
  }

  // A context of 0 leaves the size to the default. ASSERT_TRUE returns from this helper and not
  // from the test, so after a failed save the test goes on with the failure recorded.
  void SetLlama(const std::string& binary, int port, int64_t context) {
    auto saved = cfg_->Update(Bg(), [&](config::Config& c) -> core::Status {
      c.llama.binary_path = binary;
      c.llama.port = port;
      c.llama.context_size = context;
      return {};
    });
    ASSERT_TRUE(saved) << saved.error().message();
  }

  // The resource limits the monitor holds.
  void SetLimits(int64_t max_context, int64_t threads) {
    resources::Limits limits;
    limits.max_context_size = max_context;
    limits.llama_threads = threads;
    monitor_->SetLimits(limits.Normalize());
  }

  // A model file for the fake, registered as installed under `model`.
  std::string Install(const std::string& model, const std::string& behaviour) {
    // The model file is JSON that tells the fake how to behave, for example what to reply or how
    // to fail. Writing the same model again replaces its file and its table entry.
    std::string path = dir_.Write("models/" + model + ".json", behaviour);
    models_->paths[model] = path;
    return path;
  }

  // Returns the profile as the store saved it, with the id the tests resolve by, which is not set
  // here. EXPECT_TRUE is used because a fatal assertion cannot stand in a function that returns a
  // value.
  agents::Config Profile(const std::string& name, const std::string& kind,
                         const std::string& model = "", bool is_default = false) {
    agents::Config c;
    c.name = name;
    c.kind = kind;
    c.model = model;
    c.is_default = is_default;
    // A local profile gets no address: its client is pointed at the port of the runtime.
    if (kind == "api") c.base_url = "http://models.example/v1";
    auto saved = agents_->Save(Bg(), c);
    EXPECT_TRUE(saved) << saved.error().message();
    return saved ? *saved : c;
  }

  llama::RuntimeStatus Status() { return runtime_->Status(Bg()); }
  AgentResolver& resolver() { return *resolver_; }

  // Members are destroyed in reverse order, so the resolver goes first and the folder last, after
  // the objects that were given paths in it.
  testutil::TempDir dir_;
  int port_ = 0;
  std::shared_ptr<config::FileStore> cfg_;
  std::shared_ptr<agents::Store> agents_;
  std::shared_ptr<llama::Manager> runtime_;
  std::shared_ptr<TableModels> models_;
  std::shared_ptr<resources::Monitor> monitor_;
  std::unique_ptr<AgentResolver> resolver_;
};

// Reaches the client settings inside a resolved agent. The reference leads into the agent's
// provider, so the agent has to stay alive while it is read. The cast to LlamaCpp is a reference
// cast, which throws std::bad_cast for another kind of provider.
const chat::Config& ClientConfig(const agents::Agent& agent) {
  auto* a = dynamic_cast<const agents::chatAgent*>(&agent);
  EXPECT_NE(a, nullptr);
  return dynamic_cast<const chat::LlamaCpp&>(*a->provider()).config();
}

// The steps build on each other: an empty store, then three profiles without a default, then a
// default, then a running server. Moving one changes what the later picks are compared with.
TEST_F(ResolverTest, AutoPicksLocalWhenReachableElseDefaultElseFirst) {
  auto ctx = Bg();
  auto none = resolver().AutoProfile(ctx);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(agents::ErrNoAgents));
  EXPECT_EQ(none.error().message(), "no agent connected");

  agents::Config remote = Profile("Remote", "api");
  agents::Config local1 = Profile("Local One", "local", "one");
  Profile("Local Two", "local", "two");
  // Without a default the first profile wins.
  for (std::string id : {"", "auto", "AUTO", "  Auto \t"}) {
    // Blank and "auto" ask for the automatic choice, whatever the letter case or the blanks around
    // it. Remote wins as it was saved first, although two local profiles exist, because no server
    // is running yet.
    auto got = resolver().Profile(ctx, id);
    ASSERT_TRUE(got) << id;
    EXPECT_EQ(got->id, remote.id) << id;
  }
  // Saved last, so it can win by its default flag but not by its place in the list.
  agents::Config chosen = Profile("Chosen", "api", "", true);
  EXPECT_EQ(resolver().Profile(ctx, "auto")->id, chosen.id);
  // A named profile is that profile; an unknown id is the store's error.
  EXPECT_EQ(resolver().Profile(ctx, local1.id)->name, "Local One");
  EXPECT_FALSE(resolver().Profile(ctx, "no-such-id"));

  // With the runtime reachable, the first local profile in list order.
  llama::RuntimeConfig cfg;
  // The server is started directly on the runtime, with a model no profile names. The next pick
  // therefore depends on the runtime being reachable and not on which model it has loaded.
  cfg.BinaryPath = FakeServerPath();
  cfg.ModelPath = Install("any", "{}");
  cfg.Port = port_;
  ASSERT_TRUE(runtime_->Start(ctx, cfg));
  ASSERT_TRUE(runtime_->WaitUntilReady(ctx, 60s).err);
  // Local One is preferred to Remote, which comes earlier in the list, and to Chosen, which is the
  // default.
  EXPECT_EQ(resolver().Profile(ctx, "")->id, local1.id);
}

TEST_F(ResolverTest, RemoteProfilesNeverTouchTheRuntime) {
  agents::Config remote = Profile("Remote", "api", "gpt-x");
  auto agent = resolver().Resolve(Bg(), remote.id);
  ASSERT_TRUE(agent) << agent.error().message();
  EXPECT_EQ(ClientConfig(**agent).base_url, "http://models.example/v1");
  EXPECT_EQ(ClientConfig(**agent).timeout, std::chrono::seconds(120));
  auto loop = resolver().ResolveLoop(Bg(), remote.id);
  ASSERT_TRUE(loop);
  // The same profile gets a longer request limit for loop work: 600 seconds against the 120 of a
  // plain Resolve.
  EXPECT_EQ(ClientConfig(**loop).timeout, std::chrono::seconds(600));
  llama::RuntimeStatus s = Status();
  EXPECT_EQ(s.Status, "stopped");
  // The empty log says more than the status does: a server that was started and then stopped would
  // have left its "starting:" line.
  EXPECT_TRUE(s.Logs.empty());
  EXPECT_EQ(s.ModelPath, "");
}

TEST_F(ResolverTest, ChatThroughALocalProfileReachesTheRuntime) {
  // The fake appends the requests it gets to this file, which lets the test see what the client
  // really sent.
  std::string log = dir_.Sub("requests.jsonl");
  std::string one =
      Install("one", R"({"reply": "hello from the local model", "requestLog": ")" + log + R"("})");
  std::string two = Install("two", R"({"reply": "second model"})");
  agents::Config p1 = Profile("Local One", "local", "one");
  agents::Config p2 = Profile("Local Two", "local", "two");
  agents::Config missing = Profile("Local Three", "local", "three");

  auto agent = resolver().Resolve(Bg(), p1.id);
  ASSERT_TRUE(agent) << agent.error().message();
  // The address comes from the configured port, as the profile itself holds none.
  EXPECT_EQ(ClientConfig(**agent).base_url, llama::BaseURLForPort(port_));
  EXPECT_EQ((*agent)->Name(), "Local One");
  agents::ChatRequest req;
  req.messages = {{"user", "hi", {}}};
  auto reply = (*agent)->Chat(Bg(), req);
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->message, "hello from the local model");
  // The log has one JSON object per line, and the first is expected to be the chat request.
  auto logged = jsonutil::Parse(core::Split(testutil::ReadFileOrEmpty(log), "\n")[0]);
  ASSERT_TRUE(logged);
  EXPECT_EQ((*logged)["path"], "/v1/chat/completions");
  // The request carries the profile's model name and not the path of the file that serves it.
  EXPECT_EQ((*logged)["body"]["model"], "one");

  // The process id is kept as the evidence: the same id later means the server was reused, another
  // id that it was replaced.
  llama::RuntimeStatus first = Status();
  EXPECT_EQ(first.ModelPath, one);
  // The poller's line may come before or after the server's own output.
  ASSERT_TRUE(WaitUntil([&] {
    return std::ranges::any_of(Status().Logs, [](const std::string& line) {
      return line.starts_with("system: server ready");
    });
  }));

  // The same model is reused as it runs.
  ASSERT_TRUE(resolver().ResolveLoop(Bg(), p1.id));
  EXPECT_EQ(Status().PID, first.PID);

  // Another model replaces it.
  auto second = resolver().Resolve(Bg(), p2.id);
  ASSERT_TRUE(second) << second.error().message();
  // The reply comes from the second model file, so the request reached the new server and not the
  // old one.
  EXPECT_EQ((*second)->Chat(Bg(), req)->message, "second model");
  llama::RuntimeStatus now = Status();
  EXPECT_NE(now.PID, first.PID);
  EXPECT_EQ(now.ModelPath, two);

  // No installed model: nothing is started or stopped.
  auto none = resolver().Resolve(Bg(), missing.id);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(),
            "no installed model matches \"three\" — download or register it on the Models page");
  EXPECT_EQ(Status().PID, now.PID);
}

// Each case is made to fail on start, since two things are checked at once: the error text that
// comes back, and the command line the runtime logged before the failure.
TEST_F(ResolverTest, StartSettingsLimitsAndFailures) {
  struct Case {
    std::string name;
    std::string behaviour;
    int64_t context, max_context, threads;
    std::string want_args;
    std::string want_error;
  };
  // The context is the smaller of setting and cap: 8192 under a cap of 4096 gives "-c 4096", and
  // 2048 under 16384 stays 2048. With both at 0 it is 8192. A thread count of 3 adds "-t 3", while
  // 0 and -1 add nothing.
  std::vector<Case> cases = {
      {"defaults", R"({"mode": "early-exit"})", 0, 0, 0, "-c 8192", "exit status 1"},
      {"capped by the limits", R"({"mode": "early-exit"})", 8192, 4096, -1, "-c 4096",
       "exit status 1"},
      {"below the cap, with threads", R"({"mode": "early-exit", "exitCode": 2})", 2048, 16384, 3,
       "-c 2048 -t 3", "exit status 2"},
      {"port taken", R"({"mode": "bind-failure"})", 0, 0, 0, "-c 8192",
       "port %d is already in use — another model server may be running. Stop it and try again."},
      {"never ready", R"({"mode": "never-ready"})", 0, 0, 0, "-c 8192",
       "timed out waiting for local model server to finish loading"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the server that never gets ready meets the start-up limit: a
    // short one for it, and one no failing start reaches first for the rest.
    llama::Timings timings = llama::testing::FastTimings();
    if (c.name == "never ready") timings.startup_timeout = 1s;
    Build(timings);
    // Limits and settings have to follow Build, which replaces the monitor and saves a context of
    // 0.
    SetLimits(c.max_context, c.threads);
    SetLlama(FakeServerPath(), port_, c.context);
    Install(c.name, c.behaviour);
    agents::Config p = Profile(c.name, "local", c.name);
    auto st = resolver().EnsureLocalRuntime(Bg(), p);
    ASSERT_FALSE(st);
    // The port is picked anew for each build, so the expected text holds "%d" until it is known.
    // Texts without it pass through unchanged.
    EXPECT_EQ(st.error().message(), core::ReplaceAll(c.want_error, "%d", std::to_string(port_)));
    llama::RuntimeStatus s = Status();
    auto starting = std::find_if(s.Logs.begin(), s.Logs.end(),
                                 [](const std::string& l) { return l.starts_with("starting:"); });
    ASSERT_NE(starting, s.Logs.end());
    // Matching the end of the line also proves that nothing follows, so a stray "-t" would fail
    // the cases that expect none. The third case must end in "-c 2048 -t 3" right after the port.
    EXPECT_TRUE(starting->ends_with(fmt::format("--port {} {}", port_, c.want_args))) << *starting;
  }
}

// The text changes with the name, but both errors still match kErrLocalRuntimeDown, so callers can
// test for the kind without reading the message. Quotes inside a name are escaped.
TEST_F(ResolverTest, LocalRuntimeDownErrorText) {
  core::Error named = localRuntimeDownError("My \"Model\"");
  EXPECT_EQ(named.message(), R"(local model "My \"Model\"" is not running)");
  EXPECT_TRUE(named.Is(kErrLocalRuntimeDown));
  core::Error unnamed = localRuntimeDownError("");
  EXPECT_EQ(unnamed.message(), "local model runtime is not running");
  EXPECT_TRUE(unnamed.Is(kErrLocalRuntimeDown));
}

// The second row has a model of blanks alone, which counts as none, so the name is used. With both
// empty the message still has its pair of quotes, around nothing.
TEST(NoInstalledModelErrorTest, LabelIsTrimmedModelElseTrimmedName) {
  struct Case {
    std::string name, model, label;
  } cases[] = {
      {"Local Gemma", "  gemma-3  ", "gemma-3"},
      {"  Local Gemma ", "  ", "Local Gemma"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NoInstalledModelError(c.name, c.model).message(),
              "no installed model matches \"" + c.label +
                  "\" — download or register it on the Models page")
        << c.name << "|" << c.model;
  }
}

}  // namespace
}  // namespace quendaldesktop::runsetup
