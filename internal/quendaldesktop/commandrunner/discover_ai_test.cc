/*
 * Runs the AI discovery passes end to end against a local fake model server, with a real agent
 * built from a profile pointing at it. Each test pushes the reply first, then calls a pass and
 * checks both the commands kept and the request the server recorded. The shared fixture supplies a
 * small Go workspace, whose static scan determines which ids are already taken and what the prompt
 * says.
 */
#include <gtest/gtest.h>

#include "internal/quendaldesktop/agents/agent.h"
#include "internal/quendaldesktop/agents/profile.h"
#include "internal/quendaldesktop/commandrunner/discover.h"
#include "internal/quendaldesktop/commandrunner/testdiscover.h"
#include "internal/shared/ai/fakemodel/fakemodel.h"
#include "internal/shared/testutil/testutil.h"

namespace commandrunner {
namespace {

using namespace std::chrono_literals;

class DiscoverAI : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = fakemodel::Server::Start();
    ASSERT_TRUE(server) << server.error().message();
    server_ = std::move(*server);
    agents::Config profile;
    profile.name = "Fake";
    profile.kind = "api";
    // The port is known only once the server runs, so the server has to start before the profile
    // is filled in.
    profile.base_url = server_->BaseURL() + "/v1";
    auto agent = agents::BuildWithTimeout("", 300s, profile);
    ASSERT_TRUE(agent) << agent.error().message();
    agent_ = *agent;
    // go.mod makes the static scan yield go-build, go-test and go-vet, so a suggested "go-test" is
    // a duplicate in both passes.
    dir_.Write("go.mod", "module x\n");
    // This is the one test file counted in the prompt that TestCommands expects.
    dir_.Write("pkg/x_test.go", "");
  }

  std::vector<std::string> Ids(const std::vector<QuickCommand>& list) {
    std::vector<std::string> out;
    for (const auto& c : list) out.push_back(c.id);
    return out;
  }

  // Members are destroyed in reverse order, so the server declared here outlives the agent that
  // talks to it.
  std::unique_ptr<fakemodel::Server> server_;
  agents::AgentPtr agent_;
  testutil::TempDir dir_;
  core::ContextPtr bg_ = core::Context::Background();
};

TEST_F(DiscoverAI, FiltersSuggestions) {
  // The array sits in prose and a code fence to exercise the extraction. Each rejected entry
  // breaks one rule: id taken, command not allowed, no arguments, an empty argument, a forbidden
  // character, or no id. The " lint " entry mixes the case of its member names and adds an unknown
  // one, yet it is kept and makes the next "lint" a duplicate.
  server_->Push(fakemodel::Text(R"(Sure! Here they are:
```json
[
  {"id": "go-test", "command": "go", "args": ["test", "./..."]},
  {"id": "bash-x", "command": "bash", "args": ["-c", "ls"]},
  {"id": "noargs", "command": "go", "args": []},
  {"id": "emptyarg", "command": "go", "args": ["test", ""]},
  {"id": "dollar", "command": "go", "args": ["$HOME"]},
  {"id": "pipe", "command": "go", "args": ["a|b"]},
  {"id": "", "command": "go", "args": ["env"]},
  {"ID": " lint ", "Command": " make ", "ARGS": ["lint"], "extra": 1},
  {"id": "lint", "label": "again", "command": "make", "args": ["lint"]},
  {"id": "fmt", "label": "Format", "command": "go", "args": ["fmt", "./..."], "cwd": "../x",
   "description": "format"}
]
```)"));
  auto got = DiscoverWithAI(bg_, agent_.get(), dir_.path());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(Ids(*got), (std::vector<std::string>{"lint", "fmt"}));
  EXPECT_EQ((*got)[0].label, "make lint");
  EXPECT_EQ((*got)[0].command, "make");
  EXPECT_EQ((*got)[1].cwd, "../x");  // confined only when it runs
  EXPECT_EQ((*got)[1].description, "format");

  auto reqs = server_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& msgs = reqs[0].json["messages"];
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0]["role"], "system");
  std::string system = msgs[0]["content"];
  EXPECT_TRUE(system.starts_with("You help discover runnable developer commands")) << system;
  EXPECT_TRUE(system.ends_with(R"("cwd":"","description":"why"})")) << system;
  EXPECT_EQ(msgs[1]["role"], "user");
  EXPECT_EQ(msgs[1]["content"], RepoManifest(dir_.path()) +
                                    "\n\nSuggest up to 12 additional runnable commands as JSON.");
  // The request leaves these members out altogether rather than sending a default.
  EXPECT_FALSE(reqs[0].json.contains("temperature"));
  EXPECT_FALSE(reqs[0].json.contains("max_tokens"));
}

TEST_F(DiscoverAI, RepliesAndFailures) {
  struct Case {
    std::string name;
    fakemodel::Reply reply;
    std::vector<std::string> want_ids;
    // "!" stands for an error that must not start with "parse", as when the agent itself fails.
    std::string want_error_prefix;  // empty: success
  } cases[] = {
      {"no brackets", fakemodel::Text("I found nothing useful."), {}, ""},
      {"empty array", fakemodel::Text("[]"), {}, ""},
      {"bracket in prose after the array",
       fakemodel::Text(R"([{"id":"a","command":"go","args":["env"]}] (see [docs])"),
       {},
       "parse AI commands: "},
      {"wrongly typed member",
       fakemodel::Text(R"([{"id":1,"command":"go","args":["env"]}])"),
       {},
       "parse AI commands: "},
      {"model failure", fakemodel::Status(500, R"({"error":"boom"})"), {}, "!"},
  };
  // The case with a bracket in later prose expects a parse error: the extracted text runs past the
  // end of the array, so even its valid first command is lost.
  for (auto& c : cases) {
    server_->Push(c.reply);
    auto got = DiscoverWithAI(bg_, agent_.get(), dir_.path());
    if (c.want_error_prefix.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      EXPECT_EQ(Ids(*got), c.want_ids) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      if (c.want_error_prefix != "!") {
        EXPECT_TRUE(got.error().message().starts_with(c.want_error_prefix))
            << c.name << ": " << got.error().message();
      } else {
        EXPECT_FALSE(got.error().message().starts_with("parse")) << got.error().message();
      }
    }
  }
  // Both passes have the same signature and check their arguments before calling the model, so no
  // reply is pushed for these calls.
  for (auto* fn : {&DiscoverWithAI, &DiscoverTestsWithAI}) {
    auto none = fn(bg_, nullptr, dir_.path());
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "agent and workspace required");
    auto no_ws = fn(bg_, agent_.get(), "");
    ASSERT_FALSE(no_ws);
    EXPECT_EQ(no_ws.error().message(), "agent and workspace required");
  }
}

TEST_F(DiscoverAI, TestCommands) {
  server_->Push(fakemodel::Text(R"([
    {"id": "go-test", "label": "dup", "command": "go", "args": ["test"]},
    {"id": "go-build", "label": "go test -run Unit", "command": "go", "args": ["test", "-run", "Unit"]},
    {"id": "go-compile", "label": "go build", "command": "go", "args": ["build", "./..."]},
    {"id": "make-unit", "command": "make", "args": ["test"]},
    {"id": "git-test", "label": "git test", "command": "git", "args": ["test"]}
  ])"));
  auto got = DiscoverTestsWithAI(bg_, agent_.get(), dir_.path());
  ASSERT_TRUE(got) << got.error().message();
  // "go-test" is already detected, while "go-compile" and "git-test" are not kept as test
  // commands. The order comes from the labels, "go test -run Unit" before the filled-in "make
  // test".
  EXPECT_EQ(Ids(*got), (std::vector<std::string>{"go-build", "make-unit"}));  // by label
  EXPECT_EQ((*got)[1].label, "make test");

  auto reqs = server_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  std::string system = reqs[0].json["messages"][0]["content"];
  EXPECT_TRUE(system.starts_with("You help discover TEST and verification commands")) << system;
  EXPECT_EQ(reqs[0].json["messages"][1]["content"],
            RepoManifest(dir_.path()) +
                "\n\nAlready detected 1 test commands and 1 test files.\n"
                "Existing test commands:\n- go test ./...\n"
                "\n\nSuggest up to 10 additional TEST commands as JSON.");

  // The text from the first to the last bracket is not valid JSON, and the error names the test
  // pass.
  server_->Push(fakemodel::Text("[1,2] and ]"));
  auto bad = DiscoverTestsWithAI(bg_, agent_.get(), dir_.path());
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("parse AI test commands: "))
      << bad.error().message();
}

TEST_F(DiscoverAI, EndsWithTheCallersContext) {
  fakemodel::Reply slow = fakemodel::Text("[]");
  slow.delay = 240s;  // far beyond the bound below: only the cancel can end the call
  server_->Push(slow);
  core::ScopedContext ctx(core::WithCancel(bg_));
  std::thread canceller([&] {
    // Cancelling only after the request has arrived makes sure a running call is interrupted, not
    // one that has yet to start.
    server_->WaitForRequests(1, 30s);
    ctx.Cancel();
  });
  auto started = std::chrono::steady_clock::now();
  auto got = DiscoverWithAI(ctx.get(), agent_.get(), dir_.path());
  // The thread uses `ctx` by reference and must be joined before either goes out of scope;
  // destroying a joinable std::thread ends the process.
  canceller.join();
  EXPECT_FALSE(got);
  // The bound lies above the 30 s wait for the request and below both the 240 s reply delay and
  // the 300 s agent timeout, so neither of those can make the test pass.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 120s);
}

}  // namespace
}  // namespace commandrunner
