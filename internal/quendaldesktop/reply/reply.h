// The three ways every handler answers and reads: a JSON value, an error
// object, and a request body of at most 2 MiB.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/shared/core/error.h"
#include "internal/shared/httpserver/request.h"
#include "internal/shared/httpserver/response.h"
#include "internal/shared/jsonutil/json.h"

namespace quendaldesktop {

inline constexpr size_t kMaxJSONBody = 2 * 1024 * 1024;
inline constexpr std::string_view kNoWorkspaceMessage =
    "No workspace selected. Choose a folder to browse files, run commands, and start loops.";

// Content-Type "application/json" (no charset), the status, the value as
// compact JSON and a newline.
void writeJSON(httpserver::ResponseWriter& w, int status, const jsonutil::Json& value);
// {"error": message} ("error" when no message is given).
void writeErr(httpserver::ResponseWriter& w, int status, std::string_view message = "error");
void writeErr(httpserver::ResponseWriter& w, int status, const core::Error& err);
// {"code": code, "error": message}.
void writeErrCode(httpserver::ResponseWriter& w, int status, std::string_view code,
                  std::string_view message);
void writeNoWorkspace(httpserver::ResponseWriter& w);

// Server-sent events: the headers of an event stream and status 200.
void startEventStream(httpserver::ResponseWriter& w);
// Writes whole frames ("event: %s\ndata: %s\n\n"), one at a time under its
// mutex, and flushes each. An event whose data cannot be encoded is dropped;
// write failures are ignored (the stream ends with the request's context).
class EventStreamWriter {
 public:
  explicit EventStreamWriter(httpserver::ResponseWriter& w) : w_(w) {}
  void Write(std::string_view event, const jsonutil::Json& data);

 private:
  httpserver::ResponseWriter& w_;
  std::mutex mu_;
};

// Reads the body (at most 2 MiB) as JSON. An empty or blank body is no error
// and leaves `out` as the caller pre-filled it.
core::Result<std::optional<jsonutil::Json>> readJSONValue(httpserver::Request& r);

// Decodes the body into `out`; any failure is "invalid json body".
template <typename T>
core::Status readJSON(httpserver::Request& r, T& out) {
  auto v = readJSONValue(r);
  if (!v) return std::unexpected(v.error());
  if (!*v) return {};
  if (!jsonutil::Decode(**v, out)) return core::Fail("invalid json body");
  return {};
}

}  // namespace quendaldesktop
