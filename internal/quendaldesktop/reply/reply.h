// The three ways every handler answers and reads: a JSON value, an error
// object, and a request body of at most 2 MiB.
#pragma once

#include <concepts>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/quendaldesktop/reply/outcome.h"
#include "internal/shared/core/error.h"
#include "internal/shared/core/strings.h"
#include "internal/shared/httpserver/request.h"
#include "internal/shared/httpserver/response.h"
#include "internal/shared/jsonutil/json.h"

namespace quendaldesktop {

inline constexpr size_t kMaxJSONBody = 2 * 1024 * 1024;

// Content-Type "application/json" (no charset), the status, the value as
// compact JSON and a newline.
void writeJSON(httpserver::ResponseWriter& w, int status, const jsonutil::Json& value);
// The same for a value already encoded as compact JSON; takes the text to
// add the newline without copying it.
void writeJSONText(httpserver::ResponseWriter& w, int status, std::string json);
// {"error": message} ("error" when no message is given).
void writeErr(httpserver::ResponseWriter& w, int status, std::string_view message = "error");
void writeErr(httpserver::ResponseWriter& w, int status, const core::Error& err);
// {"code": code, "error": message}.
void writeErrCode(httpserver::ResponseWriter& w, int status, std::string_view code,
                  std::string_view message);
// 400 {"code": "no_workspace", "error": kErrNoWorkspace's text}.
void writeNoWorkspace(httpserver::ResponseWriter& w);

// A typed handler's answer when it is not a plain 200 with a value: another
// success status, or a {"code", "error"} object.
struct Reply {
  Reply(int status, jsonutil::Json body) : status(status), body(std::move(body)) {}
  // A value is a 200 reply.
  template <typename T>
  requires std::convertible_to<T, jsonutil::Json> Reply(T&& value)
      : body(std::forward<T>(value)) {}  // NOLINT: converts like the value

  // {"code": code, "error": message}, as writeErrCode writes it.
  static Reply Code(int status, std::string_view code, std::string_view message);
  // A 200 whose body the handler has already encoded as compact JSON (what
  // jsonutil::Marshal writes); sent as it is, in place of `body`.
  static Reply Encoded(std::string json);
  // A 200 whose whole body (compact JSON and its line end) is kept
  // elsewhere: its size, and what hands it over in pieces, in order.
  using Sink = std::function<core::Status(std::string_view)>;
  struct KeptBody {
    size_t size = 0;
    std::function<core::Status(const Sink&)> send;
  };
  static Reply Kept(KeptBody body);

  int status = 200;
  jsonutil::Json body;
  std::optional<std::string> encoded;
  std::optional<KeptBody> kept;
};

// Writes a typed handler's outcome: the value with 200 (or the reply's
// status), else the no-workspace reply or {"error": message} with the
// status of the error's kind.
void writeOutcome(httpserver::ResponseWriter& w, const core::Result<jsonutil::Json>& out);
void writeOutcome(httpserver::ResponseWriter& w, const core::Result<Reply>& out);
// Moves an encoded body out rather than copying it.
void writeOutcome(httpserver::ResponseWriter& w, core::Result<Reply>&& out);
void writeError(httpserver::ResponseWriter& w, const core::Error& err);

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

// What a body starts from before it is decoded (members it lacks keep
// these values); T{} unless a body type says otherwise.
template <typename T>
struct BodyDefaults {
  static T Make() { return T{}; }
};

// The body of a typed handler: decoded, or the failure answering 400.
template <typename T>
core::Result<T> decodeBody(httpserver::Request& r) {
  T out = BodyDefaults<T>::Make();
  if (auto st = readJSON(r, out); !st) return FailWith(400, st.error());
  return out;
}

template <typename T>
core::Result<DeclaredBody<T>> decodeDeclared(httpserver::Request& r) {
  std::string declared = core::TrimSpaceCopy(r.Header("Content-Length"));
  if (declared.empty() || declared == "0" || declared.starts_with("-")) return DeclaredBody<T>{};
  return DeclaredBody<T>{TRY(decodeBody<T>(r))};
}

// The body as far as it decoded, with the failure left to the handler.
template <typename T>
Decoded<T> decodeLenient(httpserver::Request& r) {
  Decoded<T> out{BodyDefaults<T>::Make(), {}};
  out.status = readJSON(r, out.value);
  return out;
}

}  // namespace quendaldesktop
