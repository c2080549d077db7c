/*
 * Drives the handler with in-process requests against a fixture tree and checks status, headers
 * and body. Serve builds the request and returns the recorder, so a test needs no network. The
 * cases cover the index fallback, the redirect, byte ranges, and the split between errors found
 * when the handler is built and those found per request.
 */
#include "internal/shared/spa/spa.h"

#include <gtest/gtest.h>

#include "internal/shared/httpserver/request.h"
#include "internal/shared/httptest/httptest.h"

namespace embedfs {
FS SpaFixtureFS();
}

namespace spa {
namespace {

// The Range header is set only when one is given, so the plain cases take the path without ranges.
httptest::Recorder Serve(const httpserver::Handler& h, std::string target, std::string range = "") {
  auto req = httpserver::NewRequest("GET", target);
  if (!range.empty()) req.mutable_headers().Set("Range", range);
  httptest::Recorder rec;
  h(rec, req);
  return rec;
}

TEST(Spa, ServesFilesAndFallsBackToIndex) {
  auto h = Handler(embedfs::SpaFixtureFS(), Options{.dir = "dist"});
  // Stops the test here on failure, since *h is dereferenced below.
  ASSERT_TRUE(h);
  const std::string index = "<!doctype html><title>app</title>\n";
  // Folders, missing files and names with ".." or "//" all expect the index with 200, not a 404.
  struct Case {
    std::string target;
    int status;
    std::string type, body;
  } cases[] = {
      {"/", 200, "text/html; charset=utf-8", index},
      {"/assets/app-1.js", 200, "text/javascript; charset=utf-8", "console.log(1)\n"},
      {"/assets/app-1.css", 200, "text/css; charset=utf-8", "body{}\n"},
      {"/assets", 200, "text/html; charset=utf-8", index},
      {"/assets/", 200, "text/html; charset=utf-8", index},
      {"/assets/no-such-file.js", 200, "text/html; charset=utf-8", index},
      {"/some/view", 200, "text/html; charset=utf-8", index},
      {"/assets/../assets/app-1.js", 200, "text/html; charset=utf-8", index},
      {"/assets//app-1.js", 200, "text/html; charset=utf-8", index},
  };
  for (const auto& c : cases) {
    auto rec = Serve(*h, c.target);
    EXPECT_EQ(rec.code(), c.status) << c.target;
    EXPECT_EQ(rec.sent_headers().Get("Content-Type"), c.type) << c.target;
    EXPECT_EQ(rec.body(), c.body) << c.target;
    EXPECT_EQ(rec.sent_headers().Get("Content-Length"), std::to_string(c.body.size())) << c.target;
  }
  // Naming the index page outright redirects to its folder, whereas "/" serves it.
  auto redirect = Serve(*h, "/index.html");
  EXPECT_EQ(redirect.code(), 301);
  EXPECT_EQ(redirect.sent_headers().Get("Location"), "./");
  auto font = Serve(*h, "/assets/icons.ttf");
  EXPECT_EQ(font.sent_headers().Get("Content-Type"), "font/ttf");
}

TEST(Spa, ByteRanges) {
  auto h = *Handler(embedfs::SpaFixtureFS(), Options{.dir = "dist"});
  auto one = Serve(h, "/assets/app-1.js", "bytes=0-6");
  EXPECT_EQ(one.code(), 206);
  EXPECT_EQ(one.body(), "console");
  EXPECT_EQ(one.sent_headers().Get("Content-Range"), "bytes 0-6/15");
  // The file has 15 bytes, so the last three start at 12.
  auto tail = Serve(h, "/assets/app-1.js", "bytes=-3");
  EXPECT_EQ(tail.body(), "1)\n");
  // Two ranges of one byte each stay under the file's size, so they are not replaced by the whole
  // file.
  auto multi = Serve(h, "/assets/app-1.js", "bytes=0-0,2-2");
  EXPECT_EQ(multi.code(), 206);
  EXPECT_TRUE(multi.sent_headers().Get("Content-Type").starts_with("multipart/byteranges"));
  // Starts past the end and leaves no other range to serve.
  auto bad = Serve(h, "/assets/app-1.js", "bytes=100-200");
  EXPECT_EQ(bad.code(), 416);
}

TEST(Spa, MissingDirAndPrefix) {
  // "nope" is a valid name, so building succeeds and the request fails; "../x" below is refused at
  // once.
  auto missing = *Handler(embedfs::SpaFixtureFS(), Options{.dir = "nope"});
  auto rec = Serve(missing, "/");
  EXPECT_EQ(rec.code(), 500);
  EXPECT_EQ(rec.body(), "index.html not found in filesystem\n");
  EXPECT_FALSE(Handler(embedfs::SpaFixtureFS(), Options{.dir = "../x"}));
  auto prefixed = *Handler(embedfs::SpaFixtureFS(), Options{.dir = "dist", .prefix = "/app"});
  EXPECT_EQ(Serve(prefixed, "/app/assets/app-1.js").body(), "console.log(1)\n");
}

}  // namespace
}  // namespace spa
