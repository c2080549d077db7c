/*
 * Pins down how request bodies are decoded and how replies look on the wire. Requests are built in
 * memory and replies captured by a recorder, so no server runs. The body rules go through readJSON
 * with a table of cases, and the reply checks compare exact bytes, including the final newline.
 */
#include "internal/quendaldesktop/reply/reply.h"

#include <gtest/gtest.h>

#include "internal/shared/httptest/httptest.h"

namespace quendaldesktop {
namespace {

// The defaults are neither empty nor zero, so a member left alone by decoding can be told from one
// that was cleared.
struct Target {
  std::string name = "default";
  int64_t count = 7;
};
core::Status FromJson(const jsonutil::Json& j, Target& t) {
  jsonutil::ObjectReader r(j);
  r("name", t.name)("count", t.count);
  return r.status();
}

TEST(Reply, ReadJSONRules) {
  // The rows show that keys match regardless of case, unknown members are ignored, null keeps the
  // default, and 1.5 or "3" is no integer.
  struct Case {
    std::string body;
    bool ok;
    std::string name;
    int64_t count;
  } cases[] = {
      {"", true, "default", 7},
      {" \n\t ", true, "default", 7},
      {"null", true, "default", 7},
      {R"({"NAME":"x","unknown":1})", true, "x", 7},
      {R"({"name":null,"count":3})", true, "default", 3},
      {R"({"count":1.5})", false, "", 0},
      {R"({"count":"3"})", false, "", 0},
      {R"({"name":"a"} trailing)", false, "", 0},
      {"{", false, "", 0},
  };
  for (const auto& c : cases) {
    auto req = httpserver::NewRequest("POST", "/x", c.body);
    // A fresh target for each case, so values from one row cannot satisfy the next.
    Target t;
    auto st = readJSON(req, t);
    EXPECT_EQ(st.has_value(), c.ok) << c.body;
    if (!c.ok) {
      EXPECT_EQ(st.error().message(), "invalid json body");
      continue;
    }
    EXPECT_EQ(t.name, c.name) << c.body;
    EXPECT_EQ(t.count, c.count) << c.body;
  }
  // A document that ends past 2 MiB is never seen whole.
  std::string big = R"({"name":")" + std::string(kMaxJSONBody, 'a') + R"("})";
  // The document is 2 MiB plus 11 bytes, 9 before the letters and 2 after, so the limit falls
  // inside the string.
  auto req = httpserver::NewRequest("POST", "/x", big);
  Target t;
  EXPECT_FALSE(readJSON(req, t));
}

TEST(Reply, WriteHelpers) {
  httptest::Recorder rec;
  writeErr(rec, 500);
  EXPECT_EQ(rec.body(), "{\"error\":\"error\"}\n");
  httptest::Recorder rec2;
  writeJSON(rec2, 201, jsonutil::Object().Put("v", "<a&b>"));
  EXPECT_EQ(rec2.code(), 201);
  EXPECT_EQ(rec2.body(), "{\"v\":\"\\u003ca\\u0026b\\u003e\"}\n");
  EXPECT_EQ(rec2.sent_headers().Get("Content-Type"), "application/json");
}

}  // namespace
}  // namespace quendaldesktop
