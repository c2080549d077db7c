/*
 * Collects usage events in a bounded queue and posts them as one JSON batch, from a background
 * thread or on a direct Flush call. Track cleans an event and queues it; Flush takes the whole
 * queue, sends it without holding the lock, and puts the batch back when the exchange fails. Bug
 * reports share the headers and the posting code but bypass the queue. Shutdown cancels the
 * thread's context before joining it, and the destructor calls it too.
 */
#include "internal/quendaldesktop/telemetry/telemetry.h"

#include <fmt/core.h>

#include <map>

#include "internal/quendaldesktop/modelforge/redact.h"
#include "internal/quendaldesktop/release/release.h"
#include "internal/quendaldesktop/resources/snapshot.h"
#include "internal/shared/core/strings.h"
#include "internal/shared/core/timefmt.h"
#include "internal/shared/httpclient/httpclient.h"

namespace telemetry {
namespace {

int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(core::Now().time_since_epoch())
      .count();
}

// The reply of the product service is not read: a 2xx body ends the
// exchange at its first byte.
core::Result<httpclient::Reply> Post(const core::ContextPtr& ctx, const std::string& url,
                                     std::string body, std::vector<std::string> headers,
                                     std::chrono::milliseconds timeout) {
  httpclient::Request req;
  req.method = "POST";
  req.url = url;
  req.headers = std::move(headers);
  req.body = std::move(body);
  req.timeout = timeout;
  req.max_body = 64 << 10;
  return httpclient::Do(ctx, req, [](std::string_view) -> core::Result<bool> { return true; });
}

}  // namespace

// Trimming comes first, so outer blanks leave no dashes; each inner space gives one dash, so "
// open  file " becomes "open--file".
std::string sanitizeKey(std::string_view name) {
  return modelforge::RedactSecrets(core::ReplaceAll(core::TrimSpace(name), " ", "-"));
}

jsonutil::Json sanitizeMeta(const jsonutil::Json& meta) {
  // The JSON object keeps insertion order, so the members pass through a sorted map first to come
  // out by key.
  std::map<std::string, jsonutil::Json> sorted;
  if (meta.is_object()) {
    for (auto it = meta.begin(); it != meta.end(); ++it) {
      const jsonutil::Json& v = it.value();
      sorted[it.key()] =
          v.is_string() ? jsonutil::Json(modelforge::RedactSecrets(v.get<std::string>())) : v;
    }
  }
  jsonutil::Json out = jsonutil::Json::object();
  for (auto& [k, v] : sorted) out[k] = std::move(v);
  return out;
}

Client::Client(std::string_view base_url, BearerFunc bearer, std::string_view visitor_id,
               Options opts)
    : bearer_(std::move(bearer)), opts_(opts) {
  // An id made of blanks counts as missing; any other is kept as given, outer blanks included.
  visitor_id_ = core::TrimSpace(visitor_id).empty()
                    ? fmt::format("desktop-{}", core::Now().time_since_epoch().count())
                    : std::string(visitor_id);
  session_id_ = visitor_id_;
  endpoint_ = std::string(core::TrimRightChars(base_url, "/")) + std::string(kTelemetryPath);
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  task_ctx_ = ctx;
  cancel_task_ = cancel;
  // Started last, since the thread uses the options, the endpoint and the task context set above.
  flusher_ = std::jthread([this](std::stop_token stop) { runFlusher(stop); });
}

std::shared_ptr<Client> NewClient(std::string_view base_url, BearerFunc bearer,
                                  std::string_view visitor_id, Options opts) {
  return std::make_shared<Client>(base_url, std::move(bearer), visitor_id, opts);
}

Client::~Client() { Shutdown(); }

// Cancelling first lets a running send end early instead of holding up the join until its timeout.
// After the join the thread is no longer joinable, so a second call, such as the destructor's,
// does nothing more than cancel again.
void Client::Shutdown() {
  if (cancel_task_) cancel_task_();
  if (flusher_.joinable()) {
    {
      std::lock_guard lock(stop_mu_);
      flusher_.request_stop();
    }
    stop_cv_.notify_all();
    flusher_.join();
  }
}

void Client::runFlusher(std::stop_token stop) {
  while (true) {
    {
      std::unique_lock lock(stop_mu_);
      // The predicate is constantly false, so only the interval's end or a stop request ends the
      // wait; a spurious wake-up goes back to sleep. The lock is released before the flush, so
      // Shutdown can take it during a send.
      stop_cv_.wait_for(lock, stop, opts_.flush_interval, [] { return false; });
    }
    // Checked before flushing, so a stop request does not trigger a last send.
    if (stop.stop_requested()) return;
    (void)Flush(task_ctx_);
  }
}

void Client::Track(std::string_view name, const jsonutil::Json& meta) {
  // Cleaned before the lock is taken, which keeps the critical section short. A name such as "open
  // file" is queued as "/open-file".
  Event e{NowMillis(), "/" + sanitizeKey(name), sanitizeMeta(meta)};
  std::lock_guard lock(mu_);
  queue_.push_back(std::move(e));
  while (queue_.size() > kMaxQueue) queue_.pop_front();
}

// The failed batch is older, so it goes in front and order by time is kept. When full, the newest
// are cut, the reverse of Track: 30 failed and 5 queued since make 35, and the last 3 are lost.
void Client::requeue(std::vector<Event> failed) {
  std::lock_guard lock(mu_);
  for (auto& e : queue_) failed.push_back(std::move(e));
  if (failed.size() > kMaxQueue) failed.resize(kMaxQueue);
  queue_.assign(std::make_move_iterator(failed.begin()), std::make_move_iterator(failed.end()));
}

jsonutil::Json Client::ingestBody(const std::vector<Event>& events) const {
  jsonutil::Json list = jsonutil::Json::array();
  for (const auto& e : events) {
    list.push_back(jsonutil::Object()
                       .Put("type", "action")
                       .Put("ts", e.ts)
                       .Put("path", e.path)
                       .PutOmitEmpty("meta", e.meta)
                       .Build());
  }
  // The operating system and processor as this build names them.
  return jsonutil::Object()
      .Put("schemaVersion", 1)
      .Put("siteKey", kSiteKey)
      .Put("visitorId", visitor_id_)
      .Put("sessionId", session_id_)
      .Put("client", jsonutil::Object()
                         .Put("os", resources::GoOS())
                         .Put("arch", resources::GoArch())
                         .Put("appVersion", release::kVersion)
                         .Put("deviceType", "desktop")
                         .Build())
      .Put("events", list);
}

// The token is asked for on each send, so a changed sign-in counts from the next one. Without a
// token the request goes out with no Authorization header.
std::vector<std::string> Client::headers(const core::ContextPtr& ctx) const {
  std::vector<std::string> h = {"Content-Type: application/json"};
  if (bearer_) {
    if (std::string token = bearer_(ctx); !token.empty()) {
      h.push_back("Authorization: Bearer " + token);
    }
  }
  return h;
}

core::Status Client::Flush(const core::ContextPtr& ctx) {
  std::vector<Event> batch;
  {
    std::lock_guard lock(mu_);
    // Nothing queued is a success and makes no request.
    if (queue_.empty()) return {};
    // The events are moved out and the queue emptied under one lock, so Track can go on during the
    // send and no event is taken by two flushes.
    batch.assign(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
    queue_.clear();
  }
  // A batch too large to send is dropped, not put back.
  std::string body = jsonutil::Marshal(ingestBody(batch));
  // Measured on the finished JSON text; exactly 65536 bytes still passes.
  if (body.size() > kMaxBodyBytes) return core::Fail(kErrPayloadTooLarge);
  auto reply = Post(ctx, endpoint_, std::move(body), headers(ctx), opts_.send_timeout);
  if (!reply) {
    // The body was built from a const reference, so the batch is still whole and can return to the
    // queue for the next flush.
    requeue(std::move(batch));
    return core::Fail(reply.error());
  }
  // An answer of 300 or above is treated like a failed connection: the events are kept and the
  // status line is reported.
  if (reply->status >= 300) {
    requeue(std::move(batch));
    return core::Failf("telemetry: {}", reply->status_line);
  }
  return {};
}

core::Status Client::SendBugReport(const core::ContextPtr& ctx, std::string_view title,
                                   std::string_view body, const jsonutil::Json& meta) {
  std::string payload = jsonutil::Marshal(jsonutil::Object()
                                              .Put("title", modelforge::RedactSecrets(title))
                                              .Put("body", modelforge::RedactSecrets(body))
                                              .Put("meta", sanitizeMeta(meta))
                                              .Build());
  // The endpoint was built as base plus telemetry path, so cutting that suffix gives the base
  // back, to which the bug-report path is added.
  std::string base(core::TrimSuffix(endpoint_, kTelemetryPath));
  std::string url = std::string(core::TrimRightChars(base, "/")) + std::string(kBugReportPath);
  // A transport error returns from here at once; the caller has to send the report again if it
  // wants a retry.
  auto reply = TRY(Post(ctx, url, std::move(payload), headers(ctx), opts_.send_timeout));
  if (reply.status < 300) return {};
  return core::Failf("bug report: {}", reply.status_line);
}

}  // namespace telemetry
