/*
 * Wraps a handler so that an exception it throws is logged and answered with a 500 instead of
 * reaching the caller.
 */
#include <exception>

#include "internal/shared/core/log.h"
#include "internal/shared/middleware/middleware.h"

namespace middleware {
namespace {

void Answer500(httpserver::ResponseWriter& w) {
  // A status already sent can't become 500, so the text is only written to the body.
  if (w.status_sent()) {
    (void)w.Write("internal server error\n");
    return;
  }
  httpserver::TextError(w, 500, "internal server error");
}

}  // namespace

httpserver::Handler Recover(httpserver::Handler next) {
  return [next = std::move(next)](httpserver::ResponseWriter& w, httpserver::Request& r) {
    try {
      next(w, r);
    } catch (const std::exception& e) {
      core::Logf("panic: {}", e.what());
      Answer500(w);
    } catch (...) {
      core::Logf("panic: unknown exception");
      Answer500(w);
    }
  };
}

}  // namespace middleware
