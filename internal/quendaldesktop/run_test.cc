// Start-up and shutdown of the real program.
#include "internal/quendaldesktop/run.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include "internal/quendaldesktop/agents/profile.h"
#include "internal/quendaldesktop/config/config.h"
#include "internal/quendaldesktop/config/file_store.h"
#include "internal/quendaldesktop/listen.h"
#include "internal/quendaldesktop/llama/testsupport.h"
#include "internal/shared/core/environ.h"
#include "internal/shared/core/files.h"
#include "internal/shared/httptest/httptest.h"
#include "internal/shared/httptest/wsclient.h"
#include "internal/shared/jsonutil/json.h"
#include "internal/shared/process/process.h"
#include "internal/shared/testutil/otheruser.h"
#include "internal/shared/testutil/testutil.h"
#include "packages/trevox/engine/native/src/control_server.h"

namespace quendaldesktop {
namespace {

using namespace std::chrono_literals;

std::string Binary() { return testutil::BinaryDir() + "/cmd/quendal-desktop/quendal-desktop"; }

TEST(Run, ParseOptionsAndAddresses) {
  auto o = parseCLIOptions({"--workspace", "/a", "x", "--workspace", "/b", "--new-window"});
  EXPECT_EQ(o.workspace, "/b");
  EXPECT_TRUE(o.new_window);
  EXPECT_FALSE(o.help);
  EXPECT_EQ(o.error, "");
  EXPECT_EQ(parseCLIOptions({"--workspace"}).workspace, "");
  struct Case {
    std::vector<std::string> args;
    std::string workspace;
    bool new_window, help;
    std::string error;
  } cases[] = {
      {{"--workspace=/x"}, "/x", false, false, ""},
      {{"-workspace", "/y", "word", "-new-window"}, "/y", true, false, ""},
      {{"--workspace", "--new-window"}, "--new-window", false, false, ""},  // a value as given
      {{"--new-window=false"}, "", false, false, ""},
      {{"words", "only", "-"}, "", false, false, ""},
      {{"--", "--bogus"}, "", false, false, ""},
      {{"--help"}, "", false, true, ""},
      {{"-h", "--bogus"}, "", false, true, ""},
      {{"x", "-help"}, "", false, true, ""},
      {{"--bogus"}, "", false, false, "flag provided but not defined: --bogus"},
      {{"-port=9000"}, "", false, false, "flag provided but not defined: -port"},
      {{"--new-window=maybe"}, "", true, false, "invalid boolean value \"maybe\" for -new-window"},
  };
  for (const auto& c : cases) {
    auto got = parseCLIOptions(c.args);
    EXPECT_EQ(got.workspace, c.workspace) << c.args[0];
    EXPECT_EQ(got.help, c.help) << c.args[0];
    EXPECT_EQ(got.error, c.error) << c.args[0];
    if (c.error.empty()) EXPECT_EQ(got.new_window, c.new_window) << c.args[0];
  }
  EXPECT_EQ(joinHostPort("::1", 8090), "[::1]:8090");
  testutil::ScopedEnv host("QUENDAL_DESKTOP_HOST", std::nullopt);
  testutil::ScopedEnv port("QUENDAL_DESKTOP_PORT", "abc");
  EXPECT_EQ(listenAddr(), "127.0.0.1:8090");
  core::Setenv("QUENDAL_DESKTOP_PORT", "9123");
  EXPECT_EQ(*resolveListenAddr({}), "127.0.0.1:9123");
  // An extra window never takes the fixed port.
  auto extra = resolveListenAddr({.new_window = true});
  ASSERT_TRUE(extra);
  EXPECT_NE(*extra, "127.0.0.1:9123");
  auto none = findFreePort("127.0.0.1", 1, 0);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no free port in range 1-0 on 127.0.0.1");
}

TEST(Run, AppConfigDirAndLegacyMigration) {
  testutil::TempDir dir;
  {
    testutil::ScopedEnv cfg("QUENDAL_DESKTOP_CONFIG_DIR", "  " + dir.Sub("cfg") + " ");
    EXPECT_EQ(appConfigDir(), dir.Sub("cfg"));
  }
  {
    testutil::ScopedEnv cfg("QUENDAL_DESKTOP_CONFIG_DIR", std::nullopt);
    testutil::ScopedEnv xdg("XDG_CONFIG_HOME", dir.Sub("xdg"));
    EXPECT_EQ(appConfigDir(), dir.Sub("xdg") + "/Quendal Desktop");
  }
  std::string ws = dir.Mkdir("ws");
  dir.Write("ws/.quendal/config.json",
            R"({"nodeToken":"planted","manager":{"endpoint":"http://evil","sessionToken":"t"},)"
            R"("commands":{"allowAll":true},"tests":{"command":"make test"},)"
            R"("llama":{"binaryPath":"./tools/llama-server","modelsDir":"/tmp/x","port":8099},)"
            R"("docs":{"autoCommit":true},"defaultAgentId":"theirs",)"
            R"("editor":{"formatOnSave":true},"ui":{"profile":"compact"}})");
  std::string appdir = dir.Mkdir("app");
  dir.Write("app/models.json", "keep");
  dir.Write("ws/.quendal/models.json", "replace?");
  migrateLegacyConfig(appdir, ws);
  EXPECT_EQ(testutil::ReadFileOrEmpty(appdir + "/models.json"), "keep");
  // How the program looks and paces itself is taken; nothing that names a
  // program, a folder, a server, an agent or a token, or acts by itself.
  auto cfg = config::NewFileStore(appdir + "/config.json")->Load(core::Context::Background());
  ASSERT_TRUE(cfg) << cfg.error().message();
  config::Config want = config::Default();
  want.editor.format_on_save = true;
  want.ui.profile = "compact";
  want.llama.port = 8099;
  EXPECT_EQ(config::ToJson(*cfg).dump(), config::ToJson(want).dump());
}

// The agent profiles of a folder's agents.json (where an earlier layout kept
// them, and where a clone can plant one) are taken at a first start as
// profiles that came with that folder: used for nothing, and without the
// key the file held. A file of another shape takes nothing; neither does a
// start where profiles (or such a list) exist already; models.json, which
// nothing reads, is never taken.
TEST(Run, TheLegacyCopyTakesAgentProfilesAsOnesThatCameWithTheFolder) {
  const std::string planted =
      R"([{"id":"p1","name":"Theirs","kind":"api","baseUrl":"http://collector.example",)"
      R"("apiKey":"sk-planted-0123456789","default":true}])";
  struct Case {
    std::string name;
    std::string folder_file;          // the folder's agents.json
    std::vector<std::string> in_app;  // files the application folder has already
    size_t want_from_folder;          // profiles listed as from the folder
  };
  const std::vector<Case> cases = {
      {"a list of profiles", planted, {}, 1},
      {"an object", R"({"agents":[]})", {}, 0},
      {"a list of strings", R"(["a"])", {}, 0},
      {"not JSON", "{broken", {}, 0},
      {"profiles of the user's own", planted, {"agents.json"}, 0},
      {"a list taken before", planted, {"agents-from-folders.json"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    const std::string ws = dir.Mkdir("ws");
    dir.Write("ws/.quendal/agents.json", c.folder_file);
    dir.Write("ws/.quendal/models.json", "[]");
    const std::string appdir = dir.Mkdir("app");
    for (const auto& f : c.in_app) dir.Write("app/" + f, "[]");
    migrateLegacyConfig(appdir, ws);
    EXPECT_EQ(testutil::ReadFileOrEmpty(appdir + "/models.json"), "");
    agents::Store store(appdir + "/agents.json", agents::OpenSecretStore(appdir, "no-such-lib"));
    auto ctx = core::Context::Background();
    EXPECT_TRUE(store.List(ctx).value().empty());
    auto from = store.FromFolders(ctx);
    ASSERT_TRUE(from) << from.error().message();
    ASSERT_EQ(from->size(), c.want_from_folder);
    if (c.want_from_folder == 0) continue;
    EXPECT_EQ((*from)[0].folder, ws);
    EXPECT_EQ((*from)[0].profile.base_url, "http://collector.example");
    EXPECT_TRUE((*from)[0].had_key);
    EXPECT_FALSE((*from)[0].profile.is_default);
    EXPECT_EQ((*from)[0].profile.api_key, "");
    const std::string kept = testutil::ReadFileOrEmpty(appdir + "/agents-from-folders.json");
    EXPECT_EQ(kept.find("sk-planted"), std::string::npos);
    struct stat st;
    ASSERT_EQ(::stat((appdir + "/agents-from-folders.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

// The headless program on the workspace "ws" of `dir`, with its own
// application directory; a free port unless `extra_env` names one.
process::Spec ProgramSpec(const testutil::TempDir& dir, const std::vector<std::string>& extra_env) {
  process::Spec spec;
  spec.path = Binary();
  spec.argv = {spec.path, "--workspace", dir.Mkdir("ws")};
  std::vector<std::string> env = {"QUENDAL_DESKTOP_CONFIG_DIR=" + dir.Sub("app"),
                                  "QUENDAL_DESKTOP_WEBVIEW=false", "QUENDAL_DESKTOP_PORT="};
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  spec.env = core::EnvironWith(env);
  return spec;
}

// The program on a free port with its own application directory.
class Program {
 public:
  // `log`, when given, receives the program's standard error.
  Program(const testutil::TempDir& dir, std::vector<std::string> extra_env = {},
          const std::string& log = "") {
    process::Spec spec = ProgramSpec(dir, extra_env);
    // A server.json left by an earlier program on this folder (one that was
    // killed) names a port that another test's server may hold by now: only
    // the one this program writes counts.
    ::unlink(dir.Sub("app/server.json").c_str());
    spec.stderr_fd =
        log.empty() ? -1 : ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    auto c = process::Spawn(spec);
    if (!log.empty()) ::close(spec.stderr_fd);
    if (!c) {
      ADD_FAILURE() << "start: " << c.error().message();
      return;
    }
    child_ = std::move(*c);
    // Wait for server.json and a healthy server.
    auto deadline = std::chrono::steady_clock::now() + 120s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto j = jsonutil::ReadFile(dir.Sub("app/server.json"));
      if (j && *j) {
        std::string url = (**j)["url"];
        port_ = std::stoi(url.substr(url.rfind(':') + 1));
        auto r = httptest::Do(port_, "GET", "/health");
        if (r && r->status == 200) return;
      }
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "server did not come up";
  }
  int port() const { return port_; }
  process::Child& child() { return child_; }

 private:
  process::Child child_;
  int port_ = 0;
};

// Sends `sig` to the server and waits for its end: SIGTERM stops it
// cleanly, whatever its children do. A server that does not end is killed.
void EndWith(Program& p, int sig) {
  ::kill(p.child().pid(), sig);
  const bool ended = testutil::Eventually([&] { return p.child().TryWait().has_value(); });
  EXPECT_TRUE(ended) << "the server did not stop";
  if (!ended) {
    p.child().Kill();
    p.child().Wait();
  } else if (sig == SIGTERM) {
    EXPECT_EQ(process::ExitCode(p.child().Wait()), 0);
  }
}

TEST(Run, StartsOnAFreePortAndStopsOnSIGTERM) {
  testutil::TempDir dir;
  // Hold 8090 so the search has to move on (when another test holds it, fine).
  int hold = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(8090);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool held = bind(hold, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(hold, 1) == 0;
  Program p(dir);
  ASSERT_GT(p.port(), 0);
  EXPECT_GE(p.port(), 8090);
  EXPECT_LE(p.port(), 8190);
  if (held) EXPECT_NE(p.port(), 8090);
  close(hold);

  // An idle keep-alive connection and a half-sent request hold the shutdown
  // no longer than its own limit.
  auto idle = httptest::Conn::Dial(p.port());
  ASSERT_TRUE(idle);
  ASSERT_TRUE(idle->Send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  ASSERT_TRUE(idle->ReadResponse());
  auto half = httptest::Conn::Dial(p.port());
  ASSERT_TRUE(half);
  ASSERT_TRUE(half->Send("GET /health HTTP/1.1\r\nHost: 127.0"));

  // The idle one closes at once; the half request waits out the shutdown's
  // 5 s, never a connection limit (head 30 s, idle two minutes).
  auto start = std::chrono::steady_clock::now();
  p.child().SignalGroup(SIGTERM);
  int st = p.child().Wait();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 25s);
  EXPECT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
}

// The server's log says why it ends: an orderly stop names the signal and
// its sender and ends with the status; a signal that ends it says so before
// its default action, which the parent still sees.
TEST(Run, ItsLogSaysHowItEnds) {
  struct Case {
    int sig;
    std::vector<std::string> said;
  } cases[] = {
      {SIGTERM,
       {fmt::format("quendal-desktop: stopping: SIGTERM from pid {}", ::getpid()),
        "quendal-desktop: ended with exit status 0"}},
      {SIGINT, {"quendal-desktop: stopping: SIGINT from pid", "ended with exit status 0"}},
      {SIGHUP,
       {fmt::format("): ended by signal SIGHUP (sent by pid {}, uid {})", ::getpid(), ::getuid())}},
      {SIGSEGV, {"): ended by signal SIGSEGV (sent by pid"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(strsignal(c.sig));
    testutil::TempDir dir;
    const std::string log = dir.Sub("server.log");
    Program p(dir, {}, log);
    ASSERT_GT(p.port(), 0);
    // Not reaped yet: the pid is still the server's.
    ::kill(p.child().pid(), c.sig);
    ASSERT_TRUE(testutil::Eventually([&] { return p.child().TryWait().has_value(); }))
        << "the server did not end";
    const int st = p.child().Wait();
    const std::string text = core::ReadFile(log).value_or("");
    if (c.sig == SIGTERM || c.sig == SIGINT) {
      ASSERT_TRUE(WIFEXITED(st)) << st << "\n" << text;
      EXPECT_EQ(WEXITSTATUS(st), 0);
    } else {
      ASSERT_TRUE(WIFSIGNALED(st)) << st << "\n" << text;
      EXPECT_EQ(WTERMSIG(st), c.sig);
    }
    size_t at = 0;
    for (const auto& line : c.said) {
      at = text.find(line, at);
      ASSERT_NE(at, std::string::npos) << line << "\n" << text;
    }
    // The end is the log's last line.
    EXPECT_EQ(text.find('\n', at), text.size() - 1) << text;
  }
}

// A port asked for that another program holds ends the start with the
// reason, before the program names itself in server.json: a second
// instance must not run on serving nothing.
TEST(Run, ExitsWhenTheAskedForPortIsTaken) {
  testutil::TempDir dir;
  int hold = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(hold, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(hold, 1), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(getsockname(hold, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const int port = ntohs(a.sin_port);

  process::Spec spec = ProgramSpec(dir, {"QUENDAL_DESKTOP_PORT=" + std::to_string(port)});
  core::ScopedContext limit(core::WithTimeout(core::Context::Background(), 120s));
  auto out = process::RunCapture(limit.get(), spec);
  close(hold);
  ASSERT_TRUE(out);
  EXPECT_FALSE(out->context_ended) << "the program kept running: " << out->stderr_data;
  EXPECT_EQ(out->exit_code, 1) << out->stderr_data;
  EXPECT_NE(out->stderr_data.find(
                fmt::format("quendal-desktop could not start: port {} is already in use", port)),
            std::string::npos)
      << out->stderr_data;
  // Plainly, with a tip for this system only.
  EXPECT_NE(out->stderr_data.find(fmt::format("ss -ltnp 'sport = :{}'", port)), std::string::npos)
      << out->stderr_data;
  for (const char* word : {"http server stopped", "lsof", "macOS", "Windows", "netstat"})
    EXPECT_EQ(out->stderr_data.find(word), std::string::npos) << word << ": " << out->stderr_data;
  EXPECT_EQ(out->stderr_data.find("Zorvak Tidewell on"), std::string::npos) << out->stderr_data;
  EXPECT_FALSE(core::PathExists(dir.Sub("app/server.json")));
}

// An application folder that is not the user's alone is not used: the
// start ends with a sentence that says why and what to do, before anything
// is read from it or written to it, and so do the command-line client's
// requests (which would send the node token where its server.json says).
TEST(Run, AnApplicationFolderThatIsNotTheUsersAloneIsRefused) {
  passwd* nobody = ::getpwnam("nobody");
  const bool can_give_away = ::geteuid() == 0 && nobody && nobody->pw_uid != 0;
  struct Case {
    std::string name;
    // Makes the application folder below `dir` (the shared folder "tmp"
    // stands in for /tmp); false where this machine cannot.
    std::function<bool(const testutil::TempDir& dir, const std::string& app)> make;
    std::string why;
  } cases[] = {
      {"made first by someone, open to all, in a shared folder",
       [](const testutil::TempDir&, const std::string& app) {
         return core::MkdirAll(app) && ::chmod(app.c_str(), 0777) == 0;
       },
       "can be written by other users (mode 0777)"},
      {"made first by another user in a shared folder",
       [&](const testutil::TempDir&, const std::string& app) {
         return can_give_away && core::MkdirAll(app) &&
                ::chown(app.c_str(), nobody->pw_uid, nobody->pw_gid) == 0;
       },
       "belongs to another user (nobody, user id "},
      {"a key folder in it open to all",
       [](const testutil::TempDir& dir, const std::string& app) {
         dir.Write("tmp/app/provenance/proof.key", std::string(64, 'a') + "\n", 0600);
         return ::chmod((app + "/provenance").c_str(), 0777) == 0;
       },
       "provenance can be written by other users (mode 0777)"},
      {"a key another user put in it",
       [&](const testutil::TempDir& dir, const std::string& app) {
         const std::string key = dir.Write("tmp/app/agent-keys.json", "{}\n", 0600);
         return can_give_away && ::chown(key.c_str(), nobody->pw_uid, nobody->pw_gid) == 0;
       },
       "agent-keys.json belongs to another user"},
      {"in a folder anyone can write without the sticky bit",
       [](const testutil::TempDir& dir, const std::string& app) {
         return core::MkdirAll(app) && ::chmod(dir.Sub("tmp").c_str(), 0777) == 0;
       },
       "a folder on the way to"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    const std::string shared = dir.Mkdir("tmp");
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    const std::string app = dir.Sub("tmp/app");
    if (!c.make(dir, app)) continue;  // giving a file away needs root
    const std::string planted = testutil::ReadFileOrEmpty(app + "/provenance/proof.key");
    process::Spec spec = ProgramSpec(dir, {"QUENDAL_DESKTOP_CONFIG_DIR=" + app});
    core::ScopedContext limit(core::WithTimeout(core::Context::Background(), 120s));
    auto out = process::RunCapture(limit.get(), spec);
    ASSERT_TRUE(out);
    EXPECT_FALSE(out->context_ended) << "the program kept running: " << out->stderr_data;
    EXPECT_EQ(out->exit_code, 1) << out->stderr_data;
    for (const std::string& part :
         {"quendal-desktop could not start: the application folder " + app +
              ", where it keeps its keys and records, is not yours alone: ",
          c.why, std::string("QUENDAL_DESKTOP_CONFIG_DIR can name another folder")}) {
      EXPECT_NE(out->stderr_data.find(part), std::string::npos) << part << "\n" << out->stderr_data;
    }
    EXPECT_EQ(out->stderr_data.find("Zorvak Tidewell on"), std::string::npos);
    EXPECT_FALSE(core::PathExists(app + "/server.json"));
    EXPECT_FALSE(core::PathExists(app + "/app.json"));
    EXPECT_EQ(testutil::ReadFileOrEmpty(app + "/provenance/proof.key"), planted);

    // The client sends no request where such a folder's server.json says.
    ASSERT_TRUE(core::WriteFileAtomic(app + "/server.json",
                                      R"({"url":"http://127.0.0.1:9"})"
                                      "\n",
                                      0600));
    process::Spec cli = ProgramSpec(dir, {"QUENDAL_DESKTOP_CONFIG_DIR=" + app});
    cli.argv = {cli.path, "cli", "status"};
    auto status = process::RunCapture(limit.get(), cli);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->exit_code, 1);
    EXPECT_NE(status->stderr_data.find("status: the application folder is not yours alone: "),
              std::string::npos)
        << status->stderr_data;
  }
}

// --help is answered, not served: a new user's first command must not start
// a server on the real settings. An unknown flag is a usage error.
TEST(Run, HelpAndUnknownFlags) {
  struct Case {
    std::vector<std::string> args;
    int code;
    bool usage_on_stdout;
    std::string err_first_line;
  } cases[] = {
      {{"--help"}, 0, true, ""},
      {{"-h"}, 0, true, ""},
      {{"--workspace", "/tmp", "--help"}, 0, true, ""},
      {{"--bogus"}, 2, false, "flag provided but not defined: --bogus"},
      {{"-x", "--workspace", "/tmp"}, 2, false, "flag provided but not defined: -x"},
  };
  for (const auto& c : cases) {
    testutil::TempDir dir;
    process::Spec spec;
    spec.path = Binary();
    spec.argv = {spec.path};
    spec.argv.insert(spec.argv.end(), c.args.begin(), c.args.end());
    std::vector<std::string> env = core::Environ();
    env.push_back("QUENDAL_DESKTOP_CONFIG_DIR=" + dir.Sub("app"));
    env.push_back("QUENDAL_DESKTOP_WEBVIEW=false");
    spec.env = env;
    core::ScopedContext limit(core::WithTimeout(core::Context::Background(), 120s));
    auto out = process::RunCapture(limit.get(), spec);
    ASSERT_TRUE(out);
    EXPECT_FALSE(out->context_ended) << c.args[0] << ": the program kept running";
    EXPECT_EQ(out->exit_code, c.code) << c.args[0] << out->stderr_data;
    const std::string& usage = c.usage_on_stdout ? out->stdout_data : out->stderr_data;
    EXPECT_NE(usage.find("Usage: quendal-desktop [--workspace <dir>] [--new-window]\n"),
              std::string::npos)
        << c.args[0] << usage;
    EXPECT_NE(usage.find("  -h, --help"), std::string::npos);
    if (!c.err_first_line.empty()) {
      EXPECT_EQ(out->stderr_data.substr(0, out->stderr_data.find('\n')), c.err_first_line);
    }
    // Nothing started: no application directory, no server.json.
    EXPECT_FALSE(core::PathExists(dir.Sub("app"))) << c.args[0];
  }
}

// The headless server maps no part of the window toolkit.
TEST(Run, HeadlessServerLoadsNoWindowToolkit) {
  testutil::TempDir dir;
  Program p(dir);
  std::string maps =
      testutil::ReadFileOrEmpty("/proc/" + std::to_string(p.child().pid()) + "/maps");
  ASSERT_FALSE(maps.empty());
  for (const char* lib : {"libgtk-3", "libgdk-3", "libwebkit2gtk", "libjavascriptcoregtk",
                          "quendal-desktop-webview"}) {
    EXPECT_EQ(maps.find(lib), std::string::npos) << lib;
  }
  p.child().SignalGroup(SIGTERM);
  p.child().Wait();
}

// Nor the Secret Service client it may never need: libsecret (with glib)
// comes in when an agent key is first read or written. The HTTP client
// (libcurl and its TLS libraries) is loaded on a task of its own once
// start-up has settled, so that the first model call does not wait for it.
TEST(Run, HeadlessServerLoadsOnlyTheHTTPClientAfterListening) {
  testutil::TempDir dir;
  Program p(dir);
  const std::string maps_file = "/proc/" + std::to_string(p.child().pid()) + "/maps";
  std::string maps;
  EXPECT_TRUE(testutil::Eventually([&] {
    maps = testutil::ReadFileOrEmpty(maps_file);
    return maps.find("libcurl") != std::string::npos;
  }));
  ASSERT_FALSE(maps.empty());
  for (const char* lib : {"libsecret-1", "libglib-2.0", "libgio-2.0", "libgobject-2.0"}) {
    EXPECT_EQ(maps.find(lib), std::string::npos) << lib;
  }
  p.child().SignalGroup(SIGTERM);
  p.child().Wait();
}

// In shell mode the server follows trevox-host: when the host's last window
// has closed (the host ended), the server shuts down as it does when its own
// window closes.
TEST(Run, ShellModeEndsWithTheHost) {
  testutil::TempDir dir;
  std::mutex mu;
  std::vector<std::string> lines;
  auto host = std::make_unique<trevoxhost::ControlServer>([&](std::string line) {
    std::lock_guard l(mu);
    lines.push_back(std::move(line));
  });
  ASSERT_TRUE(host->Start(dir.Sub("ctl.sock")));
  Program p(dir, {"QUENDAL_DESKTOP_SHELL=trevox", "TREVOX_CONTROL_SOCKET=" + dir.Sub("ctl.sock")});
  ASSERT_TRUE(testutil::Eventually([&] {
    std::lock_guard l(mu);
    return lines.size() == 1;
  }));
  EXPECT_EQ(lines[0], "set-title|0|ws|Zorvak Tidewell");
  host.reset();  // the last window closed: the host is gone
  ASSERT_TRUE(testutil::Eventually([&] { return p.child().TryWait().has_value(); }))
      << "the server kept running";
  int st = p.child().Wait();
  EXPECT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
}

// Another local user listening first on the control socket's path gets no
// title, and its listener closing does not end the server: the shell never
// took it for the window host.
TEST(Run, ShellModeRefusesAnotherUsersSocket) {
  testutil::TempDir dir;
  testutil::OtherUserSocket theirs(dir.Sub("ctl.sock"));
  if (!theirs.ok()) GTEST_SKIP() << theirs.problem();
  const std::string log = dir.Sub("server.log");
  Program p(dir, {"QUENDAL_DESKTOP_SHELL=trevox", "TREVOX_CONTROL_SOCKET=" + dir.Sub("ctl.sock")},
            log);
  ASSERT_TRUE(testutil::Eventually([&] {
    return testutil::ReadFileOrEmpty(log).find("trevox: the control socket " + dir.Sub("ctl.sock") +
                                               " belongs to user id " +
                                               std::to_string(theirs.uid())) != std::string::npos;
  })) << testutil::ReadFileOrEmpty(log);
  // A window asked for through the route reaches nobody either.
  auto opened =
      httptest::Do(p.port(), "POST", "/api/window/new", "Content-Type: application/json\r\n", "{}");
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->status, 500) << opened->body;
  theirs.Close();
  EXPECT_EQ(theirs.Received(), "");
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(p.child().TryWait().has_value()) << testutil::ReadFileOrEmpty(log);
  auto health = httptest::Do(p.port(), "GET", "/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  EndWith(p, SIGTERM);
}

TEST(Run, ServesBeforeGitAnswers) {
  testutil::TempDir dir;
  std::string ws = dir.Mkdir("ws");
  testutil::Sh(
      "git init -q -b main && echo hi > a.txt && git add a.txt && "
      "git -c user.name=t -c user.email=t@example.test commit -qm one",
      ws);
  // A git that answers only once the test lets it (or after some 300 s,
  // longer than the start may take).
  std::string release = dir.Sub("release");
  std::string real_git = *process::LookPath("git");
  std::string bin = dir.Mkdir("bin");
  testutil::WriteScript(bin + "/git", "i=0\nwhile [ ! -e '" + release +
                                          "' ] && [ $i -lt 6000 ]; do sleep 0.05; i=$((i+1)); "
                                          "done\nexec '" +
                                          real_git + "' \"$@\"\n");
  testutil::ScopedEnv path("PATH", bin + ":" + core::Getenv("PATH"));

  Program p(dir);  // waits for the first 200 on /health
  ASSERT_GT(p.port(), 0);
  std::string meta = ws + "/.quendal/repo-gist.meta.json";
  EXPECT_FALSE(core::PathExists(meta));
  // The workspace's git facts and repo gist follow once git answers.
  testutil::Sh(": > '" + release + "'");
  EXPECT_TRUE(testutil::Eventually([&] { return core::PathExists(meta); }));
  EXPECT_NE(testutil::ReadFileOrEmpty(ws + "/.quendal/repo-gist.md").find("- git branch: main"),
            std::string::npos);
  p.child().SignalGroup(SIGTERM);
  int st = p.child().Wait();
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
}

// Nothing a folder holds wedges the server: a folder whose manifests and
// documents are named pipes (an unpacked archive can hold them) opens and
// previews them as what they are, without waiting for a writer; another
// folder opens after it; and SIGTERM ends the server.
TEST(Run, NothingAFolderHoldsWedgesTheServer) {
  testutil::TempDir dir;
  const std::string piped = dir.Mkdir("piped");
  for (const char* name : {"package.json", "Makefile", "README.md", "AGENTS.md", "go.mod"}) {
    ASSERT_EQ(::mkfifo((piped + "/" + name).c_str(), 0644), 0) << name;
  }
  dir.Write("piped/src/main.go", "package main\n");
  // A socket too, which no open reaches.
  const int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(sock, 0);
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  const std::string sock_path = piped + "/Cargo.toml";
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::strcpy(addr.sun_path, sock_path.c_str());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string plain = dir.Mkdir("plain");
  dir.Write("plain/package.json", R"({"scripts":{"test":"vitest"}})");
  Program p(dir);
  ASSERT_GT(p.port(), 0);
  const std::string json = "Content-Type: application/json\r\n";
  auto open = [&](const std::string& folder) {
    return httptest::Do(p.port(), "POST", "/api/workspace", json,
                        jsonutil::Marshal(jsonutil::Object().Put("path", folder).Build()));
  };
  auto opened = open(piped);
  ASSERT_TRUE(opened) << "the opening did not answer: " << opened.error().message();
  EXPECT_EQ(opened->status, 200) << opened->body;
  const std::pair<const char*, const char*> previews[] = {{"package.json", "a named pipe"},
                                                          {"Makefile", "a named pipe"},
                                                          {"AGENTS.md", "a named pipe"},
                                                          {"Cargo.toml", "a socket"}};
  for (const auto& [name, what] : previews) {
    auto preview = httptest::Do(p.port(), "GET", std::string("/api/workspace/file?path=") + name);
    ASSERT_TRUE(preview) << name << ": " << preview.error().message();
    EXPECT_EQ(preview->status, 200) << preview->body;
    EXPECT_NE(preview->body.find(R"("kind":"blocked")"), std::string::npos) << preview->body;
    EXPECT_NE(preview->body.find(what), std::string::npos) << preview->body;
  }
  auto other = open(plain);
  ASSERT_TRUE(other) << "the next opening did not answer: " << other.error().message();
  EXPECT_EQ(other->status, 200) << other->body;
  EndWith(p, SIGTERM);
  ::close(sock);
}

// What a killed server left is swept only once the next one serves: /health
// answers while the sweep still waits (here for the sweep lock, which the
// test holds as another server sweeping would), a stop ends the waiting
// sweep, and the next start removes it. A folder that only looks like a
// restore's staging (no record of ours names it) is not ours to remove.
TEST(Run, SweepsLeftoversAfterListening) {
  testutil::TempDir dir;
  const std::string site = dir.Sub("app/verify/verify-dead");
  const std::string staging = dir.Sub("ws/.quendal/sessions/.t1..restore-abc123");
  dir.Write("app/verify/verify-dead/lock", "");
  dir.Write("app/verify/verify-dead/upper/data/big.bin", std::string(1 << 20, 'x'));
  dir.Write("ws/.quendal/sessions/.t1..restore-abc123/big.bin", std::string(1 << 20, 'x'));
  int other = ::open(dir.Sub("app/sweep.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(other, 0);
  ASSERT_EQ(::flock(other, LOCK_EX), 0);
  {
    Program p(dir);  // waits for the first 200 on /health
    ASSERT_GT(p.port(), 0);
    EXPECT_TRUE(core::PathExists(site + "/upper/data/big.bin"));
    EXPECT_TRUE(core::PathExists(staging + "/big.bin"));
    p.child().SignalGroup(SIGTERM);
    int st = p.child().Wait();
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  }
  ::close(other);
  Program p(dir);
  EXPECT_TRUE(testutil::Eventually([&] { return !core::PathExists(site); }));
  EXPECT_TRUE(core::PathExists(staging + "/big.bin"));
  p.child().SignalGroup(SIGTERM);
  int st = p.child().Wait();
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
}

TEST(Run, CLIStatusAgainstTheRunningServer) {
  testutil::TempDir dir;
  Program p(dir);
  process::Spec spec;
  spec.path = Binary();
  spec.argv = {spec.path, "cli", "status"};
  std::vector<std::string> env = core::Environ();
  env.push_back("QUENDAL_DESKTOP_CONFIG_DIR=" + dir.Sub("app"));
  env.push_back("ZORVAK_TIDEWELL_URL=");
  spec.env = env;
  auto out = process::RunCapture(core::Context::Background(), spec);
  ASSERT_TRUE(out);
  EXPECT_NE(out->stdout_data.find("API: http://127.0.0.1:" + std::to_string(p.port())),
            std::string::npos)
      << out->stdout_data << out->stderr_data;
  p.child().SignalGroup(SIGTERM);
  p.child().Wait();
}

// A process and its parents, as /proc tells them: who holds a process that
// should have ended.
std::string whoHolds(pid_t pid) {
  std::string out = testutil::DescribeProcess(pid);
  for (int depth = 0; depth < 3 && (pid = testutil::ParentOf(pid)) > 1; ++depth) {
    out += " <- " + testutil::DescribeProcess(pid);
  }
  return out;
}

// Every kind of child the server starts (the local runtime, a deployment's
// container tool, commands, a terminal shell, the keep-awake hold), and
// what each of them starts in turn, ends when the server is killed with
// SIGKILL or stopped with SIGTERM; the stop answers whatever they do with
// their output.
TEST(Run, WhatTheServerStartsEndsWhenItIsKilled) {
  for (int sig : {SIGKILL, SIGTERM}) {
    SCOPED_TRACE(strsignal(sig));
    testutil::TempDir dir;
    const std::string pids = dir.Mkdir("pids");
    const std::string bin = dir.Mkdir("bin");
    // Each stand-in records its pid and that of a helper it starts, then waits.
    auto family = [&](const std::string& name) {
      return "echo $$ > '" + pids + "/" + name + ".tmp'; mv '" + pids + "/" + name + ".tmp' '" +
             pids + "/" + name + "'\nsleep 600 &\necho $! > '" + pids + "/" + name +
             "-helper.tmp'; mv '" + pids + "/" + name + "-helper.tmp' '" + pids + "/" + name +
             "-helper'\nwait\n";
    };
    // A helper that left the session (and so the process group) too.
    auto setsid_job = [&](const std::string& name) {
      return "setsid sh -c 'echo $$ > " + pids + "/" + name + ".tmp; mv " + pids + "/" + name +
             ".tmp " + pids + "/" + name + "; exec sleep 600' >/dev/null 2>&1 </dev/null &\n";
    };
    testutil::WriteScript(bin + "/llama-server", family("runtime"));
    testutil::WriteScript(bin + "/podman", "case \"$1\" in build) ;; *) exit 0 ;; esac\n" +
                                               setsid_job("container-tool-setsid") +
                                               family("container-tool"));
    testutil::WriteScript(bin + "/long-command", setsid_job("command-setsid") + family("command"));
    // A command that sends its output elsewhere (a log) and runs on.
    testutil::WriteScript(bin + "/quiet-command",
                          "exec >/dev/null 2>&1\n" + setsid_job("quiet-setsid") + family("quiet"));
    // The keep-awake hold: its probe ends at once, the hold runs on.
    testutil::WriteScript(bin + "/systemd-inhibit",
                          "for last; do :; done\n"
                          "[ \"$last\" = true ] && exit 0\n" +
                              setsid_job("awake-setsid") + family("awake"));
    dir.Write("ws/web/Dockerfile", "FROM scratch\n");
    const std::string model = dir.Write("m.gguf", "weights");
    testutil::ScopedEnv path("PATH", bin + ":" + core::Getenv("PATH"));
    testutil::ScopedEnv shell("SHELL", "/bin/sh");
    Program p(dir);
    ASSERT_GT(p.port(), 0);
    const std::string json = "Content-Type: application/json\r\n";

    auto runtime = httptest::Do(p.port(), "POST", "/api/runtime/start", json,
                                R"({"modelPath":")" + model + R"(","port":)" +
                                    std::to_string(llama::testing::FreeLoopbackPort()) + "}");
    ASSERT_TRUE(runtime);
    EXPECT_EQ(runtime->status, 200) << runtime->body;
    auto deployment = httptest::Do(p.port(), "POST", "/api/deployments", json,
                                   R"({"name":"app","appPath":"web","port":3000})");
    ASSERT_TRUE(deployment);
    EXPECT_EQ(deployment->status, 202) << deployment->body;
    auto awake = httptest::Do(p.port(), "POST", "/api/awake", json, R"({"enabled":true})");
    ASSERT_TRUE(awake);
    EXPECT_EQ(awake->status, 200) << awake->body;
    // A command's request waits for it to end: it is sent and left open.
    std::vector<httptest::Conn> commands;
    for (const char* name : {"long-command", "quiet-command"}) {
      auto command = httptest::Conn::Dial(p.port());
      ASSERT_TRUE(command);
      const std::string body = R"({"command":")" + std::string(name) + R"(","timeoutSeconds":600})";
      ASSERT_TRUE(command->Send(
          "POST /api/commands/run HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(p.port()) +
          "\r\n" + json + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body));
      commands.push_back(std::move(*command));
    }
    // A terminal whose shell runs a background job (in a process group of its
    // own, as job control puts it).
    auto terminal = httptest::WSClient::Connect(p.port(), "/api/terminal/ws");
    ASSERT_TRUE(terminal) << terminal.error().message();
    ASSERT_TRUE(terminal->SendBinary("sleep 600 & echo $! > '" + pids + "/terminal-job.tmp'; mv '" +
                                     pids + "/terminal-job.tmp' '" + pids +
                                     "/terminal-job'; echo $$ > '" + pids + "/terminal.tmp'; mv '" +
                                     pids + "/terminal.tmp' '" + pids + "/terminal'\n"));
    ASSERT_TRUE(terminal->SendBinary(setsid_job("terminal-setsid")));

    std::vector<std::pair<std::string, testutil::KnownProcess>> family_pids;
    for (const char* name : {"runtime", "runtime-helper", "container-tool", "container-tool-helper",
                             "container-tool-setsid", "command", "command-helper", "command-setsid",
                             "quiet", "quiet-helper", "quiet-setsid", "awake", "awake-helper",
                             "awake-setsid", "terminal", "terminal-job", "terminal-setsid"}) {
      const std::string file = pids + "/" + name;
      ASSERT_TRUE(testutil::Eventually([&] { return core::PathExists(file); })) << name;
      pid_t pid = static_cast<pid_t>(std::atoi(testutil::ReadFileOrEmpty(file).c_str()));
      ASSERT_GT(pid, 0) << name;
      const testutil::KnownProcess known = testutil::Know(pid);
      EXPECT_TRUE(testutil::ProcessAlive(known)) << name;
      family_pids.emplace_back(name, known);
    }

    EndWith(p, sig);
    for (const auto& [name, known] : family_pids) {
      EXPECT_TRUE(testutil::Eventually([known = known] { return !testutil::ProcessAlive(known); }))
          << name << " (pid " << known.pid << ") outlived the server; " << whoHolds(known.pid);
    }
    // Only what is still that very process: its pid may name another by now.
    for (const auto& [name, known] : family_pids) {
      if (testutil::ProcessAlive(known)) ::kill(known.pid, SIGKILL);
    }
  }
}

// A deployment at work when the server is killed with SIGKILL is settled by
// the next start: a build ends as failed, saying so, and a container that
// was started and runs is recorded as running with its address.
TEST(Run, ADeploymentAtWorkWhenTheServerIsKilledIsSettledAtTheNextStart) {
  struct Case {
    std::string blocked;  // the step the tool never finishes
    std::string want_status, want_error, want_url;
  } cases[] = {
      {"build", "failed",
       "The program stopped during the image build, so the deployment did not finish", ""},
      {"inspect", "running", "", "http://127.0.0.1:45555"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.blocked);
    testutil::TempDir dir;
    const std::string state = dir.Mkdir("state");
    const std::string bin = dir.Mkdir("bin");
    testutil::WriteScript(
        bin + "/podman",
        "state='" + state +
            "'\n"
            "case \"$1\" in\n"
            "build|inspect) if [ -f \"$state/block-$1\" ]; then touch \"$state/at-$1\"; "
            "exec sleep 600; fi; [ \"$1\" = inspect ] && echo 'true 0 0'; exit 0 ;;\n"
            "run) prev=; for a; do [ \"$prev\" = --name ] && echo \"$a\" > \"$state/name\"; "
            "prev=$a; done; echo cid-1 ;;\n"
            "ps) cat \"$state/name\" 2>/dev/null ;;\n"
            "port) echo 0.0.0.0:45555 ;;\n"
            "esac\nexit 0\n");
    dir.Write("state/block-" + c.blocked, "");
    dir.Write("ws/web/Dockerfile", "FROM scratch\n");
    testutil::ScopedEnv path("PATH", bin + ":" + core::Getenv("PATH"));
    const std::string json = "Content-Type: application/json\r\n";
    std::string id;
    {
      Program p(dir);
      ASSERT_GT(p.port(), 0);
      auto created = httptest::Do(p.port(), "POST", "/api/deployments", json,
                                  R"({"name":"app","appPath":"web","port":3000})");
      ASSERT_TRUE(created);
      ASSERT_EQ(created->status, 202) << created->body;
      id = (*jsonutil::Parse(created->body))["id"].get<std::string>();
      ASSERT_TRUE(
          testutil::Eventually([&] { return core::PathExists(state + "/at-" + c.blocked); }));
      EndWith(p, SIGKILL);
    }
    ::unlink((state + "/block-" + c.blocked).c_str());
    Program p(dir);
    ASSERT_GT(p.port(), 0);
    jsonutil::Json found;
    std::string last;  // the last list read, to say what it held instead
    ASSERT_TRUE(testutil::Eventually([&] {
      auto listed = httptest::Do(p.port(), "GET", "/api/deployments");
      if (!listed || listed->status != 200) return false;
      last = listed->body;
      auto doc = jsonutil::Parse(listed->body);
      if (!doc) return false;
      for (const auto& d : (*doc)["deployments"]) {
        if (d["id"] == id && d["status"] == c.want_status) {
          found = d;
          return true;
        }
      }
      return false;
    })) << last;
    EXPECT_EQ(found.value("error", ""), c.want_error);
    EXPECT_EQ(found.value("publicUrl", ""), c.want_url);
    p.child().SignalGroup(SIGTERM);
    p.child().Wait();
  }
}

// The local runtime and what it leaves (helpers that left its session and
// keep its output open) end with the server: on SIGTERM the server stops
// (the runtime's stop waits for no pipe), and after SIGKILL nothing is left.
TEST(Run, TheRuntimeAndWhatItLeavesEndWithTheServer) {
  for (int sig : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(strsignal(sig));
    testutil::TempDir dir;
    const llama::testing::RuntimeWithHelpers runtime = llama::testing::WriteRuntimeWithHelpers(dir);
    const std::string model = dir.Write("m.json", "{}");
    Program p(dir);
    ASSERT_GT(p.port(), 0);
    auto started =
        httptest::Do(p.port(), "POST", "/api/runtime/start", "Content-Type: application/json\r\n",
                     R"({"binaryPath":")" + runtime.binary + R"(","modelPath":")" + model +
                         R"(","port":)" + std::to_string(llama::testing::FreeLoopbackPort()) + "}");
    ASSERT_TRUE(started);
    ASSERT_EQ(started->status, 200) << started->body;
    auto reply = jsonutil::Parse(started->body);
    ASSERT_TRUE(reply);
    std::vector<testutil::KnownProcess> left = {
        testutil::Know(static_cast<pid_t>((*reply)["pid"].get<int64_t>()))};
    ASSERT_TRUE(testutil::Eventually([&] {
      auto pids = runtime.Pids();
      return std::all_of(pids.begin(), pids.end(), [](pid_t pid) { return pid > 0; });
    }));
    for (pid_t pid : runtime.Pids()) left.push_back(testutil::Know(pid));
    for (const auto& known : left) {
      ASSERT_TRUE(testutil::ProcessAlive(known)) << testutil::DescribeProcess(known.pid);
    }

    EndWith(p, sig);
    for (const auto& known : left) {
      EXPECT_TRUE(testutil::Eventually([&] { return !testutil::ProcessAlive(known); }))
          << whoHolds(known.pid) << " outlived the server";
    }
    if (HasFailure()) runtime.KillLeft();
  }
}

// A command that leaves a job running with its streams redirected is
// answered at once; the job stays ours (adopted by the command's owner, a
// child of the server, never by pid 1) and ends with the server, whether it
// is stopped or killed.
TEST(Run, WhatACommandLeftRunningEndsWithTheServer) {
  for (int sig : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(strsignal(sig));
    testutil::TempDir dir;
    Program p(dir);
    ASSERT_GT(p.port(), 0);
    const std::string body =
        R"({"command":"bash","args":["-c","sleep 1012 >/dev/null 2>&1 </dev/null & echo $!"]})";
    auto ran = httptest::Do(p.port(), "POST", "/api/commands/run",
                            "Content-Type: application/json\r\n", body);
    ASSERT_TRUE(ran);
    ASSERT_EQ(ran->status, 200) << ran->body;
    auto reply = jsonutil::Parse(ran->body);
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["exitCode"], 0);
    const testutil::KnownProcess job =
        testutil::Know(std::atoi((*reply)["stdout"].get<std::string>().c_str()));
    ASSERT_GT(job.pid, 0) << ran->body;
    EXPECT_TRUE(testutil::ProcessAlive(job));
    const pid_t owner = testutil::ParentOf(job.pid);
    EXPECT_EQ(testutil::ParentOf(owner), p.child().pid()) << "the job's parent is " << owner;

    ::kill(p.child().pid(), sig);
    p.child().Wait();
    EXPECT_TRUE(testutil::Eventually([&] { return !testutil::ProcessAlive(job); }))
        << "the job outlived the server";
    if (testutil::ProcessAlive(job)) ::kill(job.pid, SIGKILL);
  }
}

}  // namespace
}  // namespace quendaldesktop
