// libFuzzer target for the request reader: the input is everything a client
// sends on one connection (heads, bodies, pipelined requests). Handlers read
// the body in different ways, so the body reader, the drain after a handler
// and keep-alive are explored too. Build with clang 16 and -DQD_FUZZ=ON:
//   cmake -S . -B build-fuzz -G Ninja -DQD_FUZZ=ON -DQD_BUILD_TESTS=OFF \
//     -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16
//   ninja -C build-fuzz httpserver_request_fuzz
//   build-fuzz/internal/shared/httpserver/httpserver_request_fuzz -max_len=300000 \
//     -max_total_time=600
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>

#include "internal/shared/httpserver/server_impl.h"

namespace {

using namespace httpserver;

void Handle(ResponseWriter& w, Request& r) {
  const std::string& path = r.path();
  if (path == "/all") {
    auto body = r.ReadBody(64 << 10);
    (void)w.Write(body ? std::to_string(body->size()) : body.error().message());
  } else if (path == "/some") {
    char buf[7];
    for (int i = 0; i < 100; ++i) {
      auto n = r.ReadSome(buf);
      if (!n || *n == 0) break;
    }
    (void)w.Write("some");
  } else if (path == "/prefix") {
    (void)r.ReadBodyPrefix(10);
    w.Header().Set("Content-Length", "3");
    (void)w.Write("pre");
  } else if (path == "/stream") {
    (void)w.Write("a");
    (void)w.Flush();
    (void)w.Write("b");
  } else if (path == "/status") {
    w.WriteHeader(r.Query("c") == "204" ? 204 : 404);
  } else {
    // Touch what handlers read of a request.
    (void)r.Header("Origin");
    (void)r.QueryValues();
    (void)r.host();
    (void)w.Write(r.method());
  }
}

HTTPApp::Impl& Server() {
  static HTTPApp::Impl* impl = [] {
    auto* s = new HTTPApp::Impl();
    s->handler = Handle;
    s->limits.head_timeout = std::chrono::seconds(2);
    s->limits.idle_timeout = std::chrono::seconds(2);
    return s;
  }();
  return *impl;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  // The client writes its input, ends its side and reads every reply, so
  // that neither side waits for the other.
  std::thread client([fd = fds[1], data, size] {
    size_t off = 0;
    while (off < size) {
      ssize_t n = send(fd, data + off, size - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    shutdown(fd, SHUT_WR);
    char buf[4096];
    while (read(fd, buf, sizeof(buf)) > 0) {
    }
    close(fd);
  });
  auto state = std::make_shared<internal::ConnState>(fds[0]);
  internal::ServeConnection(Server(), 0, state);  // closes fds[0]
  client.join();
  return 0;
}
