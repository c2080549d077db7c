#include "internal/shared/core/hash.h"

#include <gtest/gtest.h>

namespace core {
namespace {

TEST(Hash, KnownDigestsAndHex) {
  EXPECT_EQ(SHA256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(SHA256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(SHA256("abc").size(), 32u);
  EXPECT_EQ(HexEncode(std::string("\x00\x0f\xf0\xff", 4)), "000ff0ff");
}

TEST(Hash, HexDecodeTakesOnlyLowerCaseHexadecimal) {
  EXPECT_EQ(HexDecode("000ff0ff"), std::string("\x00\x0f\xf0\xff", 4));
  EXPECT_EQ(HexDecode(""), std::string());
  for (std::string_view bad : {"0", "0g", "0F", "zz", "0 "}) {
    EXPECT_FALSE(HexDecode(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace core
