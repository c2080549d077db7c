#include "internal/shared/httpclient/httpclient.h"

#include <gtest/gtest.h>

#include <mutex>

#include "internal/shared/httpserver/request.h"
#include "internal/shared/httptest/httptest.h"

namespace httpclient {
namespace {

// Answers /hop with a redirect to the "to" query and /end with the
// Authorization and Cookie headers it received.
class Hops {
 public:
  Hops()
      : srv_([this](httpserver::ResponseWriter& w, httpserver::Request& r) {
          if (r.path() == "/hop") {
            w.Header().Set("Location", r.Query("to"));
            w.WriteHeader(302);
            return;
          }
          w.Header().Set("X-Seen", "yes");
          (void)w.Write(r.Header("Authorization") + "|" + r.Header("Cookie"));
        }) {}
  std::string url() const { return srv_.url(); }
  int port() const { return srv_.port(); }

 private:
  httptest::Server srv_;
};

TEST(HttpClient, RedirectsKeepCredentialsWithTheirOrigin) {
  Hops a, b;
  struct Case {
    std::string name;
    std::string to;
    bool follow;
    long want_status;
    std::string want_body;
  } cases[] = {
      {"not followed", a.url() + "/end", false, 302, ""},
      {"same origin", a.url() + "/end", true, 200, "Bearer k|c=1"},
      {"other port", b.url() + "/end", true, 200, "|"},
      {"other host name", "http://localhost:" + std::to_string(a.port()) + "/end", true, 200, "|"},
  };
  for (const auto& c : cases) {
    Request req;
    req.url = a.url() + "/hop?to=" + c.to;
    req.headers = {"Authorization: Bearer k", "Cookie: c=1"};
    req.follow_redirects = c.follow;
    auto r = Do(core::Context::Background(), req);
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    EXPECT_EQ(r->status, c.want_status) << c.name;
    if (c.want_status == 200) {
      EXPECT_EQ(r->body, c.want_body) << c.name;
    }
  }
}

TEST(HttpClient, HeaderValuesWithLineBreaksAreRefused) {
  Hops a;
  for (std::string bad : {"Authorization: Bearer k\r\nX-Evil: 1", "X-Token: a\nb"}) {
    Request req;
    req.url = a.url() + "/end";
    req.headers = {bad};
    auto r = Do(core::Context::Background(), req);
    ASSERT_FALSE(r) << bad;
    EXPECT_NE(r.error().message().find("invalid header field value"), std::string::npos);
  }
}

TEST(HttpClient, ResponseHookSeesTheFinalHeaders) {
  Hops a;
  std::vector<long> seen;
  std::string header;
  std::string body;
  Request req;
  req.url = a.url() + "/hop?to=" + a.url() + "/end";
  req.follow_redirects = true;
  req.on_response = [&](const Reply& r) -> core::Status {
    seen.push_back(r.status);
    header = r.Header("X-Seen");
    return {};
  };
  auto r = Do(core::Context::Background(), req, [&](std::string_view data) -> core::Result<bool> {
    body.append(data);
    return false;
  });
  ASSERT_TRUE(r);
  EXPECT_EQ(seen, std::vector<long>{200});  // not for the redirect
  EXPECT_EQ(header, "yes");
  EXPECT_EQ(body, "|");

  // An error from the hook ends the exchange before the body.
  body.clear();
  req.on_response = [](const Reply&) -> core::Status { return core::Fail("no thanks"); };
  r = Do(core::Context::Background(), req, [&](std::string_view data) -> core::Result<bool> {
    body.append(data);
    return false;
  });
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->body_error);
  EXPECT_EQ(r->body_error->message(), "no thanks");
  EXPECT_EQ(body, "");
}

}  // namespace
}  // namespace httpclient
