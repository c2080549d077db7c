/*
 * Answers HTTP requests on a local test server with a scripted status per path and logs each one.
 * Server threads and the test share the log, the status table and the hook, all guarded by one
 * mutex.
 */
#include "internal/quendaldesktop/telemetry/fakeproduct/fakeproduct.h"

#include "internal/shared/httpserver/request.h"

namespace fakeproduct {

Server::Server() {
  status_["/api/tidewell/telemetry"] = 202;
  status_["/api/tidewell/bug-report"] = 202;
  // Started last, because Serve reads the status table filled above.
  srv_ = std::make_unique<httptest::Server>(
      [this](httpserver::ResponseWriter& w, httpserver::Request& r) { Serve(w, r); });
}

Server::~Server() { srv_.reset(); }

std::string Server::url() const { return srv_->url(); }

void Server::SetStatus(const std::string& path, int status) {
  std::lock_guard lock(mu_);
  status_[path] = status;
}

void Server::SetOnRequest(std::function<void(const Logged&)> hook) {
  std::lock_guard lock(mu_);
  on_request_ = std::move(hook);
}

std::vector<Logged> Server::Requests() const {
  std::lock_guard lock(mu_);
  return log_;
}

std::vector<Logged> Server::Requests(const std::string& path) const {
  std::vector<Logged> out;
  // Requests() returns a copy, so moving out of its elements leaves the log intact.
  for (auto& l : Requests()) {
    if (l.path == path) out.push_back(std::move(l));
  }
  return out;
}

void Server::Serve(httpserver::ResponseWriter& w, httpserver::Request& r) {
  // Reads at most 8 MiB; a failed read is logged as an empty body.
  auto body = r.ReadBody(8 << 20);
  Logged entry{r.method(),        r.path(), r.Header("Authorization"), r.Header("Content-Type"),
               body ? *body : "", nullptr};
  if (auto j = jsonutil::Parse(entry.body)) entry.json = *j;
  std::function<void(const Logged&)> hook;
  int status = 404;
  {
    std::lock_guard lock(mu_);
    log_.push_back(entry);
    hook = on_request_;
    if (auto it = status_.find(r.path()); it != status_.end()) status = it->second;
  }
  // Called on a copy and without the lock, so the hook may itself call SetStatus or Requests. The
  // status is already chosen, so a change made here counts from the next request.
  if (hook) hook(entry);
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  (void)w.Write(status < 300 ? R"({"ok":true})" : R"({"error":"unavailable"})");
}

}  // namespace fakeproduct
