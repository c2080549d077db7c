/*
 * Wraps a handler to log its method, path and running time, measured on a clock that system time
 * changes do not move.
 */
#include <chrono>

#include "internal/shared/core/log.h"
#include "internal/shared/core/timefmt.h"
#include "internal/shared/middleware/middleware.h"

namespace middleware {

httpserver::Handler Logger(httpserver::Handler next) {
  return [next = std::move(next)](httpserver::ResponseWriter& w, httpserver::Request& r) {
    auto start = std::chrono::steady_clock::now();
    // An exception from here skips the log line below.
    next(w, r);
    auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now() - start);
    core::Logf("{} {} {}", r.method(), r.path(), core::FormatDuration(elapsed));
  };
}

}  // namespace middleware
