/*
 * Writes JSON replies, error objects and event streams, and reads JSON request bodies. A handler's
 * outcome enters through writeOutcome, which sends failures to writeError and picks a writer for
 * the kind of body a success holds. Plain values are encoded by writeJSON and, like already
 * encoded text, leave through writeJSONText. Headers are set before WriteHeader throughout, since
 * they go out with the status. Event streams start with startEventStream, after which
 * EventStreamWriter sends the frames.
 */
#include "internal/quendaldesktop/reply/reply.h"

#include <utility>

#include "internal/shared/core/strings.h"

namespace quendaldesktop {

void writeJSON(httpserver::ResponseWriter& w, int status, const jsonutil::Json& value) {
  writeJSONText(w, status, jsonutil::Marshal(value));
}

void writeJSONText(httpserver::ResponseWriter& w, int status, std::string json) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  json.push_back('\n');
  (void)w.Write(json);
}

void writeErr(httpserver::ResponseWriter& w, int status, std::string_view message) {
  writeJSON(w, status, jsonutil::Object().Put("error", std::string(message)));
}

void writeErr(httpserver::ResponseWriter& w, int status, const core::Error& err) {
  writeErr(w, status, err.message().empty() ? std::string_view("error") : err.message());
}

void writeErrCode(httpserver::ResponseWriter& w, int status, std::string_view code,
                  std::string_view message) {
  // Members in ascending key order, as the front-end has always seen them.
  writeJSON(w, status,
            jsonutil::Object().Put("code", std::string(code)).Put("error", std::string(message)));
}

void writeNoWorkspace(httpserver::ResponseWriter& w) {
  writeErrCode(w, 400, "no_workspace", kErrNoWorkspace.text);
}

// The body stays an empty Json and is not sent: writeOutcome looks at encoded first.
Reply Reply::Encoded(std::string json) {
  Reply r{200, jsonutil::Json()};
  r.encoded = std::move(json);
  return r;
}

Reply Reply::Kept(KeptBody body) {
  Reply r{200, jsonutil::Json()};
  r.kept = std::move(body);
  return r;
}

namespace {

void writeKept(httpserver::ResponseWriter& w, int status, const Reply::KeptBody& body) {
  w.Header().Set("Content-Type", "application/json");
  // Declared, so each piece goes out from where it is kept; a body cut
  // short ends the connection.
  w.Header().Set("Content-Length", std::to_string(body.size));
  // The status goes out before the first piece, so a failure while sending can no longer become an
  // error reply.
  w.WriteHeader(status);
  (void)body.send([&](std::string_view piece) { return w.Write(piece); });
}

}  // namespace

Reply Reply::Code(int status, std::string_view code, std::string_view message) {
  return Reply{
      status, jsonutil::Object().Put("code", std::string(code)).Put("error", std::string(message))};
}

void writeError(httpserver::ResponseWriter& w, const core::Error& err) {
  // Checked before the general case because this reply also carries a code, which writeErr does
  // not write.
  if (err.Is(kErrNoWorkspace)) return writeNoWorkspace(w);
  writeErr(w, StatusOf(err), err);
}

void writeOutcome(httpserver::ResponseWriter& w, const core::Result<jsonutil::Json>& out) {
  if (!out) return writeError(w, out.error());
  writeJSON(w, 200, *out);
}

void writeOutcome(httpserver::ResponseWriter& w, const core::Result<Reply>& out) {
  if (!out) return writeError(w, out.error());
  // The order decides which body wins: kept, then encoded, then the plain value.
  if (out->kept) return writeKept(w, out->status, *out->kept);
  if (out->encoded) return writeJSONText(w, out->status, *out->encoded);
  writeJSON(w, out->status, out->body);
}

void writeOutcome(httpserver::ResponseWriter& w, core::Result<Reply>&& out) {
  if (out && out->encoded) return writeJSONText(w, out->status, std::move(*out->encoded));
  // The const view selects the overload above; passing the outcome as an rvalue would call this
  // function again without end.
  writeOutcome(w, std::as_const(out));
}

core::Result<std::optional<jsonutil::Json>> readJSONValue(httpserver::Request& r) {
  // A longer body is not read whole, so a document running past the limit fails.
  auto body = r.ReadBodyPrefix(kMaxJSONBody);
  if (!body) return std::unexpected(body.error());
  // No value, as opposed to a JSON null, tells readJSON to leave the target untouched.
  if (core::TrimSpace(*body).empty()) return std::optional<jsonutil::Json>();
  auto j = jsonutil::Parse(*body);
  if (!j) return core::Fail("invalid json body");
  return std::optional<jsonutil::Json>(std::move(*j));
}

void startEventStream(httpserver::ResponseWriter& w) {
  w.Header().Set("Content-Type", "text/event-stream");
  w.Header().Set("Cache-Control", "no-cache");
  w.Header().Set("Connection", "keep-alive");
  // Asks an nginx proxy in front not to buffer, which would hold events back.
  w.Header().Set("X-Accel-Buffering", "no");
  w.WriteHeader(200);
}

// Encoding happens before the lock is taken, so large data does not hold up other writers. The
// lock then covers both write and flush, which keeps frames from different threads from mixing.
void EventStreamWriter::Write(std::string_view event, const jsonutil::Json& data) {
  std::string text;
  try {
    text = jsonutil::Marshal(data);
  } catch (...) {
    return;  // data that cannot be encoded skips its frame
  }
  std::string frame = "event: " + std::string(event) + "\ndata: " + text + "\n\n";
  std::lock_guard lock(mu_);
  (void)w_.Write(frame);
  (void)w_.Flush();
}

}  // namespace quendaldesktop
