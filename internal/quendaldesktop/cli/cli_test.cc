/*
 * Tests the command-line client from flag parsing to its printed output. The smaller tests call
 * parseChatFlags and the server.json functions directly; the others go through cli::Run, capture
 * standard output and standard error, and compare them with the expected text. Tests that need an
 * API start a local httptest server with canned replies and point ZORVAK_TIDEWELL_URL at it, so
 * address resolution, token, request body and output are checked together. Environment variables
 * and temporary folders are set up in each test that depends on them, because both decide which
 * server is asked.
 */
#include "internal/quendaldesktop/cli/cli.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>

#include "internal/shared/core/environ.h"
#include "internal/shared/httpserver/router.h"
#include "internal/shared/httptest/httptest.h"
#include "internal/shared/testutil/testutil.h"

namespace cli {
namespace {

// Table test of parseChatFlags. A case with a non-empty err expects exactly that message and
// leaves its other fields unset; a case without one states all the fields, including the defaults
// "auto" and "Ask".
TEST(CLI, ParseChatFlags) {
  struct Case {
    std::vector<std::string> args;
    std::string err, prompt, agent, mode;
    std::vector<std::string> files;
  } cases[] = {
      {{"explain", "--agent", "a1", "this", "code"}, "", "explain this code", "a1", "Ask", {}},
      {{"--file", "x.go", "--file", "y.go", "--mode", "Agent", "hi"},
       "",
       "hi",
       "auto",
       "Agent",
       {"x.go", "y.go"}},
      {{"--mode", "Ask"}, "message is required"},
      {{"--mode"}, "--mode requires a value"},
      {{"hello", "--agent"}, "--agent requires a value"},
      {{"--file"}, "--file requires a path"},
      {{"  "}, "message is required"},
      {{"--agent", "--mode", "x"}, "", "x", "--mode", "Ask", {}},
  };
  for (const auto& c : cases) {
    auto f = parseChatFlags(c.args);
    if (!c.err.empty()) {
      // ASSERT rather than EXPECT: the next line reads the error, which exists only when parsing
      // failed.
      ASSERT_FALSE(f);
      EXPECT_EQ(f.error().message(), c.err);
      continue;
    }
    ASSERT_TRUE(f) << f.error().message();
    EXPECT_EQ(f->prompt, c.prompt);
    EXPECT_EQ(f->agent, c.agent);
    EXPECT_EQ(f->mode, c.mode);
    EXPECT_EQ(f->files, c.files);
  }
}

// An empty argument list means help. Run answers it before it looks at the application folder, so
// a path that does not exist is enough here.
TEST(CLI, HelpNamesTheProgram) {
  std::vector<std::string> process_args{"qd"};
  testing::internal::CaptureStdout();
  EXPECT_EQ(cli::Run("/nonexistent", "qd", {}, process_args), 0);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(out.starts_with("Zorvak Tidewell — command-line interface\n\n")) << out;
  // Samples from several sections of the text, most of them with the program name filled in. The
  // "%:p" of the Vim example must come out unchanged, and the last sample pins the blank line that
  // closes the text.
  for (const char* want : {
           "  qd cli server --workspace /path/to/your/project\n",
           "  # Or use the GUI (writes server.json so CLI finds the port automatically):\n",
           "    :!qd cli chat --file %:p \"summarize this file\"\n",
           "    nnoremap <leader>aa :!qd cli chat \n",
           "  GET  /health            ok\n\n",
       }) {
    EXPECT_NE(out.find(want), std::string::npos) << want;
  }
}

// Walks through the order in which the base URL is found: built-in host and port first, then
// server.json, then ZORVAK_TIDEWELL_URL. All three variables are unset at the start, or the
// environment of the test run would decide the results.
TEST(CLI, ServerURLResolution) {
  testutil::TempDir dir;
  testutil::ScopedEnv url("ZORVAK_TIDEWELL_URL", std::nullopt);
  testutil::ScopedEnv host("QUENDAL_DESKTOP_HOST", std::nullopt);
  testutil::ScopedEnv port("QUENDAL_DESKTOP_PORT", std::nullopt);
  EXPECT_EQ(ResolveBaseURL(dir.path()), "http://127.0.0.1:8090");
  // Nothing is left of " / " once spaces and slashes are trimmed, so the write is refused.
  EXPECT_FALSE(WriteServerURL(dir.path(), " / "));
  // The folder "new" does not exist yet, which shows that the write creates it. Both trailing
  // slashes must be gone from the file.
  ASSERT_TRUE(WriteServerURL(dir.path() + "/new", "http://127.0.0.1:9001//"));
  EXPECT_EQ(testutil::ReadFileOrEmpty(dir.path() + "/new/server.json"),
            "{\n  \"url\": \"http://127.0.0.1:9001\"\n}\n");
  struct stat st;
  ASSERT_EQ(stat((dir.path() + "/new/server.json").c_str(), &st), 0);
  // Masks off the file type bits, so that only the permissions are compared.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(ResolveBaseURL(dir.path() + "/new"), "http://127.0.0.1:9001");
  // The variable wins although server.json still holds a valid address, and its trailing slash is
  // trimmed too.
  core::Setenv("ZORVAK_TIDEWELL_URL", "http://example.test:1/");
  EXPECT_EQ(ResolveBaseURL(dir.path() + "/new"), "http://example.test:1");
}

// A window's server that ends gives server.json back to the one that goes
// on, but only while the file still names the ending server.
TEST(CLI, HandBackServerURL) {
  // The ending server is the one on port 8091; the one on 8090 goes on.
  const std::string own = "http://127.0.0.1:8091", primary = "http://127.0.0.1:8090";
  struct Case {
    std::string name;
    std::optional<std::string> before;  // the url in server.json; none: no file
    std::string to;
    std::optional<std::string> after;
  } cases[] = {
      {"names the ending server", own, primary, primary},
      {"names it with a slash", own + "/", primary, primary},
      {"names another server since", "http://127.0.0.1:8092", primary, "http://127.0.0.1:8092"},
      {"nobody to hand back to", own, " ", own},
      {"no file", std::nullopt, primary, std::nullopt},
  };
  for (const auto& c : cases) {
    testutil::TempDir dir;
    if (c.before) ASSERT_TRUE(WriteServerURL(dir.path(), *c.before));
    // Success is expected in all the cases, also where nothing is written: leaving the file alone
    // is not an error.
    EXPECT_TRUE(HandBackServerURL(dir.path(), own, c.to)) << c.name;
    std::optional<std::string> after;
    // readServerURL returns an empty string for a missing file, so existence is checked
    // separately. Otherwise a file created by mistake with an empty address would look like no
    // file.
    if (std::filesystem::exists(dir.path() + "/server.json")) after = readServerURL(dir.path());
    EXPECT_EQ(after, c.after) << c.name;
  }
}

// Covers the paths of Run that need no server: help, an unknown subcommand, a chat without a
// message, and the rewriting of arguments for server mode.
TEST(CLI, RunHelpUnknownAndServer) {
  std::vector<std::string> pargs = {"/usr/bin/qd"};
  testing::internal::CaptureStdout();
  EXPECT_EQ(cli::Run("/nonexistent", "qd", {}, pargs), 0);
  const std::string help = testing::internal::GetCapturedStdout();
  EXPECT_NE(help.find("qd cli server --workspace"), std::string::npos);
  // Edits wait where the GUI shows them: the thread's pending changes.
  EXPECT_NE(help.find("Proposed file edits stay pending in the thread's Pending changes"),
            std::string::npos)
      << help;
  testing::internal::CaptureStderr();
  EXPECT_EQ(cli::Run("/nonexistent", "qd", {"frob"}, pargs), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "unknown subcommand \"frob\" — run `qd cli help`\n");
  testing::internal::CaptureStderr();
  // The missing folder passes the ownership check, and the flags are parsed before the first
  // request, so the message error appears without a server.
  EXPECT_EQ(cli::Run("/nonexistent", "qd", {"chat", "--mode", "Ask"}, pargs), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "chat: message is required\n");

  testutil::ScopedEnv webview("QUENDAL_DESKTOP_WEBVIEW", std::nullopt);
  testutil::ScopedEnv port("QUENDAL_DESKTOP_PORT", "9100");
  // The workspace is trimmed, the unknown flag is dropped, and -1 tells the caller to go on
  // starting up. The port of 9100 from the environment survives because no --port was given.
  EXPECT_EQ(cli::Run("/x", "qd", {"server", "--workspace", " /proj ", "--unknown"}, pargs), -1);
  EXPECT_EQ(pargs, (std::vector<std::string>{"/usr/bin/qd", "--workspace", "/proj"}));
  EXPECT_EQ(core::Getenv("QUENDAL_DESKTOP_WEBVIEW"), "false");
  EXPECT_EQ(core::Getenv("QUENDAL_DESKTOP_PORT"), "9100");
  // process_args still holds the workspace of the call before. The result must be built anew from
  // the program path alone, or the arguments would pile up.
  EXPECT_EQ(cli::Run("/x", "qd", {"server", "--port", "9200"}, pargs), -1);
  EXPECT_EQ(core::Getenv("QUENDAL_DESKTOP_PORT"), "9200");
  EXPECT_EQ(pargs.size(), 3u);  // the current folder
}

// Runs status and chat against canned replies. It checks the printed text, the token header taken
// from config.json, and the exact JSON that chat sends.
TEST(CLI, StatusAndChatAgainstAServer) {
  httpserver::Router r = httpserver::NewRouter();
  std::string chat_body, token_seen;
  r.Get("/health", httpserver::HealthOK);
  r.Get("/api/workspace", [](httpserver::ResponseWriter& w, httpserver::Request&) {
    (void)w.Write(R"({"workspace":{"path":"/p/proj","name":"proj","isSelected":true}})");
  });
  // The first agent has a blank model, so the listing must fall back to its id, "a1"; the second
  // shows its model, "m2". The handler also records the token header for the check below.
  r.Get("/api/agents", [&](httpserver::ResponseWriter& w, httpserver::Request& req) {
    token_seen = req.Header("X-Tidewell-Node-Token");
    (void)w.Write(
        R"({"agents":[{"id":"a1","name":"Local","kind":"local","model":" ","isDefault":true},)"
        R"({"id":"a2","name":"Remote","kind":"api","model":"m2"}]})");
  });
  // The spaces around the answer must be trimmed in the output, and the empty model must leave no
  // parentheses after "# via Local". There is no sessionId, so the client does not ask for pending
  // changes.
  r.Post("/api/chat", [&](httpserver::ResponseWriter& w, httpserver::Request& req) {
    chat_body = *req.ReadBody(1 << 20);
    (void)w.Write(R"({"message":"  the answer  ","agent":"Local","model":""})");
  });
  httptest::Server server(r);
  testutil::TempDir dir;
  testutil::ScopedEnv url("ZORVAK_TIDEWELL_URL", server.url());
  // The client reads its token from this settings file in the application folder.
  dir.Write("config.json", R"({"nodeToken":"tok-123456789012"})", 0600);
  std::vector<std::string> pargs = {"qd"};

  testing::internal::CaptureStdout();
  EXPECT_EQ(cli::Run(dir.path(), "qd", {"status"}, pargs), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "API: " + server.url() +
                "\nWorkspace: proj (/p/proj)\nAgents:\n"
                "  - Local (local, a1) [default]\n  - Remote (api, m2)\n");
  EXPECT_EQ(token_seen, "tok-123456789012");

  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_EQ(cli::Run(dir.path(), "qd", {"chat", "--file", "a.go", "why?"}, pargs), 0);
  // The reply alone goes to standard output, so that a script can use it directly; the "# via"
  // line goes to standard error.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "the answer\n");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "# via Local\n");
  EXPECT_EQ(
      chat_body,
      R"({"agentId":"auto","mode":"Ask","messages":[{"role":"user","content":"why?"}],)"
      R"("context":{"workspace":true,"git":true,"session":false,"activity":false,"files":["a.go"]}})");
}

// A turn that proposed files wrote none of them yet: the client says that
// they wait in the thread's pending changes and how to keep them, on
// standard error (standard output stays the reply). Kept and undone sets
// are not named; a turn that left nothing pending adds nothing.
TEST(CLI, ChatSaysWhereProposedChangesWait) {
  // Each case pairs the body of the changes request with the whole standard error. The second has
  // 2 + 4 = 6 pending files over two sets: five are named and the last becomes "1 more". The
  // others cover one pending file beside a kept one, an undone set, and null in place of the list.
  struct Case {
    std::string changes;
    std::string err;
  } cases[] = {
      {R"({"changes":[{"id":"c0","status":"kept","files":[{"path":"old.md"}]},)"
       R"({"id":"c1","status":"pending","files":[{"path":"plan.md"}]}]})",
       "# via Local\n"
       "# 1 file change waits in the pending changes of thread t-1, not yet written: plan.md\n"
       "# Keep or Discard them in the app (the thread's pending changes), or keep them all with "
       "POST /api/sessions/t-1/changes/keep-all\n"},
      {R"({"changes":[{"id":"c1","status":"pending","files":[{"path":"a"},{"path":"b"}]},)"
       R"({"id":"c2","status":"pending","files":[{"path":"c"},{"path":"d"},{"path":"e"},)"
       R"({"path":"f"}]}]})",
       "# via Local\n"
       "# 6 file changes wait in the pending changes of thread t-1, not yet written: a, b, c, d, "
       "e and 1 more\n"
       "# Keep or Discard them in the app (the thread's pending changes), or keep them all with "
       "POST /api/sessions/t-1/changes/keep-all\n"},
      {R"({"changes":[{"id":"c0","status":"undone","files":[{"path":"old.md"}]}]})",
       "# via Local\n"},
      {R"({"changes":null})", "# via Local\n"},
  };
  for (const auto& c : cases) {
    httpserver::Router r = httpserver::NewRouter();
    r.Get("/health", httpserver::HealthOK);
    r.Post("/api/chat", [&](httpserver::ResponseWriter& w, httpserver::Request& req) {
      (void)req.ReadBody(1 << 20);
      (void)w.Write(R"({"message":"Created plan.md.","agent":"Local","sessionId":"t-1"})");
    });
    r.Get("/api/sessions/{id}/changes",
          [&](httpserver::ResponseWriter& w, httpserver::Request& req) {
            // A wrong thread id in the path gets a 404, which the client passes over in silence;
            // the cases that expect a note would then fail.
            if (httpserver::Param(req, "id") != "t-1") return w.WriteHeader(404);
            (void)w.Write(c.changes);
          });
    httptest::Server server(r);
    testutil::TempDir dir;
    testutil::ScopedEnv url("ZORVAK_TIDEWELL_URL", server.url());
    std::vector<std::string> pargs = {"qd"};
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(cli::Run(dir.path(), "qd", {"chat", "--mode", "Agent", "write a plan"}, pargs), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Created plan.md.\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err) << c.changes;
  }
}

// With nothing expected to listen on port 1, the health request fails and status exits with 1. The
// hint must name the program path from process_args, "/bin/qd", not the short name "qd".
TEST(CLI, StatusWithoutServerFailsWithHint) {
  testutil::TempDir dir;
  testutil::ScopedEnv url("ZORVAK_TIDEWELL_URL", "http://127.0.0.1:1");
  std::vector<std::string> pargs = {"/bin/qd"};
  testing::internal::CaptureStderr();
  EXPECT_EQ(cli::Run(dir.path(), "qd", {"status"}, pargs), 1);
  std::string err = testing::internal::GetCapturedStderr();
  // Only the start and the hint are compared, because the text between them is the network error
  // and can differ between systems.
  EXPECT_TRUE(err.starts_with("status: Get \"http://127.0.0.1:1/health\": ")) << err;
  EXPECT_NE(err.find("(is the app or `cli server` running? try: /bin/qd cli server)"),
            std::string::npos);
}

}  // namespace
}  // namespace cli
