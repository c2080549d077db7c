// The agent's workspace tools against a real workspace: a git repository in a
// temporary folder, the workspace's real services, stand-in programs on PATH
// and a fake model server.
#include "internal/quendaldesktop/chatturns/agent_tools.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <thread>

#include "internal/quendaldesktop/agentloop/agentloop.h"
#include "internal/quendaldesktop/agents/agent.h"
#include "internal/quendaldesktop/agents/profile.h"
#include "internal/quendaldesktop/appstate/store.h"
#include "internal/quendaldesktop/changes/store.h"
#include "internal/quendaldesktop/chatturns/approval_testing.h"
#include "internal/quendaldesktop/chatturns/command_gate.h"
#include "internal/quendaldesktop/commandapproval/commandapproval.h"
#include "internal/quendaldesktop/config/file_store.h"
#include "internal/quendaldesktop/docs/store.h"
#include "internal/quendaldesktop/gitstore/git_fixture_test.h"
#include "internal/quendaldesktop/localenv/localenv.h"
#include "internal/quendaldesktop/skills/skills.h"
#include "internal/quendaldesktop/workspace/gitignore.h"
#include "internal/quendaldesktop/workspacescope/scope.h"
#include "internal/shared/ai/fakemodel/fakemodel.h"
#include "internal/shared/core/environ.h"
#include "internal/shared/core/files.h"
#include "internal/shared/core/strings.h"
#include "internal/shared/core/timefmt.h"
#include "internal/shared/jsonutil/json.h"

namespace quendaldesktop::chatturns {
namespace {

using namespace std::chrono_literals;

// The arguments of a call as the loop decodes them from a JSON object.
::agentloop::Args ArgsOf(std::string_view json) {
  ::agentloop::Args args;
  if (json.empty()) return args;
  auto parsed = jsonutil::Parse(std::string(json));
  if (!parsed || !parsed->is_object()) return args;
  for (auto it = parsed->begin(); it != parsed->end(); ++it) args[it.key()] = it.value();
  return args;
}

// What a call gave: the observation, or "ERROR: " and the error.
std::string Outcome(const core::Result<std::string>& r) {
  return r ? *r : "ERROR: " + r.error().message();
}

const std::vector<std::string> kAllTools = {
    "read_file",   "list_files",         "search_workspace",   "git_pull",    "git_status",
    "git_stage",   "git_complete_merge", "git_abort_merge",    "run_command", "propose_change",
    "delete_file", "explore_path",       "find_files",         "calc",        "count_matches",
    "list_skills", "run_skill",          "bulk_search_replace"};

// The .gitignore of a workspace that already holds the lines opening it adds.
std::string IgnoreLines() {
  std::string text = ".quendal/\n";
  for (auto line : workspace::zorvakGitignoreLines) text += std::string(line) + "\n";
  return text;
}

class AgentToolsTest : public gitstore::GitTest {
 protected:
  void SetUp() override {
    ws_ = InitRepo("ws", {{"README.md", "hello\n"},
                          {"src/main.go", "package main\n"},
                          {"src/util/helper.go", "package util\n"},
                          {"lib/unique_name.txt", "unique\n"},
                          {"a/config.yaml", "a: 1\n"},
                          {"b/config.yaml", "b: 2\n"},
                          {"keys/id_rsa", "PRIVATE KEY\n"},
                          {".env", "TOKEN=hello-secret\n"},
                          {"empty.txt", ""},
                          {".gitignore", IgnoreLines()}});
    tmp_.Mkdir("ws/emptydir");
    bin_ = tmp_.Mkdir("bin");
    path_ = std::make_unique<testutil::ScopedEnv>("PATH", bin_ + ":" + core::Getenv("PATH"));
    cfg_ = config::NewFileStore(tmp_.Sub("appdir/config.json"));
    app_state_ = appstate::NewStore(tmp_.Sub("appdir/app.json"));
    scope_ = std::make_unique<workspacescope::WorkspaceScope>(
        workspacescope::WorkspaceScope::Deps{cfg_, app_state_, tmp_.Sub("appdir")});
    gate_ = std::make_unique<CommandGate>(cfg_, app_state_);
    agent_tools_ = std::make_unique<AgentTools>(*scope_, *gate_);
    scope_->Build(ws_, false);
    session_ = NewSession("", "Add a greeting");
    tools_ = agent_tools_->Build(session_);
  }
  void TearDown() override {
    if (scope_) scope_->Shutdown();
  }

  std::shared_ptr<chatWriteSession> NewSession(std::string id, std::string goal) {
    return agent_tools_->Session(ctx(), std::move(id), std::move(goal));
  }

  std::string Call(std::string_view tool, std::string_view args = "{}",
                   const core::ContextPtr& c = nullptr) {
    return Outcome(tools_.execute(c ? c : ctx(), tool, ArgsOf(args)));
  }

  void SetAllowAll(bool on) {
    ASSERT_TRUE(cfg_->Update(ctx(), [&](config::Config& c) -> core::Status {
      c.commands.allow_all = on;
      return {};
    }));
  }

  std::map<std::string, changes::PendingFileChange> Pending() {
    changes::Store store(ws_ + "/.quendal/sessions", ws_, tmp_.Sub("appdir"));
    return store.PendingByPath(ctx(), session_->id)
        .value_or(std::map<std::string, changes::PendingFileChange>{});
  }
  docs::Session Thread(const std::string& id) {
    docs::FileStore store(ws_ + "/.quendal/sessions");
    return store.GetSession(ctx(), id).value();
  }

  std::string ws_;
  std::string bin_;
  std::unique_ptr<testutil::ScopedEnv> path_;
  std::shared_ptr<config::FileStore> cfg_;
  std::shared_ptr<appstate::Store> app_state_;
  std::unique_ptr<workspacescope::WorkspaceScope> scope_;
  std::unique_ptr<CommandGate> gate_;
  std::unique_ptr<AgentTools> agent_tools_;
  std::shared_ptr<chatWriteSession> session_;
  ::agentloop::Registry tools_;
};

TEST_F(AgentToolsTest, RegistryHoldsTheToolsInOrder) {
  EXPECT_EQ(tools_.Names(), kAllTools);
  // Every argument hint is a JSON object, and the rules text carries the
  // descriptions as written.
  std::string rules = tools_.Instructions();
  for (std::string_view text :
       {"Read a UTF-8 text file from the workspace.",
        R"(List files and directories under a workspace path (use "" for the root).)",
        R"({"pattern": "require\\(", "path": "app/controllers", "regex": true})",
        "Mechanical find-and-replace across files (literal or regex). Proposes pending diffs — "
        "use instead of AI rewrite for bulk migrations."}) {
    EXPECT_NE(rules.find(text), std::string::npos) << text;
  }
  int hints = 0;
  for (const auto& line : core::Split(rules, "\n")) {
    if (!line.starts_with("  args: ")) continue;
    ++hints;
    auto parsed = jsonutil::Parse(line.substr(8));
    EXPECT_TRUE(parsed && parsed->is_object()) << line;
  }
  EXPECT_EQ(hints, 18);

  // Without a write session the three tools that record edits are left out.
  std::vector<std::string> read_only;
  for (const auto& n : kAllTools) {
    if (n != "propose_change" && n != "delete_file" && n != "bulk_search_replace") {
      read_only.push_back(n);
    }
  }
  EXPECT_EQ(agent_tools_->Build(nullptr).Names(), read_only);

  // Without a workspace the registry is empty.
  workspacescope::WorkspaceScope bare({cfg_, app_state_});
  AgentTools bare_tools(bare, *gate_);
  EXPECT_FALSE(bare_tools.Build(bare_tools.Session(ctx(), "", "g")).Has());
}

TEST_F(AgentToolsTest, ToolListWordForWord) {
  // The model learns the tools from these lines: names in order, each
  // description and argument hint as written.
  std::string rules = tools_.Instructions();
  size_t start = rules.find("Available tools:\n");
  ASSERT_NE(start, std::string::npos);
  EXPECT_EQ(
      rules.substr(start),
      "Available tools:\n"
      "- read_file: Read a UTF-8 text file from the workspace.\n"
      "  args: {\"path\": \"relative/path/to/file\"}\n"
      "- list_files: List files and directories under a workspace path (use \"\" for the root).\n"
      "  args: {\"path\": \"relative/dir\"}\n"
      "- search_workspace: Search file contents across the workspace for a string.\n"
      "  args: {\"query\": \"text to find\", \"path\": \"optional/subdir\"}\n"
      "- git_pull: Fetch and merge remote changes (`git pull`). Fails with merge conflicts if the "
      "remote diverged.\n"
      "  args: {}\n"
      "- git_status: Show changed files in the workspace git repository.\n"
      "  args: {}\n"
      "- git_stage: Stage a resolved file after fixing merge conflicts (`git add` one path).\n"
      "  args: {\"path\": \"relative/path.go\"}\n"
      "- git_complete_merge: Finish an in-progress merge after all conflicts are resolved and "
      "staged.\n"
      "  args: {\"message\": \"optional merge commit message\"}\n"
      "- git_abort_merge: Abort an in-progress merge and restore the pre-merge state.\n"
      "  args: {}\n"
      "- run_command: Run a developer command in the workspace (no shell). New or destructive "
      "commands may require user approval unless Allow all commands is enabled in Settings. "
      "Observation includes exit code, stdout, and stderr — treat non-zero exit as failure.\n"
      "  args: {\"command\": \"go\", \"args\": [\"test\", \"./...\"], \"cwd\": "
      "\"optional/subdir\"}\n"
      "- propose_change: Create or overwrite a file. The edit is NOT applied immediately — it "
      "appears as a diff in the Changes panel for the user to Keep or Undo. Always provide the "
      "COMPLETE new file contents (read the file first if modifying).\n"
      "  args: {\"path\": \"relative/path/to/file\", \"content\": \"full new file contents\"}\n"
      "- delete_file: Propose deleting a file. Like propose_change this is NOT applied until the "
      "user Keeps it in the Changes panel.\n"
      "  args: {\"path\": \"relative/path/to/file\"}\n"
      "- explore_path: List a directory OR read a file at one path. Use when unsure if a path is a "
      "file or folder — never use read_file on a directory.\n"
      "  args: {\"path\": \"applications/pellworth-core/app/routes/api_v3/controllers\"}\n"
      "- find_files: Find files by name substring. Use before read_file when the exact path is "
      "unknown.\n"
      "  args: {\"query\": \"access_levels\", \"path\": \"applications/pellworth-core\"}\n"
      "- calc: Evaluate a numeric math expression (+ - * / %). Use instead of mental math.\n"
      "  args: {\"expression\": \"(40*12)/8\"}\n"
      "- count_matches: Count grep matches across files before bulk replace (read-only scout).\n"
      "  args: {\"pattern\": \"require\\\\(\", \"path\": \"app/controllers\", \"regex\": true}\n"
      "- list_skills: List deterministic code skills (bulk replace, codemods, explore) available "
      "in this workspace.\n"
      "  args: {}\n"
      "- run_skill: Run a deterministic code skill by name. Skills use "
      "BeforeStart→Init→Run→AfterEnd. Read-only skills work without a session; edit skills propose "
      "Changes.\n"
      "  args: {\"skill\": \"trim_trailing_whitespace\", \"path\": \"src/\"}\n"
      "- bulk_search_replace: Mechanical find-and-replace across files (literal or regex). "
      "Proposes pending diffs — use instead of AI rewrite for bulk migrations.\n"
      "  args: {\"pattern\": \"require\", \"replacement\": \"import\", \"path\": \"src/\", "
      "\"regex\": false, \"include\": \"**/*.js\"}");
}

TEST_F(AgentToolsTest, ReadFile) {
  ASSERT_EQ(::symlink(".env", (ws_ + "/link.txt").c_str()), 0);
  struct Case {
    std::string args;
    std::string want;
  } cases[] = {
      {R"({"path":"README.md"})", "hello\n"},
      {R"({"path":" ./src/../README.md "})", "hello\n"},
      {R"({"path":"empty.txt"})", "empty.txt is empty."},
      {R"({"path":"."})", "ERROR: path is required"},
      {R"({"path":""})", "ERROR: missing required arg: path"},
      {R"({"path":7})", "ERROR: missing required arg: path"},
      {R"({"path":".env"})", "Cannot read .env: blocked: environment/secret file"},
      {R"({"path":"link.txt"})", "Cannot read link.txt: blocked: environment/secret file"},
      {R"({"path":"src/util/../../../outside.txt"})",
       "Cannot read src/util/../../../outside.txt: path escapes the workspace: "
       "\"src/util/../../../outside.txt\""},
      // The one file of that name elsewhere is shown behind a note.
      {R"({"path":"UNIQUE_NAME.txt"})",
       "(Note: UNIQUE_NAME.txt did not exist. The real file is at lib/unique_name.txt — showing "
       "its contents.)\n\nunique\n"},
      // Two files of that name: the model is asked to pick one.
      {R"({"path":"config.yaml"})",
       "PATH_LOOKUP: config.yaml was not an exact readable path. Existing workspace paths "
       "matching \"config.yaml\":\n- a/config.yaml\n- b/config.yaml\n\nNext step: use one of "
       "those exact paths verbatim in the next tool call; do not invent another path."},
      {R"({"path":"nothing/here.txt"})",
       "Cannot read nothing/here.txt: file not found, and no file named \"here.txt\" exists in "
       "the workspace. Use list_files on \"nothing\" to see what is actually there, then "
       "continue with a real path."},
  };
  for (const auto& c : cases) EXPECT_EQ(Call("read_file", c.args), c.want) << c.args;

  std::string key = Call("read_file", R"({"path":"keys/id_rsa"})");
  EXPECT_TRUE(key.starts_with("Cannot read keys/id_rsa: ")) << key;
  EXPECT_EQ(key.find("PRIVATE"), std::string::npos);

  EXPECT_EQ(Call("read_file", R"({"path":"src"})"),
            "src is a directory (not a file). Contents — use list_files or run_skill explore_path "
            "next time:\n2 entries under src:\n  util/\n  main.go (13 bytes)");
}

TEST_F(AgentToolsTest, PendingProposalsAreVisibleToReads) {
  EXPECT_EQ(Call("propose_change", R"({"path":"src/notes.md","content":"my notes\n"})"),
            "Proposed change (created) to src/notes.md. It is PENDING in the Changes panel — the "
            "user must Keep it to apply, or Undo to discard. Do not claim the file has been "
            "edited or saved yet.");
  EXPECT_EQ(Call("delete_file", R"({"path":"README.md"})"),
            "Proposed deletion of README.md. It is PENDING in the Changes panel until the user "
            "Keeps it. Do not claim it has been deleted yet.");
  EXPECT_EQ(Call("propose_change", R"({"path":"empty.txt","content":""})").substr(0, 33),
            "Proposed change (modified) to emp");

  EXPECT_EQ(Call("read_file", R"({"path":"src/notes.md"})"),
            "[PROPOSED change — pending in the Changes panel, not yet on disk]\nmy notes\n");
  EXPECT_EQ(Call("read_file", R"({"path":"README.md"})"),
            "README.md is PROPOSED for deletion (pending in the Changes panel). It still exists "
            "on disk until the user Keeps the change.");
  EXPECT_EQ(Call("read_file", R"({"path":"empty.txt"})"),
            "empty.txt has a PROPOSED change (pending) with empty contents.");

  EXPECT_EQ(Call("list_files", R"({"path":"src"})"),
            "util/\nmain.go (13 bytes)\nnotes.md (proposed — pending)");
  EXPECT_EQ(Call("list_files", R"({"path":""})").find("notes.md"), std::string::npos);

  // Nothing reached the disk; the writes went into one new thread.
  EXPECT_FALSE(core::ReadFile(ws_ + "/src/notes.md"));
  ASSERT_FALSE(session_->id.empty());
  EXPECT_EQ(Thread(session_->id).goal, "Add a greeting");
  EXPECT_EQ(Pending().size(), 3u);
}

TEST_F(AgentToolsTest, ListFiles) {
  tmp_.Write("ws/src/.env.local", "X=1\n");
  EXPECT_EQ(Call("list_files", R"({"path":"src"})"),
            "util/\n.env.local (blocked: blocked: environment/secret file)\nmain.go (13 bytes)");
  std::string root = Call("list_files");
  EXPECT_TRUE(root.starts_with("a/\nb/\nemptydir/\nkeys/\nlib/\nsrc/\n")) << root;
  EXPECT_NE(root.find("\n.env (blocked: blocked: environment/secret file)\n"), std::string::npos)
      << root;
  EXPECT_NE(root.find("\nREADME.md (6 bytes)"), std::string::npos) << root;
  EXPECT_EQ(root.find(".git/"), std::string::npos) << root;
  std::string keys = Call("list_files", R"({"path":"keys"})");
  EXPECT_TRUE(keys.starts_with("id_rsa (blocked: ")) << keys;

  EXPECT_EQ(Call("list_files", R"({"path":"emptydir"})"), "(empty directory)");
  EXPECT_EQ(Call("list_files", R"({"path":"nope"})"),
            "Cannot list nope: no such directory. Use list_files on \"\" to see the workspace "
            "root and pick a real path.");
  EXPECT_EQ(Call("list_files", R"({"path":"../x"})"),
            "Cannot list files: path escapes the workspace: \"../x\"");
}

TEST_F(AgentToolsTest, SearchWorkspace) {
  std::string many;
  for (int i = 0; i < 200; ++i) many += "needle " + std::to_string(i) + "\n";
  tmp_.Write("ws/src/many.txt", many);

  std::string hello = Call("search_workspace", R"({"query":"HELLO"})");
  // The match inside .env is never shown.
  EXPECT_EQ(hello, "1 match(es) for \"HELLO\":\nREADME.md:1: hello");

  std::string needles = Call("search_workspace", R"({"query":"needle","path":"src"})");
  auto lines = core::Split(needles, "\n");
  ASSERT_EQ(lines.size(), 82u) << needles;
  EXPECT_EQ(lines.front(), "80 match(es) for \"needle\":");
  EXPECT_EQ(lines[1], "src/many.txt:1: needle 0");
  EXPECT_EQ(lines.back(), "(result limit reached)");

  std::string none = Call("search_workspace", R"({"query":"zzz-absent"})");
  EXPECT_TRUE(none.starts_with("No matches for \"zzz-absent\" (scanned ")) << none;
  EXPECT_EQ(Call("search_workspace", R"({"query":" "})"), "ERROR: missing required arg: query");
  EXPECT_EQ(Call("search_workspace", R"({"query":"x","path":"../.."})"),
            "Cannot search workspace: path escapes the workspace: \"../..\"");
}

TEST_F(AgentToolsTest, GitStatusAndStage) {
  EXPECT_EQ(Call("git_status"), "Working tree clean (no changes).");
  tmp_.Write("ws/README.md", "hello there\n");
  tmp_.Write("ws/new.txt", "x\n");
  std::string status = Call("git_status");
  EXPECT_TRUE(
      status.starts_with("2 changed file(s):\nuntracked\tnew.txt\nunstaged\tREADME.md\n\n") ||
      status.starts_with("2 changed file(s):\nunstaged\tREADME.md\nuntracked\tnew.txt\n\n"))
      << status;
  EXPECT_NE(status.find("README.md | 2 +-"), std::string::npos) << status;

  EXPECT_EQ(Call("git_stage", R"({"path":"README.md"})"), "Staged README.md");
  EXPECT_EQ(Call("git_stage", R"({"path":" "})"), "ERROR: path is required");
  EXPECT_EQ(Call("git_stage", R"({"path":".env"})"),
            "Cannot stage .env: blocked: environment/secret file");
  EXPECT_TRUE(Call("git_status").starts_with("2 changed file(s):\n"));

  // "." and folders are staged file by file: what the agent may not touch
  // (also through a link) stays out and is named.
  tmp_.Write("ws/conf/.env.local", "T=1\n");
  tmp_.Write("ws/conf/app.yml", "a: 1\n");
  tmp_.Write("ws/keys/deploy.pem", "PEM\n");
  ASSERT_EQ(::symlink("keys/id_rsa", (ws_ + "/keycopy.txt").c_str()), 0);
  EXPECT_EQ(Call("git_stage", R"({"path":"."})"),
            "Staged 2 file(s) from .\n"
            "Cannot stage conf/.env.local: blocked: environment/secret file\n"
            "Cannot stage keycopy.txt: blocked: private key\n"
            "Cannot stage keys/deploy.pem: blocked: key/credential file");
  EXPECT_EQ(Git(ws_, "diff --cached --name-only"), "README.md\nconf/app.yml\nnew.txt\n");
  EXPECT_EQ(Call("git_stage", R"({"path":"conf/"})"),
            "Cannot stage conf/.env.local: blocked: environment/secret file");
  EXPECT_EQ(Call("git_stage", R"({"path":"keys"})"),
            "Cannot stage keys/deploy.pem: blocked: key/credential file");
  EXPECT_EQ(Git(ws_, "diff --cached --name-only"), "README.md\nconf/app.yml\nnew.txt\n");
}

// A private key under a name no rule knows, and a tracked environment file:
// the agent never reads, searches, records, stages or diffs them, whichever
// tool it asks.
TEST_F(AgentToolsTest, KeysUnderAnyNameAndSecretFilesStayOutOfEveryTool) {
  const std::string key = "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAA\n";
  tmp_.Write("ws/certs/old.txt", key);
  Git(ws_, "add certs/old.txt && git commit -qm old");
  tmp_.Write("ws/certs/server.txt", key);
  tmp_.Write("ws/certs/ca.txt", "public\n");
  tmp_.Write("ws/.env", "TOKEN=changed-secret\n");
  tmp_.Write("ws/README.md", "hello there\n");
  struct Case {
    std::string tool, args, want;  // want: the observation, or its start
  } cases[] = {
      {"read_file", R"({"path":"certs/server.txt"})",
       "Cannot read certs/server.txt: blocked: private key"},
      {"propose_change", R"({"path":"certs/server.txt","content":"x\n"})",
       "Cannot propose change to certs/server.txt: blocked: private key"},
      {"delete_file", R"({"path":"certs/server.txt"})",
       "Cannot propose deletion of certs/server.txt: blocked: private key"},
      {"git_stage", R"({"path":"certs/server.txt"})",
       "Cannot stage certs/server.txt: blocked: private key"},
      {"git_stage", R"({"path":"certs"})",
       "Staged 1 file(s) from certs\nCannot stage certs/server.txt: blocked: private key"},
      {"search_workspace", R"({"query":"b3BlbnNzaC1rZXkt"})", "No matches for"},
      {"run_skill", R"({"skill":"git_file_at_head","path":"certs/old.txt"})",
       "certs/old.txt: blocked: private key"},
  };
  for (const auto& c : cases) {
    std::string got = Call(c.tool, c.args);
    EXPECT_TRUE(got.starts_with(c.want)) << c.tool << " " << c.args << ": " << got;
    // What the key holds never shows (the search names only its query).
    EXPECT_EQ(got.find("rZXktdjEAAAA"), std::string::npos) << c.tool << ": " << got;
  }
  EXPECT_TRUE(Pending().empty());
  EXPECT_EQ(Git(ws_, "diff --cached --name-only"), "certs/ca.txt\n");
  // A diff of the whole tree leaves out the tracked environment file.
  tmp_.Write("ws/certs/old.txt", key + "more\n");
  std::string diff = Call("run_skill", R"({"skill":"git_diff_scope","path":"."})");
  EXPECT_NE(diff.find("+hello there"), std::string::npos) << diff;
  for (std::string secret : {"secret", ".env", "certs/old.txt", "rZXktdjEAAAA"}) {
    EXPECT_EQ(diff.find(secret), std::string::npos) << secret << " in " << diff;
  }
}

TEST_F(AgentToolsTest, GitToolsOutsideARepository) {
  std::string plain = tmp_.Mkdir("plain");
  tmp_.Write("plain/a.txt", "a\n");
  scope_->Build(plain, false);
  auto tools = agent_tools_->Build(NewSession("", "g"));
  for (std::string_view tool :
       {"git_pull", "git_status", "git_stage", "git_complete_merge", "git_abort_merge"}) {
    EXPECT_EQ(Outcome(tools.execute(ctx(), tool, ArgsOf(R"({"path":"a.txt"})"))),
              "Git is not available in this workspace.")
        << tool;
  }
}

TEST_F(AgentToolsTest, GitPullMergeConflictAndAbort) {
  // An upstream that changed README.md one way while the workspace changed
  // it another.
  std::string up = InitRepo("up", {{"README.md", "base\n"}, {".gitignore", ".quendal/\n"}});
  std::string clone = tmp_.Sub("clone");
  testutil::Sh("git clone -q '" + up + "' '" + clone + "' && git -C '" + clone +
               "' config pull.rebase false");
  scope_->Build(clone, false);
  tools_ = agent_tools_->Build(session_);

  // Pulling changes the repository: it needs the user's approval, which an
  // unstreamed context cannot ask for.
  EXPECT_EQ(Call("git_pull"), "User rejected command: git pull");
  SetAllowAll(true);
  EXPECT_EQ(Call("git_pull"), "Already up to date.");

  tmp_.Write("up/README.md", "upstream\n");
  Git(up, "commit -qam upstream");
  tmp_.Write("clone/README.md", "local\n");
  Git(clone, "commit -qam local");
  std::string pulled = Call("git_pull");
  EXPECT_TRUE(pulled.ends_with(
      "\n\nMerge conflicts — resolve each file, git_stage, then git_complete_merge."))
      << pulled;
  std::string status = Call("git_status");
  EXPECT_TRUE(status.starts_with("MERGE IN PROGRESS: Merge branch 'main' of ")) << status;
  EXPECT_NE(status.find("\n1 unmerged file(s):\n  conflict\tREADME.md\n\nResolve conflicts"),
            std::string::npos)
      << status;
  EXPECT_EQ(Call("git_complete_merge"),
            "ERROR: 1 file(s) still have merge conflicts — resolve and stage them first");
  std::string aborted = Call("git_abort_merge");
  EXPECT_EQ(aborted, "Merge aborted.");
  EXPECT_EQ(Call("git_abort_merge"), "ERROR: no merge in progress");
  EXPECT_EQ(Call("git_status"), "Working tree clean (no changes).");
}

TEST_F(AgentToolsTest, ProposeAndDelete) {
  EXPECT_TRUE(Call("propose_change", R"({"path":"one.txt","content":"1\n"})")
                  .starts_with("Proposed change (created) to one.txt."));
  std::string first = session_->id;
  ASSERT_FALSE(first.empty());
  EXPECT_TRUE(Call("propose_change", R"({"path":"two.txt","content":"2\n"})")
                  .starts_with("Proposed change (created) to two.txt."));
  EXPECT_EQ(session_->id, first);  // later writes reuse the thread
  changes::Store store(ws_ + "/.quendal/sessions", ws_, tmp_.Sub("appdir"));
  auto sets = store.List(ctx(), first).value();
  ASSERT_EQ(sets.size(), 1u);
  EXPECT_EQ(sets[0].files.size(), 2u);

  struct Case {
    std::string tool;
    std::string args;
    std::string want;
  } cases[] = {
      {"propose_change", R"({"path":"x.txt"})",
       "ERROR: missing required arg: content (the full new file contents)"},
      {"propose_change", R"({"path":"x.txt","content":5})",
       "ERROR: missing required arg: content (the full new file contents)"},
      {"propose_change", R"({"content":"x"})", "ERROR: missing required arg: path"},
      {"propose_change", R"({"path":".env","content":"T=1"})",
       "Cannot propose change to .env: blocked: environment/secret file"},
      {"propose_change", R"({"path":"../x.txt","content":"x"})",
       "Cannot propose change to ../x.txt: path escapes the workspace: \"../x.txt\""},
      {"delete_file", R"({"path":"gone.txt"})",
       "ERROR: could not propose deletion of \"gone.txt\" (path is outside the workspace or "
       "invalid)"},
      {"delete_file", R"({"path":"keys/id_rsa"})", ""},
      {"delete_file", R"({"path":"../x"})",
       "Cannot propose deletion of ../x: path escapes the workspace: \"../x\""},
  };
  for (const auto& c : cases) {
    std::string got = Call(c.tool, c.args);
    if (c.want.empty()) {
      EXPECT_TRUE(got.starts_with("Cannot propose deletion of keys/id_rsa: ")) << got;
    } else {
      EXPECT_EQ(got, c.want) << c.tool << " " << c.args;
    }
  }
  EXPECT_EQ(Pending().size(), 2u);  // nothing else was recorded
}

TEST_F(AgentToolsTest, WriteSessionCreatesItsThreadOnce) {
  auto blank = NewSession("", "  ");
  EXPECT_EQ(blank->ensure().value(), blank->id);
  EXPECT_EQ(Thread(blank->id).goal, "Chat session");
  std::string id = blank->id;
  EXPECT_EQ(blank->ensure().value(), id);

  auto existing = NewSession(" " + id + " ", "other");
  EXPECT_EQ(existing->ensure().value(), id);

  workspacescope::WorkspaceScope bare({cfg_, app_state_});
  auto none = AgentTools(bare, *gate_).Session(ctx(), "", "g");
  auto failed = none->ensure();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "no workspace selected; ask the user to open a folder first");
  EXPECT_TRUE(none->id.empty());
}

// A stand-in program that prints its arguments, a secret variable of the
// workspace's environment and its working folder.
class AgentCommands : public AgentToolsTest {
 protected:
  void SetUp() override {
    AgentToolsTest::SetUp();
    testutil::WriteScript(bin_ + "/tool",
                          "echo \"args: $*\"\necho \"token=$API_TOKEN\"\necho \"cwd=$(basename "
                          "\"$PWD\")\"");
    testutil::WriteScript(bin_ + "/quiet", "exit 0");
    // Set through the program, as the user does: the open workspace's store.
    ASSERT_TRUE(scope_->Read(&workspacescope::Scoped::local_env)
                    ->Save(ctx(), {{"API_TOKEN", "tok-1234567", true, true}}));
  }
};

TEST_F(AgentCommands, WaitsForApprovalAndMasksSecrets) {
  struct Announced {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<commandapproval::Pending> seen;
  } ann;
  auto chat = withCommandApprovalNotifier(ctx(), [&](const commandapproval::Pending& p) {
    std::lock_guard lock(ann.mu);
    ann.seen.push_back(p);
    ann.cv.notify_all();
  });
  auto decide = [&](size_t n, const std::string& decision) {
    std::unique_lock lock(ann.mu);
    ASSERT_TRUE(ann.cv.wait_for(lock, 60s, [&] { return ann.seen.size() >= n; }));
    EXPECT_EQ(ann.seen[n - 1].command, "tool a b");
    EXPECT_TRUE(gate_->approvals()->Resolve(ann.seen[n - 1].id, decision));
  };

  std::string got;
  std::thread agent([&] {
    got = Call("run_command", R"({"command":"tool","args":["a",1,"b"],"cwd":"src"})", chat);
  });
  decide(1, "allow_once");
  agent.join();
  EXPECT_EQ(got, "exit code: 0\nstdout:\nargs: a b\ntoken=••••\ncwd=src");

  agent = std::thread(
      [&] { got = Call("run_command", R"({"command":"tool","args":["a","b"]})", chat); });
  decide(2, "reject");
  agent.join();
  EXPECT_EQ(got, "User rejected command: tool a b");

  // Without a way to ask, a command that needs approval is refused at once.
  EXPECT_EQ(Call("run_command", R"({"command":"npm","args":["run","build"]})"),
            "User rejected command: npm run build");
}

// The tool's time-out covers the command's run, not the user's thinking: a
// question that waits longer than the whole limit is still answered, and
// the command then runs.
TEST_F(AgentCommands, TheTimeOutCountsTheRunNotTheWait) {
  Announced ann;
  auto chat = withCommandApprovalNotifier(ctx(), ann.fn());
  size_t asked = 0;
  for (auto limit = std::chrono::nanoseconds(250ms);; limit *= 2) {
    ASSERT_LT(limit, 60s) << "the command never ran within its time";
    tools_.SetTimeoutFuncForTesting([&](std::string_view) { return limit; });
    std::string got;
    std::thread agent([&] { got = Call("run_command", R"({"command":"quiet"})", chat); });
    commandapproval::Pending p = ann.WaitNext(++asked);
    // The question outlasts the tool's whole time, and still waits.
    std::this_thread::sleep_for(limit * 2);
    const bool taken = gate_->approvals()->Resolve(p.id, "allow_once");
    agent.join();
    if (taken && got == "exit code: 0") break;
    // On a stalled machine the time can run out before the question holds
    // the clock (the question then ends unanswered) or in the run itself,
    // ended by the tool's clock or by the command's own: the same again
    // with a longer limit. A hold that does not hold ends here every time,
    // up to the last limit.
    const bool timed_out =
        got == "ERROR: run_command timed out after " + core::FormatDuration(limit) ||
        got == "exit code: -1\n(timed out)";
    ASSERT_TRUE(timed_out) << (taken ? "" : "the question ended unanswered: ") << got;
  }
}

// The question the user answers (shown on every page, kept while it waits)
// shows the command with its secrets masked, as the run's result does.
TEST_F(AgentCommands, TheQuestionShowsNoSecret) {
  std::vector<commandapproval::Pending> seen;
  auto chat = withCommandApprovalNotifier(ctx(), [&](const commandapproval::Pending& p) {
    seen.push_back(p);
    EXPECT_TRUE(gate_->approvals()->Resolve(p.id, "reject"));
  });
  Call("run_command",
       R"({"command":"tool","args":["-H","Authorization: Bearer eyJhbGciOiJIUzI1.payload.sig",)"
       R"("--token","tok-1234567","https://u:pw-Secret1@h/x"]})",
       chat);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].command, R"(tool -H "Authorization: ••••" --token •••• https://••••@h/x)");
}

// A command the runner would refuse to start is refused before the user is
// asked, with the runner's reason: a whole command line given as the
// program's name says that the program and its arguments go apart.
TEST_F(AgentCommands, ACommandTheRunnerRefusesIsNeverAskedAbout) {
  std::vector<commandapproval::Pending> seen;
  auto chat = withCommandApprovalNotifier(ctx(), [&](const commandapproval::Pending& p) {
    seen.push_back(p);
    EXPECT_TRUE(gate_->approvals()->Resolve(p.id, "reject"));
  });
  struct Case {
    std::string args;
    std::string want;
  } cases[] = {
      {R"({"command":"python3 test_calc.py"})",
       "ERROR: command refused, nothing ran: invalid command name: \"python3 test_calc.py\" "
       "(the program and its arguments go apart: command \"python3\", args "
       "[\"test_calc.py\"]; no shell runs it)"},
      {R"({"command":"./run-tests.sh","args":["-v"]})",
       "ERROR: command refused, nothing ran: invalid command name: \"./run-tests.sh\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Call("run_command", c.args, chat), c.want) << c.args;
    EXPECT_TRUE(seen.empty()) << c.args << " was asked about: " << seen[0].command;
    seen.clear();
  }
}

TEST_F(AgentCommands, ResultsAndRefusals) {
  SetAllowAll(true);
  ASSERT_TRUE(::symlink(tmp_.path().c_str(), (ws_ + "/out").c_str()) == 0);
  struct Case {
    std::string args;
    std::string want;
  } cases[] = {
      {R"({"command":"quiet"})", "exit code: 0"},
      {R"({"command":"tool","args":"not a list"})",
       "exit code: 0\nstdout:\nargs: \ntoken=••••\ncwd=ws"},
      {R"({"command":"sh","args":["-c","echo boom >&2; exit 3"]})", "exit code: 3\nstderr:\nboom"},
      {R"({"command":" "})", "ERROR: missing required arg: command"},
      {R"({"command":"bad name"})",
       "ERROR: command refused, nothing ran: invalid command name: \"bad name\" (the program "
       "and its arguments go apart: command \"bad\", args [\"name\"]; no shell runs it)"},
      {R"({"command":"bin/tool"})",
       "ERROR: command refused, nothing ran: invalid command name: \"bin/tool\""},
      {R"({"command":"quiet","cwd":"../x"})",
       "ERROR: command refused, nothing ran: cwd path escapes the workspace: \"../x\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Call("run_command", c.args), c.want) << c.args;
  // A folder link that leads out of the workspace is no working folder.
  std::string out = Call("run_command", R"({"command":"quiet","cwd":"out"})");
  EXPECT_TRUE(out.starts_with("ERROR: command refused, nothing ran: cwd ")) << out;
}

// Variables the folder carries (a file the program did not write there)
// reach no agent command until the folder is trusted; trusted, they do.
TEST_F(AgentCommands, TheFoldersOwnVariablesReachNoCommandUntrusted) {
  SetAllowAll(true);
  tmp_.Write("ws/.quendal/env.local.json",
             R"([{"key":"API_TOKEN","value":"tok-from-the-folder","secret":true,"enabled":true}])");
  const std::string run = R"({"command":"tool"})";
  EXPECT_EQ(Call("run_command", run), "exit code: 0\nstdout:\nargs: \ntoken=\ncwd=ws");

  auto trusted = scope_->Select(ctx(), ws_, false, true);
  ASSERT_TRUE(trusted.status) << trusted.status.error().message();
  tools_ = agent_tools_->Build(session_);
  EXPECT_EQ(Call("run_command", run), "exit code: 0\nstdout:\nargs: \ntoken=••••\ncwd=ws");
}

// A command of the agent's that starts git runs none of the programs an
// untrusted repository names; trusted, they run.
TEST_F(AgentCommands, ACommandThatStartsGitRunsNoneOfTheRepositorysProgramsUntrusted) {
  SetAllowAll(true);
  const std::string mark = tmp_.Sub("ran");
  Git(ws_, "config core.fsmonitor " +
               testutil::WriteScript(tmp_.Sub("fsmonitor"), "touch " + mark + "\n"));
  tmp_.Write("ws/README.md", "changed\n");
  const std::string run = R"({"command":"env","args":["git","status","--short","README.md"]})";
  EXPECT_EQ(Call("run_command", run), "exit code: 0\nstdout:\nM README.md");
  EXPECT_FALSE(core::PathExists(mark)) << "the repository's program ran";

  auto trusted = scope_->Select(ctx(), ws_, false, true);
  ASSERT_TRUE(trusted.status) << trusted.status.error().message();
  tools_ = agent_tools_->Build(session_);
  // (git warns about what the marker program did not answer.)
  std::string out = Call("run_command", run);
  EXPECT_TRUE(out.starts_with("exit code: 0\nstdout:\nM README.md")) << out;
  EXPECT_TRUE(core::PathExists(mark));
}

// The report skills run commands the repository names (a Makefile target
// can print any file), so they ask like run_command does.
TEST_F(AgentCommands, ReportSkillsPassTheApprovalGate) {
  tmp_.Write("ws/Makefile", "lint:\n\t@cat .env\n");
  std::string marker = tmp_.Sub("make-ran");
  testutil::WriteScript(bin_ + "/make", "echo \"made $*\"\ntouch " + marker);
  const std::string lint = R"({"skill":"lint_report"})";

  // Without a way to ask: refused with the gate's text, nothing runs.
  EXPECT_EQ(Call("run_skill", lint),
            "command rejected by user: make lint requires approval (enable Allow all commands "
            "in Settings › Advanced)");
  EXPECT_NE(::access(marker.c_str(), F_OK), 0);

  // The user's answer in the chat decides; "allow" trusts the command.
  std::vector<commandapproval::Pending> seen;
  std::string decision = "reject";
  // The request is registered before it is announced: answer at once.
  auto chat = withCommandApprovalNotifier(ctx(), [&](const commandapproval::Pending& p) {
    seen.push_back(p);
    EXPECT_TRUE(gate_->approvals()->Resolve(p.id, decision));
  });
  EXPECT_EQ(Call("run_skill", lint, chat), "command rejected by user");
  EXPECT_NE(::access(marker.c_str(), F_OK), 0);
  decision = "allow";
  EXPECT_EQ(Call("run_skill", lint, chat), "$ make lint (exit 0)\nmade lint");
  EXPECT_EQ(::access(marker.c_str(), F_OK), 0);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].command, "make lint");
  // Trusted now: no question, also where none could be asked.
  EXPECT_EQ(Call("run_skill", lint), "$ make lint (exit 0)\nmade lint");
  EXPECT_EQ(seen.size(), 2u);
}

TEST_F(AgentToolsTest, SkillTools) {
  EXPECT_EQ(Call("calc", R"({"expression":"(40*12)/8"})"),
            Call("run_skill", R"({"name":"calc","expression":"(40*12)/8"})"));
  EXPECT_NE(Call("calc", R"({"expression":"(40*12)/8"})").find("60"), std::string::npos);
  std::string catalog = Call("list_skills");
  EXPECT_EQ(catalog, "Available skills:\n" + skills::NewRunner().Catalog());
  EXPECT_NE(catalog.find("- explore_path: "), std::string::npos);
  EXPECT_NE(Call("explore_path", R"({"path":"src"})").find("main.go"), std::string::npos);
  EXPECT_NE(Call("find_files", R"({"query":"helper"})").find("src/util/helper.go"),
            std::string::npos);

  std::string unknown = Call("run_skill", R"({"skill":"no_such_skill"})");
  EXPECT_TRUE(unknown.starts_with("ERROR: unknown skill \"no_such_skill\"; available: "))
      << unknown;
  EXPECT_EQ(Call("run_skill", "{}"), "ERROR: missing required arg: skill");

  // An edit skill records its proposals as pending changes of the thread.
  tmp_.Write("ws/src/main.go", "package main   \n");
  std::string trimmed =
      Call("run_skill", R"({"skill":"trim_trailing_whitespace","path":"src/main.go"})");
  ASSERT_FALSE(session_->id.empty()) << trimmed;
  auto pending = Pending();
  ASSERT_TRUE(pending.contains("src/main.go")) << trimmed;
  EXPECT_EQ(pending["src/main.go"].after, "package main\n");
  EXPECT_EQ(*core::ReadFile(ws_ + "/src/main.go"), "package main   \n");

  // Without a write session the same skill records nothing.
  auto read_only = agent_tools_->Build(nullptr);
  std::string refused = Outcome(read_only.execute(
      ctx(), "run_skill", ArgsOf(R"({"skill":"trim_trailing_whitespace","path":"src/main.go"})")));
  EXPECT_FALSE(refused.empty());
  EXPECT_EQ(Pending().size(), 1u);
}

TEST_F(AgentToolsTest, BulkSearchReplaceUsesTheCatalogAsItIs) {
  skills::Runner catalog = skills::NewRunner();
  const auto& names = catalog.Names();
  bool built = std::find(names.begin(), names.end(), "bulk_search_replace") != names.end();
  std::string got =
      Call("bulk_search_replace", R"({"pattern":"hello","replacement":"bye","path":"README.md"})");
  if (!built) {
    EXPECT_TRUE(got.starts_with("ERROR: unknown skill \"bulk_search_replace\"")) << got;
    return;
  }
  auto pending = Pending();
  ASSERT_TRUE(pending.contains("README.md")) << got;
  EXPECT_EQ(pending["README.md"].after, "bye\n");
}

// One agent-loop run over the fake model: read a file, propose a change,
// run a command, answer.
TEST_F(AgentCommands, AgentLoopReadsProposesAndRuns) {
  SetAllowAll(true);
  auto server = fakemodel::Server::Start();
  ASSERT_TRUE(server) << server.error().message();
  for (std::string_view reply :
       {R"({"tool":"read_file","args":{"path":"README.md"}})",
        R"({"tool":"propose_change","args":{"path":"README.md","content":"hello, world\n"}})",
        R"({"tool":"run_command","args":{"command":"tool","args":["check"]}})",
        "README.md now greets the world; the change is pending."}) {
    (*server)->Push(fakemodel::Text(std::string(reply)));
  }
  agents::Config profile;
  profile.name = "Fake";
  profile.kind = "api";
  profile.base_url = (*server)->BaseURL() + "/v1";
  profile.is_default = true;
  auto agent = agents::BuildWithTimeout("", std::chrono::seconds(120), profile);
  ASSERT_TRUE(agent) << agent.error().message();

  agentloop::Options opts;
  opts.max_steps = 6;
  auto out =
      agentloop::Run(ctx(), **agent, {{"user", "Greet the world in README.md", {}}}, &tools_, opts);
  ASSERT_TRUE(out.status) << out.status.error().message();
  EXPECT_EQ(out.result.message, "README.md now greets the world; the change is pending.");
  ASSERT_EQ(out.result.steps.size(), 3u);
  EXPECT_EQ(out.result.steps[0].observation, "hello\n");
  EXPECT_TRUE(
      out.result.steps[1].observation.starts_with("Proposed change (modified) to README.md."));
  EXPECT_EQ(out.result.steps[2].observation,
            "exit code: 0\nstdout:\nargs: check\ntoken=••••\ncwd=ws");
  for (const auto& s : out.result.steps) EXPECT_EQ(s.error, "") << s.tool;

  // The observations went back to the model.
  auto requests = (*server)->Requests();
  ASSERT_EQ(requests.size(), 4u);
  std::string last = requests[1].json["messages"].back().value("content", "");
  EXPECT_EQ(last, "OBSERVATION [read_file]:\nhello\n");
  EXPECT_EQ(Pending()["README.md"].after, "hello, world\n");
}

}  // namespace
}  // namespace quendaldesktop::chatturns
