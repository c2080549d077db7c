#include "internal/quendaldesktop/docs/kept_reply.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/quendaldesktop/docs/dirs.h"
#include "internal/shared/core/files.h"
#include "internal/shared/testutil/testutil.h"

namespace docs {
namespace {

// Text of many lines, larger than one piece a sender is handed.
std::string Lines(char tag, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += std::string(1, tag) + std::to_string(i) + ",";
  return out;
}

std::string Sent(const KeptReply& reply) {
  std::string out;
  size_t pieces = 0;
  EXPECT_TRUE(reply.Send([&](std::string_view piece) -> core::Status {
    ++pieces;
    out += piece;
    return {};
  }));
  EXPECT_GT(pieces, 0u);
  return out;
}

// A reply written of text and of spans of an earlier one holds those bytes
// in that order, in a file or in memory and copied from either, and is sent
// whole however large.
TEST(KeptReply, HoldsWhatWasWrittenAndCopied) {
  testutil::TempDir tmp;
  core::Fd dir(::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dir);
  const std::string big = Lines('a', 400000);  // several pieces
  for (int first_dir : {dir.get(), -1}) {
    for (int second_dir : {dir.get(), -1}) {
      SCOPED_TRACE(testing::Message() << first_dir << " " << second_dir);
      KeptReplyWriter w1(first_dir);
      EXPECT_EQ(w1.InFile(), first_dir >= 0);
      w1.Append("{[");
      w1.Append(big);
      w1.Append("]}");
      auto first = w1.Finish();
      ASSERT_TRUE(first);
      const std::string want1 = "{[" + big + "]}";
      EXPECT_EQ(first->size(), want1.size());
      EXPECT_EQ(first->Text().value(), want1);
      EXPECT_EQ(Sent(*first), want1);

      // Spans that follow each other, spans out of order, and text between.
      KeptReplyWriter w2(second_dir);
      w2.Append("<");
      w2.Copy(*first, 2, 10);
      w2.Copy(*first, 12, 100000);
      w2.Append("|");
      w2.Copy(*first, 0, 2);
      w2.Copy(*first, want1.size() - 2, 2);
      w2.Copy(*first, 5, 0);
      w2.Copy(*first, 200000, big.size() - 200000);
      EXPECT_EQ(w2.size(), 1 + 100010 + 1 + 4 + big.size() - 200000);
      auto second = w2.Finish();
      ASSERT_TRUE(second);
      const std::string want2 = "<" + want1.substr(2, 100010) + "|" + want1.substr(0, 2) +
                                want1.substr(want1.size() - 2) +
                                want1.substr(200000, big.size() - 200000);
      EXPECT_EQ(second->Text().value(), want2);
      EXPECT_EQ(Sent(*second), want2);
      std::string part = "x";
      ASSERT_TRUE(second->ReadAt(1, 5, part));
      EXPECT_EQ(part, "x" + want2.substr(1, 5));
      EXPECT_FALSE(second->ReadAt(want2.size() - 1, 2, part));
    }
  }
  // Nothing named was left in the folder.
  auto names = ReadDirEntries(tmp.path());
  ASSERT_TRUE(names);
  EXPECT_TRUE(names->empty());
}

// A sender that fails ends the sending with its failure.
TEST(KeptReply, SinkFailureEndsTheSend) {
  testutil::TempDir tmp;
  core::Fd dir(::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  KeptReplyWriter w(dir.get());
  w.Append(Lines('b', 400000));
  auto reply = w.Finish();
  ASSERT_TRUE(reply);
  ASSERT_TRUE(reply->InFile());
  int calls = 0;
  auto st = reply->Send([&](std::string_view) -> core::Status {
    ++calls;
    return core::Fail("gone");
  });
  EXPECT_FALSE(st);
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace docs
