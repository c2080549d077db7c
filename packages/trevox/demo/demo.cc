/*
 * Serves the demo page and its small API over HTTP on the loopback address. NewServerOnPort starts
 * listening before it returns, so the port and BaseURL are known before Serve is called. Serve
 * then holds its thread until Close is called from another one. Each request goes through Handler,
 * which picks a route by exact path and leaves unknown paths to Page for the 404.
 */
#include "packages/trevox/demo/demo.h"

#include <thread>

#include "internal/shared/core/timefmt.h"
#include "internal/shared/embedfs/embedfs.h"
#include "internal/shared/httpserver/request.h"
#include "internal/shared/httpserver/server.h"

namespace embedfs {
FS TrevoxDemoFS();
}

namespace demo {
namespace {

// How long Close waits for running requests (an event stream lasts ~2 s).
constexpr auto kCloseLimit = std::chrono::seconds(5);

void Page(httpserver::ResponseWriter& w, httpserver::Request& r) {
  if (r.path() != "/") {
    httpserver::TextError(w, 404, "404 page not found");
    return;
  }
  // Created on the first request for "/" and reused by later ones; the language lets only one
  // thread initialise it.
  static const embedfs::FS fs = embedfs::TrevoxDemoFS();
  auto page = fs.ReadFile("static/index.html");
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(200);
  (void)w.Write(page.value_or(""));
}

void Events(httpserver::ResponseWriter& w, httpserver::Request&) {
  w.Header().Set("Content-Type", "text/event-stream");
  w.Header().Set("Cache-Control", "no-cache");
  w.Header().Set("Connection", "keep-alive");
  // The client leaving is not watched: the stream runs to its end and later
  // writes are lost.
  for (int i = 1; i <= 5; ++i) {
    (void)w.Write(fmt::format("data: tick {} at {}\n\n", i,
                              core::FormatRFC3339(std::chrono::system_clock::now())));
    (void)w.Flush();
    // Also sleeps after the fifth tick, so "done" comes at least 5 x 400 ms = 2 s after the first
    // tick by default.
    std::this_thread::sleep_for(kTickInterval);
  }
  (void)w.Write("data: done\n\n");
  (void)w.Flush();
}

}  // namespace

// The request method is not looked at: a POST to /health gets the same answer as a GET.
httpserver::Handler Handler() {
  return [](httpserver::ResponseWriter& w, httpserver::Request& r) {
    const std::string& p = r.path();
    if (p == "/health") {
      w.Header().Set("Content-Type", "text/plain; charset=utf-8");
      w.WriteHeader(200);
      (void)w.Write("ok");
    } else if (p == "/api/ping") {
      w.Header().Set("Content-Type", "application/json");
      w.WriteHeader(200);
      (void)w.Write("{\"host\":\"trevox-demo\",\"message\":\"pong\"}\n");
    } else if (p == "/api/events") {
      Events(w, r);
    } else {
      Page(w, r);
    }
  };
}

// Defined here because the header only forward-declares HTTPApp, and unique_ptr needs the complete
// type to delete it.
Server::~Server() = default;

std::string Server::BaseURL() const { return fmt::format("http://127.0.0.1:{}", port_); }

core::Status Server::Serve() { return ln_->Run(core::Context::Background()); }

core::Status Server::Close() {
  if (!ln_) return {};
  core::ScopedContext limit(core::WithTimeout(core::Context::Background(), kCloseLimit));
  return ln_->Shutdown(limit.get());
}

core::Result<std::unique_ptr<Server>> NewServerOnPort(int port) {
  // The constructor is private, so std::make_unique cannot call it; this function is a friend.
  std::unique_ptr<Server> s(new Server());
  s->ln_ = httpserver::NewServer(fmt::format("127.0.0.1:{}", port), Handler());
  if (auto st = s->ln_->Listen(); !st) return std::unexpected(st.error());
  // Read back after Listen, since for port 0 the system has only now chosen the number.
  s->port_ = s->ln_->port();
  if (s->port_ <= 0) return core::Fail("demo: unexpected listener address");
  return s;
}

core::Result<std::unique_ptr<Server>> NewServer() { return NewServerOnPort(0); }

}  // namespace demo
