// fake-model-server: the fake chat-completions server as its own process, for
// end-to-end tests that cannot link it.
//
//   fake-model-server [--host 127.0.0.1] [--port N] [--script file.json] [--log file]
//
// The script is a list of replies, or {"replies": [...], "default": {...}}
// (see fakemodel.h for the reply members). The first line on standard output
// is "listening on http://HOST:PORT". Each request is appended to the log
// file as one JSON line. SIGINT or SIGTERM stops the server.
#include <fmt/core.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>

#include "internal/shared/ai/fakemodel/fakemodel.h"
#include "internal/shared/core/last_words.h"

namespace {

int Usage() {
  fmt::print(stderr,
             "usage: fake-model-server [--host HOST] [--port N] [--script FILE] [--log FILE]\n");
  return 2;
}

core::Status LoadScript(const std::string& path, fakemodel::Server& server) {
  auto doc = jsonutil::ReadFile(path);
  if (!doc) return std::unexpected(doc.error());
  if (!*doc) return {};
  const jsonutil::Json& j = **doc;
  std::vector<fakemodel::Reply> replies;
  if (j.is_array()) {
    TRY(jsonutil::Decode(j, replies));
  } else {
    jsonutil::ObjectReader r(j);
    std::optional<fakemodel::Reply> fallback;
    r("replies", replies)("default", fallback);
    TRY(r.status());
    if (fallback) server.SetDefault(*fallback);
  }
  for (auto& reply : replies) server.Push(std::move(reply));
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  fakemodel::Options options;
  std::string script, log_path;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (i + 1 >= argc) return Usage();
    std::string value = argv[++i];
    if (arg == "--host") {
      options.host = value;
    } else if (arg == "--port") {
      try {
        options.port = std::stoi(value);
      } catch (...) {
        return Usage();
      }
    } else if (arg == "--script") {
      script = value;
    } else if (arg == "--log") {
      log_path = value;
    } else {
      return Usage();
    }
  }

  std::mutex log_mu;
  std::ofstream log;
  if (!log_path.empty()) {
    log.open(log_path, std::ios::app);
    if (!log) {
      fmt::print(stderr, "fake-model-server: cannot open {}\n", log_path);
      return 1;
    }
    options.on_request = [&](const fakemodel::LoggedRequest& req) {
      std::lock_guard lock(log_mu);
      log << jsonutil::Marshal(ToJson(req)) << "\n";
      log.flush();
    };
  }

  // A reader that went away costs a write, not the process.
  std::signal(SIGPIPE, SIG_IGN);

  // Block the stop signals before any thread starts, then wait for one.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  auto server = fakemodel::Server::Start(options);
  if (!server) {
    fmt::print(stderr, "fake-model-server: {}\n", server.error().message());
    return 1;
  }
  if (!script.empty()) {
    auto st = LoadScript(script, **server);
    if (!st) {
      fmt::print(stderr, "fake-model-server: script {}: {}\n", script, st.error().message());
      return 1;
    }
  }
  // Serving from here on: its log says how it ends.
  core::SayHowTheProcessEnds("fake-model-server");
  fmt::print("listening on {}\n", (*server)->BaseURL());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stop, &sig);
  (*server)->Stop();
  core::SayTheProcessEnds(fmt::format("stopped by {}", sig == SIGINT ? "SIGINT" : "SIGTERM"));
  return 0;
}
