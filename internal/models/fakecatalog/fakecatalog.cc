/*
 * Answers HTTP requests with scripted replies and records what was asked, so that a test can check
 * a catalog client against it. Serve runs for each request while the test calls the public
 * methods, so replies, counts, log and hold state are shared under mu_. To look at a half-sent
 * reply, a test calls WaitHeld first and ReleaseHeld after.
 */
#include "internal/models/fakecatalog/fakecatalog.h"

#include <chrono>

#include "internal/shared/httpserver/request.h"

namespace fakecatalog {

Server::Server() {
  srv_ = std::make_unique<httptest::Server>(
      [this](httpserver::ResponseWriter& w, httpserver::Request& r) { Serve(w, r); });
}

Server::~Server() {
  // Without this a held reply would still be waiting in Serve, on this object's members, while the
  // server is torn down.
  ReleaseHeld();
  srv_.reset();
}

std::string Server::url() const { return srv_->url(); }

void Server::Set(const std::string& path, Reply reply) {
  std::lock_guard lock(mu_);
  replies_[path] = std::move(reply);
}

void Server::Redirect(const std::string& path, const std::string& location) {
  Reply r;
  r.status = 302;
  r.headers = {{"Location", location}};
  Set(path, std::move(r));
}

void Server::ReleaseHeld() {
  std::lock_guard lock(mu_);
  // Never set back to false: after the first release, later replies with a hold go through without
  // waiting.
  released_ = true;
  cv_.notify_all();
}

bool Server::WaitHeld() {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return holding_ > 0; });
}

int Server::Hits(const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = hits_.find(path);
  return it == hits_.end() ? 0 : it->second;
}

std::vector<Logged> Server::Requests() const {
  std::lock_guard lock(mu_);
  return log_;
}

void Server::Serve(httpserver::ResponseWriter& w, httpserver::Request& r) {
  Reply reply;
  {
    std::lock_guard lock(mu_);
    hits_[r.path()]++;
    log_.push_back({r.method(), r.target(), r.Header("Authorization"), r.Header("User-Agent"),
                    r.Header("Accept")});
    auto it = replies_.find(r.path());
    if (it == replies_.end()) {
      reply.status = 404;
      reply.body = "not found";
    } else {
      // Copied under the lock, so the writing below runs without it and a later Set cannot change
      // this reply halfway.
      reply = it->second;
    }
  }
  for (const auto& [k, v] : reply.headers) w.Header().Set(k, v);
  if (reply.content_length) w.Header().Set("Content-Length", std::to_string(reply.body.size()));
  w.WriteHeader(reply.status);
  // With a body of 10 bytes, a hold at 4 sends 4 bytes, waits, then sends 6; a hold at 10 or more
  // sends everything at once.
  if (reply.hold_after == std::string::npos || reply.hold_after >= reply.body.size()) {
    (void)w.Write(reply.body);
    return;
  }
  (void)w.Write(std::string_view(reply.body).substr(0, reply.hold_after));
  (void)w.Flush();
  {
    std::unique_lock lock(mu_);
    holding_++;
    cv_.notify_all();
    const auto& ctx = r.ctx();
    while (!released_ && !(ctx && ctx->Done())) {
      // Wakes every 20 ms because nothing notifies cv_ when the client leaves. Waiting also gives
      // up mu_, which ReleaseHeld needs.
      cv_.wait_for(lock, std::chrono::milliseconds(20));
    }
    holding_--;
    if (!released_) return;  // the client went away
  }
  (void)w.Write(std::string_view(reply.body).substr(reply.hold_after));
}

}  // namespace fakecatalog
