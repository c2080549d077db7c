#include "internal/shared/httpserver/request.h"

#include <gtest/gtest.h>

#include "internal/shared/httpserver/json.h"
#include "internal/shared/httpserver/server.h"
#include "internal/shared/httptest/httptest.h"

namespace httpserver {
namespace {

TEST(RequestTest, TargetAndQuery) {
  // One target carries the edge cases together. The path turns %2F into a real slash, so "c%2Fd"
  // reads as two segments, and only raw_path still shows the difference.
  Request r = NewRequest("GET", "/a%20b/c%2Fd?x=1&y=a+b%21&x=2&bad=%zz&semi=1;2&empty=&flag");
  EXPECT_EQ(r.path(), "/a b/c/d");
  EXPECT_EQ(r.raw_path(), "/a%20b/c%2Fd");
  EXPECT_EQ(r.raw_query(), "x=1&y=a+b%21&x=2&bad=%zz&semi=1;2&empty=&flag");

  struct Case {
    std::string key, want;
    bool has;
  };
  // A pair with a broken escape ("bad=%zz") or a semicolon ("semi=1;2") is dropped whole, so
  // HasQuery is false. "empty=" and the bare "flag" do exist with the value "", which Query alone
  // can't tell from a missing key.
  const Case cases[] = {
      {"x", "1", true},    {"y", "a b!", true}, {"bad", "", false},  {"semi", "", false},
      {"empty", "", true}, {"flag", "", true},  {"none", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(r.Query(c.key), c.want);
    EXPECT_EQ(r.HasQuery(c.key), c.has);
  }
  EXPECT_EQ(r.QueryValues()["x"], (std::vector<std::string>{"1", "2"}));

  Request abs = NewRequest("GET", "http://127.0.0.1:9/p?q=1");
  EXPECT_EQ(abs.host(), "127.0.0.1:9");
  EXPECT_EQ(abs.path(), "/p");
  EXPECT_EQ(abs.Query("q"), "1");

  // Make is called directly because NewRequest returns a plain Request and has no way to hand back
  // the error. A bad escape in the path fails the whole request, whereas in the query it costs
  // just that pair.
  Request::Init bad;
  bad.method = "GET";
  bad.target = "/x%zz";
  auto made = Request::Make(std::move(bad));
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message(), "invalid URL escape \"%zz\"");
}

TEST(RequestTest, EscapeAsGoDoes) {
  struct Case {
    std::string in, path, query;
  };
  // The two encoders differ on the blank and on "$&+:=@", which a path segment keeps and a query
  // value escapes. Non-ASCII text is escaped byte by byte with upper-case hex, so the two bytes c3
  // a9 become "%C3%A9".
  const Case cases[] = {
      {"a-b_c.d~e", "a-b_c.d~e", "a-b_c.d~e"},
      {"team/app", "team%2Fapp", "team%2Fapp"},
      {"a b", "a%20b", "a+b"},
      {"$&+:=@", "$&+:=@", "%24%26%2B%3A%3D%40"},
      {";,?#%", "%3B%2C%3F%23%25", "%3B%2C%3F%23%25"},
      {"http://127.0.0.1:8090/cb", "http:%2F%2F127.0.0.1:8090%2Fcb",
       "http%3A%2F%2F127.0.0.1%3A8090%2Fcb"},
      {"\xc3\xa9", "%C3%A9", "%C3%A9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(PathEscape(c.in), c.path);
    EXPECT_EQ(QueryEscape(c.in), c.query);
    // Each decoder must be paired with its own encoder: QueryEscape writes a blank as "+", which
    // PathUnescape would leave as a plus.
    EXPECT_EQ(*PathUnescape(PathEscape(c.in)), c.in);
    EXPECT_EQ(*QueryUnescape(QueryEscape(c.in)), c.in);
  }
}

TEST(RequestTest, ReadBodyStopsAtTheLimit) {
  struct Case {
    std::string body;
    size_t limit;
    bool ok;
    std::string prefix;  // what ReadBodyPrefix gives
  };
  // The limit is inclusive: 4 bytes pass a limit of 4, while 5 bytes fail ReadBody and are cut to
  // "abcd" by ReadBodyPrefix. The 100000-byte rows check the same edge on a large body.
  const Case cases[] = {
      {"", 4, true, ""},
      {"abcd", 4, true, "abcd"},
      {"abcde", 4, false, "abcd"},
      {std::string(100000, 'x'), 99999, false, std::string(99999, 'x')},
      {std::string(100000, 'x'), 100000, true, std::string(100000, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.size());
    Request a = NewRequest("POST", "/", c.body);
    auto body = a.ReadBody(c.limit);
    EXPECT_EQ(body.has_value(), c.ok);
    if (body) {
      EXPECT_EQ(*body, c.body);
    } else {
      EXPECT_TRUE(body.error().Is(kErrBodyTooLarge));
    }

    // A second request is needed because ReadBody has already consumed the body of the first.
    Request b = NewRequest("POST", "/", c.body);
    auto prefix = b.ReadBodyPrefix(c.limit);
    ASSERT_TRUE(prefix);
    EXPECT_EQ(*prefix, c.prefix);
  }
}

TEST(HeadersTest, CaseInsensitiveCanonicalAndTokens) {
  Headers h;
  h.Add("content-type", "text/plain");
  h.Add("X-MULTI", "a");
  h.Add("x-multi", "b");
  h.Add("Connection", "keep-alive, Upgrade");
  EXPECT_EQ(h.entries()[0].first, "Content-Type");
  EXPECT_EQ(h.entries()[1].first, "X-Multi");
  EXPECT_EQ(h.Get("CONTENT-TYPE"), "text/plain");
  EXPECT_EQ(h.Values("x-multi"), (std::vector<std::string>{"a", "b"}));
  // Set replaces the values "a" and "b" together, where Add appended to them.
  h.Set("X-Multi", "c");
  EXPECT_EQ(h.Values("x-multi"), (std::vector<std::string>{"c"}));
  h.Del("x-multi");
  EXPECT_FALSE(h.Has("X-Multi"));
  EXPECT_TRUE(HeaderHasToken(h, "connection", "upgrade"));
  EXPECT_TRUE(HeaderHasToken(h, "connection", "KEEP-ALIVE"));
  EXPECT_FALSE(HeaderHasToken(h, "connection", "close"));
  EXPECT_EQ(CanonicalHeaderKey("sec-websocket-key"), "Sec-Websocket-Key");
  // A name holding a blank is not a valid header token, so it comes back unchanged.
  EXPECT_EQ(CanonicalHeaderKey("bad name"), "bad name");
}

TEST(ReplyTest, SniffedContentTypes) {
  struct Case {
    std::string data, want;
  };
  // Data with a NUL byte is built with an explicit length, since a plain literal would end at the
  // NUL: "ab\x00cd" would shrink to "ab" and sniff as text.
  const Case cases[] = {
      {"  <!doctype html><p>x", "text/html; charset=utf-8"},
      {"<html>", "text/html; charset=utf-8"},
      {"<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"{\"a\":1}", "text/plain; charset=utf-8"},
      {"%PDF-1.4", "application/pdf"},
      {"\x89PNG\r\n\x1a\n....", "image/png"},
      {std::string("\x1f\x8b\x08\x00", 4), "application/x-gzip"},
      {std::string("ab\x00cd", 5), "application/octet-stream"},
      {"data: x\n\n", "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) EXPECT_EQ(DetectContentType(c.data), c.want) << c.data;
}

TEST(ReplyTest, WriteJSONAndTextError) {
  httptest::Recorder w;
  WriteJSON(w, 201, jsonutil::Json{{"error", "a<b & c>d"}});
  EXPECT_EQ(w.code(), 201);
  EXPECT_EQ(w.sent_headers().Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(w.body(), "{\"error\":\"a\\u003cb \\u0026 c\\u003ed\"}\n");

  httptest::Recorder t;
  // The stale length of 99 would contradict the 22 bytes TextError writes, so it must be gone from
  // the sent headers.
  t.Header().Set("Content-Length", "99");
  TextError(t, 500, "internal server error");
  EXPECT_FALSE(t.sent_headers().Has("Content-Length"));
  EXPECT_EQ(t.body(), "internal server error\n");
}

TEST(ListenErrorTest, FormatsBusyPort) {
  // Port 0 lets the kernel pick a free port. The first server stays alive to the end of the test,
  // which keeps that port busy for the second.
  auto first = NewServer("127.0.0.1:0", HealthOK);
  ASSERT_TRUE(first->Listen());
  std::string addr = "127.0.0.1:" + std::to_string(first->port());
  auto second = NewServer(addr, HealthOK);
  auto st = second->Listen();
  ASSERT_FALSE(st);
  std::string p = std::to_string(first->port());
  EXPECT_EQ(st.error().message(),
            "port " + p +
                " is already in use: another program listens on it (it may be a quendal-desktop "
                "that is still running).\n"
                "To see which one: ss -ltnp 'sport = :" +
                p +
                "'  then end it (kill <pid>), or start on another port (QUENDAL_DESKTOP_PORT).");
  // Run reports the same.
  auto run = second->Run(core::Context::Background());
  // The background context never ends, so Run returns here only because its listen fails.
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().message(), st.error().message());

  // Other errors: the text rule, then unchanged.
  auto text = FormatListenError("h:1", core::Fail("bind: Address already in use"));
  // The phrase in the error text is enough to be recognised, and the address is shown as it was
  // given, "h:1".
  EXPECT_EQ(text.error().message(), "port h:1 is already in use: bind: Address already in use");
  auto other = FormatListenError("h:1", core::Fail("permission denied"));
  EXPECT_EQ(other.error().message(), "permission denied");
  EXPECT_TRUE(FormatListenError("h:1", {}));
}

}  // namespace
}  // namespace httpserver
