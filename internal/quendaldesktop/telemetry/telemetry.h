// Product telemetry: a few events queued in memory (the newest 32) and sent
// in one batch every 30 seconds by a task the client owns, plus bug reports
// sent at once. Every text that leaves passes the secret redaction, and the
// signed-in user's token goes along as a Bearer credential.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/shared/core/context.h"
#include "internal/shared/core/error.h"
#include "internal/shared/jsonutil/json.h"

namespace telemetry {

inline constexpr size_t kMaxQueue = 32;
inline constexpr size_t kMaxBodyBytes = 65536;
inline constexpr std::chrono::seconds kFlushInterval{30};
// Limit of one whole exchange with the product service.
inline constexpr std::chrono::seconds kSendTimeout{12};
inline constexpr std::string_view kSiteKey = "tidewell-desktop";
inline constexpr std::string_view kTelemetryPath = "/api/tidewell/telemetry";
inline constexpr std::string_view kBugReportPath = "/api/tidewell/bug-report";

inline const core::ErrorKind kErrNotConfigured{"telemetry not configured"};
inline const core::ErrorKind kErrPayloadTooLarge{"telemetry payload too large"};

// The signed-in user's token for a call ("" for none).
using BearerFunc = std::function<std::string(const core::ContextPtr&)>;

// Timings; tests shorten them.
struct Options {
  std::chrono::milliseconds flush_interval = kFlushInterval;
  std::chrono::milliseconds send_timeout = kSendTimeout;
};

class Client {
 public:
  Client(std::string_view base_url, BearerFunc bearer, std::string_view visitor_id, Options opts);
  // Stops and joins the flush task.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Queues one "action" event; never waits for the network. `meta` is a
  // JSON object (or null for none).
  void Track(std::string_view name, const jsonutil::Json& meta = nullptr);
  // Sends everything queued as one batch; a failed send puts it back.
  core::Status Flush(const core::ContextPtr& ctx);
  // Sends one bug report at once; nothing is queued or retried.
  core::Status SendBugReport(const core::ContextPtr& ctx, std::string_view title,
                             std::string_view body, const jsonutil::Json& meta = nullptr);
  // Ends the flush task (an in-flight flush is cancelled) and waits for it.
  // Events still queued are dropped, as at process exit.
  void Shutdown();

  const std::string& endpoint() const { return endpoint_; }
  const std::string& visitorID() const { return visitor_id_; }

 private:
  struct Event {
    int64_t ts = 0;
    std::string path;
    jsonutil::Json meta;
  };
  // Failed events go back in front of those tracked since; the first 32
  // stay.
  void requeue(std::vector<Event> failed);
  void runFlusher(std::stop_token stop);
  jsonutil::Json ingestBody(const std::vector<Event>& events) const;
  std::vector<std::string> headers(const core::ContextPtr& ctx) const;

  std::string endpoint_;
  BearerFunc bearer_;
  Options opts_;
  std::string visitor_id_;
  std::string session_id_;

  std::mutex mu_;  // guards queue_ only; no network call under it
  std::deque<Event> queue_;

  core::ContextPtr task_ctx_;  // the flush task's context, cancelled by Shutdown
  core::CancelFunc cancel_task_;
  std::mutex stop_mu_;
  std::condition_variable_any stop_cv_;
  std::jthread flusher_;
};

// Makes the client for the product service's base URL and starts its flush
// task. A blank visitor id becomes "desktop-<nanoseconds since the epoch>".
std::shared_ptr<Client> NewClient(std::string_view base_url, BearerFunc bearer,
                                  std::string_view visitor_id, Options opts = {});

// Trimmed, every blank turned into "-", secrets redacted.
std::string sanitizeKey(std::string_view name);
// A new object with every string value redacted (other values as they are),
// keys in ascending order; an empty object for none.
jsonutil::Json sanitizeMeta(const jsonutil::Json& meta);

}  // namespace telemetry
