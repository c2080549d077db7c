/*
 * Plays the auth server's code exchange for tests, over real HTTP. Set and AddUser script a reply
 * per code, Serve logs each request and answers from that table, and Requests hands the log back.
 * The table and the log are shared between the test and the handler, so both are touched only
 * under mu_.
 */
#include "internal/shared/authclient/fakeauth/fakeauth.h"

#include "internal/shared/httpserver/request.h"
#include "internal/shared/jsonutil/json.h"

namespace fakeauth {

// The handler holds this, so the object must stay where it was built. srv_ is declared last in the
// class, so the mutex, table and log already exist when it starts.
Server::Server() {
  srv_ = std::make_unique<httptest::Server>(
      [this](httpserver::ResponseWriter& w, httpserver::Request& r) { Serve(w, r); });
}

// Ends the HTTP server before the members its handler uses are destroyed.
Server::~Server() { srv_.reset(); }

std::string Server::url() const { return srv_->url(); }

// A second call with the same code replaces the earlier reply.
void Server::Set(const std::string& code, Reply reply) {
  std::lock_guard lock(mu_);
  replies_[code] = std::move(reply);
}

void Server::AddUser(const std::string& code, const std::string& id, const std::string& email,
                     const std::string& display_name, const std::string& expires_at) {
  auto body = jsonutil::Object()
                  .Put("user", jsonutil::Object()
                                   .Put("id", id)
                                   .Put("email", email)
                                   .Put("email_verified", true)
                                   .Put("display_name", display_name)
                                   .Build())
                  .Put("memberships", jsonutil::Json::array({jsonutil::Object()
                                                                 .Put("project_public_id", "p1")
                                                                 .Put("project_name", "Desk")
                                                                 .Put("role", "member")
                                                                 .Build()}))
                  .PutOmitEmpty("expires_at", expires_at)
                  .Build();
  Set(code, Reply{200, jsonutil::Marshal(body)});
}

std::vector<Logged> Server::Requests() const {
  std::lock_guard lock(mu_);
  // Returns a copy made under the lock, so later requests don't change it.
  return log_;
}

void Server::Serve(httpserver::ResponseWriter& w, httpserver::Request& r) {
  auto body = r.ReadBody(1 << 20);
  // A body that can't be read is logged as empty text and carries no code.
  std::string text = body ? *body : "";
  std::string code;
  if (auto j = jsonutil::Parse(text); j && j->is_object()) {
    if (const auto* c = jsonutil::Find(*j, "code"); c && c->is_string()) code = *c;
  }
  Reply reply{401, R"({"error":"invalid code"})"};
  {
    // The lock covers logging and lookup only; the reply is copied, so writing to the client
    // happens without it.
    std::lock_guard lock(mu_);
    // Logged before the route is checked, so refused requests appear too.
    log_.push_back({r.method(), r.target(), r.Header("Accept"), r.Header("Content-Type"), text});
    bool exchange = r.method() == "POST" && r.path().starts_with("/api/auth/projects/") &&
                    r.path().ends_with("/exchange-code");
    if (!exchange) {
      reply = Reply{404, R"({"error":"not found"})"};
    } else if (auto it = replies_.find(code); it != replies_.end()) {
      reply = it->second;
    }
  }
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(reply.status);
  (void)w.Write(reply.body);
}

}  // namespace fakeauth
