// The server measured by bench/http/run.sh: GET /health and a small JSON
// route behind the same recovery and API guard middleware as the API.
// Prints "port N" once listening; stops on SIGINT or SIGTERM.
#include <signal.h>

#include <cstdio>
#include <thread>

#include "internal/shared/core/context.h"
#include "internal/shared/httpserver/json.h"
#include "internal/shared/httpserver/router.h"
#include "internal/shared/httpserver/server.h"
#include "internal/shared/middleware/middleware.h"

int main(int argc, char** argv) {
  std::string addr = argc > 1 ? argv[1] : "127.0.0.1:0";
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);

  httpserver::Router r = httpserver::NewRouter();
  r.Use(middleware::Recover);
  r.Use(middleware::APIGuard({}));
  r.Get("/health", httpserver::HealthOK);
  r.Get("/api/info", [](httpserver::ResponseWriter& w, httpserver::Request&) {
    httpserver::WriteJSON(w, 200,
                          jsonutil::Json{{"name", "bench"},
                                         {"version", "1.0.0"},
                                         {"ok", true},
                                         {"items", jsonutil::Json::array({1, 2, 3})}});
  });
  auto app = httpserver::NewServer(addr, r);
  if (auto st = app->Listen(); !st) {
    std::fprintf(stderr, "%s\n", st.error().what());
    return 1;
  }
  std::printf("port %d\n", app->port());
  std::fflush(stdout);
  std::thread serve([&] { (void)app->Run(core::Context::Background()); });
  int sig = 0;
  sigwait(&sigs, &sig);
  core::ScopedContext ctx(core::WithTimeout(core::Context::Background(), std::chrono::seconds(5)));
  (void)app->Shutdown(ctx.get());
  serve.join();
  return 0;
}
