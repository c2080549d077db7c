/*
 * Runs the skills that lean on outside tools or formatters against a throwaway workspace and
 * compares their messages and proposals. Tests write project files into tmp_ and put fake commands
 * into bin_, the one folder on PATH, so results do not depend on what the host has installed.
 * Report skills mostly go through RunCmd, which supplies a runner and an approval gate; the
 * formatting and validation skills go through Ok and Err.
 */
#include <unistd.h>

#include "internal/quendaldesktop/commandrunner/commandrunner.h"
#include "internal/quendaldesktop/commandrunner/policy.h"
#include "internal/quendaldesktop/skills/skills_fixture_test.h"
#include "internal/shared/core/strings.h"

namespace skills {
namespace {

// A workspace with a fake project; the tools it needs are small scripts in
// a folder that alone makes up PATH.
class ToolchainTest : public SkillsTest {
 protected:
  ToolchainTest() : path_("PATH", bin_.path()) {}

  // The script sets its own PATH first, because the test's PATH holds nothing but bin_ and the
  // bodies call cat, tr and touch.
  void Tool(const std::string& name, const std::string& body) {
    testutil::WriteScript(bin_.Sub(name), "PATH=/usr/bin:/bin\n" + body);
  }

  // Runs a report skill whose gate lets every command through (and keeps
  // what it was asked).
  std::pair<Result, core::Status> RunCmd(std::string_view skill, Args args) {
    Env env = MakeEnv(std::move(args), false);
    env.commands = std::make_shared<commandrunner::Runner>(tmp_.path());
    env.approve = [this](const core::ContextPtr&, const commandrunner::Request& req) {
      asked_.push_back(
          commandrunner::Fingerprint(req.command, req.args.value_or(std::vector<std::string>{})));
      return core::Status{};
    };
    return runner_.Execute(&env, skill);
  }

  std::vector<std::string> asked_;

  // Must stay declared before path_: members are built in declaration order, and path_ takes its
  // value from this folder.
  testutil::TempDir bin_;
  testutil::ScopedEnv path_;
};

TEST_F(ToolchainTest, LintReportRunsDiscoveredLintCommands) {
  auto [none, st0] = RunCmd("lint_report", {});
  ASSERT_TRUE(st0);
  EXPECT_EQ(none.message, "No lint/typecheck quick command detected. Try run_command manually.");

  // The build script must stay out of the report. Exit code 3 neither stops the second command nor
  // fails the skill, and stdout is listed ahead of stderr.
  tmp_.Write("package.json", R"({"scripts": {"lint": "x", "build": "y", "typecheck": "z"}})");
  Tool("npm", "echo \"out $*\"\necho \"err $*\" >&2\nexit 3\n");
  auto [r, st] = RunCmd("lint_report", {});
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(r.message,
            "$ npm run lint (exit 3)\nout run lint\nerr run lint\n"
            "$ npm run typecheck (exit 3)\nout run typecheck\nerr run typecheck");

  EXPECT_EQ(asked_, (std::vector<std::string>{"npm run lint", "npm run typecheck"}));

  // Each command passes the gate first: its refusal ends the report before
  // anything runs, and without a gate nothing runs at all.
  std::string marker = tmp_.Sub("ran");
  Tool("npm", "touch " + marker + "\n");
  // One env is run first with no gate, then with a refusing one; the marker file would show that
  // npm had started in either run.
  Env gated = MakeEnv({}, false);
  gated.commands = std::make_shared<commandrunner::Runner>(tmp_.path());
  auto [none_ran, no_gate] = runner_.Execute(&gated, "lint_report");
  ASSERT_FALSE(no_gate);
  EXPECT_EQ(no_gate.error().message(), "command approval unavailable");
  gated.approve = [](const core::ContextPtr&, const commandrunner::Request& req) -> core::Status {
    return core::Fail("command rejected by user: " + req.command + " requires approval");
  };
  auto [refused, st_refused] = runner_.Execute(&gated, "lint_report");
  ASSERT_FALSE(st_refused);
  EXPECT_EQ(refused.message, "command rejected by user: npm requires approval");
  EXPECT_NE(::access(marker.c_str(), F_OK), 0);

  // A working folder outside the workspace is the runner's refusal.
  auto [bad, st2] = RunCmd("lint_report", {{"path", "../elsewhere"}});
  ASSERT_FALSE(st2);
  EXPECT_EQ(bad.phase, "run");

  // Neither runner nor gate is set here, and the missing runner is what gets named.
  Env env = MakeEnv({}, false);
  EXPECT_EQ(runner_.Execute(&env, "lint_report").second.error().message(),
            "command runner unavailable");
  env.commands = std::make_shared<commandrunner::Runner>(tmp_.path());
  env.workspace = " ";
  EXPECT_EQ(runner_.Execute(&env, "test_report").second.error().message(),
            "workspace path required");
}

TEST_F(ToolchainTest, TestReportGoesOnPastACommandThatCannotStart) {
  auto [none, st0] = RunCmd("test_report", {});
  ASSERT_TRUE(st0);
  EXPECT_EQ(none.message,
            "No test command detected. Try run_command with go test, make test, pnpm test, or "
            "python3 -m pytest.");

  // The project files lie in the root while path is sub: both commands are still found, and the
  // output of pwd shows where npm ran.
  tmp_.Write("package.json", R"({"scripts": {"test": "x"}})");
  tmp_.Write("Makefile", "test:\n\techo hi\n");
  tmp_.Mkdir("sub");
  Tool("npm", "pwd\n");
  // No make on PATH.
  auto [r, st] = RunCmd("test_report", {{"path", "sub"}});
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(r.message.starts_with("$ make test (exit -1)\ncould not start: ")) << r.message;
  EXPECT_TRUE(r.message.ends_with("\n$ npm run test (exit 0)\n" + tmp_.path() + "/sub"))
      << r.message;
}

TEST_F(ToolchainTest, FormatPaths) {
  // The fake gofmt squeezes runs of spaces, so "package  main" becomes "package main"; input
  // containing "broken" gives a message on stderr and exit code 2.
  Tool("gofmt",
       "in=$(cat)\ncase \"$in\" in *broken*) echo 'line 1: expected x' >&2; exit 2;; esac\n"
       "printf '%s\\n' \"$in\" | tr -s ' '\n");
  tmp_.Write("p/a.json", R"({"b": "<", "a": 123456789012345678901})");
  tmp_.Write("p/ok.json", "{\n  \"a\": 1\n}\n");
  tmp_.Write("p/c.yaml", "a:\n    b: 1 # keep\n---\nc: 2\n");
  tmp_.Write("p/m.go", "package  main\n");
  tmp_.Write("p/bad.go", "broken\n");
  tmp_.Write("p/notes.txt", "x  y\n");
  // 1048579 bytes of valid JSON: a bracket, 1048576 spaces, the digit and a bracket. Reformatting
  // would change it, yet it must not be proposed.
  tmp_.Write("p/big.json", "[" + std::string(1048576, ' ') + "1]");
  std::string msg = Ok("format_paths", {{"path", "p"}});
  auto pending = Pending();
  // Leaves a.json, c.yaml and m.go: ok.json is already in shape, notes.txt gets no formatting, and
  // bad.go fails in gofmt.
  ASSERT_EQ(pending.size(), 3u) << msg;
  // Keys come out sorted, the number keeps all 21 digits although it exceeds 64 bits, and < is
  // escaped.
  EXPECT_EQ(pending["p/a.json"].second,
            "{\n  \"a\": 123456789012345678901,\n  \"b\": \"\\u003c\"\n}\n");
  EXPECT_EQ(pending["p/c.yaml"].second, "a:\n  b: 1 # keep\n---\nc: 2\n");
  EXPECT_EQ(pending["p/m.go"].second, "package main\n");
  EXPECT_TRUE(core::Contains(msg, "\nskip p/bad.go: line 1: expected x\n")) << msg;
  EXPECT_TRUE(msg.ends_with("\nproposed format for 3 file(s)")) << msg;

  // Without gofmt the Go file is named, the others still formatted.
  std::remove(bin_.Sub("gofmt").c_str());
  msg = Ok("format_paths", {{"path", "p/m.go"}});
  EXPECT_TRUE(core::Contains(msg, "\nskip p/m.go: gofmt not found\n")) << msg;
}

TEST_F(ToolchainTest, ValidateJSONAndYAML) {
  tmp_.Write("cfg/a.json", R"({"b":1,"a":2})");
  tmp_.Write("cfg/B.JSON", "{\n  \"a\": 1\n}\n");
  tmp_.Write("cfg/broken.json", "{\"a\":");
  tmp_.Write("cfg/x.yml", "k:\n    v: 1\n");
  tmp_.Write("cfg/y.yaml", "k: [\n");

  // The default include is "**/*.json"; the path test takes any case.
  EXPECT_EQ(Ok("validate_json", {{"path", "cfg"}, {"fix", true}, {"include", "**/*"}}, false),
            "cfg/B.JSON: valid\ncfg/a.json: valid\ncfg/broken.json: INVALID unexpected end of "
            "JSON input\n\n2 valid, 1 invalid");
  EXPECT_TRUE(last_proposals_.empty());

  // The text "yes" turns fix on too. Without an include B.JSON drops out, hence 1 valid, and the
  // broken file does not block the proposal for a.json.
  EXPECT_EQ(Ok("validate_json", {{"path", "cfg"}, {"fix", "yes"}}),
            "cfg/a.json: valid (proposed fix)\ncfg/broken.json: INVALID "
            "unexpected end of JSON input\n\n1 valid, 1 invalid\n" +
                formatResult("validate_json", 1, 0, {}));
  ASSERT_EQ(last_proposals_.size(), 1u);
  EXPECT_EQ(last_proposals_[0].content, "{\n  \"a\": 2,\n  \"b\": 1\n}\n");

  std::string y = Ok("validate_yaml", {{"path", "cfg"}, {"fix", true}});
  EXPECT_TRUE(y.starts_with("cfg/x.yml: valid (proposed fix)\ncfg/y.yaml: INVALID yaml: line "))
      << y;
  EXPECT_TRUE(core::Contains(y, "\n\n1 valid, 1 invalid")) << y;

  tmp_.Mkdir("empty");
  // An empty folder succeeds with zero counts, while a named file that does not exist is an error.
  EXPECT_EQ(Ok("validate_yaml", {{"path", "empty"}}, false), "0 valid, 0 invalid");
  EXPECT_TRUE(Err("validate_json", {{"path", "nowhere/x.json"}}, false).starts_with("path "));
}

}  // namespace
}  // namespace skills
