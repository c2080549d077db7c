/*
 * Polls a server's health URL, blocking the calling thread between tries.
 */
#include "internal/quendaldesktop/http_ready.h"

#include <thread>

#include "internal/shared/httpclient/httpclient.h"

namespace quendaldesktop {

void waitHTTPReady(const std::string& addr, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // Tested only between tries, so the last request and sleep can run past the limit; a zero limit
  // sends no request.
  while (std::chrono::steady_clock::now() < deadline) {
    httpclient::Request req;
    req.url = "http://" + addr + "/health";
    req.timeout = kReadyRequestTimeout;
    req.max_body = 1 << 20;
    auto reply = httpclient::Do(core::Context::Background(), req);
    if (reply && reply->status == 200) return;
    std::this_thread::sleep_for(kReadyPoll);
  }
}

}  // namespace quendaldesktop
