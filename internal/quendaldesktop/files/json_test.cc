/*
 * Runs ListReply and jsonutil::Marshal over the same items and path and expects identical bytes,
 * from an empty folder to broken text.
 */
#include "internal/quendaldesktop/files/json.h"

#include <gtest/gtest.h>

namespace files {
namespace {

// The listing written out directly is the text the tree of values gives.
TEST(ListReply, IsWhatMarshalWrites) {
  TreeItem plain{.path = "src/a.go", .name = "a.go", .kind = "file"};
  // Markup characters, quotes, U+2028, a tab and a newline are where two JSON writers could escape
  // differently, so both must agree on them.
  TreeItem full{.path = "docs/<b> & \"q\"\u2028.md",
                .name = "<b> & \"q\"\u2028.md",
                .kind = "file",
                .size = 1234567890123,
                .modified_at = "2025-01-02T03:04:05Z",
                .is_blocked = true,
                .reason = "secret\tfile\n",
                .ignored = true};
  // The path is not valid UTF-8 and the size is below zero: both must come out as Marshal writes
  // them.
  TreeItem folder{.path = "bad\xff\xfe/x", .name = "x", .kind = "directory", .size = -1};
  struct Case {
    std::string name;
    std::vector<TreeItem> items;
    std::string path;
  };
  const Case cases[] = {
      {"empty folder", {}, ""},
      {"one file", {plain}, "src"},
      {"every member, text to escape", {full, plain}, "docs/<b>"},
      {"invalid text and a negative size", {plain, folder, full}, "bad\xff"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ListReply(c.items, c.path),
              jsonutil::Marshal(jsonutil::Object().Put("items", c.items).Put("path", c.path)))
        << c.name;
  }
}

}  // namespace
}  // namespace files
