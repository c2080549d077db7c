/*
 * Runs the client against small servers in this process and checks which credentials travel with a
 * request and which an error may show. Hops plays both ends of a redirect: /hop sends the client
 * on and /end echoes the credentials that reached it, so a test reads the client's header handling
 * straight from the reply body. The masking test works on a request that is never sent, and the
 * failure test aims at a server that has already been destroyed.
 */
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
          // Set on /end alone and before the write that fixes the headers, so a hook that sees it
          // was given the final reply, not the redirect.
          w.Header().Set("X-Seen", "yes");
          (void)w.Write(r.Header("Authorization") + "|" + r.Header("Cookie"));
        }) {}
  std::string url() const { return srv_.url(); }
  int port() const { return srv_.port(); }

 private:
  httptest::Server srv_;
};

TEST(HttpClient, RedirectsKeepCredentialsWithTheirOrigin) {
  // Both servers live at once, so they differ in port and count as two origins.
  Hops a, b;
  struct Case {
    std::string name;
    std::string to;
    bool follow;
    long want_status;
    // What /end saw, as Authorization|Cookie: a bare "|" means both headers were dropped on the
    // way. Compared for a 200 only.
    std::string want_body;
  } cases[] = {
      {"not followed", a.url() + "/end", false, 302, ""},
      {"same origin", a.url() + "/end", true, 200, "Bearer k|c=1"},
      {"other port", b.url() + "/end", true, 200, "|"},
      {"other host name", "http://localhost:" + std::to_string(a.port()) + "/end", true, 200, "|"},
  };
  for (const auto& c : cases) {
    Request req;
    // The target goes into the query unescaped, which works because no case holds an & or # that
    // would cut it short.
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

// What an error may quote of a refusal: the credentials the request
// carried (by header, with or without their scheme word) and every secret
// form masked, cut where asked.
TEST(HttpClient, QuotedBodiesShowNoCredentials) {
  Request req;
  req.url = "https://api.example/v1?key=q-1234567";
  req.headers = {"Authorization: Bearer abcd-1234-efgh", "X-Manager-Device-Token: dev-0123456789",
                 "x-api-key: k9-8765-4321", "Cookie: s=c00kie-value", "Content-Type: text/plain",
                 "X-Client-Mode: token",
                 // Named as the one name rule takes them.
                 "X-Db-Pw: pw-2468", "X-Session-Cookie: sc-1357", "X-Service-Creds: cr-9753",
                 "X-Auth-Password: ap-8642"};
  // Values come in header order, the full one ahead of the one without its scheme word.
  // Content-Type and X-Client-Mode are absent: the header's name decides, so a value that reads
  // "token" does not count.
  EXPECT_EQ(RequestSecrets(req),
            (std::vector<std::string>{"Bearer abcd-1234-efgh", "abcd-1234-efgh", "dev-0123456789",
                                      "k9-8765-4321", "s=c00kie-value", "pw-2468", "sc-1357",
                                      "cr-9753", "ap-8642"}));
  struct Case {
    std::string body;
    size_t max;
    // The limit counts bytes but keeps characters whole, and the "…" comes on top. With a limit of
    // 25, 20 letters and a space take 21 bytes and one three-byte "•" makes 24; a second would
    // make 27, so it is cut.
    std::string want;
  } cases[] = {
      {"  bad key abcd-1234-efgh \n", 100, "bad key ••••"},
      {R"({"device":"dev-0123456789","k":"k9-8765-4321"})", 100, R"({"device":"••••","k":"••••"})"},
      {"session s=c00kie-value expired; text/plain token", 100,
       "session •••• expired; text/plain token"},
      {"see https://u:pw-secret@h/x and sk-abcdefghijkl", 100, "see https://••••@h/x and ••••"},
      // A credential the cut would split is masked first, never half shown.
      {std::string(20, 'e') + " abcd-1234-efgh", 25, std::string(20, 'e') + " •…"},
      {std::string(40, 'e') + " abcd-1234-efgh", 20, std::string(20, 'e') + "…"},
  };
  for (const auto& c : cases) EXPECT_EQ(QuoteBody(req, c.body, c.max), c.want) << c.body;
}

// A request that gets no reply names its URL, credentials masked.
TEST(HttpClient, FailuresShowTheURLWithoutCredentials) {
  std::string base;
  {
    // Lives just long enough to be given a port; after the block nothing of ours listens there and
    // the connect fails.
    httptest::Server gone([](httpserver::ResponseWriter&, httpserver::Request&) {});
    base = gone.url();
  }
  Request req;
  req.url = base;
  req.url.insert(req.url.find("//") + 2, "me:pw-Secret1@");
  req.url += "/x?access_token=tok-abcdef&page=2";
  auto r = Do(core::Context::Background(), req);
  ASSERT_FALSE(r);
  std::string host = base.substr(base.find("//") + 2);
  // Only the start is compared, since the cause after the colon depends on the system.
  EXPECT_TRUE(r.error().message().starts_with("Get \"http://••••@" + host +
                                              "/x?access_token=••••&page=2\": "))
      << r.error().message();
}

// A line break inside a value would start a header line of its own, so both CRLF and a bare LF
// must make Do fail.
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
  // Do itself succeeds, because the status had arrived before the hook refused; the refusal is
  // found in body_error.
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->body_error);
  EXPECT_EQ(r->body_error->message(), "no thanks");
  EXPECT_EQ(body, "");
}

}  // namespace
}  // namespace httpclient
