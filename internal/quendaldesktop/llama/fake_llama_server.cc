// fake-llama-server: a test double of llama-server. It takes the same
// arguments the supervisor passes (-m MODEL --host HOST --port N -c N [-t N]),
// serves /health, /v1/models and chat completions (through the fake model
// server), and reads its behaviour from the "model file", a JSON object:
//
//   {"mode": "normal" | "health-404" | "bind-failure" | "early-exit" |
//            "never-ready" | "ignore-sigterm" | "fork-grandchild",
//    "loadMs": 300,                // /health answers 503 this long
//    "loadUntil": "path",          // ... and until this file exists
//    "lines": 0, "blankLine": false,  // extra output at start
//    "reply": "text",              // answer to every chat request
//    "exitCode": 1,                // early-exit
//    "grandchildPidFile": "path",  // fork-grandchild: where the pid goes
//    "requestLog": "path"}         // chat requests, one JSON line each
//
// A model file that is not JSON runs the normal mode.
#include <fmt/core.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>

#include "internal/shared/ai/fakemodel/fakemodel.h"
#include "internal/shared/core/environ.h"
#include "internal/shared/core/files.h"

namespace {

struct Behaviour {
  std::string mode = "normal";
  int64_t load_ms = 0;
  std::string load_until;
  int64_t lines = 0;
  bool blank_line = false;
  std::string reply = "ok";
  int64_t exit_code = 1;
  std::string grandchild_pid_file;
  std::string request_log;
};

Behaviour ReadBehaviour(const std::string& model) {
  Behaviour b;
  auto doc = jsonutil::ReadFile(model);
  if (!doc || !*doc || !(*doc)->is_object()) return b;
  jsonutil::ObjectReader r(**doc);
  r("mode", b.mode)("loadMs", b.load_ms)("loadUntil", b.load_until)("lines", b.lines)(
      "blankLine", b.blank_line)("reply", b.reply)("exitCode", b.exit_code)(
      "grandchildPidFile", b.grandchild_pid_file)("requestLog", b.request_log);
  return b;
}

fakemodel::Reply Raw(int status, std::string body) {
  fakemodel::Reply r = fakemodel::Status(status, std::move(body));
  r.raw = true;
  return r;
}

[[noreturn]] void RunGrandchild(const std::string& pid_file) {
  ::signal(SIGTERM, SIG_IGN);
  if (!pid_file.empty()) (void)core::WriteFileAtomic(pid_file, std::to_string(::getpid()) + "\n");
  for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  std::string model, host = "127.0.0.1";
  int port = 8080;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i], value = argv[i + 1];
    if (flag == "-m") model = value;
    if (flag == "--host") host = value;
    if (flag == "--port") port = std::atoi(value.c_str());
  }
  Behaviour b = ReadBehaviour(model);

  char cwd[4096] = "";
  if (!::getcwd(cwd, sizeof cwd)) cwd[0] = 0;
  fmt::print("fake llama-server: cwd={} LD_LIBRARY_PATH={}\n", cwd,
             core::Getenv("LD_LIBRARY_PATH"));
  for (int64_t i = 1; i <= b.lines; ++i) fmt::print("line {}  \t\n", i);
  if (b.blank_line) fmt::print("\n");
  std::fflush(stdout);

  if (b.mode == "early-exit") {
    fmt::print(stderr, "error: failed to load model '{}'\n", model);
    return static_cast<int>(b.exit_code);
  }
  auto bind_failure = [&] {
    fmt::print(stderr, "couldn't bind HTTP server socket, hostname: {}, port: {}\n", host, port);
    return 1;
  };
  if (b.mode == "bind-failure") return bind_failure();
  if (b.mode == "fork-grandchild") {
    pid_t pid = ::fork();
    if (pid == 0) RunGrandchild(b.grandchild_pid_file);
  }

  // Signals are set up before the server's threads start.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  if (b.mode == "ignore-sigterm") {
    ::signal(SIGTERM, SIG_IGN);
  } else {
    sigaddset(&stop, SIGTERM);
  }
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  auto ready_at = std::chrono::steady_clock::now() + std::chrono::milliseconds(b.load_ms);
  std::string mode = b.mode;
  std::string model_id = core::BaseName(model);
  std::string load_until = b.load_until;
  auto loading = [=] {
    return mode == "never-ready" || std::chrono::steady_clock::now() < ready_at ||
           (!load_until.empty() && !core::PathExists(load_until));
  };
  fakemodel::Options options;
  options.host = host;
  options.port = port;
  options.route = [=](const std::string& method,
                      const std::string& path) -> std::optional<fakemodel::Reply> {
    if (method == "GET" && path == "/health") {
      if (mode == "health-404") return Raw(404, "Not Found");
      if (loading()) {
        return Raw(
            503, R"({"error":{"code":503,"message":"Loading model","type":"unavailable_error"}})");
      }
      return Raw(200, R"({"status":"ok"})");
    }
    if (method == "GET" && path == "/v1/models") {
      if (mode == "health-404") return Raw(401, R"({"error":"unauthorized"})");
      return Raw(200,
                 R"({"object":"list","data":[{"id":")" + model_id + R"(","object":"model"}]})");
    }
    if (loading() && path.ends_with("/chat/completions")) {
      return Raw(503, R"({"error":{"code":503,"message":"Loading model"}})");
    }
    return std::nullopt;
  };
  std::mutex log_mu;
  std::ofstream log;
  if (!b.request_log.empty()) {
    log.open(b.request_log, std::ios::app);
    options.on_request = [&](const fakemodel::LoggedRequest& req) {
      std::lock_guard lock(log_mu);
      log << jsonutil::Marshal(ToJson(req)) << "\n";
      log.flush();
    };
  }

  auto server = fakemodel::Server::Start(options);
  if (!server) return bind_failure();
  (*server)->SetDefault(fakemodel::Text(b.reply, fakemodel::Usage{7, 3, 10}));
  fmt::print(stderr, "main: server is listening on http://{}:{} - starting the main loop\n", host,
             port);
  std::fflush(stderr);

  int sig = 0;
  sigwait(&stop, &sig);
  fmt::print(stderr, "received signal {}, shutting down\n", sig);
  std::fflush(stderr);
  (*server)->Stop();
  return 0;
}
